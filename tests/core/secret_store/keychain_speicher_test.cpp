// Against a real Secret Service: mit_schluesselbund.sh starts a private session bus with a
// fresh gnome-keyring and sets KELTO_SCHLUESSELBUND; without it these tests skip with the
// reason the script gives.
#include "core/secret_store/keychain_speicher.h"

#include "core/crypto/key_derivation.h"
#include "core/errors/fehler.h"
#include "core/lock/lock_test_hilfe.h"
#include "core/secret_store/installation.h"
#include "core/store/encrypted_database.h"
#include "support/run_task.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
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

// The keyring's default collection, locked and unlocked as the desktop does (its lock command,
// its password); mit_schluesselbund.sh made it with the password "kelto-test".
const QString kSammlung = QStringLiteral("/org/freedesktop/secrets/collection/login");

QDBusMessage rufe(const QString& pfad, const QString& schnittstelle, const QString& methode, const QVariantList& args) {
  QDBusMessage ruf =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), pfad, schnittstelle, methode);
  ruf.setArguments(args);
  return QDBusConnection::sessionBus().call(ruf);
}

void sperreSammlung() {
  const QDBusMessage a =
      rufe(QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service"),
           QStringLiteral("Lock"), {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kSammlung)})});
  ASSERT_EQ(a.type(), QDBusMessage::ReplyMessage) << a.errorMessage().toStdString();
}

void entsperreSammlung() {
  const QDBusMessage sitzung =
      rufe(QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service"),
           QStringLiteral("OpenSession"), {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
  ASSERT_EQ(sitzung.type(), QDBusMessage::ReplyMessage) << sitzung.errorMessage().toStdString();
  QDBusArgument geheimnis;
  geheimnis.beginStructure();
  geheimnis << qdbus_cast<QDBusObjectPath>(sitzung.arguments().at(1)) << QByteArray() << QByteArrayLiteral("kelto-test")
            << QStringLiteral("text/plain");
  geheimnis.endStructure();
  const QDBusMessage a = rufe(QStringLiteral("/org/freedesktop/secrets"),
                              QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                              QStringLiteral("UnlockWithMasterPassword"),
                              {QVariant::fromValue(QDBusObjectPath(kSammlung)), QVariant::fromValue(geheimnis)});
  ASSERT_EQ(a.type(), QDBusMessage::ReplyMessage) << a.errorMessage().toStdString();
}

// A locked keyring whose unlock prompt nobody answers (the person cancels it; here no display
// can show it) holds the entry still: reading it fails, it is never "no entry". With the id
// file missing the search says it could not read everything, with the id file in place the
// key store does not answer; neither invites starting over. Unlocked, the entry opens the
// folder again.
TEST(KeychainSpeicher, MitDienstALockedEntryIsUnreadableNeverMissing) {
  brauche("mit");
  QTemporaryDir ordner;
  const SecretBytes entropie = test::entropieMuster(0x21);
  InstallationsAblage::Dienste dienste = [](const QString& name) { return std::make_shared<KeychainSpeicher>(name); };
  QString dienstName;
  {
    InstallationsAblage ablage(ordner.path(), dienste, KeychainSpeicher::diensteMit);
    runTask(DeviceSecretStore(ablage).write(entropie.clone()), minutes(1));
    dienstName = *ablage.dienst();
  }
  const DerivedKeys schluessel = runTask(KeyDerivation::fromEntropy(entropie.clone()), minutes(1));
  EncryptedDatabase::open(installation::datenbankIn(ordner.path()), schluessel.databaseKey())->close();
  const QString idDatei = ordner.filePath(QStringLiteral("kelto-installation"));
  const QByteArray idText = [&] {
    QFile f(idDatei);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }();

  sperreSammlung();
  {
    KeychainSpeicher direkt(dienstName);
    EXPECT_THROW(runTask(direkt.lies(QString::fromLatin1(DeviceSecretStore::kEintrag)), minutes(1)),
                 SichererSpeicherException);
    InstallationsAblage mitDatei(ordner.path(), dienste, KeychainSpeicher::diensteMit);
    EXPECT_THROW(runTask(DeviceSecretStore(mitDatei).read(), minutes(1)), SchluesselspeicherException);
  }
  ASSERT_TRUE(QFile::remove(idDatei));
  try {
    InstallationsAblage ohneDatei(ordner.path(), dienste, KeychainSpeicher::diensteMit);
    runTask(DeviceSecretStore(ohneDatei).read(), minutes(1));
    ADD_FAILURE() << "gelesen, obwohl gesperrt";
  } catch (const InstallationsdateiException& e) {
    EXPECT_TRUE(e.fehlt());
    EXPECT_TRUE(e.gesperrt());
  }
  EXPECT_FALSE(QFile::exists(idDatei));
  EXPECT_TRUE(QFile::exists(installation::datenbankIn(ordner.path())));

  entsperreSammlung();
  InstallationsAblage wieder(ordner.path(), dienste, KeychainSpeicher::diensteMit);
  DeviceSecretStore geraet(wieder);
  EXPECT_EQ(runTask(geraet.read(), minutes(1))->view(), entropie.view());
  EXPECT_EQ(wieder.dienst(), dienstName);
  QFile f(idDatei);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), idText);
  runTask(geraet.remove(), minutes(1));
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
