// The home view on a fake application state: navigation and back targets, the frame, the
// key layer, clearing on lock, the theme switch on a manual clock, and the services it
// hands to the state.
#include "oberflaeche/home/home.h"
#include "am_fenster.h"
#include "base/async/completer.h"
#include "oberflaeche/home/navigation.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/kit/thema/anwendung.h"
#include "oberflaeche/kit/thema/kel_thema.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/sicherheit/standbild_sicherheit.h"
#include "support/sicht_test.h"
#include "support/warte_bis.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

namespace kelto {
namespace {

// Settable fields, recorded calls, controllable completions.
class FakeDienste : public HomeDienste {
 public:
  // With these defaults the state is booted and unlocked but has no identity, so a view built on
  // it lands on onboarding. offen sets identitaet to reach the chats instead.
  bool bereit_ = true, identitaet = false, gesperrt_ = false, speicherFehlt = false, test = false, chats = false;
  HomeEinstellungen e;
  // One slot for one listener: horche overwrites whatever was there, and hoereAuf empties it
  // without looking at the object passed in.
  std::function<void()> hoerer;
  // Calls in the order they came, some with their argument after a colon, such as "beginneNeu:ja".
  // Tests compare the whole list or count entries, so they clear it first when earlier calls would
  // disturb the result.
  QStringList aufrufe;
  QList<bool> sichtbar;
  std::optional<QString> offenerChat;
  Meldetexte meldetexte;
  // The owner is kept only as an address to compare with and is never dereferenced, so it may
  // point to a view that is already gone.
  const void* frageBesitzer = nullptr;
  std::function<QCoro::Task<bool>(QString)> frage;
  bool speichernScheitert = false;
  bool bootHaelt = false;  // a boot then waits for bootOffen
  // Holds a value exactly while a held boot is waiting, which is what bootLaeuft reports. A test
  // ends that boot with bootOffen->complete().
  std::optional<async::Completer<>> bootOffen;

