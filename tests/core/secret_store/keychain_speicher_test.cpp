// Against a real Secret Service: mit_schluesselbund.sh starts a private session bus with a
// fresh gnome-keyring and sets KELTO_SCHLUESSELBUND; without it these tests skip with the
// reason the script gives.
#include "core/secret_store/keychain_speicher.h"

#include "core/errors/fehler.h"
#include "core/lock/lock_test_hilfe.h"
#include "core/secret_store/installation.h"
#include "support/run_task.h"

#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using std::chrono::minutes;
using test::runTask;

void brauche(const char* art) {
  const QString stand = qEnvironmentVariable("KELTO_SCHLUESSELBUND");
  if (stand != QString::fromLatin1(art)) {
    GTEST_SKIP() << "kein passender Schluesselbund: "
                 << qEnvironmentVariable("KELTO_KEIN_SCHLUESSELBUND", QStringLiteral("nicht gestartet")).toStdString();
  }
}

QString dienst() { return QStringLiteral("kelto-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces); }

TEST(KeychainSpeicher, MitDienstHinUndZurueck) {
  brauche("mit");
  KeychainSpeicher speicher(dienst());
  const QString key = QStringLiteral("kelto_identity_entropy_v1");
  EXPECT_FALSE(runTask(speicher.lies(key), minutes(1)));
  runTask(speicher.loesche(key), minutes(1));  // a missing entry is no error

  DeviceSecretStore geraet(speicher);
  runTask(geraet.write(test::entropieMuster()), minutes(1));
  EXPECT_EQ(runTask(speicher.lies(key), minutes(1))->view(), QByteArrayView("EBESExQVFhcYGRobHB0eHw=="));
  EXPECT_EQ(runTask(geraet.read(), minutes(1))->view(), test::entropieMuster().view());
  runTask(geraet.remove(), minutes(1));
  EXPECT_FALSE(runTask(geraet.read(), minutes(1)));
}

// Installations tell their entries apart by the service name: the Secret Service keeps one
// key under two services as two entries.
TEST(KeychainSpeicher, MitDienstZweiInstallationenMitDenselbenSchluesseln) {
  brauche("mit");
  QTemporaryDir a;
  QTemporaryDir b;
  InstallationsAblage::Dienste dienste = [](const QString& name) { return std::make_shared<KeychainSpeicher>(name); };
  InstallationsAblage erste(a.path(), dienste, KeychainSpeicher::diensteMit);
  InstallationsAblage zweite(b.path(), dienste, KeychainSpeicher::diensteMit);
  DeviceSecretStore identitaetA(erste);
  DeviceSecretStore identitaetB(zweite);
  runTask(identitaetA.write(test::entropieMuster(0x10)), minutes(1));
  EXPECT_FALSE(runTask(identitaetB.read(), minutes(1)));
  runTask(identitaetB.write(test::entropieMuster(0x40)), minutes(1));
  EXPECT_EQ(runTask(identitaetA.read(), minutes(1))->view(), test::entropieMuster(0x10).view());
  // Under the usual key, in each installation's own service.
  KeychainSpeicher direkt(*erste.dienst());
  EXPECT_EQ(runTask(direkt.lies(QString::fromLatin1(DeviceSecretStore::kEintrag)), minutes(1))->view(),
            QByteArrayView("EBESExQVFhcYGRobHB0eHw=="));

  runTask(identitaetA.remove(), minutes(1));
  EXPECT_FALSE(runTask(identitaetA.read(), minutes(1)));
  EXPECT_EQ(runTask(identitaetB.read(), minutes(1))->view(), test::entropieMuster(0x40).view());
  runTask(identitaetB.remove(), minutes(1));
}

// A data folder that lost its id file looks for its service among the ones that hold an
// identity: the search names exactly the services with an entry under the key.
TEST(KeychainSpeicher, MitDienstDieSucheNenntDieDiensteEinesSchluessels) {
  brauche("mit");
  const QString key = QStringLiteral("kelto_identity_entropy_v1");
  const QString eins = dienst();
  const QString zwei = dienst();
  const QString ohne = dienst();
  runTask(KeychainSpeicher(eins).schreibe(key, SecretBytes::copyOf(QByteArrayLiteral("AAAA"))), minutes(1));
  runTask(KeychainSpeicher(zwei).schreibe(key, SecretBytes::copyOf(QByteArrayLiteral("BBBB"))), minutes(1));
  runTask(
      KeychainSpeicher(ohne).schreibe(QStringLiteral("kelto_wallet_v1"), SecretBytes::copyOf(QByteArrayLiteral("C"))),
      minutes(1));
  const QStringList gefunden = runTask(KeychainSpeicher::diensteMit(key), minutes(1));
  EXPECT_TRUE(gefunden.contains(eins)) << gefunden.join(u',').toStdString();
  EXPECT_TRUE(gefunden.contains(zwei)) << gefunden.join(u',').toStdString();
  EXPECT_FALSE(gefunden.contains(ohne));
  runTask(KeychainSpeicher(eins).loesche(key), minutes(1));
  EXPECT_FALSE(runTask(KeychainSpeicher::diensteMit(key), minutes(1)).contains(eins));
  runTask(KeychainSpeicher(zwei).loesche(key), minutes(1));
  runTask(KeychainSpeicher(ohne).loesche(QStringLiteral("kelto_wallet_v1")), minutes(1));
}

TEST(KeychainSpeicher, OhneDienstMeldetDenSchluesselspeicher) {
  brauche("ohne");
  KeychainSpeicher speicher(dienst());
  DeviceSecretStore geraet(speicher);
  try {
    runTask(geraet.read(), minutes(1));
    FAIL() << "gelesen";
  } catch (const SchluesselspeicherException& e) {
    EXPECT_EQ(
        e.text(),
        QStringLiteral("SchluesselspeicherException: Schluesselspeicher nicht lesbar (SichererSpeicherException)"));
  }
  EXPECT_THROW(runTask(geraet.write(test::entropieMuster()), minutes(1)), SchluesselspeicherException);
}

}  // namespace
}  // namespace kelto
