// The settings screen over the real application state and vault on the fake core: recovery
// parts made from the words restore the identity on fresh folders, and a panic word set on
// the screen wipes everything when typed at the lock screen.
#include "app_state/app_test_hilfe.h"
#include "core/crypto/teilgeheimnis.h"
#include "core/geheime_ablage/geheime_ablage.h"
#include "main/fenster.h"
#include "main/hand.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "support/sicht_test.h"
#include "support/warte_bis.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::kPanik;
using test::kPasswort;
using test::runTask;
using test::warteBis;

// The program's window over one installation (built first), and a user's hand in it.
struct MitFenster {
  explicit MitFenster(AppState& app) : f(app) {}
  Hauptfenster f;
};
// The order of the bases matters. Bases are constructed in the order listed, so MitFenster builds
// the window first and test::Hand can then be given f.home(). Swapped, the hand would ask a window
// that does not exist yet.
class EinstellungsHand : public MitFenster, public test::Hand {
 public:
  explicit EinstellungsHand(AppUmgebung& u) : MitFenster(*u.app), test::Hand(f.home()) {
    f.resize(420, 1400);
    f.show();
  }
};

// Restores from pasted text on a fresh folder: the address opened, or none when refused.
std::optional<QString> stelleWiederHer(const QString& text) {
  // A separate installation for each attempt, so nothing of the caller's identity can help the
  // restore. The window is declared after it and is therefore destroyed first, while the
  // application it refers to still exists.
  AppUmgebung neu;
  EinstellungsHand c(neu);
  if (!warteBis([&] { return c.h.screen == QLatin1StringView("onboard"); })) return std::nullopt;
  if (!c.tippe(QStringLiteral("wiederherstellen-link"))) return std::nullopt;
  if (!warteBis([&] { return c.finde(QStringLiteral("woerter-feld")) != nullptr; })) return std::nullopt;
  c.finde<QPlainTextEdit>(QStringLiteral("woerter-feld"))->setPlainText(text);
  c.tippe(QStringLiteral("wiederherstellen"));
  // The wait ends on either outcome, so a refused text does not have to run into the timeout. The
  // screen checked next tells the two apart.
  warteBis([&] { return c.h.screen == QLatin1StringView("chats") || c.h.wiederherstellFehler.has_value(); });
  if (c.h.screen != QLatin1StringView("chats")) return std::nullopt;
  return neu.app->eigeneAdresse;
}

// The secret clipboard on the installation's channels and manual clock while it lives.
class AblageAufUhr {
 public:
  // Clearing the clipboard at the start keeps text left there earlier from satisfying a later
  // comparison.
  explicit AblageAufUhr(AppUmgebung& u) {
    registriereAblageKanal(u.kanaele);
    GeheimeAblage::_setzeUmgebung(GewoehnlicheAblage::system(), u.kanaele, u.uhr);
    QGuiApplication::clipboard()->clear();
  }
  // The environment is static and would outlast the test, so it goes back to the shared channel
  // registry and the system clock. Declare this object after the AppUmgebung: it is then destroyed
  // before it, and the clipboard is not left on channels and a clock that are gone.
  ~AblageAufUhr() {
    GeheimeAblage::_setzeUmgebung(GewoehnlicheAblage::system(), ChannelRegistry::instance(), async::systemClock());
  }
};