  bool bereit() const override { return bereit_; }
  bool hatIdentitaet() const override { return identitaet; }
  bool gesperrt() const override { return gesperrt_; }
  bool schluesselspeicherFehlt() const override { return speicherFehlt; }
  std::optional<OrdnerHinweis> ordner;
  std::optional<OrdnerHinweis> ordnerHinweis() const override { return ordner; }
  bool testLaeuft() const override { return test; }
  bool bootLaeuft() const override { return bootOffen.has_value(); }
  HomeEinstellungen einstellungen() const override { return e; }
  bool hatChats() const override { return chats; }
  void horche(QObject*, std::function<void()> f) override { hoerer = std::move(f); }
  void hoereAuf(QObject*) override { hoerer = nullptr; }
  // The call is recorded before the wait, so a test sees it even while the boot is held. The reset
  // after the wait is what turns bootLaeuft back to false; without it the retry button would never
  // see the boot end.
  QCoro::Task<> boot() override {
    aufrufe.append(QStringLiteral("boot"));
    if (!bootHaelt) co_return;
    bootOffen.emplace();
    co_await *bootOffen;
    bootOffen.reset();
  }
  // The attempt is logged before the possible throw, so a failed save shows in aufrufe too, while
  // e stays as it was and nobody is notified. On success e is replaced first and melde comes
  // second, because the listener reads einstellungen() again.
  QCoro::Task<> setzeEinstellungen(HomeEinstellungen neu) override {
    aufrufe.append(QStringLiteral("setzeEinstellungen:") + neu.thema);
    if (speichernScheitert) throw std::runtime_error("disk full");
    e = neu;
    melde();
    co_return;
  }
  QCoro::Task<> identitaetAnlegen() override {
    aufrufe.append(QStringLiteral("identitaetAnlegen"));
    co_return;
  }
  QCoro::Task<> beginneNeu(bool loeschen) override {
    aufrufe.append(QStringLiteral("beginneNeu:") + (loeschen ? "ja" : "nein"));
    co_return;
  }
  void geheimnisSichtbar(bool s) override { sichtbar.append(s); }
  void setzeOffenerChat(std::optional<QString> c) override { offenerChat = c; }
  void phraseBestaetigt() override { aufrufe.append(QStringLiteral("phraseBestaetigt")); }
  void verbindungPruefen() override { aufrufe.append(QStringLiteral("verbindungPruefen")); }
  void pruefeFunk() override { aufrufe.append(QStringLiteral("pruefeFunk")); }
  void pruefeSprache() override { aufrufe.append(QStringLiteral("pruefeSprache")); }
  void vordergrund(bool v) override { aufrufe.append(QStringLiteral("vordergrund:") + (v ? "ja" : "nein")); }
  void raeumeGeheimeAblage() override { aufrufe.append(QStringLiteral("raeumeGeheimeAblage")); }
  void setzeMeldetexte(Meldetexte m) override { meldetexte = std::move(m); }
  void setzeMetadatenFrage(const void* b, std::function<QCoro::Task<bool>(QString)> f) override {
    frageBesitzer = b;
    frage = std::move(f);
  }
  // Only the current owner can remove the callback. A view that goes away after a newer one has
  // registered finds a different address here and leaves the newer callback alone.
  void loescheMetadatenFrage(const void* b) override {
    if (frageBesitzer == b) {
      frageBesitzer = nullptr;
      frage = nullptr;
    }
  }
  // Setting a field of the fake tells no one. A test changes all fields that belong together and
  // then calls this once, so the view sees them as a single change. After hoereAuf it does
  // nothing.
  void melde() {
    if (hoerer) hoerer();
  }
};

using test::warteBis;

// Runs each test on a clock and a ticker that move only by hand, with one fake state and at most
// one view held in home. Tests build the view through baue or offen, change st and call melde, and
// move time with schritt.
class HomeTest : public testing::Test {
 protected:
  // Done once for the suite because it ties the display theme to the application object, which
  // outlives the single tests.
  static void SetUpTestSuite() { app_thema::folgeAnzeigeThema(*qApp); }
  // The clock has to be manual before a view is built, so that no animation starts on real time.
  // The language is fixed to English so that expected texts don't depend on the machine.
  void SetUp() override {
    uhr::setzeManuell(5'000'000);
    Taktgeber::instanz().setzeManuell(true);
    st.e.sprache = QStringLiteral("en");
  }
  // The view goes first, while clock and ticker are still manual, so nothing of it runs on real
  // time. The other settings are process-wide and would leak into the next test; some tests turn
  // motion off and rely on this to turn it on again.
  void TearDown() override {
    home.reset();
    uhr::setzeManuell(std::nullopt);
    Taktgeber::instanz().setzeManuell(false);
    bewegung::setzeAus(false);
  }
  Home& baue(QSize groesse = {420, 800}) {
    // The assignment builds the new view before it destroys an old one, so for a moment both would
    // share st. Tests that build several views call home.reset() first.
    home = std::make_unique<Home>(st);
    registriereSicherheit(*home, sicherheit);
    home->resize(groesse);
    home->show();
    // The wait looks for any "boot" in the log. A test that builds a second view and wants to wait
    // for that view's own boot must clear aufrufe before, or the earlier entry satisfies it at
    // once.
    EXPECT_TRUE(warteBis([&] { return st.aufrufe.contains(QStringLiteral("boot")); }));
    QCoreApplication::processEvents();
    return *home;
  }
  // The identity is set before the view is built, and melde after the boot lets the view take it
  // in. The expectation makes sure that each test using this helper really starts on the chats.
  Home& offen(QSize groesse = {420, 800}) {
    st.identitaet = true;
    Home& h = baue(groesse);
    st.melde();
    EXPECT_EQ(h.screen, QStringLiteral("chats"));
    return h;
  }
  // The clock moves first and the tick follows, so whatever animates reads the new time. One large
  // step is a single tick: schritt(400) gives no frames in between.
  static void schritt(std::int64_t ms) {
    uhr::vor(ms);
    Taktgeber::instanz().tick();
  }
  // Declared before home, so both outlive the view that holds references to them: members are
  // destroyed in reverse order.
  FakeDienste st;
  StandbildSicherheit sicherheit;
  std::unique_ptr<Home> home;
};

// A translucent colour over an opaque one, as the painter composes it (within rounding).
QRgb ueber(QRgb oben, QRgb unten) {
  QImage b(1, 1, QImage::Format_ARGB32);
  // fill replaces the pixel, alpha included, while fillRect blends over it. White at alpha 128
  // over opaque black comes out near mid grey. The temporary painter ends with its statement, so
  // the pixel is complete when it is read.
  b.fill(QColor::fromRgba(unten));
  QPainter(&b).fillRect(0, 0, 1, 1, QColor::fromRgba(oben));
  return b.pixel(0, 0);
}

// --- back targets and navigation ---

TEST(Navigation, BackTargetsOverlaysFirstLockedNone) {
  // One situation and the back target expected for it. Because "" stands for no target, the check
  // below can't tell a missing target from an empty one.
  struct Zeile {
    const char* screen;
    bool modal, panik, blatt, gesperrt;
    const char* ziel;  // "" for none
  };
  // The order of precedence shows in the rows. An open modal wins over the panic field and even
  // over the lock; the panic field counts on "set" but not on "chats", the sheet on "chat" but not
  // on "chats". A lock without a modal leaves no target, though "chat" would otherwise lead to
  // "chats".
  const Zeile tabelle[] = {
      {"set", true, true, false, false, "#enroll"},     {"set", false, true, false, false, "#panic"},
      {"chats", false, true, false, false, ""},         {"chat", false, false, true, false, "#sheet"},
      {"chats", false, false, true, false, ""},         {"chat", false, false, false, true, ""},
      {"onboard", true, false, false, true, "#enroll"}, {"chat", false, false, false, false, "chats"},
      {"add", false, false, false, false, "chats"},     {"test", false, false, false, false, "set"},
      {"secure", false, false, false, false, "id"},     {"restore", false, false, false, false, "onboard"},
      {"id", false, false, false, false, "chats"},      {"set", false, false, false, false, "chats"},
      {"chats", false, false, false, false, ""},        {"phrase", false, false, false, false, ""},
      {"onboard", false, false, false, false, ""},      {"creating", false, false, false, false, ""},
      {"nowhere", false, false, false, false, ""},
  };
  for (const Zeile& z : tabelle) {
    navigation::NavLage l{QString::fromLatin1(z.screen),
                          z.modal ? std::optional<QString>(QStringLiteral("pw")) : std::nullopt, z.panik, z.blatt,
                          z.gesperrt};
    const auto ziel = navigation::zurueckZiel(l);
    EXPECT_EQ(ziel.value_or(QString()), QString::fromLatin1(z.ziel)) << z.screen;
  }
}

TEST(Navigation, DirectionAndDispatch) {
  // The third argument is the direction so far, and it comes back unchanged when there is no move
  // between two different tabs. "set" to "chats" gives -1 whatever came before, while "chat" to
  // "id" keeps the -1 passed in, although reiterVon puts "chat" at index 0.
  EXPECT_EQ(navigation::richtungNach(QStringLiteral("set"), QStringLiteral("chats"), 1), -1);
  EXPECT_EQ(navigation::richtungNach(QStringLiteral("chats"), QStringLiteral("set"), -1), 1);
  EXPECT_EQ(navigation::richtungNach(QStringLiteral("chat"), QStringLiteral("id"), -1), -1);
  EXPECT_EQ(navigation::richtungNach(QStringLiteral("id"), QStringLiteral("id"), -1), -1);
  EXPECT_EQ(navigation::reiterVon(QStringLiteral("chat")), 0);
  // The flags are, in order: ready, key store missing, folder notice, locked. Not being ready
  // gives the empty screen, unless the key store or the folder has something to say; a missing key
  // store also wins over the lock.
  EXPECT_EQ(navigation::bildschirmFuer(false, false, false, false, QStringLiteral("chats")), QStringLiteral("#leer"));
  EXPECT_EQ(navigation::bildschirmFuer(false, true, false, true, QStringLiteral("chats")),
            QStringLiteral("#schluesselspeicher"));
  // The folder's notice holds every screen, onboarding included, until it is answered; its own
  // way on, the words and their progress, shows, and back from there leads to the notice.
  for (const char* screen : {"onboard", "phrase", "chats", "id"}) {
    EXPECT_EQ(navigation::bildschirmFuer(false, false, true, false, QString::fromLatin1(screen)),
              QStringLiteral("#ordner"));
  }
  for (const char* screen : {"restore", "creating"}) {
    EXPECT_EQ(navigation::bildschirmFuer(false, false, true, false, QString::fromLatin1(screen)),
              QString::fromLatin1(screen));
  }
  EXPECT_EQ(navigation::bildschirmFuer(true, false, false, true, QStringLiteral("chats")), QStringLiteral("#gesperrt"));
  // A screen name that isn't known falls back to onboarding instead of showing nothing.
  EXPECT_EQ(navigation::bildschirmFuer(true, false, false, false, QStringLiteral("xyz")), QStringLiteral("onboard"));
}

TEST_F(HomeTest, GoSwipeAndBackChangeKeysAndFields) {
  Home& h = offen();
  // From "chats" to "set" is a move to the right, hence direction 1. Entering the settings also
  // asks the services to check the radio.
  h.go(QStringLiteral("set"));
  EXPECT_EQ(h.richtung, 1);
  EXPECT_TRUE(st.aufrufe.contains(QStringLiteral("pruefeFunk")));
  h.wischeZuReiter(1);  // past the last tab
  EXPECT_EQ(h.screen, QStringLiteral("set"));
  // The panic field belongs to the settings, so a swipe to another tab has to close it; left open
  // it would be waiting there on the next visit.
  h.panikOffen = true;
  h.wischeZuReiter(-1);
  EXPECT_EQ(h.screen, QStringLiteral("id"));
  EXPECT_EQ(h.richtung, -1);
  EXPECT_FALSE(h.panikOffen);
  // Here the fields are set directly, past go, so nothing reacts until baue applies them. Only
  // then is the open conversation reported to the services.
  h.screen = QStringLiteral("chat");
  h.chatId = QStringLiteral("c1");
  h.scrollChat = QStringLiteral("c1");
  h.baue();
  EXPECT_EQ(st.offenerChat, QStringLiteral("c1"));
  h.wischeZuReiter(1);  // a conversation is no tab
  EXPECT_EQ(h.screen, QStringLiteral("chat"));
  // Going to the conversation that already shows keeps its scroll mark; leaving for another screen
  // drops it.
  h.go(QStringLiteral("chat"));
  EXPECT_EQ(h.scrollChat, QStringLiteral("c1"));
  h.go(QStringLiteral("add"));
  EXPECT_FALSE(h.scrollChat);
  EXPECT_EQ(h.chatId, QStringLiteral("c1"));  // go leaves the chat id alone
  // The chat reported as open depends on the screen as well as on chatId: the id is still "c1",
  // yet away from "chat" nothing is open.
  EXPECT_EQ(st.offenerChat, std::nullopt);
  h.screen = QStringLiteral("restore");
  h.wiederherstellFehler = QStringLiteral("bad");
  h.gehZurueck();
  EXPECT_EQ(h.screen, QStringLiteral("onboard"));
  EXPECT_FALSE(h.wiederherstellFehler);
}

TEST_F(HomeTest, QuickSwipesMoveBetweenTabsOnThePhoneLayout) {
  Home& h = offen();
  h.go(QStringLiteral("id"));
  QWidget* schirm = h.aktuellerBildschirm();
  QTest::mousePress(schirm, Qt::LeftButton, {}, QPoint(300, 100));
  // Speed is measured on the manual clock: 100 px to the left in 100 ms. Without this step no time
  // would pass between press and release.
  uhr::vor(100);
  QTest::mouseRelease(schirm, Qt::LeftButton, {}, QPoint(200, 100));  // −1000 px/s: next tab
  EXPECT_EQ(h.screen, QStringLiteral("set"));
  // The swipe changed the screen, so the widget has to be fetched again; the old pointer belongs
  // to the screen that was left.
  schirm = h.aktuellerBildschirm();
  QTest::mousePress(schirm, Qt::LeftButton, {}, QPoint(100, 100));
  uhr::vor(1000);
  QTest::mouseRelease(schirm, Qt::LeftButton, {}, QPoint(250, 100));  // 150 px/s: nothing
  EXPECT_EQ(h.screen, QStringLiteral("set"));
}

// A swipe is judged by its speed only once it went far enough: a click that jitters a few
// pixels is no swipe, however short it was.
TEST_F(HomeTest, AClickWithJitterIsNoSwipe) {
  // One drag: its distance with sign, its duration, and the tab expected afterwards. Each starts
  // on "id", the middle tab, so both directions have somewhere to go.
  struct Fall {
    int dx;
    int ms;
    const char* ziel;
  };
  // The first three are fast but short: 3 px in 1 ms is 3000 px/s, three times the speed of the
  // accepted 100 px in 100 ms, and still no swipe. The last goes far enough but is slow, 150 px/s.
  // A swipe needs both distance and speed.
  for (const Fall& f : {Fall{-3, 10, "id"}, Fall{3, 1, "id"}, Fall{-8, 5, "id"}, Fall{-100, 100, "set"},
                        Fall{100, 100, "chats"}, Fall{-150, 1000, "id"}}) {
    SCOPED_TRACE(std::to_string(f.dx) + " px in " + std::to_string(f.ms) + " ms");
    home.reset();
    Home& h = offen();
    h.go(QStringLiteral("id"));
    schritt(1000);  // the tab change has ended
    QCoreApplication::processEvents();
    // A text of the screen: it takes no press, the screen sees it.
    TextAnsicht* text = nullptr;
    for (auto* t : h.aktuellerBildschirm()->findChildren<TextAnsicht*>()) {
      // nichtZuSehen gives back an empty string for a widget that can be seen, so this takes the
      // first text a pointer could really hit.
      if (test::nichtZuSehen(t).isEmpty()) {
        text = t;
        break;
      }
    }
    ASSERT_NE(text, nullptr);
    const QPoint von = test::mitteAmFenster(text);
    const QPoint bis = von + QPoint(f.dx, 0);
    test::drueckeAm(&h, von);
    // Time passes between the press and the move, and the release follows at the same moment, so
    // the whole distance counts over exactly f.ms.
    uhr::vor(f.ms);
    test::zieheAm(&h, bis);
    test::loslassenAm(&h, bis);
    QCoreApplication::processEvents();
    EXPECT_EQ(h.screen, QString::fromLatin1(f.ziel));
  }
}

// How close the label of a tab comes to a colour: the smallest channel distance of any pixel.
int naechsteFarbe(QWidget* tab, QRgb ziel) {
  // A pixel's distance is its largest channel difference: (100, 50, 50) against (90, 55, 50)
  // counts 10. Glyph edges blend with the background, so only the best pixel says which colour the
  // label is drawn in. The top three rows are left out because the current tab has its accent line
  // there.
  const QImage bild = tab->grab().toImage();
  int beste = 255;
  for (int y = 3; y < bild.height(); ++y) {
    for (int x = 0; x < bild.width(); ++x) {
      const QRgb px = bild.pixel(x, y);
      beste = std::min(beste, std::max({std::abs(qRed(px) - qRed(ziel)), std::abs(qGreen(px) - qGreen(ziel)),
                                        std::abs(qBlue(px) - qBlue(ziel))}));
    }
  }
  return beste;
}

TEST_F(HomeTest, TabLabelsFadeToTheirNewColour) {
  Home& h = offen();
  // A copy, so both colours stay fixed while the labels fade.
  const Pal p = h.p();
  h.go(QStringLiteral("id"));
  auto* neu = h.reiterLeiste()->findChild<QWidget*>(QStringLiteral("reiter-id"));
  auto* alt = h.reiterLeiste()->findChild<QWidget*>(QStringLiteral("reiter-chats"));
  ASSERT_NE(neu, nullptr);
  ASSERT_NE(alt, nullptr);
  // At the start each label still shows its old colour.
  EXPECT_LE(naechsteFarbe(neu, p.textFaint), 2);
  // The other half of the proof: the label is not only close to its old colour, it has nothing of
  // the new one yet. Without this a palette whose two colours lie close together would pass
  // unnoticed.
  EXPECT_GT(naechsteFarbe(neu, p.text), 20);
  EXPECT_LE(naechsteFarbe(alt, p.text), 2);
  schritt(160);
  EXPECT_LE(naechsteFarbe(neu, p.text), 2);
  EXPECT_GT(naechsteFarbe(alt, p.text), 20);
  EXPECT_LE(naechsteFarbe(alt, p.textFaint), 2);

  // With motion off the label must have its final colour at once, so no time step follows.
  bewegung::setzeAus(true);
  h.go(QStringLiteral("set"));
  EXPECT_LE(naechsteFarbe(h.reiterLeiste()->findChild<QWidget*>(QStringLiteral("reiter-set")), p.text), 2);
}

TEST_F(HomeTest, KeyStoreRetryBootsAgainAndWaitsWhileABootRuns) {
  st.bereit_ = false;
  st.speicherFehlt = true;
  Home& h = baue();
  ASSERT_EQ(h.aktuellerBildschirm()->objectName(), QStringLiteral("schluesselspeicher-zu"));
  // Looks the button up anew on each call, because the screen may be rebuilt in between and a kept
  // pointer would then be stale.
  const auto knopf = [&h] {
    return h.aktuellerBildschirm()->findChild<Bedienbar*>(QStringLiteral("schluesselspeicher-nochmal"));
  };
  ASSERT_NE(knopf(), nullptr);
  EXPECT_EQ(knopf()->accessibleName(), h.t(QStringLiteral("keyStoreRetry")));
  // Emptied and held only after the view's first boot is through, so the log below counts nothing
  // but retries and the retry stays open until the test ends it.
  st.aufrufe.clear();
  st.bootHaelt = true;
  test::klicke(knopf());
  ASSERT_TRUE(warteBis([&] { return st.bootOffen.has_value(); }));
  EXPECT_EQ(knopf()->accessibleName(), h.t(QStringLiteral("keyStoreTrying")));
  EXPECT_FALSE(knopf()->aktiv());
  test::klicke(knopf());  // pressed again while it runs: nothing
  EXPECT_EQ(st.aufrufe, QStringList{QStringLiteral("boot")});
  st.bootOffen->complete();
  // The state is still not ready, so the same screen stays and its button can be pressed again.
  // The lookup may find nothing during a rebuild, hence the check for null first.
  ASSERT_TRUE(warteBis([&] { return knopf() && knopf()->aktiv(); }));
  EXPECT_EQ(knopf()->accessibleName(), h.t(QStringLiteral("keyStoreRetry")));
}

// A retry that then finds the identity shows the chats with their tabs, at once or after the
// unlock; without an identity it shows onboarding.
TEST_F(HomeTest, KeyStoreRetryThatReachesTheStateShowsWhereItLeadsTo) {
  // What the retried boot finds, and the screen it should lead to. For the locked case the target
  // is the one after the unlock.
  struct Fall {
    bool identitaet;
    bool gesperrt;
    const char* ziel;
  };
  for (const Fall& f : {Fall{true, false, "chats"}, Fall{true, true, "chats"}, Fall{false, false, "onboard"}}) {
    SCOPED_TRACE(std::string(f.ziel) + (f.gesperrt ? " after an unlock" : ""));
    home.reset();
    // st lives through all rounds, so each field the round before changed is put back. bootHaelt
    // has to be off again, so that the first boot of the new view can end.
    st.bereit_ = false;
    st.speicherFehlt = true;
    st.identitaet = false;
    st.gesperrt_ = false;
    st.bootHaelt = false;
    Home& h = baue();
    ASSERT_EQ(h.aktuellerBildschirm()->objectName(), QStringLiteral("schluesselspeicher-zu"));
    st.bootHaelt = true;
    test::klicke(h.aktuellerBildschirm()->findChild<QWidget*>(QStringLiteral("schluesselspeicher-nochmal")));
    ASSERT_TRUE(warteBis([&] { return st.bootOffen.has_value(); }));
    // The new state is in place before the boot is released, so whatever runs when it ends already
    // reads the outcome.
    st.bereit_ = true;
    st.speicherFehlt = false;
    st.identitaet = f.identitaet;
    st.gesperrt_ = f.gesperrt;
    st.bootOffen->complete();
    st.melde();
    if (f.gesperrt) {
      // The lock screen has to appear first; only then does the test unlock, so the way to the
      // chats really leads through the lock.
      ASSERT_TRUE(warteBis([&] { return h.aktuellerBildschirm()->objectName() == QLatin1StringView("gesperrt"); }));
      st.gesperrt_ = false;
      st.melde();
    }
    ASSERT_TRUE(warteBis([&] { return h.screen == QLatin1StringView(f.ziel); }));
    QCoreApplication::processEvents();
    if (f.identitaet) {
      ASSERT_NE(h.reiterLeiste(), nullptr);
      for (const char* tab : {"reiter-chats", "reiter-id", "reiter-set"})
        EXPECT_EQ(test::nichtZuSehen(h.reiterLeiste()->findChild<QWidget*>(QString::fromLatin1(tab))), QString());
    } else {
      EXPECT_EQ(h.reiterLeiste(), nullptr);
    }
  }
}

// --- frame ---

TEST(Rahmen, ColumnWidthsAndTwoPaneThreshold) {
  struct Spalte {
    int verfuegbar, x, breite;
    bool raender;
  };
  // Up to 460 the column fills the width without borders. From 461 on it has borders, and it grows
  // no wider than 560 and sits in the middle: 1000 leaves (1000 - 560) / 2 = 220 on the left.
  for (const Spalte& s : {Spalte{460, 0, 460, false}, Spalte{461, 0, 461, true}, Spalte{500, 0, 500, true},
                          Spalte{1000, 220, 560, true}, Spalte{320, 0, 320, false}}) {
    const auto r = rahmen::telefonSpalte(s.verfuegbar);
    EXPECT_EQ(r.x, s.x) << s.verfuegbar;
    EXPECT_EQ(r.breite, s.breite) << s.verfuegbar;
    EXPECT_EQ(r.raender, s.raender) << s.verfuegbar;
  }
  // Two panes need all conditions at once: at least 900 of width, the first flag set, the second
  // clear, and a suitable screen. Each of the next lines breaks just one of them.
  EXPECT_TRUE(rahmen::amSchreibtisch(900, true, false, QStringLiteral("chats")));
  EXPECT_FALSE(rahmen::amSchreibtisch(899, true, false, QStringLiteral("chats")));
  EXPECT_FALSE(rahmen::amSchreibtisch(900, true, true, QStringLiteral("chats")));
  EXPECT_FALSE(rahmen::amSchreibtisch(900, false, false, QStringLiteral("chats")));
  for (const char* k : {"add", "test", "onboard"})
    EXPECT_FALSE(rahmen::amSchreibtisch(1200, true, false, QString::fromLatin1(k)));
  for (const char* k : {"chat", "id", "set"})
    EXPECT_TRUE(rahmen::amSchreibtisch(1200, true, false, QString::fromLatin1(k)));
  // The right column stops at 720 and is centred like the phone column: (1000 - 720) / 2 = 140.
  EXPECT_EQ(rahmen::rechteSpalte(1000).breite, 720);
  EXPECT_EQ(rahmen::rechteSpalte(1000).x, 140);
  EXPECT_DOUBLE_EQ(rahmen::gitterZelle(206), 100);
}

// Every tab label keeps a gap to its tab's edges, in the narrow left pane of two panes too,
// where the German "EINSTELLUNGEN" is the widest label.
TEST_F(HomeTest, TabLabelsKeepClearOfTheirEdges) {
  struct Fall {
    const char* sprache;
    QSize groesse;
  };
  for (const Fall& f : {Fall{"de", {900, 600}}, Fall{"en", {900, 600}}, Fall{"de", {420, 800}}}) {
    SCOPED_TRACE(std::string(f.sprache) + " " + std::to_string(f.groesse.width()));
    st.e.sprache = QString::fromLatin1(f.sprache);
    // The log must be empty for offen to wait for the boot of this round's view and not be
    // satisfied by the one before.
    st.aufrufe.clear();
    Home& h = offen(f.groesse);
    QWidget* leiste = h.reiterLeiste();
    ASSERT_NE(leiste, nullptr);
    const QImage bild = leiste->grab().toImage();
    const QRgb grund = h.p().bar;
    for (const char* name : {"reiter-chats", "reiter-id", "reiter-set"}) {
      auto* tab = leiste->findChild<QWidget*>(QString::fromLatin1(name));
      ASSERT_NE(tab, nullptr);
      const QRect r = tab->geometry();
      // Both start just outside the tab on the wrong side, so min and max take over with the first
      // ink pixel. If there is none, links stays greater than rechts, and the check after the
      // loops reports a missing label instead of a wide gap.
      int links = r.right() + 1;
      int rechts = r.left() - 1;
      // Below the accent line of the current tab, anything not in the bar's colour is ink.
      for (int y = r.top() + 3; y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
          const QRgb px = bild.pixel(x, y);
          // Differences under 40 per channel count as background, so the faintest edge pixels of
          // the glyphs don't make a label look wider than it is.
          if (std::max({std::abs(qRed(px) - qRed(grund)), std::abs(qGreen(px) - qGreen(grund)),
                        std::abs(qBlue(px) - qBlue(grund))}) < 40)
            continue;
          links = std::min(links, x);
          rechts = std::max(rechts, x);
        }
      }
      ASSERT_LE(links, rechts) << name << ": no label drawn";
      // links is the first inked column, so the difference is the number of free columns before
      // it; the next line does the same on the right, where QRect::right() is the last column
      // still inside.
      EXPECT_GE(links - r.left(), 6) << name;
      EXPECT_GE(r.right() - rechts, 6) << name;
    }
    home.reset();
  }
}

TEST_F(HomeTest, TwoPanesAtNineHundredWithThePlaceholderAndTheBorderedColumnBelow) {
  Home& h = offen({900, 600});
  EXPECT_TRUE(h.zweiSpalten());
  ASSERT_NE(h.aktuellerBildschirm(), nullptr);
  EXPECT_EQ(h.aktuellerBildschirm()->objectName(), QStringLiteral("nichts-gewaehlt"));
  // The left pane takes 300 and the divider one more column, so the right pane starts at 301 and
  // has 900 - 301 = 599 left.
  EXPECT_EQ(h.aktuellerBildschirm()->geometry(), QRect(301 + 0, 0, 599, 600));
  ASSERT_NE(h.reiterLeiste(), nullptr);
  EXPECT_EQ(h.reiterLeiste()->geometry().width(), 300);
  const QImage b = h.grab().toImage();
  // Column 300 is the divider. Its colour may be translucent, so the expected pixel is the divider
  // composed over the background, not the bare palette value.
  EXPECT_EQ(b.pixel(300, 100), ueber(h.p().divider, h.p().bg));

  h.resize(899, 600);
  QCoreApplication::processEvents();
  EXPECT_FALSE(h.zweiSpalten());
  // One pixel less and the phone column is back: (899 - 560) / 2 is 169.5, cut to 169. Its borders
  // are the first and the last column inside, 169 and 169 + 560 - 1 = 728, and pixel 100 lies
  // outside it.
  EXPECT_EQ(h.spaltenRechteck(), QRect(169, 0, 560, 600));
  const QImage c = h.grab().toImage();
  EXPECT_EQ(c.pixel(169, 100), ueber(h.p().divider, h.p().bg));
  EXPECT_EQ(c.pixel(728, 100), ueber(h.p().divider, h.p().bg));
  EXPECT_EQ(c.pixel(100, 100), h.p().bg);

  // Width alone is not enough: at 1200 the "add" screen and the lock each still take the whole
  // window.
  h.resize(1200, 600);
  h.go(QStringLiteral("add"));
  EXPECT_FALSE(h.zweiSpalten());
  h.go(QStringLiteral("chats"));
  st.gesperrt_ = true;
  st.melde();
  EXPECT_FALSE(h.zweiSpalten());
}

// Beside a list of chats the empty right pane asks to choose one; beside an empty list it says
// how chats come. It follows the list as the first chat comes and the last goes, in both
// languages.
TEST_F(HomeTest, ThePlaceholderAsksToChooseAChatWhileThereAreChats) {
  for (const char* sprache : {"en", "de"}) {
    SCOPED_TRACE(sprache);
    st.e.sprache = QString::fromLatin1(sprache);
    st.chats = false;
    // 1000 wide, because the placeholder exists only in the right pane.
    Home& h = offen({1000, 700});
    ASSERT_TRUE(h.zweiSpalten());
    // Searches all children but takes only a visible one, so a hidden placeholder from an earlier
    // build can't answer for the current one.
    const auto text = [&h] {
      for (auto* t : h.findChildren<TextAnsicht*>(QStringLiteral("nichts-gewaehlt-text")))
        if (t->isVisible()) return t->text();
      return QStringLiteral("<none>");
    };
    const QString leer = data::textFuer(QString::fromLatin1(sprache), u"noChats");
    const QString waehlen = data::textFuer(QString::fromLatin1(sprache), u"chooseChat");
    // If a text were missing and the key came back in its place, the comparisons below would pass
    // on the bare key. This rules that out.
    ASSERT_NE(waehlen, QStringLiteral("chooseChat"));
    EXPECT_EQ(text(), leer);
    st.chats = true;
    st.melde();
    EXPECT_EQ(text(), waehlen);
    st.chats = false;
    st.melde();
    EXPECT_EQ(text(), leer);
    home.reset();
  }
}

// --- changes of the state ---

TEST_F(HomeTest, LockClearsTransientUiOnceAndKeepsTheScreen) {
  Home& h = offen();
  h.go(QStringLiteral("set"));
  bool dialogZu = false;
  // The flag is set whatever result the route reports, since only the closing matters here.
  h.routen().schiebe(new QWidget, [&](bool) { dialogZu = true; });
  h.routen().zeigeHinweis(new QLabel(QStringLiteral("hinweis")));
  h.panikOffen = true;
  h.modal = QStringLiteral("pw");
  h.modalMeldung = QStringLiteral("m");
  h.pruefnummer = QStringLiteral("123");
  h.aufnahmeSeit = 1;
  h.passwortEingabe->setText(QStringLiteral("geheim"));
  h.pinEingabe->setText(QStringLiteral("1234"));
  h.woerterEingabe->setPlainText(QStringLiteral("wort"));
  h.eingabe->setPlainText(QStringLiteral("entwurf"));
  // Everything that a lock has to clear is filled by now, so the single change from unlocked to
  // locked must empty all of it.
  st.gesperrt_ = true;
  st.melde();
  EXPECT_TRUE(dialogZu);
  EXPECT_EQ(h.routen().anzahl(), 0);
  EXPECT_EQ(h.routen().hinweis(), nullptr);
  EXPECT_FALSE(h.panikOffen);
  EXPECT_FALSE(h.modal || h.modalMeldung || h.pruefnummer || h.aufnahmeSeit);
  EXPECT_TRUE(h.passwortEingabe->text().isEmpty());
  EXPECT_TRUE(h.pinEingabe->text().isEmpty());
  EXPECT_TRUE(h.woerterEingabe->toPlainText().isEmpty());
  // The draft of a message is the exception: it survives the lock, while password, PIN and
  // recovery words are wiped.
  EXPECT_EQ(h.eingabe->toPlainText(), QStringLiteral("entwurf"));
  EXPECT_EQ(h.screen, QStringLiteral("set"));
  EXPECT_EQ(h.aktuellerBildschirm()->objectName(), QStringLiteral("gesperrt"));
  EXPECT_FALSE(h.zurueckZiel());

  // Locked again without a transition: nothing is cleared.
  h.hinweis(QStringLiteral("kopiert"));
  // A second hint takes the place of the first; they don't queue up.
  h.hinweis(QStringLiteral("nochmal"));
  ASSERT_NE(h.routen().hinweis(), nullptr);
  EXPECT_EQ(h.routen().hinweis()->findChild<TextAnsicht*>()->text(), QStringLiteral("nochmal"));
  // The lock screen needs this: a message such as a wrong password is set while locked, and the
  // next notification must not wipe it. Only the change into the lock clears, not the locked state
  // itself.
  h.modalMeldung = QStringLiteral("falsches Passwort");
  st.melde();
  EXPECT_EQ(h.modalMeldung, QStringLiteral("falsches Passwort"));
}

TEST_F(HomeTest, LosingTheIdentityClearsAndReturnsToOnboarding) {
  Home& h = offen();
  h.filter = QStringLiteral("stern");
  h.archivAnsicht = true;
  h.chatId = QStringLiteral("c");
  h.blattOffen = true;
  // The state stays ready, so a missing identity now means that it is really gone. That is what
  // triggers the clearing, the return to "alle" as the filter, and the call that empties the
  // secret clipboard.
  st.identitaet = false;
  st.melde();
  EXPECT_EQ(h.screen, QStringLiteral("onboard"));
  EXPECT_FALSE(h.chatId);
  EXPECT_FALSE(h.blattOffen);
  EXPECT_EQ(h.filter, QStringLiteral("alle"));
  EXPECT_FALSE(h.archivAnsicht);
  EXPECT_TRUE(st.aufrufe.contains(QStringLiteral("raeumeGeheimeAblage")));
}

TEST_F(HomeTest, IdentityGoneBeforeTheBootEndsClearsNothing) {
  Home& h = offen();
  h.filter = QStringLiteral("stern");
  h.blattOffen = true;
  // The only difference from the test above. Before the boot has ended, a missing identity says
  // nothing yet, so clearing on it would throw away the user's view for no reason.
  st.bereit_ = false;
  st.identitaet = false;
  st.melde();
  EXPECT_EQ(h.filter, QStringLiteral("stern"));
  EXPECT_TRUE(h.blattOffen);
  EXPECT_FALSE(st.aufrufe.contains(QStringLiteral("raeumeGeheimeAblage")));
  EXPECT_EQ(h.aktuellerBildschirm()->objectName(), QStringLiteral("bildschirm-#leer"));
  EXPECT_EQ(h.aktuellerBildschirm()->size(), QSize(0, 0));
}

TEST_F(HomeTest, PhraseVisibilityIsReportedOnceEachWay) {
  Home& h = offen();
  // Building the view may already have reported something; from here on only the changes of this
  // test count.
  st.sichtbar.clear();
  h.go(QStringLiteral("phrase"));
  // A rebuild of the same screen must not report a second time. The lock then hides the phrase and
  // reports false, once.
  h.baue();
  EXPECT_EQ(st.sichtbar, QList<bool>{true});
  st.gesperrt_ = true;
  st.melde();
  EXPECT_EQ(st.sichtbar, (QList<bool>{true, false}));
}

// --- keys ---

TEST_F(HomeTest, EnterRunsTheMainActionAndEscapeGoesBack) {
  Home& h = offen();
  h.go(QStringLiteral("phrase"));
  QCoreApplication::processEvents();
  // Keys go straight to the key catcher, so these checks don't depend on which widget has the
  // focus.
  QTest::keyClick(h.tastenfang, Qt::Key_Escape);  // no back target on "phrase"
  EXPECT_EQ(h.screen, QStringLiteral("phrase"));
  QTest::keyClick(h.tastenfang, Qt::Key_Return);
  EXPECT_TRUE(st.aufrufe.contains(QStringLiteral("phraseBestaetigt")));
  EXPECT_EQ(h.screen, QStringLiteral("secure"));

  h.go(QStringLiteral("test"));
  // Changed without melde: the key handler has to ask the state at the moment of the press. While
  // a test runs, Enter must not start another.
  st.test = true;
  QTest::keyClick(h.tastenfang, Qt::Key_Return);
  EXPECT_FALSE(st.aufrufe.contains(QStringLiteral("verbindungPruefen")));
  st.test = false;
  QTest::keyClick(h.tastenfang, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(st.aufrufe.count(QStringLiteral("verbindungPruefen")), 1);

  // With the set-up overlay open Enter does nothing; Escape closes it, then goes back.
  h.modal = QStringLiteral("hw");
  h.stickSchritt = QStringLiteral("…");
  h.baue();
  // Space is a main action key like Enter. The count staying at 1 shows that the open overlay
  // keeps it from reaching the screen below.
  QTest::keyClick(h.tastenfang, Qt::Key_Space);
  EXPECT_EQ(st.aufrufe.count(QStringLiteral("verbindungPruefen")), 1);
  QTest::keyClick(h.tastenfang, Qt::Key_Escape);
  EXPECT_FALSE(h.modal);
  EXPECT_FALSE(h.stickSchritt);
  EXPECT_EQ(h.screen, QStringLiteral("test"));
  QTest::keyClick(h.tastenfang, Qt::Key_Escape);
  EXPECT_EQ(h.screen, QStringLiteral("set"));
  // A route above the view takes Escape first.
  bool zu = false;
  h.routen().schiebe(new QWidget, [&](bool) { zu = true; });
  QTest::keyClick(h.tastenfang, Qt::Key_Escape);
  EXPECT_TRUE(zu);
  EXPECT_EQ(h.screen, QStringLiteral("set"));
}

TEST_F(HomeTest, OnboardingEnterCreatesAndTabReachesOnlyEnabledButtons) {
  Home& h = baue();
  ASSERT_EQ(h.screen, QStringLiteral("onboard"));
  // Focus is given only within an active window, so the wait below could not succeed without this.
  QApplication::setActiveWindow(&h);
  ASSERT_TRUE(warteBis([&] { return QApplication::focusWidget() == h.tastenfang; }));
  // Tab walks the screen's buttons; the key catcher is never reached by Tab.
  QStringList reihe;
  QWidget* f = h.tastenfang;
  for (int i = 0; i < 4; ++i) {
    // Goes on to the next visible widget that takes Tab focus: one without a Tab policy is always
    // skipped, one with it only while invisible. The chain is a ring, so with few stops the four
    // steps may come round to the same one again.
    f = f->nextInFocusChain();
    while (f->focusPolicy() & Qt::TabFocus ? !f->isVisible() : true) f = f->nextInFocusChain();
    reihe.append(f->objectName());
  }
  EXPECT_EQ(reihe.mid(0, 2), (QStringList{"erstellen", "wiederherstellen-link"}));
  EXPECT_FALSE(reihe.contains(QStringLiteral("Tastenfang")));
  // Space on the focused restore card runs its own action, not the screen's.
  auto* karte = h.findChild<QWidget*>(QStringLiteral("wiederherstellen-link"));
  ASSERT_NE(karte, nullptr);
  karte->setFocus();
  // Sent to the card and not to the catcher. If the key went on to the screen as well, an identity
  // would be created, which the log below would show.
  QTest::keyClick(karte, Qt::Key_Space);
  EXPECT_EQ(h.screen, QStringLiteral("restore"));
  EXPECT_FALSE(st.aufrufe.contains(QStringLiteral("identitaetAnlegen")));
  h.gehZurueck();
  ASSERT_TRUE(warteBis([&] { return QApplication::focusWidget() == h.tastenfang; }));
  QTest::keyClick(h.tastenfang, Qt::Key_Return);
  // Creating runs as a task, so the change to the phrase is waited for.
  ASSERT_TRUE(warteBis([&] { return h.screen == QLatin1StringView("phrase"); }));
  EXPECT_TRUE(st.aufrufe.contains(QStringLiteral("identitaetAnlegen")));
}

TEST_F(HomeTest, FocusCareOncePerScreenAndBackWhereItWasWhenADialogCloses) {
  Home& h = baue();
  QApplication::setActiveWindow(&h);
  ASSERT_TRUE(warteBis([&] { return QApplication::focusWidget() == h.tastenfang; }));
  // A user who focused a button keeps it across rebuilds of the same screen.
  auto* knopf = h.findChild<QWidget*>(QStringLiteral("erstellen"));
  ASSERT_NE(knopf, nullptr);
  // If each build moved the focus to the catcher, a notification from the state would take it away
  // from someone working with the keyboard.
  knopf->setFocus();
  h.baue();
  QCoreApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), knopf);
  // A dialog takes the focus; closing it gives it back to the button that held it.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QWidget* vorher = nullptr;
  // Rebuilds can leave more than one button of this name among the children; the visible one is
  // the one the user can focus.
  for (QWidget* w : h.findChildren<QWidget*>(QStringLiteral("erstellen")))
    if (w->isVisible()) vorher = w;
  ASSERT_NE(vorher, nullptr);
  vorher->setFocus();
  auto* dialog = new QLineEdit;
  h.routen().schiebe(dialog);
  ASSERT_TRUE(warteBis([&] { return QApplication::focusWidget() == dialog; }));
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_EQ(h.routen().anzahl(), 0);
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), vorher);
  // When that button went away meanwhile, the catcher takes it on the next frame.
  dialog = new QLineEdit;
  h.routen().schiebe(dialog);
  ASSERT_TRUE(warteBis([&] { return QApplication::focusWidget() == dialog; }));
  // Deleted outright while the dialog is open, so the place to return the focus to no longer
  // exists. Whatever remembers that widget has to notice its end; a plain pointer would dangle.
  delete vorher;
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_EQ(h.routen().anzahl(), 0);
  EXPECT_TRUE(warteBis([&] { return QApplication::focusWidget() == h.tastenfang; }));
}

