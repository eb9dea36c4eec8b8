// Installations of the program in one desktop's secret storage: the application state on the
// real core over a data folder of its own (real encrypted database and vault file), its
// entries kept as the program keeps them. The program of old kept every folder's entries
// under one shared service; an installation it left behind is built here as it built it.
#include "app_state/app_state.h"
#include "app_state/app_test_hilfe.h"
#include "core/crypto/kelto_address.h"
#include "core/messenger_core/echter_kern.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/secret_store/installation.h"
#include "core/wallet/wallet_daten.h"

#include <gtest/gtest.h>

namespace kelto::installationen_test {
namespace {

using test::runTask;

const QString kAlt = QString::fromLatin1(InstallationsAblage::kAlterDienst);
const QString kEntropie = QString::fromLatin1(DeviceSecretStore::kEintrag);
const QString kWallet = QString::fromLatin1(wallet::GeraeteWalletAblage::kEintrag);
const QByteArray kWalletText = QByteArrayLiteral("{\"v\":1,\"w\":\"abandon ability\"}");

class Installation {
 public:
  // `alteForm`: the entries under the shared service, as the program of old kept them.
  Installation(test::SchluesselbundImSpeicher& bund, const QString& ordner, bool alteForm = false) : _scoped(uhr) {
    if (alteForm) {
      ablage = bund.dienst(kAlt);
    } else {
      ablage = std::make_shared<InstallationsAblage>(ordner, bund.dienste(), bund.verzeichnis());
    }
    vault = std::make_shared<VaultSecretStore>(std::make_shared<DeviceSecretStore>(*ablage),
                                               vault_store::vaultDateiIn(ordner), uhr, kanaele);
    auto kern = std::make_unique<RealMessengerCore>(installation::datenbankIn(ordner), std::nullopt,
                                                    QUrl(QStringLiteral("https://127.0.0.1:1")),
                                                    QUrl(QStringLiteral("https://kelto.onion")), vault);
    echt = kern.get();
    app = test::appWieImProgramm(std::make_unique<EchterKern>(std::move(kern)), ordner, *ablage, vault, uhr, kanaele,
                                 meldungen);
  }
  ~Installation() {
    app.reset();
    test::AppUmgebung::laufen();
  }

  std::optional<QByteArray> walletEintrag() {
    const std::optional<SecretBytes> text = runTask(app->walletAblage->lies());
    if (!text) return std::nullopt;
    return text->toByteArrayUnsafe();
  }
  QString dienst() const {
    const auto* eigene = dynamic_cast<const InstallationsAblage*>(ablage.get());
    return eigene && eigene->dienst() ? *eigene->dienst() : QString();
  }

  async::ManualClock uhr;
  ChannelRegistry kanaele;
  Benachrichtigungen meldungen{QDBusConnection(QStringLiteral("kein-bus"))};
  std::shared_ptr<SchluesselAblage> ablage;
  std::shared_ptr<VaultSecretStore> vault;
  RealMessengerCore* echt = nullptr;
  std::unique_ptr<AppState> app;