TEST(EinstellungenEnde, ThreePartsFromTheWordsAnyTwoRestoreOneAloneDoesNot) {
  AppUmgebung u;
  AblageAufUhr ablage(u);
  u.mitPasswort();
  EinstellungsHand b(u);
  ASSERT_TRUE(warteBis([&] { return b.h.screen == QLatin1StringView("chats"); }));
  b.h.go(QStringLiteral("set"));
  ASSERT_TRUE(b.tippe(QStringLiteral("teile-erzeugen")));
  ASSERT_TRUE(b.passwort(kPasswort));
  // "2/3" asks for three parts of which two are enough. They are numbered from 0, so teil-2 is the
  // last and teil-3 must not exist.
  ASSERT_TRUE(b.tippe(QStringLiteral("segment-2/3")));
  ASSERT_TRUE(b.tippe(QStringLiteral("teile-erstellen")));
  ASSERT_TRUE(warteBis([&] { return b.finde(QStringLiteral("teil-2")) != nullptr; }));
  EXPECT_EQ(b.finde(QStringLiteral("teil-3")), nullptr);
  // While the parts are on the screen the state counts one open secret. Closing them has to bring
  // the count back to 0, which is checked further down.
  EXPECT_EQ(u.app->geheimnisZahl, 1);
  QStringList teile;
  for (int i = 0; i < 3; ++i) {
    teile.append(
        b.finde(QStringLiteral("teil-") + QString::number(i))->findChild<QLabel*>(QStringLiteral("teil-text"))->text());
  }
  // A copied part leaves the clipboard after 30 s on the program's clock, the words after 60.
  test::klicke(b.finde(QStringLiteral("teil-1"))->findChild<Bedienbar*>(QStringLiteral("teil-kopieren")));
  ASSERT_TRUE(warteBis([&] { return QGuiApplication::clipboard()->text() == teile[1]; }));
  // The clearing timer must be armed before the manual clock moves. Otherwise the 29 seconds could
  // pass before the deadline is set, and the deadline would lie later than the test expects.
  ASSERT_TRUE(warteBis([] { return GeheimeAblage::_scharf(); }));
  // The limit is tested from both sides: after 29 seconds the part must still be there, and one
  // more second makes 30 and empties the clipboard.
  u.uhr.advance(std::chrono::seconds(29));
  AppUmgebung::laufen();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), teile[1]);
  u.uhr.advance(std::chrono::seconds(1));
  EXPECT_TRUE(warteBis([] { return QGuiApplication::clipboard()->text().isEmpty(); }));
  ASSERT_TRUE(b.tippe(QStringLiteral("teile-schliessen")));
  ASSERT_TRUE(warteBis([&] { return u.app->geheimnisZahl == 0; }));
  const QString adresse = u.app->eigeneAdresse;

  // The three pairs 0+1, 1+2 and 2+0 are all the ways to choose two of three parts. They also vary
  // the separator between space and line break, and the last pair has the higher number first. One
  // part alone has to be refused.
  EXPECT_EQ(stelleWiederHer(teile[0] + u' ' + teile[1]), adresse);
  EXPECT_EQ(stelleWiederHer(teile[1] + u'\n' + teile[2]), adresse);
  EXPECT_EQ(stelleWiederHer(teile[2] + u' ' + teile[0]), adresse);
  EXPECT_EQ(stelleWiederHer(teile[1]), std::nullopt);
}

TEST(EinstellungenEnde, APanicWordSetOnTheScreenWipesAtTheLockScreen) {
  AppUmgebung u;
  u.mitPasswort();
  EinstellungsHand b(u);
  ASSERT_TRUE(warteBis([&] { return b.h.screen == QLatin1StringView("chats"); }));
  b.h.go(QStringLiteral("set"));
  ASSERT_TRUE(b.tippe(QStringLiteral("panik-wort")));
  ASSERT_TRUE(b.passwort(kPasswort));
  ASSERT_TRUE(warteBis([&] { return b.finde(QStringLiteral("panik-dialog")) != nullptr; }));
  // The real password is refused as a panic word.
  b.finde<QLineEdit>(QStringLiteral("panik-eins"))->setText(kPasswort);
  b.finde<QLineEdit>(QStringLiteral("panik-zwei"))->setText(kPasswort);
  ASSERT_TRUE(b.tippe(QStringLiteral("panik-speichern")));
  // The dialog stays open after the refusal, since the same two fields are filled again below.
  // Nothing may have been stored by the failed attempt.
  ASSERT_TRUE(warteBis([&] { return b.finde(QStringLiteral("panik-fehler")) != nullptr; }));
  EXPECT_FALSE(u.app->hatPanikPasswort());
  b.finde<QLineEdit>(QStringLiteral("panik-eins"))->setText(kPanik);
  b.finde<QLineEdit>(QStringLiteral("panik-zwei"))->setText(kPanik);
  ASSERT_TRUE(b.tippe(QStringLiteral("panik-speichern")));
  ASSERT_TRUE(warteBis([&] { return b.finde(QStringLiteral("panik-dialog")) == nullptr; }));
  EXPECT_TRUE(u.app->hatPanikPasswort());

  // The panic word has to work at the real lock, so the application is locked again and the word
  // goes through the same password prompt that takes the normal password.
  runTask(u.app->sperreWieder());
  ASSERT_TRUE(b.tippe(QStringLiteral("entsperren-passwort")));
  ASSERT_TRUE(b.passwort(kPanik));
  // Both the screen and the state are awaited, because the wipe is complete for this test once the
  // identity is gone and the window has followed it to onboarding.
  ASSERT_TRUE(warteBis([&] { return b.h.screen == QLatin1StringView("onboard") && !u.app->hatIdentitaet; }));
  // Nothing of the old state may remain visible: no lock is left standing, and the screen's
  // geloescht flag stays unset.
  EXPECT_FALSE(u.app->gesperrt);
  EXPECT_FALSE(b.h.geloescht);
}