// The onboarding's controls, its filled main button among them, show that they have the
// focus, in every theme, dark and light.
TEST_F(HomeTest, OnboardingControlsShowTheirFocusInEveryTheme) {
  Home& h = baue();
  QApplication::setActiveWindow(&h);
  ASSERT_TRUE(warteBis([&] { return h.isActiveWindow(); }));
  const auto themen = h.themen;
  for (const ThemaRef& thema : themen) {
    SCOPED_TRACE(thema->id.toStdString());
    h.wechsleThema(thema, 0, true);
    QCoreApplication::processEvents();
    // The focus starts on the catcher, away from the buttons, so each of them can be compared with
    // and without it.
    h.tastenfang->setFocus();
    const QList<QWidget*> stopps = test::tabStopps(&h);
    QStringList namen;
    for (QWidget* w : stopps) namen << w->objectName();
    // Guards the check that follows: an empty list of stops would pass it with nothing looked at.
    EXPECT_TRUE(namen.contains(QStringLiteral("erstellen"))) << namen.join(u' ').toStdString();
    EXPECT_EQ(test::fokusUnsichtbar(stopps, h.tastenfang), QStringList());
  }
}

// --- theme ---

ThemaRef themaMit(const Home& h, const char* id) {
  // Gives nullptr for an unknown id. Tests compare the result with h.thema directly, so it has to
  // be the very entry of the view's list.
  for (const auto& t : h.themen) {
    if (t->id == QLatin1StringView(id)) return t;
  }
  return nullptr;
}