 private:
  async::ScopedClock _scoped;
};

TEST(Installationen, TwoDataFoldersInOneKeyringHaveTwoIdentitiesAndAWipeTakesOnlyItsOwn) {
  test::SchluesselbundImSpeicher bund;
  QTemporaryDir ordnerA;
  QTemporaryDir ordnerB;
  QString adresseA;
  QString dienstA;
  {
    Installation a(bund, ordnerA.path());
    runTask(a.app->boot());
    runTask(a.app->identitaetAnlegen());
    runTask(a.app->walletAblage->schreibe(SecretBytes::copyOf(kWalletText)));
    adresseA = a.app->eigeneAdresse;
    dienstA = a.dienst();
  }
  const auto eintraegeA = bund.eintraege.value(dienstA);
  ASSERT_EQ(eintraegeA.keys(), QStringList({kEntropie, kWallet}));

  {
    // A second data folder on the same desktop starts with the onboarding.
    Installation b(bund, ordnerB.path());
    runTask(b.app->boot());
    EXPECT_TRUE(b.app->bereit);
    EXPECT_FALSE(b.app->hatIdentitaet);
    EXPECT_FALSE(b.echt->istOffen());
    EXPECT_EQ(b.walletEintrag(), std::nullopt);
    runTask(b.app->identitaetAnlegen());
    EXPECT_NE(b.app->eigeneAdresse, adresseA);
    runTask(b.app->walletAblage->schreibe(SecretBytes::copyOf(QByteArrayLiteral("{\"v\":1,\"w\":\"zoo\"}"))));
    ASSERT_NE(b.dienst(), dienstA);
    EXPECT_EQ(bund.namen(b.dienst()), QStringList({kEntropie, kWallet}));

    runTask(b.app->allesLoeschen());
    test::AppUmgebung::laufen();
    EXPECT_FALSE(b.app->hatIdentitaet);
    EXPECT_EQ(b.walletEintrag(), std::nullopt);
    EXPECT_FALSE(bund.eintraege.contains(b.dienst()));
    EXPECT_EQ(bund.eintraege.value(dienstA), eintraegeA);
  }

  Installation a(bund, ordnerA.path());
  runTask(a.app->boot());
  EXPECT_TRUE(a.app->hatIdentitaet);
  EXPECT_EQ(a.app->eigeneAdresse, adresseA);
  EXPECT_EQ(a.walletEintrag(), kWalletText);
}

// An installation the program of old left behind keeps its identity, its data and its wallet;
// its entries move to its own service.
TEST(Installationen, AnInstallationOfOldKeepsItsIdentityDataAndWallet) {
  struct Fall {
    const char* name;
    bool passwort;
    QStringList eintraege;  // under the installation's own service afterwards
  };
  const Fall faelle[] = {
      {"without a lock", false, {kEntropie, kWallet}},
      {"with a passphrase", true, {kWallet}},
  };
  const QString peer = KeltoAddress::encode(QByteArray(KeltoAddress::kKeyBytes, '\x07'));
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    test::SchluesselbundImSpeicher bund;
    QTemporaryDir ordner;
    QString adresse;
    {
      Installation alt(bund, ordner.path(), true);
      runTask(alt.app->boot());
      runTask(alt.app->identitaetAnlegen());
      if (f.passwort) runTask(alt.app->fuegePasswortHinzu(test::kPasswort));
      runTask(alt.app->walletAblage->schreibe(SecretBytes::copyOf(kWalletText)));
      ChatRepository& repo = *alt.echt->_chatRepo();
      repo.speichereKontakt(Contact(peer, zeitAusMillis(1000), ContactState::active));
      for (int i = 0; i < 3; ++i) {
        const Message m(QStringLiteral("m%1").arg(i), peer, peer, QStringLiteral("hallo %1").arg(i), MessageKind::text,
                        false, zeitAusMillis(2000 + i), MessageStatus::delivered);
        repo.speichereEmpfangen(m, *alt.echt->_signalStore(), std::nullopt);
      }
      adresse = alt.app->eigeneAdresse;
    }
    ASSERT_EQ(bund.eintraege.keys(), QStringList{kAlt});

    Installation neu(bund, ordner.path());
    runTask(neu.app->boot());
    ASSERT_TRUE(neu.app->hatIdentitaet);
    EXPECT_EQ(neu.app->gesperrt, f.passwort);
    if (f.passwort) {
      ASSERT_TRUE(runTask(neu.app->entsperreMitPasswort(test::kPasswort)));
    }
    EXPECT_EQ(neu.app->eigeneAdresse, adresse);
    ASSERT_EQ(neu.app->kontakte.size(), 1U);
    EXPECT_EQ(neu.app->kontakte.front().address(), peer);
    EXPECT_EQ(neu.echt->_chatRepo()->verlauf(peer, 10).size(), 3U);
    EXPECT_EQ(neu.walletEintrag(), kWalletText);
    EXPECT_FALSE(bund.eintraege.contains(kAlt));
    EXPECT_EQ(bund.namen(neu.dienst()), f.eintraege);
  }
}

}  // namespace
}  // namespace kelto::installationen_test
