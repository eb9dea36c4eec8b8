#include "core/messenger_core/echter_kern.h"
#include "app_state/app_state.h"
#include "app_state/app_test_hilfe.h"
#include "app_state/benachrichtigungen.h"
#include "core/real_messenger_core/real_messenger_core.h"

#include <QDir>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::runTask;

// The application state on the real core: a real encrypted database and a real vault file
// in a temp folder, the secret storage in memory, a manual clock.
class MitEchtemKern : public ::testing::Test {
 protected:
  MitEchtemKern() : _scoped(uhr) {
    vault = std::make_shared<VaultSecretStore>(std::make_shared<DeviceSecretStore>(speicher),
                                               vault_store::vaultDateiIn(ordner.path()), uhr, kanaele);
    auto kern = std::make_unique<RealMessengerCore>(ordner.path() + QStringLiteral("/kelto.db"), std::nullopt,
                                                    QUrl(QStringLiteral("https://relay.kelto.test")),
                                                    QUrl(QStringLiteral("https://kelto.onion")), vault);
    echt = kern.get();
    AppDienste dienste;
    dienste.uhr = &uhr;
    dienste.meldungen = &meldungen;
    dienste.kanaele = &kanaele;
    app = std::make_unique<AppState>(
        std::make_unique<EchterKern>(std::move(kern)),
        [this](UnlockFactorKind art) {
          return std::make_shared<GeraeteFach>(GeraeteFach::artFuer(art), ordner.path(), kanaele);
        },
        [](StickWeg) -> QCoro::Task<std::unique_ptr<CtapTransport>> { throw StateError(QStringLiteral("kein Stick")); },
        vault, dienste);
  }
  ~MitEchtemKern() override {
    app.reset();
    test::AppUmgebung::laufen();
  }

  QStringList dateien() const {
    return QDir(ordner.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  }

  QTemporaryDir ordner;
  async::ManualClock uhr;
  ChannelRegistry kanaele;
  test::SpeicherImSpeicher speicher;
  Benachrichtigungen meldungen{QDBusConnection(QStringLiteral("kein-bus"))};
  std::shared_ptr<VaultSecretStore> vault;
  RealMessengerCore* echt = nullptr;
  std::unique_ptr<AppState> app;

 private:
  async::ScopedClock _scoped;
};

TEST_F(MitEchtemKern, ConstructionTouchesNoFileAndBootFindsNoIdentity) {
  EXPECT_TRUE(dateien().isEmpty());
  EXPECT_TRUE(speicher.eintraege.isEmpty());
  runTask(app->boot());
  EXPECT_TRUE(app->bereit);
  EXPECT_FALSE(app->hatIdentitaet);
  EXPECT_FALSE(dateien().contains(QStringLiteral("kelto.db")));
}

TEST_F(MitEchtemKern, CreateLockAndUnlockWithAPassphraseBringTheDataBack) {
  runTask(app->boot());
  runTask(app->identitaetAnlegen());
  ASSERT_TRUE(app->frischePhrase.has_value());
  const QString adresse = app->eigeneAdresse;
  EXPECT_EQ(adresse, echt->_eigeneAdresse());
  EXPECT_TRUE(dateien().contains(QStringLiteral("kelto.db")));
  EXPECT_TRUE(app->hatAbos());
  runTask(app->fuegePasswortHinzu(test::kPasswort));
  const QString peer = QString(56, QLatin1Char('d'));
  echt->_chatRepo()->speichereKontakt(Contact(peer, zeitAusMillis(1000), ContactState::active));

  runTask(app->sperreWieder());
  EXPECT_TRUE(app->gesperrt);
  EXPECT_FALSE(echt->istOffen());
  EXPECT_TRUE(app->kontakte.empty());

  // A new boot of the locked program finds the lock screen.
  runTask(app->boot());
  EXPECT_TRUE(app->gesperrt);
  EXPECT_TRUE(app->hatIdentitaet);

  EXPECT_TRUE(runTask(app->entsperreMitPasswort(test::kPasswort)));
  EXPECT_FALSE(app->gesperrt);
  EXPECT_EQ(app->eigeneAdresse, adresse);
  ASSERT_EQ(app->kontakte.size(), 1U);
  EXPECT_EQ(app->kontakte.front().address(), peer);
}

}  // namespace
}  // namespace kelto