TEST_F(HomeTest, SwitchBlendsThePaletteAndFlipsFontsAtHalfTime) {
  Home& h = offen();
  const ThemaRef nocturne = themaMit(h, "nocturne");
  const ThemaRef material = themaMit(h, "material");
  ASSERT_EQ(h.thema, nocturne);
  // The display theme belongs to the whole application and may still hold what an earlier test
  // left there, so it is set to the starting point by hand.
  app_thema::anzeigeThema().setze(nocturne);
  h.wechsleThema(material);
  EXPECT_TRUE(h.wechselLaeuft());
  // The switch takes 350 ms: 140 is 40 %, 35 more make 175 or half, and another 35 make 210 or 60
  // %. Colours blend along the eased curve, while fonts can't blend and flip at the half.
  schritt(140);  // 40 %
  EXPECT_EQ(h.schriftThema().id, QStringLiteral("nocturne"));
  EXPECT_EQ(app_thema::anzeigeThema().wert(), nocturne);
  EXPECT_EQ(h.p(), Pal::lerp(nocturne->pal, material->pal, bewegung::easeInOut(0.4)));
  schritt(35);  // 50 %
  EXPECT_EQ(h.schriftThema().id, QStringLiteral("material"));
  EXPECT_EQ(app_thema::anzeigeThema().wert(), material);
  schritt(35);  // 60 %: a second switch starts from what is on screen
  const Pal aufSchirm = h.p();
  const ThemaRef papier = themaMit(h, "papier");
  h.wechsleThema(papier);
  // No time has passed since the second switch began, so the colours must be exactly those shown
  // before it, or the screen would jump. The mixture becomes the old theme under the id
  // "_zwischen" and carries material's fonts, since the first switch was past its half.
  EXPECT_EQ(h.p(), aufSchirm);
  EXPECT_EQ(h.altesThema->id, QStringLiteral("_zwischen"));
  EXPECT_EQ(h.schriftThema().monoSchrift, material->monoSchrift);
  const QRgb fensterVorher = QApplication::palette().color(QPalette::Window).rgba();
  // One step past the whole 350 ms: the flip and the end of the switch fall into the same tick.
  // The toolkit's own fade only starts there, which is why its palette hasn't moved yet.
  schritt(400);
  EXPECT_FALSE(h.wechselLaeuft());
  EXPECT_EQ(h.p(), papier->pal);
  EXPECT_EQ(app_thema::anzeigeThema().wert(), papier);
  // The toolkit's palette follows over 200 ms from the flip on.
  EXPECT_EQ(QApplication::palette().color(QPalette::Window).rgba(), fensterVorher);
  schritt(100);
  EXPECT_NE(QApplication::palette().color(QPalette::Window).rgba(), fensterVorher);
  // Halfway through the 200 ms the colour is neither the old nor the new one, which tells a fade
  // from a late jump.
  EXPECT_NE(QApplication::palette().color(QPalette::Window).rgba(), QColor::fromRgba(papier->pal.bg).rgba());
  schritt(100);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window).rgba(), QColor::fromRgba(papier->pal.bg).rgba());

  bewegung::setzeAus(true);
  h.wechsleThema(nocturne);
  EXPECT_FALSE(h.wechselLaeuft());
  EXPECT_EQ(h.p(), nocturne->pal);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window).rgba(), QColor::fromRgba(nocturne->pal.bg).rgba());
}

