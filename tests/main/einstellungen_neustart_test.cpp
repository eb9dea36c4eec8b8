// Every setting changed through the settings screen is stored and comes back after a
// restart: the window over the application state on the real core, a real encrypted
// database and vault file in a temp folder, built a second time on the same folder.
#include "app_state/app_test_hilfe.h"
#include "core/messenger_core/echter_kern.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "main/fenster.h"
#include "main/hand.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "support/warte_bis.h"

#include <QLineEdit>
#include <QTest>
#include <QTimeEdit>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::kPasswort;
using test::runTask;
using test::warteBis;

// One folder; `starte` builds the program's state over it (again), the relay a closed port.
class Installation {
 public:
  Installation() : _scoped(uhr) {}
  ~Installation() { beende(); }
  void starte() {
    vault = std::make_shared<VaultSecretStore>(std::make_shared<DeviceSecretStore>(speicher),
                                               vault_store::vaultDateiIn(ordner.path()), uhr, kanaele);
    auto kern = std::make_unique<RealMessengerCore>(ordner.path() + QStringLiteral("/kelto.db"), std::nullopt,
                                                    QUrl(QStringLiteral("https://127.0.0.1:1")),
                                                    QUrl(QStringLiteral("https://kelto.onion")), vault);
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
    fenster = std::make_unique<Fenster>(*app);
    fenster->resize(420, 3600);
    fenster->show();
  }
  void beende() {
    fenster.reset();
    app.reset();
    test::AppUmgebung::laufen();
  }
  Home& h() { return fenster->home(); }
  test::Hand hand() { return test::Hand(h()); }

  QTemporaryDir ordner;
  async::ManualClock uhr;
  ChannelRegistry kanaele;
  test::SpeicherImSpeicher speicher;
  Benachrichtigungen meldungen{QDBusConnection(QStringLiteral("kein-bus"))};
  std::shared_ptr<VaultSecretStore> vault;
  std::unique_ptr<AppState> app;
  std::unique_ptr<Fenster> fenster;

 private:
  async::ScopedClock _scoped;
};

TEST(EinstellungenNeustart, WhatTheScreenChangesIsStoredAndComesBack) {
  Installation i;
  i.starte();
  runTask(i.app->boot());
  runTask(i.app->identitaetAnlegen());
  runTask(i.app->fuegePasswortHinzu(kPasswort));
  i.h().go(QStringLiteral("set"));
  ASSERT_TRUE(warteBis([&] { return i.hand().finde(QStringLiteral("tor")) != nullptr; }));

  // Each switch flips once the state has stored it.
  const char* schalter[] = {"ruhezeit", "entschluesseln", "auto-scroll", "screenshot", "lesebestaetigung",
                            "tor",      "tarnverkehr",    "tipp-anzeige"};
  for (const char* name : schalter) {
    SCOPED_TRACE(name);
    const QString n = QString::fromLatin1(name);
    const bool vorher = i.hand().finde<bausteine::SchalterZeile>(n)->wert();
    ASSERT_TRUE(i.hand().tippe(n));
    ASSERT_TRUE(warteBis([&] {
      return i.hand().finde<bausteine::SchalterZeile>(n) &&
             i.hand().finde<bausteine::SchalterZeile>(n)->wert() != vorher;
    }));
  }
  ASSERT_TRUE(i.hand().tippe(QStringLiteral("ruhe-von")));
  ASSERT_TRUE(warteBis([&] { return i.hand().finde<QTimeEdit>(QStringLiteral("zeit-feld")) != nullptr; }));
  i.hand().finde<QTimeEdit>(QStringLiteral("zeit-feld"))->setTime(QTime(21, 15));
  ASSERT_TRUE(i.hand().tippe(QStringLiteral("zeit-ok")));
  ASSERT_TRUE(warteBis([&] { return i.app->einstellungen.ruheVon() == 21 * 60 + 15; }));
  ASSERT_TRUE(i.hand().segment(QStringLiteral("selbstloeschung-karte"), QStringLiteral("7d")));
  ASSERT_TRUE(warteBis([&] { return i.app->einstellungen.messageLifetime() == std::chrono::seconds(604800); }));
  ASSERT_TRUE(i.hand().segment(QStringLiteral("empfang-takt"), QStringLiteral("60")));
  ASSERT_TRUE(warteBis([&] { return i.app->empfangsTakt == EmpfangsTakt::stunde; }));
  ASSERT_TRUE(i.hand().segment(QStringLiteral("sperrfrist-karte"), QStringLiteral("300")));
  ASSERT_TRUE(i.hand().passwort(kPasswort));
  ASSERT_TRUE(warteBis([&] { return i.app->sperrfristAlsZahl() == 300; }));
  ASSERT_TRUE(i.hand().segment(QStringLiteral("aussehen-karte"), QStringLiteral("10")));
  ASSERT_TRUE(warteBis([&] { return i.app->einstellungen.themaWandern() == 10; }));
  ASSERT_TRUE(i.hand().segment(QStringLiteral("sprache-karte"), QStringLiteral("de")));
  ASSERT_TRUE(warteBis([&] { return i.app->einstellungen.sprache() == QStringLiteral("de"); }));
  const AppPreferences gespeichert = i.app->einstellungen;

  i.beende();
  i.starte();
  runTask(i.app->boot());
  ASSERT_TRUE(i.app->gesperrt);
  ASSERT_TRUE(runTask(i.app->entsperreMitPasswort(kPasswort)));
  const AppPreferences p = i.app->einstellungen;
  EXPECT_TRUE(p.ruheAn());
  EXPECT_FALSE(p.entschluesseln());
  EXPECT_FALSE(p.autoScroll());
  EXPECT_FALSE(p.blockScreenshots());
  EXPECT_FALSE(p.readReceipts());
  EXPECT_TRUE(p.tor());
  EXPECT_TRUE(p.tarnverkehr());
  EXPECT_TRUE(p.tippAnzeige());
  EXPECT_EQ(p.ruheVon(), 21 * 60 + 15);
  EXPECT_EQ(p.messageLifetime(), std::chrono::seconds(604800));
  EXPECT_EQ(p.themaWandern(), 10);
  EXPECT_EQ(p.sprache(), QStringLiteral("de"));
  EXPECT_EQ(i.app->empfangsTakt, EmpfangsTakt::stunde);
  EXPECT_EQ(i.app->sperrfristAlsZahl(), 300);
  EXPECT_EQ(i.h().sprache, QStringLiteral("de"));
  EXPECT_EQ(p.ruheBis(), gespeichert.ruheBis());
}

}  // namespace
}  // namespace kelto
