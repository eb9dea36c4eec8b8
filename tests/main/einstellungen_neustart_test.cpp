// Every setting changed through the settings screen is stored and comes back after a
// restart: the window over the application state on the real core, a real encrypted
// database and vault file in a temp folder, built a second time on the same folder.
#include "app_state/app_test_hilfe.h"
#include "main/programm_installation.h"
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

using Installation = test::ProgrammInstallation;

// Runs the program twice on one folder. The first run changes the settings by hand and waits until
// the state holds each value; the second has to unlock and find them again. The application and
// window are fetched anew through i, because a restart replaces them.
TEST(EinstellungenNeustart, WhatTheScreenChangesIsStoredAndComesBack) {
  Installation i;
  i.starte();
  runTask(i.app->boot());
  runTask(i.app->identitaetAnlegen());
  // The password is needed twice later: changing the lock delay asks for it, and it makes the
  // second start come up locked.
  runTask(i.app->fuegePasswortHinzu(kPasswort));
  i.h().go(QStringLiteral("set"));
  ASSERT_TRUE(warteBis([&] { return i.hand().finde(QStringLiteral("tor")) != nullptr; }));

  // Each switch flips once the state has stored it.
  const char* schalter[] = {"ruhezeit", "entschluesseln", "auto-scroll", "screenshot", "lesebestaetigung",
                            "tor",      "tarnverkehr",    "tipp-anzeige"};
  for (const char* name : schalter) {
    SCOPED_TRACE(name);
    const QString n = QString::fromLatin1(name);
    // The starting value is read and not assumed, so the loop works for switches that begin on as
    // well as off.
    const bool vorher = i.hand().finde<bausteine::SchalterZeile>(n)->wert();
    ASSERT_TRUE(i.hand().tippe(n));
    // The row is looked up again on each poll and may be missing for a moment, since a stored
    // change can rebuild the screen.
    ASSERT_TRUE(warteBis([&] {
      return i.hand().finde<bausteine::SchalterZeile>(n) &&
             i.hand().finde<bausteine::SchalterZeile>(n)->wert() != vorher;
    }));
  }
  ASSERT_TRUE(i.hand().tippe(QStringLiteral("ruhe-von")));
  ASSERT_TRUE(warteBis([&] { return i.hand().finde<QTimeEdit>(QStringLiteral("zeit-feld")) != nullptr; }));
  i.hand().finde<QTimeEdit>(QStringLiteral("zeit-feld"))->setTime(QTime(21, 15));
  ASSERT_TRUE(i.hand().tippe(QStringLiteral("zeit-ok")));
  // Times of day are kept as minutes since midnight: 21:15 is 21 * 60 + 15 = 1275.
  ASSERT_TRUE(warteBis([&] { return i.app->einstellungen.ruheVon() == 21 * 60 + 15; }));
  ASSERT_TRUE(i.hand().segment(QStringLiteral("selbstloeschung-karte"), QStringLiteral("7d")));
  // Seven days of 86'400 seconds make 604'800.
  ASSERT_TRUE(warteBis([&] { return i.app->einstellungen.messageLifetime() == std::chrono::seconds(604800); }));
  ASSERT_TRUE(i.hand().segment(QStringLiteral("empfang-takt"), QStringLiteral("60")));
  ASSERT_TRUE(warteBis([&] { return i.app->empfangsTakt == EmpfangsTakt::stunde; }));
  ASSERT_TRUE(i.hand().segment(QStringLiteral("sperrfrist-karte"), QStringLiteral("300")));
  // Unlike the choices before it, a new lock delay takes effect after the password has been
  // entered.
  ASSERT_TRUE(i.hand().passwort(kPasswort));
  ASSERT_TRUE(warteBis([&] { return i.app->sperrfristAlsZahl() == 300; }));
  ASSERT_TRUE(i.hand().segment(QStringLiteral("aussehen-karte"), QStringLiteral("10")));
  ASSERT_TRUE(warteBis([&] { return i.app->einstellungen.themaWandern() == 10; }));
  ASSERT_TRUE(i.hand().segment(QStringLiteral("sprache-karte"), QStringLiteral("de")));
  ASSERT_TRUE(warteBis([&] { return i.app->einstellungen.sprache() == QStringLiteral("de"); }));
  // Kept for comparison with a setting the test never touches: the end of the quiet hours must
  // survive the restart unchanged too.
  const AppPreferences gespeichert = i.app->einstellungen;

  i.beende();
  i.starte();
  runTask(i.app->boot());
  // Unlocking has to come before the settings are read, as the state is still locked after boot.
  ASSERT_TRUE(i.app->gesperrt);
  ASSERT_TRUE(runTask(i.app->entsperreMitPasswort(kPasswort)));
  const AppPreferences p = i.app->einstellungen;
  // Each switch was flipped once, so these are the opposites of the starting values. If a default
  // changes, the matching line here must change with it.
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
  // The language also has to reach the window, not just the stored settings.
  EXPECT_EQ(i.h().sprache, QStringLiteral("de"));
  EXPECT_EQ(p.ruheBis(), gespeichert.ruheBis());
}

}  // namespace
}  // namespace kelto
