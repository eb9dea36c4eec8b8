// The home view's services over the real application state on the fake core: what the
// view reads inside each notification, the settings round trip, listener bookkeeping, and
// the window's retry after a failed boot.
#include "main/home_anbindung.h"
#include "app_state/app_test_hilfe.h"
#include "main/fenster.h"
#include "main/hand.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/data/texte.h"
#include "support/warte_bis.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::runTask;
using test::warteBis;

// The flags are filled by position, here from lies() and in the table of cases, so the field order
// is part of the contract: swapping two fields would compile and compare the wrong flags. The
// defaulted comparison checks all four at once.
struct Flaggen {
  bool bereit, identitaet, gesperrt, speicherFehlt;
  bool operator==(const Flaggen&) const = default;
};

Flaggen lies(const HomeDienste& d) {
  return {d.bereit(), d.hatIdentitaet(), d.gesperrt(), d.schluesselspeicherFehlt()};
}

// Each case runs one step with a listener already registered and records the flags as read inside
// every notification. The last recorded reading must equal the reading taken after the step. A
// notification sent before the state changed, with none after it, would leave a stale last reading
// and fail, even though the flags are right afterwards.
TEST(HomeAnbindung, TheListenerReadsTheNewFlagsInsideEachNotification) {
  struct Fall {
    const char* name;
    std::function<void(AppUmgebung&)> schritt;
    Flaggen erwartet;
  };
  const std::vector<Fall> faelle = {
      {"neu", [](AppUmgebung& u) { runTask(u.app->boot()); }, {true, false, false, false}},
      {"angelegt",
       [](AppUmgebung& u) {
         runTask(u.app->boot());
         runTask(u.app->identitaetAnlegen());
       },
       {true, true, false, false}},
      {"gesperrt",
       [](AppUmgebung& u) {
         // Locking keeps bereit and hatIdentitaet true; only gesperrt changes. A locked identity
         // is therefore not the same as a missing one.
         u.mitPasswort();
         runTask(u.app->sperreWieder());
       },
       {true, true, true, false}},
      {"Schluesselspeicher stumm",
       [](AppUmgebung& u) {
         // Set before boot, so that the boot itself meets the failing storage. The state then
         // stays not ready and reports the missing storage.
         u.speicher.kaputt = true;
         runTask(u.app->boot());
       },
       {false, false, false, true}},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    // A new environment per case, so no flag carries over from the case before.
    AppUmgebung u;
    HomeAnbindung d(*u.app);
    QObject empfaenger;
    std::vector<Flaggen> gesehen;
    // Registered before the step runs, otherwise its notifications would go unrecorded.
    d.horche(&empfaenger, [&] { gesehen.push_back(lies(d)); });
    fall.schritt(u);
    // Must be fatal: back() on an empty vector is undefined.
    ASSERT_FALSE(gesehen.empty());
    EXPECT_EQ(gesehen.back(), fall.erwartet);
    EXPECT_EQ(lies(d), fall.erwartet);
  }
}

TEST(HomeAnbindung, OneCallPerReceiverUntilItStopsListening) {
  AppUmgebung u;
  HomeAnbindung d(*u.app);
  QObject a;
  QObject b;
  int anA = 0;
  int anB = 0;
  d.horche(&a, [&] { ++anA; });
  // The different increments tell the outcomes apart after one notification: 10 means replaced, 11
  // would mean both ran, 1 that the second was ignored.
  d.horche(&a, [&] { anA += 10; });  // replaces the first
  d.horche(&b, [&] { ++anB; });
  u.app->notifyListeners();
  EXPECT_EQ(anA, 10);
  EXPECT_EQ(anB, 1);
  d.hoereAuf(&a);
  u.app->notifyListeners();
  EXPECT_EQ(anA, 10);
  EXPECT_EQ(anB, 2);
  d.hoereAuf(&a);  // twice is harmless
}