TEST_F(HomeTest, PreferencesPickerAndWander) {
  st.e.thema = QStringLiteral("gibtsnicht");
  Home& h = offen();
  EXPECT_EQ(h.thema->id, QStringLiteral("nocturne"));  // unknown id: the first theme, stored value kept
  EXPECT_EQ(st.e.thema, QStringLiteral("gibtsnicht"));

  // A stored theme at start shows at once; a picked one animates.
  st.e.thema = QStringLiteral("papier");
  st.melde();
  EXPECT_FALSE(h.wechselLaeuft());
  EXPECT_EQ(h.thema->id, QStringLiteral("papier"));
  bool fertig = false;
  // The coroutine uses the lambda's captures, so the lambda has a name and lives until the test
  // ends. A temporary would be gone if the task were ever suspended.
  auto aufgabe = [&]() -> QCoro::Task<> {
    co_await h.waehleThema(QStringLiteral("aurora"));
    fertig = true;
  };
  // The task is not awaited. It starts running at the call, and the fake saves without suspending,
  // so it is through when the call returns.
  aufgabe();
  EXPECT_TRUE(fertig);
  EXPECT_EQ(st.e.thema, QStringLiteral("aurora"));
  EXPECT_TRUE(h.wechselLaeuft());
  EXPECT_FALSE(h.themaVomNutzer);
  schritt(400);
  // Picking the chosen theme that shows does nothing.
  const auto vorher = st.aufrufe.size();
  h.waehleThema(QStringLiteral("aurora"));
  EXPECT_EQ(st.aufrufe.size(), vorher);
  EXPECT_FALSE(h.wechselLaeuft());

  // Wander: aurora, the last dark theme, leads to nocturne over 7 s; the stored theme stays.
  st.e.themaWandern = 1;
  st.melde();
  EXPECT_EQ(h.wanderPeriodeMs(), 60'000);
  // Called directly so the test needn't let a whole period pass.
  h.wanderSchritt();
  EXPECT_EQ(h.thema->id, QStringLiteral("nocturne"));
  // Half of the 7 s. An ordinary switch of 350 ms would be long over, so the blend still running
  // shows that the wander uses its own slow pace.
  schritt(3500);
  EXPECT_TRUE(h.wechselLaeuft());
  schritt(3500);
  EXPECT_FALSE(h.wechselLaeuft());
  EXPECT_EQ(st.e.thema, QStringLiteral("aurora"));
  // Picking the stored theme while the wander shows another switches back, storing nothing.
  h.waehleThema(QStringLiteral("aurora"));
  EXPECT_TRUE(h.wechselLaeuft());
  EXPECT_EQ(h.thema->id, QStringLiteral("aurora"));
  st.e.themaWandern = 10;
  st.melde();
  EXPECT_EQ(h.wanderPeriodeMs(), 600'000);
  st.e.themaWandern = 0;
  st.melde();
  EXPECT_FALSE(h.wanderPeriodeMs());
  // A light current theme leads to the first dark one.
  bewegung::setzeAus(true);
  // Motion is off, so papier is in place at once and the step below starts from it, not from a
  // blend.
  h.wechsleThema(themaMit(h, "papier"));
  h.wanderSchritt();
  EXPECT_EQ(h.thema->id, QStringLiteral("nocturne"));
}

TEST_F(HomeTest, PickerTilesShowTheirThemesAndMarkTheChosenOne) {
  Home& h = offen();
  // The test owns the picker and destroys it at the end of its scope, before TearDown removes the
  // view.
  std::unique_ptr<QWidget> wahl(h.themenWahl());
  wahl->resize(316, wahl->heightForWidth(316));
  wahl->show();
  QCoreApplication::processEvents();
  auto* papier = wahl->findChild<QWidget*>(QStringLiteral("thema-papier"));
  auto* nocturne = wahl->findChild<QWidget*>(QStringLiteral("thema-nocturne"));
  ASSERT_TRUE(papier && nocturne);
  // Three tiles with two gaps of 8 between them share the width, so the second tile starts at 100
  // + 8 = 108.
  EXPECT_EQ(papier->width(), 100);  // floor((316 - 16) / 3)
  EXPECT_EQ(papier->x(), 108);
  const QImage b = nocturne->grab().toImage();
  const ThemaRef p = themaMit(h, "papier");
  const QImage c = papier->grab().toImage();
  EXPECT_EQ(c.pixel(50, 0), p->pal.line);       // 1 wide in the tile's own line colour
  EXPECT_EQ(c.pixel(15, 15), p->pal.accent);    // the 14 × 14 square
  // Row 1 is the second row from the top. Only a border 2 wide reaches it; the 1 wide border of a
  // tile not chosen ends at row 0.
  EXPECT_EQ(b.pixel(50, 1), h.p().accentText);  // chosen: 2 wide in the accent text colour
}

// --- services ---

TEST_F(HomeTest, NotificationTextsFollowTheLanguage) {
  Home& h = offen();
  ASSERT_TRUE(st.meldetexte.viele);
  EXPECT_EQ(st.meldetexte.viele(3), QStringLiteral("3 new messages"));
  EXPECT_EQ(st.meldetexte.einzelTitel, QStringLiteral("New message"));
  // A copy of the function handed over while the language was English. It answers in German below,
  // so it must look up the language when called. The titles are plain strings and have to be
  // handed over again after each change.
  const auto viele = st.meldetexte.viele;
  st.e.sprache = QStringLiteral("de");
  st.melde();
  EXPECT_EQ(h.sprache, QStringLiteral("de"));
  EXPECT_EQ(viele(3), QStringLiteral("3 neue Nachrichten"));
  EXPECT_EQ(st.meldetexte.einzelTitel, QStringLiteral("Neue Nachricht"));
}

TEST_F(HomeTest, MetadataQuestionTextsAnswersAndOwnership) {
  Home& h = offen();
  ASSERT_TRUE(st.frage);
  struct Fall {
    const char* grund;
    const char* key;
    const char* knopf;  // "" dismisses by a tap outside
    bool antwort;
  };
  // A reason and the text, button and answer that go with it. "andere" stands for a reason without
  // a text of its own, which falls back to "metaFailed"; a dismissed question counts as no.
  for (const Fall& f :
       {Fall{"metaZuGross", "metaTooBig", "meta-senden", true},
        Fall{"metaUnbekannt", "metaKept", "meta-abbrechen", false}, Fall{"andere", "metaFailed", "", false}}) {
    std::optional<bool> ergebnis;
    // Runs up to the open dialog and is suspended there. It writes to ergebnis of this round, so
    // the round may not end before the answer is in; the wait below sees to that.
    auto frage = [&]() -> QCoro::Task<> { ergebnis = co_await st.frage(QString::fromLatin1(f.grund)); };
    frage();
    ASSERT_NE(h.routen().oben(), nullptr) << f.grund;
    auto* dialog = h.routen().oben()->findChild<QWidget*>(QStringLiteral("meta-frage"));
    ASSERT_NE(dialog, nullptr) << f.grund;
    bool textDa = false;
    for (auto* t : dialog->findChildren<TextAnsicht*>()) textDa |= t->text() == h.t(QString::fromLatin1(f.key));
    EXPECT_TRUE(textDa) << f.grund;
    if (*f.knopf) {
      auto* knopf = dialog->findChild<QWidget*>(QString::fromLatin1(f.knopf));
      ASSERT_NE(knopf, nullptr);
      QTest::mouseClick(knopf, Qt::LeftButton);
    } else {
      // (5, 5) lies in the corner of the route, outside the dialog itself, so this is the tap
      // beside it.
      QTest::mouseClick(h.routen().oben(), Qt::LeftButton, {}, QPoint(5, 5));
    }
    ASSERT_TRUE(warteBis([&] { return ergebnis.has_value(); })) << f.grund;
    EXPECT_EQ(*ergebnis, f.antwort) << f.grund;
  }
  // A home view replaced by another leaves the new view's callback in place.
  auto zweite = std::make_unique<Home>(st);
  home.reset();
  EXPECT_EQ(st.frageBesitzer, zweite.get());
  EXPECT_TRUE(st.frage);
}

TEST_F(HomeTest, LifecycleReportsForegroundAndBackground) {
  offen();
  st.aufrufe.clear();
  // Losing the focus alone reports nothing: the log below has entries only for hidden and for
  // active again.
  home->lebenszyklus(Qt::ApplicationInactive);
  // A recording is under way when the application is hidden, and it must not still count as
  // running after the return.
  home->aufnahmeSeit = 5;
  home->lebenszyklus(Qt::ApplicationHidden);
  home->lebenszyklus(Qt::ApplicationActive);
  EXPECT_EQ(st.aufrufe, (QStringList{"vordergrund:nein", "vordergrund:ja"}));
  EXPECT_FALSE(home->aufnahmeSeit);
}

}  // namespace
}  // namespace kelto