TEST(EinstellungenEnde, RemoteWipeSetUpOnTheScreenRunsAfterTheCountdownOfItsBanner) {
  AppUmgebung u;
  const QString b = QString(56, u'b');
  const QString c = QString(56, u'c');
  // The contacts go into the core before the application is brought up, so that they can be picked
  // as trusted people on the settings screen.
  u.kern->kontakte = {Contact(b, zeitAusMillis(0), ContactState::active),
                      Contact(c, zeitAusMillis(0), ContactState::active)};
  u.mitPasswort();
  EinstellungsHand a(u);
  ASSERT_TRUE(warteBis([&] { return a.h.screen == QLatin1StringView("chats"); }));
  a.h.go(QStringLiteral("set"));
  // Switching it on from off asks nothing; the code word is stored after the password confirms it.
  ASSERT_TRUE(a.richteFernloeschungEin({b, c}, QStringLiteral("Roter  Mond ueber Bonn"),
                                       QStringLiteral("roter mond ueber bonn"), kPasswort));
  ASSERT_TRUE(warteBis([&] { return u.app->hatFernCodewort; }));
  EXPECT_TRUE(u.app->fernloeschung.an());
  // With two trusted contacts and a threshold of 2, both have to take part before a wipe is due.
  EXPECT_EQ(u.app->fernloeschung.schwelle(), 2);
  // Compared as sets, because the order in which the contacts were picked carries no meaning here.
  EXPECT_EQ(QSet<QString>(u.app->fernloeschung.vertraute().begin(), u.app->fernloeschung.vertraute().end()),
            QSet<QString>({b, c}));
  // The code word is stored in a normal form: "Roter  Mond ueber Bonn" with its capitals and
  // double space becomes lower case with single spaces. That is also why the differently spelled
  // repetition was accepted.
  EXPECT_EQ(u.kern->codewort, QStringLiteral("roter mond ueber bonn"));

  // B asked, then C wrote the code word: the core reports the wipe due in ten minutes.
  const std::int64_t jetzt = u.uhr.nowMicros() / 1000;
  Fernloeschung::Aenderung ausgeloest;
  ausgeloest.anfragen = Zuordnung{{b, jetzt - 60'000}, {c, jetzt}};
  // The due time is taken from the same manual clock that the test advances, so exactly ten
  // minutes remain at this point.
  ausgeloest.faellig = zeitAusMikros(u.uhr.nowMicros()) + std::chrono::minutes(10);
  // The signal is sent by hand in place of two arriving messages. copyWith keeps the trusted
  // contacts and the threshold stored above and changes the requests and the due time.
  Q_EMIT u.kern->fernloeschungAusgeloest(u.app->fernloeschung.copyWith(ausgeloest));
  a.h.go(QStringLiteral("chats"));
  // Gives an empty text while there is no banner, so it can be polled before the banner appears.
  const auto bannerText = [&]() -> QString {
    QWidget* banner = a.finde(QStringLiteral("fern-banner"));
    return banner ? banner->findChild<TextAnsicht*>(QStringLiteral("fern-banner-text"))->text() : QString();
  };
  // The expected text is built from the screen's own translation, so the check holds in whichever
  // language the window runs.
  const QString zehn = a.h.t(QStringLiteral("wipeBanner")).replace(QStringLiteral("{m}"), QStringLiteral("10"));
  ASSERT_TRUE(warteBis([&] { return bannerText() == zehn; }));
  // 570 of the 600 seconds pass, which leaves 30, and the banner has to change from minutes to
  // seconds.
  u.uhr.advance(std::chrono::seconds(570));
  // The next check reads the banner once without waiting, so the listeners are told here to bring
  // it up to date.
  u.app->notifyListeners();
  EXPECT_EQ(bannerText(), a.h.t(QStringLiteral("wipeBannerSec")).replace(QStringLiteral("{s}"), QStringLiteral("30")));
  EXPECT_TRUE(u.app->hatIdentitaet);
  // The last 30 seconds complete the ten minutes. The wipe must start now and not earlier, which
  // the identity still present just above has shown.
  u.uhr.advance(std::chrono::seconds(30));
  ASSERT_TRUE(warteBis([&] { return !u.app->hatIdentitaet && a.h.screen == QLatin1StringView("onboard"); }));
  EXPECT_TRUE(u.kern->aufrufe.contains(QStringLiteral("wipeEverything")));
}

}  // namespace
}  // namespace kelto