TEST(HomeAnbindung, SettingsAreStoredAndSeenBeforeTheCallCompletes) {
  AppUmgebung u;
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  HomeAnbindung d(*u.app);
  QObject empfaenger;
  std::vector<HomeEinstellungen> gesehen;
  // Reads the settings back through the service during the notification, so the new values must
  // already be in place when listeners are called.
  d.horche(&empfaenger, [&] { gesehen.push_back(d.einstellungen()); });

  const HomeEinstellungen papier{QStringLiteral("papier"), 15, QStringLiteral("de")};
  runTask(d.setzeEinstellungen(papier));
  ASSERT_FALSE(gesehen.empty());
  EXPECT_EQ(gesehen.back(), papier);
  EXPECT_EQ(d.einstellungen(), papier);
  // The core stored them, the other preferences stayed.
  EXPECT_EQ(u.kern->einstellungen.thema(), QStringLiteral("papier"));
  EXPECT_EQ(u.kern->einstellungen.themaWandern(), 15);
  // Compared with a default-constructed AppPreferences, since nothing here changes this
  // preference: storing the three view settings must not disturb it.
  EXPECT_EQ(u.app->einstellungen.readReceipts(), AppPreferences().readReceipts());

  // No language: back to the system's.
  const HomeEinstellungen ohneSprache{QStringLiteral("oled"), 0, std::nullopt};
  // The language was "de" from the first round, so an empty optional has to overwrite the stored
  // value, not be skipped as "no change".
  runTask(d.setzeEinstellungen(ohneSprache));
  EXPECT_EQ(d.einstellungen(), ohneSprache);
  EXPECT_EQ(u.kern->einstellungen.sprache(), std::nullopt);
}

TEST(HomeAnbindung, NotificationTextsAndTheOpenChatReachTheState) {
  AppUmgebung u;
  HomeAnbindung d(*u.app);
  // Four different texts, so that a mix-up between two fields shows in the checks below.
  Meldetexte m{QStringLiteral("Achtung"), QStringLiteral("Eine"), QStringLiteral("Titel"), QStringLiteral("Text"),
               [](int n) { return QStringLiteral("%1 neu").arg(n); }};
  d.setzeMeldetexte(m);
  EXPECT_EQ(u.app->warnText, QStringLiteral("Achtung"));
  EXPECT_EQ(u.app->meldungTitel, QStringLiteral("Eine"));
  EXPECT_EQ(u.app->hintergrundTitel, QStringLiteral("Titel"));
  EXPECT_EQ(u.app->hintergrundText, QStringLiteral("Text"));
  EXPECT_EQ(u.app->meldungViele(3), QStringLiteral("3 neu"));
  d.setzeOffenerChat(QStringLiteral("c1"));
  EXPECT_EQ(u.app->offenerChat, QStringLiteral("c1"));
  d.setzeOffenerChat(std::nullopt);
  EXPECT_EQ(u.app->offenerChat, std::nullopt);

  // The view's question is the state's; a view going away clears only its own question.
  int eigene = 0;
  // Only the addresses of the two ints matter: they serve as owner keys, and their values are
  // never read.
  int fremde = 0;
  // Answers true only for this one reason, so a true result also proves that the argument arrived
  // unchanged.
  d.setzeMetadatenFrage(&eigene, [](QString grund) -> QCoro::Task<bool> { co_return grund == "metaUnbekannt"; });
  ASSERT_TRUE(static_cast<bool>(u.app->metadatenFrage));
  EXPECT_TRUE(runTask(u.app->metadatenFrage(QStringLiteral("metaUnbekannt"))));
  d.loescheMetadatenFrage(&fremde);
  EXPECT_TRUE(static_cast<bool>(u.app->metadatenFrage));
  d.loescheMetadatenFrage(&eigene);
  EXPECT_FALSE(static_cast<bool>(u.app->metadatenFrage));
}

TEST(ProgrammFenster, AFailedBootShowsItsTextAndTheRetryLeadsToTheOnboarding) {
  AppUmgebung u;
  u.kern->initScheitertMit = QStringLiteral("Platte voll");
  // The test doesn't call boot() itself; with the core set to fail, it builds the window and waits
  // for the error page.
  Hauptfenster f(*u.app);
  ASSERT_TRUE(warteBis([&] { return f.zeigtBootFehler(); }));
  QPushButton* nochmal = f.findChild<QPushButton*>(QStringLiteral("nochmal"));
  ASSERT_NE(nochmal, nullptr);
  // The page speaks the person's language: the table's texts, never the failure's class name
  // or the core's German message.
  for (const char* sprache : {"en", "de"}) {
    SCOPED_TRACE(sprache);
    f.home().sprache = QString::fromLatin1(sprache);
    u.app->notifyListeners();
    QStringList gezeigt;
    for (QLabel* l : f.findChildren<QLabel*>()) {
      // Visibility relative to the window, because the window is never shown in this test and
      // isVisible() would be false for every label.
      if (l->isVisibleTo(&f)) gezeigt << l->text();
    }
    const auto t = [&](const char* key) { return data::textFuer(f.home().sprache, QString::fromLatin1(key)); };
    // Both lists are sorted, so the order of the labels doesn't matter, while an extra or missing
    // label still fails the comparison.
    gezeigt.sort();
    QStringList erwartet{t("startFehler"), t("fehlerAllgemein")};
    erwartet.sort();
    EXPECT_EQ(gezeigt, erwartet);
    EXPECT_EQ(nochmal->text(), t("startNochmal").toUpper());
    for (const QString& text : gezeigt) {
      EXPECT_FALSE(text.contains(QStringLiteral("Platte voll"))) << text.toStdString();
      EXPECT_FALSE(text.contains(QStringLiteral("Error"))) << text.toStdString();
    }
  }

  // The failure has to be lifted before the click, or the retry would fail in the same way.
  u.kern->initScheitertMit.reset();
  nochmal->click();
  ASSERT_TRUE(warteBis([&] { return u.app->bereit && !f.zeigtBootFehler(); }));
  EXPECT_EQ(f.home().screen, QStringLiteral("onboard"));
  EXPECT_NE(f.home().aktuellerBildschirm(), nullptr);
}

// The unlock factors cannot be read (their file is damaged): the chat's error line tells the
// person in their language, never with the failure's class name or German message.
TEST(ProgrammFenster, AFailedReadOfTheFactorsShowsTheTextForItsKindInTheChat) {
  AppUmgebung u;
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  const QString notizen = runTask(u.app->notizenOeffnen());
  u.faecherKaputt();
  runTask(u.app->boot());
  ASSERT_TRUE(u.app->fehler.has_value());
  // Makes sure the raw error really carries the class name; without that, the checks further down
  // that it isn't shown would prove nothing.
  ASSERT_TRUE(u.app->fehler->startsWith(QStringLiteral("VaultFormatException")));

  Hauptfenster f(*u.app);
  f.resize(420, 860);
  f.show();
  test::Hand hand(f.home());
  ASSERT_TRUE(warteBis([&] { return hand.finde<Bedienbar>(QStringLiteral("zeile-") + notizen) != nullptr; }));
  ASSERT_TRUE(hand.tippe(QStringLiteral("zeile-") + notizen));
  ASSERT_TRUE(warteBis([&] { return f.home().screen == QLatin1StringView("chat"); }));
  for (const char* sprache : {"en", "de"}) {
    SCOPED_TRACE(sprache);
    f.home().sprache = QString::fromLatin1(sprache);
    u.app->notifyListeners();
    ASSERT_TRUE(warteBis([&] { return hand.finde(QStringLiteral("fehlertext")) != nullptr; }));
    // Looked up again in each round: a notification may rebuild the screen, and a pointer from the
    // previous language could belong to a hidden, outdated widget.
    auto* zeile = hand.finde<TextAnsicht>(QStringLiteral("fehlertext"));
    ASSERT_NE(zeile, nullptr);
    EXPECT_EQ(zeile->text(), data::textFuer(f.home().sprache, QStringLiteral("fehlerAllgemein")));
    EXPECT_FALSE(zeile->text().contains(QStringLiteral("Exception")));
    EXPECT_FALSE(zeile->text().contains(QStringLiteral("json")));
    test::erwarteSichtbar(&f, QStringLiteral("error line in ") + f.home().sprache);
  }
}

TEST(ProgrammFenster, ALockedIdentityShowsTheLockFrame) {
  AppUmgebung u;
  u.mitPasswort();
  runTask(u.app->sperreWieder());
  Hauptfenster f(*u.app);
  // Waiting for bereit alone could end too early, since the steps above already leave it true; the
  // second condition waits until no boot is running.
  ASSERT_TRUE(warteBis([&] { return u.app->bereit && !u.app->bootLaeuft(); }));
  EXPECT_FALSE(f.zeigtBootFehler());
  EXPECT_TRUE(f.home().st().gesperrt());
  ASSERT_NE(f.home().aktuellerBildschirm(), nullptr);
}

}  // namespace
}  // namespace kelto
