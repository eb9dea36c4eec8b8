// The settings screen and what it leads to, on still services that record what they are
// asked: preferences, receive modes, panic, remote wipe, recovery parts, the connection test
// and the device pages.
#include "oberflaeche/sicherheit/einstellungen.h"
#include "am_fenster.h"
#include "core/crypto/teilgeheimnis.h"
#include "core/errors/fehler.h"
#include "core/lock/vault_store/vault_secret_store.h"
#include "core/net/relay_client/relay_client.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/home/standbild_dienste.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/kit/thema/anwendung.h"
#include "oberflaeche/sicherheit/geraete_seite.h"
#include "oberflaeche/sicherheit/standbild_einstellungen.h"
#include "oberflaeche/sicherheit/standbild_sicherheit.h"
#include "support/sicht_test.h"
#include "support/warte_bis.h"
#include "wie_eine_person.h"
#include "zugangs_baum.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimeEdit>

#include <deque>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::warteBis;

// Tests here drive a real Home window by the object names of its widgets and check both what it
// shows and what three fakes were asked. A test writes the fakes' fields, calls st.melde() so that
// the window reads them again, clicks, and waits with warteBis where the outcome comes from a
// coroutine. The fixture routes ei.melde to st.melde, so a change made inside the settings fake
// reaches the window the same way. The window is built late, by baue, which leaves room to set the
// starting state first. Tests that loop over cases drop the window before they build the next.
class EinstellungenHomeFake : public StandbildDienste {
 public:
  // Every call is kept in order, not just the last value, so a test can tell "shown, then hidden
  // again" as {true, false} from "not shown at all" as an empty list.
  QList<bool> sichtbar;
  int tests = 0;
  // Set by hand in a test: verbindungPruefen below counts a start but leaves this flag alone, so
  // pressing "start" does not put the screen into its running state.
  bool laeuft = false;
  void geheimnisSichtbar(bool s) override { sichtbar.append(s); }
  void verbindungPruefen() override { ++tests; }
  bool testLaeuft() const override { return laeuft; }
};

// The identity services: no factor, so a fresh confirmation is a yes/no question at most.
class SicherheitFake : public StandbildSicherheit {
 public:
  // Runs parallel to fristen: both grow by one in each kopiereGeheim, so the entry at an index
  // here belongs to the time limit at the same index there.
  QStringList kopiert;
  QList<std::chrono::seconds> fristen;  // of each copy
  // Records the copy and reports success without touching the system clipboard, so a test reads
  // the secret and its time limit from the two lists.
  QCoro::Task<bool> kopiereGeheim(QString text, std::chrono::seconds frist) override {
    kopiert.append(text);
    fristen.append(frist);
    co_return true;
  }
};

// The settings services: everything stored is kept and recorded; failures are scripted.
class EinstellungenFake : public StandbildEinstellungen {
 public:
  // The log of calls in order, as "name" or "name:argument". An entry is written before a scripted
  // failure is thrown, so a refused call is in the log too, and a missing entry proves that the
  // screen did not ask the service. spieleSicherungEin writes no entry.
  QStringList aufrufe;
  // Stays set once it is given, so each later store of preferences fails as well; aktionScheitert,
  // in contrast, is used up by one call.
  std::exception_ptr speichernScheitert;
  std::exception_ptr aktionScheitert;  // thrown by the next action that may fail
  // A refusal for the mode -2 alone. It is handed out once and then empty, so a second call with
  // -2 would succeed unless the test sets it again.
  std::optional<PushFehlschlag> push;
  // Answers for trittBei, taken from the front. With the queue empty a code is accepted, so a test
  // lists just the refusals it needs.
  std::deque<bool> beitrittAntworten;

  // Hands out the scripted exception and leaves null behind, so one assignment fails exactly one
  // action. The next action succeeds without any clean-up by the test.
  std::exception_ptr nimmFehler() { return std::exchange(aktionScheitert, nullptr); }
  QCoro::Task<> setzeEinstellungen(AppPreferences neu) override {
    aufrufe.append(QStringLiteral("einstellungen"));
    // Thrown before prefs is assigned: after a failed store the state still holds the old values,
    // which is what a switch must go on showing.
    if (speichernScheitert) std::rethrow_exception(speichernScheitert);
    prefs = neu;
    // The window learns of the stored values through this call; a switch that reads its value from
    // the state would otherwise keep the old one until the test notified by itself.
    melde();
    co_return;
  }
  QCoro::Task<> setzeSperrfrist(std::int64_t s) override {
    aufrufe.append(QStringLiteral("sperrfrist:") + QString::number(s));
    frist = s;
    co_return;
  }
  // Three outcomes in a fixed order: a scripted exception first, then a push refusal returned as a
  // value, and last the success that stores the minutes. Both failures leave minuten as it was, so
  // any change seen after a refusal comes from a further call.
  QCoro::Task<std::optional<PushFehlschlag>> setzeEmpfangsMinuten(int m) override {
    aufrufe.append(QStringLiteral("empfang:") + QString::number(m));
    if (auto f = nimmFehler()) std::rethrow_exception(f);
    if (m == -2 && push) co_return std::exchange(push, std::nullopt);
    minuten = m;
    co_return std::nullopt;
  }
  // The word is logged exactly as it arrives, blanks and case included, so a test sees whether the
  // dialog passed on what was typed. The panik flag is set just on success.
  QCoro::Task<> setzePanikPasswort(QString text) override {
    aufrufe.append(QStringLiteral("panik:") + text);
    if (auto f = nimmFehler()) std::rethrow_exception(f);
    panik = true;
    co_return;
  }
  QCoro::Task<> entfernePanikPasswort() override {
    aufrufe.append(QStringLiteral("panik-weg"));
    panik = false;
    co_return;
  }
  QCoro::Task<> allesLoeschen() override {
    aufrufe.append(QStringLiteral("alles-loeschen"));
    co_return;
  }
  QCoro::Task<> setzeFernloeschung(Fernloeschung neu) override {
    aufrufe.append(QStringLiteral("fern"));
    fern = neu;
    co_return;
  }
  // Clears the deadline in loeschUm and the due mark inside fern, then notifies. The banner test
  // relies on that notification: it expects the countdown timer to have stopped without calling
  // melde itself.
  QCoro::Task<> brichFernloeschungAb() override {
    aufrufe.append(QStringLiteral("fern-abbruch"));
    loeschUm.reset();
    Fernloeschung::Aenderung a;
    a.ohneFaellig = true;
    fern = fern.copyWith(a);
    melde();
    co_return;
  }
  // An absent word means removal and is logged as "codewort:-". The flag changes after the
  // possible throw, so a refused removal leaves the code word set. No notification goes out from
  // here.
  QCoro::Task<> setzeFernCodewort(std::optional<QString> wort) override {
    aufrufe.append(QStringLiteral("codewort:") + wort.value_or(QStringLiteral("-")));
    if (auto f = nimmFehler()) std::rethrow_exception(f);
    codewort = wort.has_value();
    co_return;
  }
  QCoro::Task<> sendeGeheim(QString an, QString text) override {
    aufrufe.append(QStringLiteral("sende:") + an + u'|' + text);
    co_return;
  }
  QCoro::Task<> meldeGeraetAb(int g) override {
    aufrufe.append(QStringLiteral("abmelden:") + QString::number(g));
    if (auto f = nimmFehler()) std::rethrow_exception(f);
    co_return;
  }
  QCoro::Task<> meldeDiesesGeraetAb() override {
    aufrufe.append(QStringLiteral("dieses-abmelden"));
    if (auto f = nimmFehler()) std::rethrow_exception(f);
    co_return;
  }
  // The code is kept in the state as well as returned, so notifications that arrive while the
  // dialog is open still find it there.
  QCoro::Task<QString> starteHinzufuegen() override {
    aufrufe.append(QStringLiteral("hinzufuegen"));
    code = QStringLiteral("ABCD-EFGH-IJKL-MNOP");
    co_return QString(*code);  // a copy: the task moves what it is given
  }
  // Logs the end but leaves code set. A test that goes through adding a device twice has to reset
  // code itself, or the second window would start with the first one's code.
  void beendeHinzufuegen() override { aufrufe.append(QStringLiteral("hinzufuegen-ende")); }
  // A scripted exception leaves the queue of answers untouched, since it is thrown before the
  // front is read. An accepted code moves the list to the waiting state; a refused one leaves the
  // state alone. The window is notified in both cases, but not after an exception.
  QCoro::Task<bool> trittBei(QString c) override {
    aufrufe.append(QStringLiteral("beitritt:") + c);
    if (auto f = nimmFehler()) std::rethrow_exception(f);
    const bool ok = beitrittAntworten.empty() ? true : beitrittAntworten.front();
    if (!beitrittAntworten.empty()) beitrittAntworten.pop_front();
    if (ok) stand = ListenStand::wartetAufBestaetigung;
    melde();
    co_return ok;
  }
  QCoro::Task<std::optional<QString>> sichere(bool mit) override {
    aufrufe.append(QStringLiteral("sichere:") + (mit ? QStringLiteral("mit") : QStringLiteral("ohne")));
    if (auto f = nimmFehler()) std::rethrow_exception(f);
    co_return QStringLiteral("kelto.sicherung");
  }
  // The 12 is the number that the success notice must end in, so the backup test can see that the
  // returned count reaches the text.
  QCoro::Task<std::optional<std::int64_t>> spieleSicherungEin() override {
    if (auto f = nimmFehler()) std::rethrow_exception(f);
    co_return 12;
  }
  // Starts as an empty function rather than a null one, so the methods above may call it without a
  // check; the fixture's SetUp replaces it with the window's notification.
  std::function<void()> melde = [] {};
};

// Four distinct addresses of 56 equal characters each. The fixture uses kA both as the person's
// own address and as the notes chat, so a contact list that contains kA checks that it is left out
// of choices.
const QString kA = QString(56, u'a');
const QString kB = QString(56, u'b');
const QString kKontaktC = QString(56, u'c');
const QString kD = QString(56, u'd');

// Holds the fakes by value and the window by pointer. A test changes the fakes freely before baue
// or between notifications; a change made directly in a field stays unseen by an open window until
// st.melde() runs.
class EinstellungenTest : public testing::Test {
 protected:
  // Runs once for the whole suite and dereferences qApp, so the application object has to exist
  // before the first test of this fixture starts.
  static void SetUpTestSuite() { app_thema::folgeAnzeigeThema(*qApp); }
  // English is the starting language because t() and the literal texts in most tests are English.
  // A test for another language overwrites st.e.sprache before it builds the window.
  void SetUp() override {
    st.e.sprache = QStringLiteral("en");
    st.identitaet = true;
    si.adresse = kA;
    ei.notizen = kA;
    ei.melde = [this] { st.melde(); };
  }
  // Takes the window down while the fakes are certainly still alive, whatever point the test
  // stopped at.
  void TearDown() override { home.reset(); }
  // Builds the window, registers the screens on it and goes to the named one. When a window still
  // stands, the new one is constructed before the assignment deletes the old, so for a moment both
  // would exist; loops therefore call home.reset() first. References returned earlier are dead
  // after the next call.
  Home& baue(const char* screen = "set") {
    home = std::make_unique<Home>(st);
    // The order is fixed by the arguments: registering the identity screens yields the object that
    // the settings are registered on. The pointer kept here is renewed with each window.
    e = &registriereEinstellungen(registriereSicherheit(*home, si), ei);
    home->resize(420, 1400);
    home->show();
    home->go(QString::fromLatin1(screen));
    // Lets pending layout and show events run, so that positions are settled before a test clicks
    // at a place or measures one.
    QCoreApplication::processEvents();
    return *home;
  }
  // English regardless of the window's language; tests that run in German call data::textFuer with
  // the language themselves.
  QString t(const char* key) const { return data::textFuer(u"en", QString::fromLatin1(key)); }
  // Returns the first widget of that name not hidden inside the window, or null. Hidden matches
  // are passed over because parts that were replaced can remain among the children until their
  // deletion runs. A widget scrolled out of its area still counts as found, so sight has to be
  // checked separately.
  template <typename W = QWidget>
  W* finde(const QString& name) const {
    for (W* w : home->findChildren<W*>(name)) {
      if (w->isVisibleTo(home.get())) return w;
    }
    return nullptr;
  }
  template <typename W = QWidget>
  W* finde(const char* name) const {
    return finde<W>(QString::fromLatin1(name));
  }
  // Waits for the control first, as it may appear only after a task or a notification, then looks
  // it up again and clicks. A failed ASSERT leaves just this helper: the calling test is marked as
  // failed but carries on with its next line.
  void tippe(const QString& name) {
    ASSERT_TRUE(warteBis([&] { return finde<Bedienbar>(name) != nullptr; })) << name.toStdString();
    test::klicke(finde<Bedienbar>(name));
  }
  void tippe(const char* name) { tippe(QString::fromLatin1(name)); }
  // A card of the chat list on its own, as the list lays it out: the window's width, its height for it.
  static void zeigeOben(QWidget& fenster, QWidget* karte) {
    // Giving a widget a new parent hides it, hence the show further down; raise then puts it above
    // the window's screen, so that a click at its place reaches the card and not what lies
    // beneath.
    karte->setParent(&fenster);
    // A card with wrapped text grows taller as it gets narrower, which sizeHint does not account
    // for. The height is therefore asked for the actual width where the widget supports that.
    const int hoehe = karte->hasHeightForWidth() ? karte->heightForWidth(fenster.width()) : karte->sizeHint().height();
    karte->setGeometry(0, 0, fenster.width(), hoehe);
    karte->show();
    karte->raise();
    QCoreApplication::processEvents();
  }
  // The remote-wipe dialog, opened in a window of that size, with four contacts of which one is
  // trusted.
  Home& oeffneFernDialog(QSize groesse) {
    // The contacts and the wipe settings are written after the window is built and without a
    // notification, so the dialog has to read them when it opens. With a threshold of 2 and one
    // trusted contact, pressing save at once is refused, which the error test makes use of.
    Home& h = baue();
    h.resize(groesse);
    QCoreApplication::processEvents();
    ei.kontakte = {kA, kB, kKontaktC, kD};
    ei.fern = Fernloeschung({.an = true, .schwelle = 2, .vertraute = {kB}});
    test::klicke(finde("fern-einrichten"));
    // EXPECT rather than ASSERT, because a function that returns a value cannot use the returning
    // form. Callers therefore assert on the dialog themselves before they use it.
    EXPECT_TRUE(warteBis([&] { return finde("fern-dialog") != nullptr; }));
    return h;
  }
  // A segment of one named segmented control (several share their values).
  void tippeSegment(const char* gruppe, const char* wert) {
    // Searches inside the named group, since a plain lookup of "segment-60" or the like could land
    // on another control that offers the same value.
    QWidget* g = finde(gruppe);
    ASSERT_NE(g, nullptr) << gruppe;
    auto* s = g->findChild<Bedienbar*>(QStringLiteral("segment-") + QString::fromLatin1(wert));
    ASSERT_NE(s, nullptr) << wert;
    test::klicke(s);
    QCoreApplication::processEvents();
  }
  // The segment marked within a named segmented control.
  QString markiert(const char* name) const {
    // Two kinds of "nothing" are kept apart: "(none)" when the control is not shown at all, and an
    // empty string when it is shown with no segment marked, as with a receive interval of 240
    // minutes.
    QWidget* s = finde(name);
    if (!s) return QStringLiteral("(none)");
    for (auto* seg : s->findChildren<Bedienbar*>()) {
      // The prefix "segment-" is 8 characters long, so "segment-24h" becomes "24h", the value the
      // tests compare with.
      if (seg->property("gewaehlt").toBool()) return seg->objectName().mid(8);
    }
    return QString();
  }
  // Collects the visible texts below w: first those of one widget class, then those of the other.
  // The list is thus not in reading order, so tests look for an entry in it instead of comparing
  // positions.
  QStringList texte(QWidget* w) const {
    QStringList aus;
    for (auto* t : w->findChildren<TextAnsicht*>()) {
      if (t->isVisibleTo(home.get())) aus.append(t->text());
    }
    for (auto* t : w->findChildren<QLabel*>()) {
      if (t->isVisibleTo(home.get())) aus.append(t->text());
    }
    return aus;
  }
  // An empty string stands for "no notice showing", which lets a test wait for a notice by waiting
  // for a text. With a notice up, the first text widget inside it is read.
  QString hinweis() const {
    QWidget* leiste = home->routen().hinweis();
    return leiste ? leiste->findChild<TextAnsicht*>()->text() : QString();
  }
  // Replaces the whole content at once without key events, so consecutive cases need no clearing
  // of the field in between.
  void tippeIn(const char* name, const QString& text) {
    auto* f = finde<QLineEdit>(name);
    ASSERT_NE(f, nullptr) << name;
    f->setText(text);
  }
  EinstellungenHomeFake st;
  SicherheitFake si;
  EinstellungenFake ei;
  Einstellungen* e = nullptr;
  // Declared last so that it is destroyed first: the window was given references to the fakes
  // above, and they must outlive it.
  std::unique_ptr<Home> home;
};

// --- the settings screen ---

TEST_F(EinstellungenTest, EachSwitchStoresItsFieldInverted) {
  // One window serves all eight switches, so each case starts from whatever the cases before it
  // stored. That is why the comparison is with a copy taken just before the click and not with the
  // defaults.
  baue();
  struct Fall {
    const char* name;
    std::function<bool(const AppPreferences&)> feld;
  };
  const Fall faelle[] = {
      {"ruhezeit", [](const AppPreferences& p) { return p.ruheAn(); }},
      {"entschluesseln", [](const AppPreferences& p) { return p.entschluesseln(); }},
      {"auto-scroll", [](const AppPreferences& p) { return p.autoScroll(); }},
      {"screenshot", [](const AppPreferences& p) { return p.blockScreenshots(); }},
      {"lesebestaetigung", [](const AppPreferences& p) { return p.readReceipts(); }},
      {"tor", [](const AppPreferences& p) { return p.tor(); }},
      {"tarnverkehr", [](const AppPreferences& p) { return p.tarnverkehr(); }},
      {"tipp-anzeige", [](const AppPreferences& p) { return p.tippAnzeige(); }},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const AppPreferences vorher = ei.prefs;
    tippe(f.name);
    // The store runs as a task, so the change is waited for. The accessor from the table looks at
    // this one field; a switch wired to a neighbour's field would leave it unchanged and let the
    // wait run out.
    ASSERT_TRUE(warteBis([&] { return f.feld(ei.prefs) != f.feld(vorher); }));
    // Looked up again after the store instead of before it, so the check holds even if the
    // notification put another widget in place.
    EXPECT_EQ(finde<bausteine::SchalterZeile>(f.name)->wert(), f.feld(ei.prefs));
  }
  // Nothing else moved along: the language, theme and lifetime are as before.
  EXPECT_FALSE(ei.prefs.messageLifetime().has_value());
}

// A screen reader reaches every control of the settings as one node with a role, a name and
// its action; a switch is a check box that says whether it is on, the chosen theme tile and
// language segment are marked.
TEST_F(EinstellungenTest, ScreenReaderReachesEveryControlWithRoleNameAndAction) {
  Home& h = baue();
  // An empty list is the pass. The whole accessibility tree is attached to the failure, because
  // the name of one bad node rarely says where it hangs.
  EXPECT_EQ(test::unbrauchbar(&h), QStringList()) << test::zugangsBaum(&h).toStdString();
  QAccessibleInterface* schalter = QAccessible::queryAccessibleInterface(finde(QStringLiteral("auto-scroll")));
  EXPECT_EQ(schalter->role(), QAccessible::CheckBox);
  EXPECT_EQ(schalter->state().checked, finde<bausteine::SchalterZeile>(QStringLiteral("auto-scroll"))->wert());
  // The tiles: each named by its theme, the chosen one alone marked.
  QStringList markiert;
  // The marked tiles are gathered in a list and compared with a list of one entry. This catches a
  // missing mark, a wrong one and two at once in a single check.
  for (const auto& thema : h.themen) {
    QAccessibleInterface* kachel = QAccessible::queryAccessibleInterface(finde(QStringLiteral("thema-") + thema->id));
    ASSERT_NE(kachel, nullptr) << thema->id.toStdString();
    EXPECT_EQ(kachel->text(QAccessible::Name), thema->name(u"en"));
    EXPECT_TRUE(kachel->state().checkable) << thema->id.toStdString();
    if (kachel->state().checked) markiert << thema->id;
  }
  EXPECT_EQ(markiert, QStringList{st.einstellungen().thema});
  QAccessibleInterface* englisch = QAccessible::queryAccessibleInterface(finde(QStringLiteral("segment-en")));
  EXPECT_TRUE(englisch->state().checkable);
  EXPECT_TRUE(englisch->state().checked);
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(finde(QStringLiteral("segment-de")))->state().checked);
  // The rows of choices are groups named by their heading.
  ASSERT_NE(englisch->parent(), nullptr);
  // Compared as role names rather than enum values, so that a failure prints words instead of
  // numbers.
  EXPECT_EQ(test::rollenName(englisch->parent()->role()), test::rollenName(QAccessible::Grouping));
  EXPECT_EQ(englisch->parent()->text(QAccessible::Name), t("language"));
  QAccessibleInterface* kacheln =
      QAccessible::queryAccessibleInterface(finde(QStringLiteral("thema-") + h.themen.front()->id))->parent();
  EXPECT_EQ(kacheln->text(QAccessible::Name), t("appearance"));
}

// The fake logs the store and throws before it assigns prefs, so "tor" stays off in the state. The
// switch must show that stored value and not the position it was pressed towards, and the notice
// carries the general text, not the exception's own.
TEST_F(EinstellungenTest, AFailedStoreIsShownAndTheSwitchKeepsTheStoredValue) {
  baue();
  ei.speichernScheitert = std::make_exception_ptr(StaleStateException(3, 4));
  tippe("tor");
  ASSERT_TRUE(warteBis([&] { return !hinweis().isEmpty(); }));
  EXPECT_EQ(hinweis(), data::textFuer(u"en", u"fehlerAllgemein"));
  EXPECT_FALSE(finde<bausteine::SchalterZeile>("tor")->wert());
}

TEST_F(EinstellungenTest, SelfDestructMarksTheLifetimeAndOffClearsIt) {
  baue();
  using std::chrono::minutes;
  struct Fall {
    std::optional<std::chrono::seconds> dauer;
    const char* segment;
  };
  // Lifetimes that match no segment are marked at a nearby one: 30 and 90 minutes both show as 1h,
  // 120 minutes already as 24h, and 25 hours as 7d. The pair 90 and 120 pins the border between
  // the first two segments from both sides.
  const Fall faelle[] = {{std::nullopt, "off"}, {minutes(30), "1h"},       {minutes(90), "1h"},
                         {minutes(120), "24h"}, {minutes(24 * 60), "24h"}, {minutes(25 * 60), "7d"}};
  for (const Fall& f : faelle) {
    // The case without a lifetime sets loescheLebensdauer, the explicit order to clear. An empty
    // messageLifetime in a change could otherwise be taken for "leave this field as it is".
    ei.prefs = ei.prefs.copyWith({.messageLifetime = f.dauer, .loescheLebensdauer = !f.dauer});
    st.melde();
    EXPECT_EQ(markiert("selbstloeschung-karte"), QString::fromLatin1(f.segment));
  }
  tippe("segment-24h");
  // The segment stores whole seconds: 24 x 60 x 60 = 86400.
  EXPECT_EQ(ei.prefs.messageLifetime(), std::chrono::seconds(86400));
  tippe("segment-off");
  EXPECT_FALSE(ei.prefs.messageLifetime().has_value());
}

// Runs through two states in the same window. The first has no unlock factor, ei.sichtbar off and
// no code word, and the rows that depend on them are absent. The second gives all three back, and
// the rows have to appear on a mere notification, without the screen being opened anew.
TEST_F(EinstellungenTest, RowsFollowTheStateAndCarryTheirNumbers) {
  baue();
  ei.fern = Fernloeschung({.an = true, .schwelle = 2, .vertraute = {kB, kKontaktC, kD}});
  ei.prefs = AppPreferences({.ruheAn = true, .ruheVon = 5, .ruheBis = 420});
  si.faktoren.clear();
  ei.sichtbar = false;
  st.melde();
  EXPECT_EQ(finde("sperrfrist-karte"), nullptr);
  EXPECT_EQ(finde("panik-wort"), nullptr);
  EXPECT_EQ(finde("fern-einrichten")->accessibleName(), QStringLiteral("On (2 of 3 contacts)"));
  // Times are stored as minutes after midnight: 5 reads 00:05, with both parts padded to two
  // digits, and 420 = 7 x 60 reads 07:00.
  EXPECT_EQ(finde("ruhe-von")->accessibleName(), QStringLiteral("From 00:05"));
  EXPECT_EQ(finde("ruhe-bis")->accessibleName(), QStringLiteral("Until 07:00"));
  // The texts are joined before the search because the proxy address may be just a part of a
  // longer sub line.
  EXPECT_TRUE(texte(finde("tor")).join(u'|').contains(QStringLiteral("127.0.0.1:9050")));
  EXPECT_EQ(finde("codewort-entfernen"), nullptr);

  si.faktoren = {UnlockFactorKind::passphrase};
  ei.sichtbar = true;
  ei.codewort = true;
  st.melde();
  EXPECT_NE(finde("sperrfrist-karte"), nullptr);
  EXPECT_EQ(markiert("sperrfrist-karte"), QStringLiteral("60"));
  EXPECT_NE(finde("panik-wort"), nullptr);
  EXPECT_NE(finde("codewort-entfernen"), nullptr);
  EXPECT_EQ(finde<TextAnsicht>("codewort-stand")->text(), t("wipeCodeIsSet"));
}

// Quiet hours switched on while the settings show: their "From" and "Until" come right after the
// switch by Tab and by Shift+Tab, in sight, and a screen reader finds them inside the switch's row.
TEST_F(EinstellungenTest, QuietHoursTurnedOnTakeTheirPlaceInTheTabOrderAndTheTree) {
  Home& h = baue();
  QWidget* schalter = finde("ruhezeit");
  ASSERT_NE(schalter, nullptr);
  ASSERT_EQ(finde("ruhe-von"), nullptr);
  test::zeigeIn(schalter);
  // Focus is given with the reason "Tab", as if the person had arrived by keyboard; the
  // notification that follows must leave it on the switch, or the Tab steps below would start from
  // elsewhere.
  schalter->setFocus(Qt::TabFocusReason);
  // The switch's press lands in the state, which tells the screen.
  ei.prefs = AppPreferences({.ruheAn = true});
  // The state is changed directly instead of by a key press, so the test covers the insertion of
  // the two rows and not the store, which has its own test.
  st.melde();
  QCoreApplication::processEvents();
  ASSERT_NE(finde("ruhe-von"), nullptr);
  ASSERT_EQ(h.focusWidget(), schalter);
  // Each press goes to the widget that has the focus at that moment, and the new holder is
  // returned. Shift+Tab is sent as Key_Backtab with Shift held, the form in which Qt delivers it.
  const auto drueckeTab = [&](bool vor) {
    QTest::keyClick(h.focusWidget(), vor ? Qt::Key_Tab : Qt::Key_Backtab, vor ? Qt::NoModifier : Qt::ShiftModifier);
    QCoreApplication::processEvents();
    return h.focusWidget();
  };
  for (const char* name : {"ruhe-von", "ruhe-bis"}) {
    QWidget* jetzt = drueckeTab(true);
    EXPECT_EQ(jetzt, finde(name)) << test::namenVon({jetzt}).join("").toStdString();
    EXPECT_EQ(test::nichtZuSehen(jetzt), QString());
  }
  // One step further shows that the new rows joined the order between their neighbours: after
  // "ruhe-bis" comes the next switch, so the chain was not simply extended at its end. The loop
  // after it walks the same way back to the switch.
  QWidget* danach = drueckeTab(true);
  EXPECT_EQ(danach, finde("entschluesseln")) << test::namenVon({danach}).join("").toStdString();
  for (const char* name : {"ruhe-bis", "ruhe-von", "ruhezeit"}) {
    QWidget* jetzt = drueckeTab(false);
    EXPECT_EQ(jetzt, finde(name)) << test::namenVon({jetzt}).join("").toStdString();
  }
  EXPECT_EQ(test::unbrauchbar(&h), QStringList()) << test::zugangsBaum(&h).toStdString();
}

// A switch stands beside its title and sub line and covers nothing of its row: not the
// texts, not what a row shows below them (the quiet hours' two time buttons).
TEST_F(EinstellungenTest, SwitchesCoverNothingOfTheirRows) {
  // Set before the window is built, so the time buttons stand in their row from the first layout
  // on; they are the parts most likely to reach under a switch.
  ei.prefs = AppPreferences({.ruheAn = true});
  for (const char* sprache : {"en", "de"}) {
    SCOPED_TRACE(sprache);
    st.e.sprache = QString::fromLatin1(sprache);
    Home& h = baue();
    const auto zeilen = h.findChildren<bausteine::SchalterZeile*>();
    ASSERT_FALSE(zeilen.isEmpty());
    ASSERT_NE(finde("ruhe-von"), nullptr);
    for (auto* z : zeilen) {
      if (!z->isVisibleTo(&h)) continue;
      SCOPED_TRACE(z->objectName().toStdString());
      // The track's rectangle is in the row's own coordinates, which is why each part below is
      // mapped to the row before the two are compared. A width of zero would make every overlap
      // check pass, so it is ruled out first.
      const QRectF spur = z->spur();
      ASSERT_GT(spur.width(), 0);
      EXPECT_TRUE(QRectF(z->rect()).contains(spur));
      for (QWidget* teil : z->findChildren<QWidget*>()) {
        if (!teil->isVisibleTo(z) || teil->width() == 0) continue;
        const QRectF r(teil->mapTo(z, QPoint()), teil->size());
        // A text reaches only as far as its laid-out lines.
        QRectF belegt = r;
        // A text widget may be wider than what is written in it. Its rectangle is therefore cut to
        // the longest laid-out line, measured without the blanks at the line's ends, and a wide
        // widget with short text next to the switch does not count as overlap.
        if (auto* t = qobject_cast<TextAnsicht*>(teil)) {
          double breite = 0;
          const QFontMetricsF masse(t->stil().font());
          for (const QString& zeile : t->zeilen(t->width()))
            breite = std::max(breite, masse.horizontalAdvance(zeile.trimmed()));
          belegt.setWidth(breite);
        }
        EXPECT_FALSE(belegt.intersects(spur))
            << teil->metaObject()->className() << " " << teil->accessibleName().toStdString() << " at " << belegt.x()
            << "," << belegt.y() << " " << belegt.width() << "x" << belegt.height() << ", switch at " << spur.x() << ","
            << spur.y();
      }
    }
    home.reset();
  }
}

// A row that opens a page ends in "›", and its texts stop short of it: a sub line that runs
// to the row's edge would end in the arrow ("Asks for›").
TEST_F(EinstellungenTest, ARowsArrowStandsClearOfItsTexts) {
  for (const char* sprache : {"en", "de"}) {
    SCOPED_TRACE(sprache);
    st.e.sprache = QString::fromLatin1(sprache);
    Home& h = baue();
    int pfeile = 0;
    for (auto* pfeil : h.findChildren<TextAnsicht*>()) {
      // The arrow has no name of its own to look for; it is recognised by its single character,
      // and its parent is taken to be the row whose texts are checked.
      if (pfeil->text() != QStringLiteral("\u203A") || !pfeil->isVisibleTo(&h)) continue;
      ++pfeile;
      QWidget* zeile = pfeil->parentWidget();
      for (auto* t : zeile->findChildren<TextAnsicht*>()) {
        if (t == pfeil || !t->isVisibleTo(zeile) || t->width() == 0) continue;
        SCOPED_TRACE(t->text().toStdString());
        double breite = 0;
        const QFontMetricsF masse(t->stil().font());
        for (const QString& z : t->zeilen(t->width())) breite = std::max(breite, masse.horizontalAdvance(z.trimmed()));
        const double ende = t->mapTo(zeile, QPoint()).x() + breite;
        // At least 8 pixels of air: a text that starts at x = 16 with a longest line of 190 ends
        // at 206, so the arrow may start at 214 at the earliest.
        EXPECT_LE(ende + 8, pfeil->mapTo(zeile, QPoint()).x());
      }
    }
    // Keeps the test from passing on nothing: if the arrow's character changed, the loop would
    // skip every widget and no distance would be checked.
    EXPECT_GE(pfeile, 3);
    home.reset();
  }
}

// The order of the checks is the point. The window's language and the heading are read directly
// after the click with no wait between, and just the stored value is waited for. Adding a wait
// before the first check would let a screen pass that redraws after the store.
TEST_F(EinstellungenTest, ALanguageChangeRendersAtOnceWithoutWaitingForTheStore) {
  Home& h = baue();
  tippe("segment-de");
  EXPECT_EQ(h.sprache, QStringLiteral("de"));
  EXPECT_TRUE(texte(h.aktuellerBildschirm()).contains(data::textFuer(u"de", u"settings")));
  ASSERT_TRUE(warteBis([&] { return st.e.sprache == QStringLiteral("de"); }));
}

// Opens the picker twice in one window, first cancelled, then confirmed. The preferences are put
// into the fake directly, so they leave no log entry, and the absence of "einstellungen" after the
// cancel really speaks for the dialog.
TEST_F(EinstellungenTest, TheQuietHoursPickerStoresAChosenTimeAndACancelNothing) {
  baue();
  ei.prefs = AppPreferences({.ruheAn = true});
  st.melde();
  tippe("ruhe-von");
  ASSERT_TRUE(warteBis([&] { return finde<QTimeEdit>("zeit-feld") != nullptr; }));
  EXPECT_EQ(finde<QTimeEdit>("zeit-feld")->time(), QTime(22, 0));
  tippe("zeit-abbrechen");
  ASSERT_TRUE(warteBis([&] { return finde("zeit-dialog") == nullptr; }));
  EXPECT_FALSE(ei.aufrufe.contains(QStringLiteral("einstellungen")));
  tippe("ruhe-bis");
  ASSERT_TRUE(warteBis([&] { return finde<QTimeEdit>("zeit-feld") != nullptr; }));
  finde<QTimeEdit>("zeit-feld")->setTime(QTime(6, 30));
  tippe("zeit-ok");
  // 6:30 is stored as 6 x 60 + 30 = 390 minutes. The other end of the quiet hours has to keep its
  // 1320, which is the 22:00 seen in the first picker.
  ASSERT_TRUE(warteBis([&] { return ei.prefs.ruheBis() == 390; }));
  EXPECT_EQ(ei.prefs.ruheVon(), 1320);
}

// Four outcomes one after the other in the same window. Each expected notice differs from the one
// before it, so a wait cannot be satisfied by a notice still standing from the previous step.
TEST_F(EinstellungenTest, BackupsTellTheirOutcome) {
  baue();
  tippe("sicherung-erstellen");
  tippe("mit-dateien");
  ASSERT_TRUE(warteBis([&] { return hinweis() == t("backupSaved") + QStringLiteral(" kelto.sicherung"); }));
  EXPECT_TRUE(ei.aufrufe.contains(QStringLiteral("sichere:mit")));
  ei.aktionScheitert = std::make_exception_ptr(LockedException());
  tippe("sicherung-erstellen");
  tippe("ohne-dateien");
  ASSERT_TRUE(warteBis([&] { return hinweis() == t("backupFailed"); }));
  // The exception scripted above was used up by the failed backup, so this restore succeeds and
  // reports the fake's 12.
  tippe("sicherung-einspielen");
  ASSERT_TRUE(warteBis([&] { return hinweis() == t("backupRestored") + QStringLiteral(" 12"); }));
  // A restore that fails for another reason than a foreign backup is told; a foreign one
  // shows on the card.
  ei.aktionScheitert = std::make_exception_ptr(LockedException());
  tippe("sicherung-einspielen");
  ASSERT_TRUE(warteBis([&] { return hinweis() == data::textFuer(u"en", u"fehlerAllgemein"); }));
  ei.fehler_ = QStringLiteral("sicherungPasstNicht");
  // The foreign backup is a state the services report and not an exception, so it needs a
  // notification to reach the card.
  st.melde();
  ASSERT_NE(finde("sicherung-falsch"), nullptr);
}

// --- receiving ---

TEST_F(EinstellungenTest, TheReceiveCardExplainsTheModeAndWarnsWhenItCannotWork) {
  baue();
  struct Fall {
    int minuten;
    bool moeglich;
    bool endet;
    const char* markiert;
    const char* erklaerung;
    const char* hinweisKey;  // none: no hint
    bool link;
  };
  // The warnings apply to a mode that is meant to run: 15 minutes without the possibility warns of
  // a conflict, and with a lock that ends it, of that. With receiving off (0) the same
  // impossibility brings no hint. 240 has an explanation but no segment, and -2 names the push
  // server and offers the guide.
  const Fall faelle[] = {
      {15, false, false, "15", "bg15Note", "bgConflict", false},
      {15, true, true, "15", "bg15Note", "bgUntilLock", false},
      {15, true, false, "15", "bg15Note", nullptr, false},
      {0, false, false, "0", "bgOffNote", nullptr, false},
      {240, true, false, "", "bg240Note", nullptr, false},
      {-2, true, false, "", nullptr, nullptr, true},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.minuten);
    ei.minuten = f.minuten;
    ei.moeglich = f.moeglich;
    ei.endetMitFrist = f.endet;
    st.melde();
    EXPECT_EQ(markiert("empfang-takt"), QString::fromLatin1(f.markiert));
    const QString erklaerung = finde<TextAnsicht>("empfang-erklaerung")->text();
    if (f.erklaerung) {
      EXPECT_EQ(erklaerung, t(f.erklaerung));
    } else {
      EXPECT_TRUE(erklaerung.contains(QStringLiteral("push.kelto.app")));
    }
    QWidget* kasten = finde("empfang-hinweis");
    // Checks presence in both directions, so a hint left over from the previous row of the table
    // fails here just like a missing one.
    EXPECT_EQ(kasten != nullptr, f.hinweisKey != nullptr);
    if (kasten && f.hinweisKey) {
      EXPECT_EQ(kasten->findChild<TextAnsicht*>()->text(), t(f.hinweisKey));
    }
    EXPECT_EQ(finde("push-anleitung") != nullptr, f.link);
  }
  // Works because the table ends with the row for -2, the one state in it that shows this link. A
  // row added after it would take the link away again.
  tippe("push-anleitung");
  EXPECT_EQ(home->modal, QStringLiteral("pushHilfe"));
  ASSERT_NE(finde("push-hilfe"), nullptr);
  tippe("push-schliessen");
  EXPECT_FALSE(home->modal.has_value());
}

TEST_F(EinstellungenTest, PushFailuresFallBackOrTellWhy) {
  Home& h = baue();
  // The marked segment runs its handler again.
  tippeSegment("empfang-takt", "15");
  ASSERT_TRUE(warteBis([&] { return ei.aufrufe.contains(QStringLiteral("empfang:15")); }));
  // Without a distributor the mode goes back to off, the guide opens and the reason stays.
  ei.push = PushFehlschlag{true};
  // The fake returns the refusal without touching minuten, which was 15 until now. The 0 checked
  // below therefore comes from a second request by the screen, the one that turns receiving off.
  starteAufgabe("t", [this] { return e->setzeEmpfangsTakt(-2); });
  ASSERT_TRUE(warteBis([&] { return h.modal == QStringLiteral("pushHilfe"); }));
  EXPECT_EQ(ei.minuten, 0);
  // The reason in the person's words, not the failure's text form.
  EXPECT_EQ(h.modalMeldung, t("pushNoDistributor"));
  h.modal.reset();
  // Clears what the first refusal left behind; otherwise the wait below would be met at once by
  // the old message and the second refusal would go unchecked.
  h.modalMeldung.reset();
  ei.push = PushFehlschlag{false};
  starteAufgabe("t", [this] { return e->setzeEmpfangsTakt(-2); });
  ASSERT_TRUE(warteBis([&] { return h.modalMeldung.has_value(); }));
  EXPECT_EQ(*h.modalMeldung, t("pushFailed"));
  EXPECT_EQ(ei.minuten, 0);
  // Any other failure shows its own text under the factor rows.
  ei.aktionScheitert = std::make_exception_ptr(LockedException());
  // An exception, unlike the refusals above, is thrown by the service. It is waited for through
  // the message row and not through the log, because the log entry is written before the failure
  // has reached the screen.
  tippeSegment("empfang-takt", "60");
  ASSERT_TRUE(warteBis([&] { return finde("faktor-meldung") != nullptr; }));
  EXPECT_EQ(*h.modalMeldung, data::textFuer(u"en", u"fehlerAllgemein"));
}

// --- panic ---

TEST_F(EinstellungenTest, PanicDeleteWipesAndEndsOnOnboardingWithTheNotice) {
  // The cancel comes first and on the same window, so the log check after it shows that opening
  // and closing the question deletes nothing; the second opening goes through with it.
  Home& h = baue();
  tippe("panik-karte");
  ASSERT_TRUE(h.panikOffen);
  ASSERT_NE(finde("panik"), nullptr);
  tippe("panik-abbrechen");
  EXPECT_FALSE(h.panikOffen);
  EXPECT_FALSE(ei.aufrufe.contains(QStringLiteral("alles-loeschen")));
  tippe("panik-karte");
  // An open chat is faked here, since the run starts on the settings and none is open. It gives
  // the check at the end something to clear.
  h.chatId = QStringLiteral("x");
  tippe("panik-loeschen");
  ASSERT_TRUE(warteBis([&] { return h.screen == QStringLiteral("onboard"); }));
  EXPECT_TRUE(ei.aufrufe.contains(QStringLiteral("alles-loeschen")));
  EXPECT_TRUE(h.geloescht);
  EXPECT_FALSE(h.panikOffen);
  EXPECT_FALSE(h.chatId.has_value());
}

TEST_F(EinstellungenTest, ThePanicWordDialogMapsEachRefusalToItsText) {
  baue();
  struct Fall {
    const char* eins;
    const char* zwei;
    std::exception_ptr fehler;
    const char* key;  // none: saved and closed
  };
  // The first pair differs and has to be stopped in the dialog, before the service is asked; the
  // next three are refused by the service, each with another exception. The last has no error and
  // is saved with its capital letter as typed.
  const Fall faelle[] = {
      {"abcd", "abce", nullptr, "pwMismatch"},
      {" ab ", " ab ", std::make_exception_ptr(PanikWortUngueltigException::fuer(PanikWortFehler::zuKurz)),
       "panicPwShort"},
      {"abcd ", "abcd ", std::make_exception_ptr(PanikWortUngueltigException::fuer(PanikWortFehler::randLeer)),
       "panicPwEdge"},
      {"geheim", "geheim", std::make_exception_ptr(PanikGleichException::instanz()), "panicPwSame"},
      {"Geheim", "Geheim", nullptr, nullptr},
  };
  starteAufgabe("t", [this] { return e->richtePanikPasswortEin(); });
  ASSERT_TRUE(warteBis([&] { return finde("panik-dialog") != nullptr; }));
  // Without a passphrase factor the dialog says where to type the word.
  EXPECT_NE(finde("panik-ohne-passwort"), nullptr);
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.eins);
    // Assigned on every round, null included, so a case without a failure starts with nothing
    // scripted.
    ei.aktionScheitert = f.fehler;
    tippeIn("panik-eins", QString::fromUtf8(f.eins));
    tippeIn("panik-zwei", QString::fromUtf8(f.zwei));
    tippe("panik-speichern");
    if (f.key) {
      ASSERT_TRUE(warteBis([&] { return finde<TextAnsicht>("panik-fehler") != nullptr; }));
      EXPECT_EQ(finde<TextAnsicht>("panik-fehler")->text(), t(f.key));
      EXPECT_NE(finde("panik-dialog"), nullptr);
    }
  }
  ASSERT_TRUE(warteBis([&] { return finde("panik-dialog") == nullptr; }));
  EXPECT_TRUE(ei.aufrufe.contains(QStringLiteral("panik:Geheim")));
  // Proves that the differing pair did not reach the service. The later entry "abcd " does not
  // disturb this, because it is logged with its trailing blank and contains compares whole
  // entries.
  EXPECT_FALSE(ei.aufrufe.contains(QStringLiteral("panik:abcd")));
}

// --- remote wipe ---

TEST_F(EinstellungenTest, TheWipeDialogCountsOnlyContactsThatCanAsk) {
  baue();
  ei.kontakte = {kA, kB, kKontaktC};
  // kD is trusted but no longer an active contact.
  ei.fern = Fernloeschung({.an = false, .schwelle = 2, .vertraute = {kB, kD}});
  // The dialog is opened on a state with two trusted names of which one, kD, is no longer a
  // contact. It takes this from the fake at the click, as no notification is sent.
  tippe("fern-einrichten");
  ASSERT_TRUE(warteBis([&] { return finde("fern-dialog") != nullptr; }));
  // The notes chat is never offered; the gone contact is listed so it can be removed.
  EXPECT_EQ(finde(QStringLiteral("vertraut-") + kA), nullptr);
  EXPECT_NE(finde(QStringLiteral("vertraut-fort-") + kD), nullptr);
  // With the switch on, the threshold is 2 but just kB counts, so the first save is refused.
  // Removing kD and picking kKontaktC makes two. Raising the threshold to 4 is refused again, and
  // going back to 2 is accepted.
  tippe("fern-an");
  tippe("fern-speichern");
  // Read without waiting: the count is checked in the dialog itself, before any service is asked.
  EXPECT_EQ(finde<TextAnsicht>("fern-fehler")->text(), QStringLiteral("Pick at least 2 contacts."));
  tippe(QStringLiteral("vertraut-fort-") + kD);
  tippe(QStringLiteral("vertraut-") + kKontaktC);
  tippe("segment-4");
  tippe("fern-speichern");
  EXPECT_EQ(finde<TextAnsicht>("fern-fehler")->text(), QStringLiteral("Pick at least 4 contacts."));
  tippe("segment-2");
  tippe("fern-speichern");
  ASSERT_TRUE(warteBis([&] { return ei.aufrufe.contains(QStringLiteral("fern")); }));
  EXPECT_TRUE(ei.fern.an());
  EXPECT_EQ(ei.fern.schwelle(), 2);
  // Compared as sets, because the order in which the contacts were picked carries no meaning here.
  EXPECT_EQ(QSet<QString>(ei.fern.vertraute().begin(), ei.fern.vertraute().end()), QSet<QString>({kB, kKontaktC}));
}

// The refusal of too few contacts shows below the dialog's rows, never over them, at the
// phone's height as in a tall window.
TEST_F(EinstellungenTest, TheWipeDialogsErrorStandsClearOfTheContacts) {
  // Sizes from a low window to a tall one, plus a wide one: the lower the window, the more the
  // contacts and the error line compete for height.
  for (const QSize groesse : {QSize(420, 860), QSize(420, 1400), QSize(1100, 700), QSize(420, 640)}) {
    SCOPED_TRACE(std::to_string(groesse.width()) + "x" + std::to_string(groesse.height()));
    Home& h = oeffneFernDialog(groesse);
    ASSERT_NE(finde("fern-dialog"), nullptr);
    test::klicke(finde("fern-speichern"));
    auto* fehler = finde<TextAnsicht>("fern-fehler");
    ASSERT_NE(fehler, nullptr);
    EXPECT_EQ(fehler->text(), QStringLiteral("Pick at least 2 contacts."));
    const QRect fehlerRechteck(fehler->mapTo(&h, QPoint()), fehler->size());
    // An error line of no height would overlap nothing, and the loop below would then prove
    // nothing.
    ASSERT_GT(fehlerRechteck.height(), 0);
    for (QWidget* w : finde("fern-dialog")->findChildren<QWidget*>()) {
      if (!w->objectName().startsWith(QStringLiteral("vertraut-")) || !w->isVisibleTo(&h)) continue;
      // Where a row shows in its scroll box.
      QWidget* sicht = w->parentWidget()->parentWidget();
      // A row scrolled partly out of its box still has its full geometry, so it is cut to the
      // box's rectangle first. A row that is wholly out of sight becomes empty and cannot overlap
      // the error line.
      const QRect zeile =
          QRect(w->mapTo(&h, QPoint()), w->size()).intersected(QRect(sicht->mapTo(&h, QPoint()), sicht->size()));
      EXPECT_FALSE(zeile.intersects(fehlerRechteck)) << w->objectName().toStdString();
    }
    test::erwarteSichtbar(&h, QStringLiteral("wipe dialog with its error"));
    home.reset();
  }
}

// The remote-wipe dialog's body takes the height the window gives it, not a small box of its
// own: the explanation, the switch and every contact are seen whole once scrolled to, at the
// phone's height as in a lower window.
TEST_F(EinstellungenTest, TheWipeDialogShowsItsWholeBody) {
  bewegung::setzeAus(false);
  for (const QSize groesse : {QSize(420, 860), QSize(420, 640)}) {
    SCOPED_TRACE(groesse.height());
    oeffneFernDialog(groesse);
    QCoreApplication::processEvents();
    QWidget* dialog = finde("fern-dialog");
    ASSERT_NE(dialog, nullptr);
    QStringList teile{QStringLiteral("fern-erklaerung-text"), QStringLiteral("fern-an"),
                      QStringLiteral("fern-schwelle"), QStringLiteral("fern-speichern")};
    // kA is missing from this list although it is among the contacts: it is the notes chat, for
    // which the dialog makes no row.
    for (const QString& k : {kB, kKontaktC, kD}) teile << QStringLiteral("vertraut-") + k;
    for (const QString& name : teile) {
      QWidget* w = finde(name);
      ASSERT_NE(w, nullptr) << name.toStdString();
      // Scrolled to first and then tested for sight, because in a low window it is enough that
      // each part can be brought into view whole.
      test::zeigeIn(w);
      EXPECT_EQ(test::nichtZuSehen(w), QString()) << name.toStdString();
    }
    // What scrolls the body is as tall as the window lets a dialog be.
    const QAbstractScrollArea* rolle = nullptr;
    // Climbs from the explanation to the nearest scroll area around it, so the check does not
    // depend on how many layers lie between.
    for (QWidget* a = finde("fern-erklaerung-text")->parentWidget(); a && !rolle; a = a->parentWidget())
      rolle = qobject_cast<QAbstractScrollArea*>(a);
    ASSERT_NE(rolle, nullptr);
    // The lower of two limits: the dialog's own height or 80 percent of the window's, which is 688
    // for a window of 860 and 512 for one of 640. A small fixed box inside a tall dialog fails
    // this.
    EXPECT_GE(rolle->viewport()->height(), std::min(dialog->height(), groesse.height() * 8 / 10));
    // The switch's track lies inside the dialog's card with room to spare.
    auto* schalter = finde<bausteine::SchalterZeile>("fern-an");
    const QRectF spur = schalter->spur().translated(schalter->mapTo(dialog, QPoint()));
    EXPECT_LE(spur.right(), dialog->width() - 20);
    home.reset();
  }
}

// "Delete everything?" and the remote-wipe set-up take the focus as they open, on a control a
// person sees (in a low window the set-up's buttons are scrolled out of sight), and Tab stays on
// their own controls, each brought into sight.
TEST_F(EinstellungenTest, DialogsTakeTheFocusOnAControlInSight) {
  struct Fall {
    const char* dialog;
    std::function<void()> oeffne;
  };
  // The two cases open differently on purpose: the panic question from the keyboard with Space on
  // a focused card, the wipe set-up by a click in a low window.
  const Fall faelle[] = {
      {"panik",
       [this] {
         baue();
         QWidget* karte = finde("panik-karte");
         test::zeigeIn(karte);
         karte->setFocus(Qt::TabFocusReason);
         QTest::keyClick(karte, Qt::Key_Space);
         QCoreApplication::processEvents();
       }},
      {"fern-dialog", [this] { oeffneFernDialog(QSize(420, 640)); }},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.dialog);
    f.oeffne();
    QWidget* dialog = finde(f.dialog);
    ASSERT_NE(dialog, nullptr);
    // The focus is examined before each press, so round 0 covers the place where it lands on
    // opening, and the later rounds each step after it. Focus that slips to the screen behind the
    // dialog stops the test at once.
    for (int i = 0; i < 12; ++i) {
      QWidget* fokus = home->focusWidget();
      ASSERT_TRUE(fokus && dialog->isAncestorOf(fokus)) << i << ": " << test::namenVon({fokus}).join("").toStdString();
      EXPECT_EQ(test::nichtZuSehen(fokus), QString()) << i;
      QTest::keyClick(fokus, Qt::Key_Tab);
      QCoreApplication::processEvents();
    }
    home.reset();
  }
}

// On two panes "Delete everything?" sits in the middle of the settings' column, not of the window.
TEST_F(EinstellungenTest, OnTwoPanesADialogSitsInTheColumnItWasOpenedFrom) {
  Home& h = baue();
  h.resize(1920, 1000);
  QCoreApplication::processEvents();
  // Guards the premise: were the window still one column, the column and the window would share a
  // centre and the check below would say nothing.
  ASSERT_TRUE(h.zweiSpalten());
  QWidget* karte = finde("panik-karte");
  test::zeigeIn(karte);
  karte->setFocus(Qt::TabFocusReason);
  QTest::keyClick(karte, Qt::Key_Space);
  QCoreApplication::processEvents();
  QWidget* dialog = finde("panik-karte-dialog");
  ASSERT_NE(dialog, nullptr);
  const QRect spalte = h.spalteVon(nullptr);
  // The dialog's place is relative to its parent, so it is mapped to the window before it is
  // compared with the column.
  const QRect imFenster(dialog->mapTo(&h, QPoint(0, 0)), dialog->size());
  EXPECT_TRUE(spalte.contains(imFenster)) << imFenster.x() << " " << spalte.x();
  // A tolerance of 2 pixels, since centring an odd width in an even one cannot come out exactly.
  EXPECT_NEAR(imFenster.center().x(), spalte.center().x(), 2);
}

// The banner's Cancel button stands inside the warning box drawn around the banner.
TEST_F(EinstellungenTest, TheBannersCancelButtonStandsInsideItsBox) {
  Home& h = baue("chats");
  // The state's clock counts in microseconds, so 125'000'000 is 125 seconds ahead. A deadline has
  // to be set for the banner to have something to say.
  ei.loeschUm = ei.jetzt + 125'000'000;
  st.melde();
  QWidget* banner = e->fernBanner();
  zeigeOben(h, banner);
  QWidget* knopf = banner->findChild<QWidget*>(QStringLiteral("fern-banner-abbrechen"));
  ASSERT_NE(knopf, nullptr);
  // The border is painted and is no widget of its own, so its place can just be read from the
  // picture. Widget positions are used as pixel positions below, which assumes a device pixel
  // ratio of 1.
  const QImage b = banner->grab().toImage();
  const QRgb linie = h.p().accentLine;
  // Smoothed edges shift a colour slightly, so the differences of the three channels are added and
  // must stay under 24: 7 off in each makes 21 and is still the line, 8 in each makes 24 and is
  // not.
  const auto istLinie = [&](int x, int y) {
    const QRgb c = b.pixel(x, y);
    return std::abs(qRed(c) - qRed(linie)) + std::abs(qGreen(c) - qGreen(linie)) + std::abs(qBlue(c) - qBlue(linie)) <
           24;
  };
  const QRect k = knopf->geometry();
  // The box's border, from the banner's edges inward, on the button's middle lines.
  int rechts = -1, oben = -1, unten = -1;
  for (int x = b.width() - 1; x >= 0 && rechts < 0; --x)
    if (istLinie(x, k.center().y())) rechts = x;
  for (int y = 0; y < b.height() && oben < 0; ++y)
    if (istLinie(k.center().x(), y)) oben = y;
  for (int y = b.height() - 1; y >= 0 && unten < 0; --y)
    if (istLinie(k.center().x(), y)) unten = y;
  // A value still at -1 means that the scan crossed the whole banner without meeting the line.
  // Without this check, a missing right or lower border would be compared as if it lay at -1.
  ASSERT_TRUE(rechts >= 0 && oben >= 0 && unten >= 0);
  EXPECT_LT(k.right(), rechts);
  EXPECT_GT(k.top(), oben);
  EXPECT_LT(k.bottom(), unten);
}

// Saves twice with opposite expectations. Unchanged settings go through without a question and
// drop the request recorded for kB; switching off raises a question, and the "no" must leave both
// the log and the settings alone.
TEST_F(EinstellungenTest, SavingActiveSettingsUnchangedAsksNothingAndClearsRequests) {
  baue();
  ei.kontakte = {kB, kKontaktC};
  const Zuordnung anfragen{{kB, 5}};
  ei.fern = Fernloeschung({.an = true, .schwelle = 2, .vertraute = {kB, kKontaktC}, .anfragen = anfragen});
  st.melde();
  tippe("fern-einrichten");
  tippe("fern-speichern");
  ASSERT_TRUE(warteBis([&] { return ei.aufrufe.contains(QStringLiteral("fern")); }));
  EXPECT_EQ(finde("nachfrage"), nullptr);
  EXPECT_TRUE(ei.fern.anfragen().empty());
  // Switching off asks first; a no saves nothing.
  ei.aufrufe.clear();
  // The log was emptied just before this, since "fern" stands in it from the first save and would
  // hide whether the second one reached the service.
  tippe("fern-einrichten");
  tippe("fern-an");
  tippe("fern-speichern");
  tippe("nachfrage-nein");
  ASSERT_TRUE(warteBis([&] { return finde("nachfrage") == nullptr; }));
  EXPECT_FALSE(ei.aufrufe.contains(QStringLiteral("fern")));
  EXPECT_TRUE(ei.fern.an());
}

TEST_F(EinstellungenTest, TheCodeWordComparesNormalisedAndKeepsTheFirstEntry) {
  baue();
  tippe("codewort-setzen");
  ASSERT_TRUE(warteBis([&] { return finde("codewort-dialog") != nullptr; }));
  EXPECT_EQ(test::namenloseFelder(home.get()), QStringList());
  tippeIn("codewort-eins", QStringLiteral("kurz"));
  tippeIn("codewort-zwei", QStringLiteral("kurz"));
  tippe("codewort-speichern");
  EXPECT_EQ(finde<TextAnsicht>("codewort-fehler")->text(), t("wipeCodeShort"));
  tippeIn("codewort-zwei", QStringLiteral("anders"));
  // The first field still holds the too short "kurz" while the second differs. The text shown is
  // the one for a mismatch, so the comparison takes precedence over the length.
  tippe("codewort-speichern");
  EXPECT_EQ(finde<TextAnsicht>("codewort-fehler")->text(), t("pwMismatch"));
  // The two entries differ in capitals, in a doubled blank and in a leading blank, and still count
  // as the same word. What is sent on is the first field exactly as typed, doubled blank included,
  // and not the form used for comparing.
  tippeIn("codewort-eins", QStringLiteral("Blaue  Stunde"));
  tippeIn("codewort-zwei", QStringLiteral(" blaue stunde"));
  tippe("codewort-speichern");
  tippe("nachfrage-ja");
  ASSERT_TRUE(warteBis([&] { return ei.codewort; }));
  EXPECT_TRUE(ei.aufrufe.contains(QStringLiteral("codewort:Blaue  Stunde")));
  EXPECT_EQ(hinweis(), t("wipeCodeSaved"));
  // A spent proof: nothing changes, the user is told.
  ei.aktionScheitert = std::make_exception_ptr(NachweisNoetigException());
  // The fake does not notify when a code word is stored, so the state is announced here and the
  // button for removing it can appear.
  st.melde();
  tippe("codewort-entfernen");
  tippe("nachfrage-ja");
  ASSERT_TRUE(warteBis([&] { return hinweis() == t("unlockFailed"); }));
  // The service threw before it changed the flag, so the code word is still set and the notice is
  // the one sign of the attempt.
  EXPECT_TRUE(ei.codewort);
}

// The argument is the time left in seconds, the result the wait until the shown text changes. At
// 125 the banner says 3 minutes and turns to 2 at 120, hence 5000 ms. From 120 the next change is
// at 60, where it goes over to seconds: 60000 ms. 62 and 61 wait 2 and 1 seconds for the same
// border, and past the deadline it is once a second.
TEST(FernBanner, RepaintsWhereTheShownMinutesChange) {
  EXPECT_EQ(fernWarteMs(125), 5000);
  EXPECT_EQ(fernWarteMs(120), 60000);
  EXPECT_EQ(fernWarteMs(62), 2000);
  EXPECT_EQ(fernWarteMs(61), 1000);
  EXPECT_EQ(fernWarteMs(-3), 1000);
}

TEST_F(EinstellungenTest, TheBannerCountsDownOnTheStatesClockAndCancels) {
  Home& h = baue("chats");
  struct Fall {
    std::int64_t restMs;
    QString text;
  };
  // Minutes are rounded up, so 61 seconds read as 2 min; from 60 seconds down the banner counts in
  // seconds, and a deadline that has passed stays at 0 instead of going negative.
  const Fall faelle[] = {{125'000, QStringLiteral("Remote wipe in 3 min, requested by your trusted contacts.")},
                         {61'000, QStringLiteral("Remote wipe in 2 min, requested by your trusted contacts.")},
                         {60'000, QStringLiteral("Remote wipe in 60 s, requested by your trusted contacts.")},
                         {-4'000, QStringLiteral("Remote wipe in 0 s, requested by your trusted contacts.")}};
  for (const Fall& f : faelle) {
    // Milliseconds in the table, microseconds in the state, hence the factor 1000. The text is
    // computed from ei.jetzt and not from the real time, so the cases need no waiting.
    ei.loeschUm = ei.jetzt + f.restMs * 1000;
    EXPECT_EQ(e->fernBannerText(), f.text);
  }
  ei.loeschUm = ei.jetzt + 125'000'000;
  // Stopped by hand so that finding it active after the notification proves that the notification
  // started it.
  e->fernTakt.stop();
  st.melde();
  EXPECT_TRUE(e->fernTakt.isActive());
  EXPECT_EQ(e->fernTakt.interval(), 5000);
  QWidget* banner = e->fernBanner();
  // The banner is placed in the window because tippe searches among the window's children and
  // would otherwise wait for a button it cannot find.
  zeigeOben(h, banner);
  EXPECT_EQ(banner->findChild<TextAnsicht*>(QStringLiteral("fern-banner-text"))->text(), faelle[0].text);
  tippe("fern-banner-abbrechen");
  tippe("nachfrage-ja");
  ASSERT_TRUE(warteBis([&] { return ei.aufrufe.contains(QStringLiteral("fern-abbruch")); }));
  // The cancelling service call cleared the deadline and notified, and the notification is what
  // ends the countdown.
  EXPECT_FALSE(e->fernTakt.isActive());
  EXPECT_EQ(hinweis(), t("wipeCancelled"));
}

// --- recovery parts ---

const QStringList kEinstellungenWoerter =
    QStringLiteral("legal winner thank year wave sausage worth useful legal winner thank yellow").split(u' ');

// Follows one set of parts from the choice of scheme to the closing of the sheet. The list
// st.sichtbar shows when the secret counts as visible: not while the scheme is being chosen, from
// the creation on, and no longer after closing.
TEST_F(EinstellungenTest, PartsFollowTheSchemeAndGoOnlyToRealContacts) {
  baue();
  si.phrase = kEinstellungenWoerter;
  ei.kontakte = {kA};
  // Cancelling the scheme computes nothing and shows no secret.
  tippe("teile-erzeugen");
  tippe("teile-abbrechen");
  ASSERT_TRUE(warteBis([&] { return finde("teile-schema") == nullptr; }));
  EXPECT_TRUE(st.sichtbar.isEmpty());
  tippe("teile-erzeugen");
  EXPECT_EQ(markiert("teile-wahl"), QStringLiteral("3/5"));
  tippe("segment-4/7");
  // The choice is confirmed before going on, so the sheet cannot be created with the preselected
  // 3/5.
  ASSERT_TRUE(warteBis([&] { return markiert("teile-wahl") == QStringLiteral("4/7"); }));
  tippe("teile-erstellen");
  ASSERT_TRUE(warteBis([&] { return finde("teile-blatt") != nullptr; }));
  EXPECT_EQ(st.sichtbar, QList<bool>({true}));
  EXPECT_EQ(finde<TextAnsicht>("teile-titel")->text(), QStringLiteral("Any 4 of these 7 parts restore your identity"));
  std::vector<Teil> gelesen;
  for (int i = 0; i < 7; ++i) {
    QWidget* karte = finde(QStringLiteral("teil-") + QString::number(i));
    ASSERT_NE(karte, nullptr);
    EXPECT_TRUE(texte(karte).contains(QStringLiteral("PART %1 / 7").arg(i + 1)));
    // The part is read back from the text on the card, so the rebuilding of the words below tests
    // what a person would copy down and not an internal value.
    gelesen.push_back(Teil::ausText(karte->findChild<QLabel*>(QStringLiteral("teil-text"))->text()));
  }
  EXPECT_EQ(finde(QStringLiteral("teil-7")), nullptr);
  // Four of them give the words back.
  EXPECT_EQ(woerterAusTeilen({gelesen[0], gelesen[2], gelesen[4], gelesen[6]}), kEinstellungenWoerter);
  // Only the notes chat: nobody to send to.
  tippe(QStringLiteral("teil-senden"));
  // kA is the sole contact and is the notes chat, so there is nobody to choose. The button pressed
  // is the first of several with the same name, which makes no difference here.
  ASSERT_TRUE(warteBis([&] { return hinweis() == t("trustNoContacts"); }));
  ei.kontakte = {kA, kB};
  // Every card has a button of this name, so the search starts from the fourth card; its text must
  // be the one that arrives, gelesen[3].
  test::klicke(finde("teil-3")->findChild<Bedienbar*>(QStringLiteral("teil-senden")));
  tippe(kB);
  ASSERT_TRUE(warteBis([&] { return hinweis() == t("trustSent"); }));
  // The log keeps "sende:", the address, a bar and the text. Comparing the whole filtered list
  // also shows that the attempt without contacts sent nothing and that the part went out once.
  EXPECT_EQ(ei.aufrufe.filter(QStringLiteral("sende:")),
            QStringList({QStringLiteral("sende:") + kB + u'|' + t("trustMsg") + QStringLiteral("\n\n") +
                         gelesen[3].alsText()}));
  // A copied part is cleared from the clipboard after half the time of the words.
  test::klicke(finde("teil-5")->findChild<Bedienbar*>(QStringLiteral("teil-kopieren")));
  ASSERT_TRUE(warteBis([&] { return hinweis() == t("copiedSecret"); }));
  EXPECT_EQ(si.kopiert, QStringList{gelesen[5].alsText()});
  // A single limit of 30 seconds was handed over with the copy; the fake records it and does not
  // wait for it.
  EXPECT_EQ(si.fristen, QList<std::chrono::seconds>{std::chrono::seconds(30)});
  tippe("teile-schliessen");
  ASSERT_TRUE(warteBis([&] { return st.sichtbar.size() == 2; }));
  EXPECT_EQ(st.sichtbar, QList<bool>({true, false}));
}

// --- connection test and nearby guide ---

// The last technical error as a person reads it: the text for the failure's kind in their
// language; its class and German message only as the technical detail below.
TEST_F(EinstellungenTest, TheLastTechnicalErrorReadsAsTheTextForItsKind) {
  struct Fall {
    std::exception_ptr fehlschlag;
    const char* technisch;
    const char* key;
  };
  // Each row pairs the failure itself with its technical line. The class decides the text: the
  // relay and the key store have their own, and an error without one falls back to the general
  // text.
  const Fall faelle[] = {
      {std::make_exception_ptr(RelayException(QStringLiteral("keine Antwort"))), "RelayException: keine Antwort",
       "geraeteFehler"},
      {std::make_exception_ptr(SchluesselspeicherException(QStringLiteral("Dienst fehlt"))),
       "SchluesselspeicherException: Dienst fehlt", "keyStoreTitle"},
      {std::make_exception_ptr(StateError(QStringLiteral("kaputt"))), "StateError: kaputt", "fehlerAllgemein"},
  };
  for (const char* sprache : {"en", "de"}) {
    SCOPED_TRACE(sprache);
    st.e.sprache = QString::fromLatin1(sprache);
    baue();
    // The language stored before the window was built is taken over on a notification, so one is
    // sent and its effect waited for before any text is read.
    st.melde();
    ASSERT_TRUE(warteBis([&] { return home->sprache == st.e.sprache; }));
    test::klicke(finde("verbindung-pruefen"));
    ASSERT_EQ(home->screen, QStringLiteral("test"));
    for (const Fall& f : faelle) {
      SCOPED_TRACE(f.technisch);
      ei.technisch_ = QString::fromUtf8(f.technisch);
      ei.technischerFehlschlag_ = f.fehlschlag;
      st.melde();
      ASSERT_TRUE(warteBis([&] { return finde<QLabel>("technisch-art") != nullptr; }));
      const QString art = finde<QLabel>("technisch-art")->text();
      EXPECT_EQ(art, data::textFuer(home->sprache, QString::fromLatin1(f.key)));
      // The texts for people must not leak a class name. The technical line below them is the one
      // place where "RelayException" and its like belong.
      EXPECT_FALSE(art.contains(QStringLiteral("Exception")) || art.contains(QStringLiteral("Error")))
          << art.toStdString();
      EXPECT_EQ(finde<QLabel>("technisch-detail")->text(), QString::fromUtf8(f.technisch));
      test::erwarteSichtbar(home.get(), QStringLiteral("last technical error: %1").arg(QString::fromUtf8(f.key)));
    }
    home.reset();
  }
}

TEST_F(EinstellungenTest, TheTestScreenShowsEachStepAsReported) {
  Home& h = baue("test");
  EXPECT_EQ(finde("test-starten")->accessibleName(), t("connTestStart"));
  EXPECT_EQ(finde("schritt-pruefRelay"), nullptr);
  // Four steps cover the four findings: good with a duration, a hint, bad with a reason and its
  // value 12, and skipped. The relay step also carries the core's German sentence, which must not
  // be what the English screen shows.
  ei.schritte = {{QStringLiteral("pruefIdentitaet"), Befund::gut, std::nullopt, std::chrono::milliseconds(1900)},
                 {QStringLiteral("pruefNahbereich"), Befund::hinweis, std::nullopt, std::nullopt},
                 {QStringLiteral("pruefRelay"),
                  Befund::schlecht,
                  QStringLiteral("keine Antwort innerhalb von 12 Sekunden"),
                  std::nullopt,
                  SchrittGrund::keineAntwort,
                  {QStringLiteral("12")}},
                 {QStringLiteral("pruefLager"), Befund::uebersprungen, std::nullopt, std::nullopt}};
  ei.technisch_ = QStringLiteral("RelayException: weg");
  st.laeuft = true;
  st.melde();
  EXPECT_EQ(finde("schritt-pruefIdentitaet")->findChild<TextAnsicht*>(QStringLiteral("dauer"))->text(),
            QStringLiteral("1900 ms"));
  // A step without a duration gets no duration widget at all, rather than an empty one.
  EXPECT_EQ(finde("schritt-pruefRelay")->findChild<TextAnsicht*>(QStringLiteral("dauer")), nullptr);
  EXPECT_EQ(finde("schritt-pruefRelay")->findChild<QLabel*>(QStringLiteral("detail"))->text(),
            QStringLiteral("no answer within 12 seconds"));
  EXPECT_TRUE(texte(finde("schritt-pruefNahbereich")).contains(t("pruefNahbereichWas")));
  EXPECT_EQ(finde("schritt-pruefLager")->findChild<TextAnsicht*>(QStringLiteral("befund"))->text(),
            QStringLiteral("-"));
  EXPECT_NE(finde("test-laeuft"), nullptr);
  // The button is disabled by st.laeuft, which was set by hand above; the reported steps alone do
  // not say that a run is still going.
  EXPECT_FALSE(finde<Bedienbar>("test-starten")->aktiv());
  EXPECT_NE(finde("test-technisch"), nullptr);
  // The step cards and the technical box only show: a screen reader reads their texts, not a
  // disabled button. "Start" cannot be pressed while the test runs.
  QAccessibleInterface* schritt = QAccessible::queryAccessibleInterface(finde("schritt-pruefIdentitaet"));
  EXPECT_EQ(test::rollenName(schritt->role()), test::rollenName(QAccessible::StaticText))
      << test::zugangsBaum(&h).toStdString();
  EXPECT_FALSE(schritt->state().disabled);
  EXPECT_TRUE(schritt->text(QAccessible::Name).contains(QStringLiteral("1900 ms")))
      << schritt->text(QAccessible::Name).toStdString();
  QAccessibleInterface* technisch = QAccessible::queryAccessibleInterface(finde("test-technisch"));
  EXPECT_EQ(test::rollenName(technisch->role()), test::rollenName(QAccessible::StaticText));
  EXPECT_FALSE(technisch->state().disabled);
  EXPECT_TRUE(technisch->text(QAccessible::Name).contains(QStringLiteral("RelayException: weg")))
      << technisch->text(QAccessible::Name).toStdString();
  QAccessibleInterface* starten = QAccessible::queryAccessibleInterface(finde("test-starten"));
  EXPECT_EQ(test::rollenName(starten->role()), test::rollenName(QAccessible::Button));
  EXPECT_TRUE(starten->state().disabled);
  // A step that changes is refilled in its own card; the cards of the others stay as they are.
  QWidget* identitaet = finde("schritt-pruefIdentitaet");
  // The child widgets are remembered by address. A card that was rebuilt to look the same would
  // have other addresses and fail the comparison, which is how the test sees that the untouched
  // card was left alone.
  const QList<QWidget*> identitaetTeile = identitaet->findChildren<QWidget*>();
  QWidget* relay = finde("schritt-pruefRelay");
  // Index 2 is the relay step. It turns from bad with a reason to good with 30 ms, so its card has
  // to lose a detail and gain a duration.
  ei.schritte[2] = {QStringLiteral("pruefRelay"), Befund::gut, std::nullopt, std::chrono::milliseconds(30)};
  st.melde();
  QCoreApplication::processEvents();
  EXPECT_EQ(finde("schritt-pruefIdentitaet"), identitaet);
  EXPECT_EQ(identitaet->findChildren<QWidget*>(), identitaetTeile);
  EXPECT_EQ(finde("schritt-pruefRelay"), relay);
  // What a card shows now (the parts it showed before wait hidden for their deletion).
  const auto zuSehen = [relay](const char* name) {
    QStringList aus;
    for (auto* t : relay->findChildren<TextAnsicht*>(QString::fromLatin1(name)))
      if (t->isVisibleTo(relay)) aus << t->text();
    for (auto* t : relay->findChildren<QLabel*>(QString::fromLatin1(name)))
      if (t->isVisibleTo(relay)) aus << t->text();
    return aus;
  };
  EXPECT_EQ(zuSehen("befund"), QStringList{QStringLiteral("OK")});
  EXPECT_EQ(zuSehen("dauer"), QStringList{QStringLiteral("30 ms")});
  EXPECT_EQ(zuSehen("detail"), QStringList());
  // A step that goes takes its card along; the order follows the report.
  ei.schritte.erase(ei.schritte.begin());
  st.melde();
  QCoreApplication::processEvents();
  EXPECT_EQ(finde("schritt-pruefIdentitaet"), nullptr);
  EXPECT_EQ(finde("schritt-pruefRelay"), relay);
  // The nearby step is first in the report now, so its card has to stand higher than the relay's,
  // although neither card was made anew.
  EXPECT_LT(finde("schritt-pruefNahbereich")->y(), relay->y());
  st.laeuft = false;
  st.melde();
  EXPECT_EQ(finde("test-starten")->accessibleName(), t("connTestAgain"));
  tippe("test-starten");
  // The fake counts starts and does nothing else, so the count of 1 also shows that opening the
  // screen directly by name did not start a run.
  EXPECT_EQ(st.tests, 1);
  tippe("zurueck");
  EXPECT_EQ(home->screen, QStringLiteral("set"));
  // The settings row opens the screen and starts a run.
  tippe("verbindung-pruefen");
  EXPECT_EQ(home->screen, QStringLiteral("test"));
  // Two in all: one from the button, one more from the settings row, which starts a run by itself
  // as it opens the screen.
  EXPECT_EQ(st.tests, 2);
}

// The core reports each step with a German detail and its reason; the screen shows its own
// text for the reason in the person's language, with the step's numbers and address.
TEST_F(EinstellungenTest, TheTestScreenSaysWhyAStepCameOutInThePersonsLanguage) {
  const auto s = [](const char* text) { return QString::fromUtf8(text); };
  struct Fall {
    SchrittGrund grund;
    QStringList werte;
    SchrittGrund ursache;
    const char* en;
    const char* de;  // the core's own German detail where it has one
  };
  const QString ort = QStringLiteral("127.0.0.1:9050");
  const Fall faelle[] = {
      {SchrittGrund::keineIdentitaet,
       {},
       SchrittGrund::keiner,
       "no identity on this device",
       "keine Identitaet auf diesem Geraet"},
      {SchrittGrund::funkAus, {}, SchrittGrund::keiner, "the switch is off", "der Schalter steht auf aus"},
      {SchrittGrund::funkLaeuft,
       {s("7"), s("3")},
       SchrittGrund::keiner,
       "7 contacts, 3 in range",
       "7 Kontakte, 3 in Reichweite"},
      {SchrittGrund::funkSteht,
       {},
       SchrittGrund::keiner,
       "the switch is on, but the radio is not running",
       "der Schalter steht auf an, der Funk laeuft aber nicht"},
      {SchrittGrund::keineAntwort,
       {s("12")},
       SchrittGrund::keiner,
       "no answer within 12 seconds",
       "keine Antwort innerhalb von 12 Sekunden"},
      {SchrittGrund::torAntwortet,
       {ort},
       SchrittGrund::keiner,
       "Orbot answers at 127.0.0.1:9050",
       "Orbot antwortet auf 127.0.0.1:9050"},
      {SchrittGrund::torStumm,
       {ort},
       SchrittGrund::keinSocks,
       "Tor is on, but no Orbot answers at 127.0.0.1:9050 (no SOCKS5 proxy runs there). Start Orbot or turn Tor off "
       "in the settings.",
       "Tor ist an, aber auf 127.0.0.1:9050 antwortet kein Orbot (dort laeuft kein SOCKS5-Proxy). Orbot starten oder "
       "Tor in den Einstellungen ausschalten."},
      {SchrittGrund::torStumm,
       {ort, s("12")},
       SchrittGrund::keineAntwort,
       "Tor is on, but no Orbot answers at 127.0.0.1:9050 (no answer within 12 seconds). Start Orbot or turn Tor off "
       "in the settings.",
       "Tor ist an, aber auf 127.0.0.1:9050 antwortet kein Orbot (keine Antwort innerhalb von 12 Sekunden). Orbot "
       "starten oder Tor in den Einstellungen ausschalten."},
      {SchrittGrund::relayZu,
       {},
       SchrittGrund::keiner,
       "no open connection to the relay",
       "keine offene Verbindung zum Relay"},
      {SchrittGrund::lagerVoll,
       {},
       SchrittGrund::keiner,
       "the attachment storage is full",
       "das Zwischenlager ist voll"},
      {SchrittGrund::tlsFehler, {}, SchrittGrund::keiner, "TLS handshake failed", "TLS-Handschlag gescheitert"},
      {SchrittGrund::unbekannt, {}, SchrittGrund::keiner, "an unexpected failure", "ein unerwarteter Fehler"},
  };
  // Words of the core's German details and class names that English must never show.
  const QStringList deutsch{s("der"),      s("keine"),    s("nicht"),      s("auf"),    s("Antwort"), s("Sekunden"),
                            s("Schalter"), s("Kontakte"), s("Verbindung"), s("Geraet"), s("laeuft"),  s("Exception")};
  for (const char* sprache : {"en", "de"}) {
    SCOPED_TRACE(sprache);
    st.e.sprache = QString::fromLatin1(sprache);
    baue();
    st.melde();  // the stored language takes effect
    ASSERT_TRUE(warteBis([&] { return home->sprache == st.e.sprache; }));
    // The settings row opens the screen and starts a run; the steps arrive as the run reports them.
    test::klicke(finde("verbindung-pruefen"));
    ASSERT_EQ(home->screen, QStringLiteral("test"));
    for (const Fall& f : faelle) {
      SCOPED_TRACE(f.en);
      // The step and its finding stay the same in all rounds and only the reason changes, so any
      // difference in the text comes from the reason. The German sentence is handed in as the
      // detail in both languages.
      ei.schritte = {{QStringLiteral("pruefTor"), Befund::schlecht, QString::fromUtf8(f.de), std::nullopt, f.grund,
                      f.werte, f.ursache}};
      st.melde();
      ASSERT_TRUE(warteBis([&] { return finde<QLabel>(QStringLiteral("detail")) != nullptr; }));
      auto* detail = finde<QLabel>(QStringLiteral("detail"));
      test::erwarteSichtbar(home.get(), QString::fromUtf8(f.en));
      const QString gezeigt = detail->text();
      // In German the text made from the reason has to read exactly like the core's own sentence,
      // spelling included.
      if (st.e.sprache == u"de") {
        EXPECT_EQ(gezeigt, QString::fromUtf8(f.de));
        continue;
      }
      EXPECT_EQ(gezeigt, QString::fromUtf8(f.en));
      // The text is split into words at everything that is not a letter, and whole words are
      // compared. A plain search for "auf" or "der" would also strike inside longer English words.
      for (const QString& wort : deutsch)
        EXPECT_FALSE(gezeigt.split(QRegularExpression(QStringLiteral("[^A-Za-z]+"))).contains(wort))
            << wort.toStdString();
    }
    // A step without a reason shows no detail of its own.
    ei.schritte = {{QStringLiteral("pruefRelay"), Befund::gut, QStringLiteral("relay.example:443"), std::nullopt}};
    // This step does carry a detail, an address, but no reason. Since the label is made from the
    // reason, it must be absent; the events are processed so that the previous label is gone as
    // well.
    st.melde();
    QCoreApplication::processEvents();
    EXPECT_EQ(finde<QLabel>(QStringLiteral("detail")), nullptr);
    home.reset();
  }
}

// The screen is reached directly by its name, and the way back must still lead to the settings.
TEST_F(EinstellungenTest, TheNearbyGuideSaysTheRadioIsMissingHere) {
  baue("nahHilfe");
  EXPECT_NE(finde("nah-nicht-hier"), nullptr);
  EXPECT_EQ(home->zurueckZiel(), QStringLiteral("set"));
}

// --- device pages ---

GeraetAnzeige geraet(int id, bool dieses = false, std::optional<QString> name = std::nullopt) {
  return {id, dieses, std::move(name), std::nullopt};
}

TEST_F(EinstellungenTest, TheDevicesDialogOffersWhatTheCountAllows) {
  baue();
  si.geraeteliste = 1;
  struct Fall {
    int n;
    bool hinzufuegen;
    bool abmelden;
    bool voll;
  };
  // One device alone can only be added to; from two on, signing out is offered; at five the list
  // is full, so adding goes and a hint takes its place. Four is in the table as the last count
  // that still allows adding.
  const Fall faelle[] = {
      {1, true, false, false}, {2, true, true, false}, {4, true, true, false}, {5, false, true, true}};
  // Opened once before the loop. The counts are then changed underneath through notifications, so
  // the open dialog has to follow the state without being reopened.
  e->s.zeigeGeraete();
  ASSERT_TRUE(warteBis([&] { return finde("geraete-dialog") != nullptr; }));
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.n);
    ei.geraete.clear();
    ei.geraete.push_back(geraet(3, true, QStringLiteral("Laptop")));
    // The other devices get the ids 11, 12 and so on, apart from this device's 3, and no name, so
    // the dialog has to fall back to a text such as "Device 11".
    for (int i = 1; i < f.n; ++i) ei.geraete.push_back(geraet(10 + i));
    st.melde();
    QCoreApplication::processEvents();
    EXPECT_EQ(finde("geraet-hinzufuegen") != nullptr, f.hinzufuegen);
    EXPECT_EQ(finde("alle-anderen-abmelden") != nullptr, f.abmelden);
    EXPECT_EQ(finde("dieses-abmelden") != nullptr, f.abmelden);
    EXPECT_EQ(finde("hinweis-voll") != nullptr, f.voll);
    // This device has no sign-out button in its own row at any count; it is signed out by the
    // separate control.
    EXPECT_EQ(finde("abmelden-3"), nullptr);
  }
  EXPECT_TRUE(texte(finde("geraet-11")).contains(QStringLiteral("Device 11")));
  // Signing another device out asks first; a failure is told and the dialog stays.
  ei.aktionScheitert = std::make_exception_ptr(RelayException(QStringLiteral("weg")));
  tippe("abmelden-11");
  tippe("frage-ja");
  ASSERT_TRUE(warteBis([&] { return hinweis() == t("geraeteFehler"); }));
  EXPECT_TRUE(ei.aufrufe.contains(QStringLiteral("abmelden:11")));
  EXPECT_NE(finde("geraete-dialog"), nullptr);
  // Signing this device out closes the dialog first; its failure still reaches the user.
  home->routen().entferneHinweise();
  // The notices were cleared just before, because this failure has the same text as the last one
  // and the wait for it would otherwise be met by the old notice.
  ei.aktionScheitert = std::make_exception_ptr(RelayException(QStringLiteral("weg")));
  tippe("dieses-abmelden");
  tippe("frage-ja");
  ASSERT_TRUE(warteBis([&] { return ei.aufrufe.contains(QStringLiteral("dieses-abmelden")); }));
  ASSERT_TRUE(warteBis([&] { return hinweis() == t("geraeteFehler"); }));
  // Failure or not, the dialog is gone here: it closes before the service is asked. When another
  // device cannot be signed out, it stays open instead.
  EXPECT_EQ(finde("geraete-dialog"), nullptr);
}

// At a phone's width the devices' dialog keeps a margin to the window's edges, and the join
// card's code field is the kit's field.
TEST_F(EinstellungenTest, TheDevicesDialogKeepsItsMarginAndTheJoinCodeIsTheKitsField) {
  Home& h = baue();
  si.geraeteliste = 1;
  ei.geraete = {geraet(3, true, QStringLiteral("Laptop")), geraet(11)};
  e->s.zeigeGeraete();
  ASSERT_TRUE(warteBis([&] { return finde("geraete-dialog") != nullptr; }));
  QCoreApplication::processEvents();
  QWidget* dialog = finde("geraete-dialog");
  const QRect r(dialog->mapTo(&h, QPoint(0, 0)), dialog->size());
  EXPECT_GE(r.left(), 16) << r.left();
  // QRect::right is the last column inside, one less than left plus width. In a window of 420 a
  // right edge of 403 leaves the columns 404 to 419 free, which are the 16 pixels also asked for
  // at the left.
  EXPECT_LE(r.right(), h.width() - 17) << r.right();
  // The content keeps the card's margin of 20 at the right too: no button is cut ("SIGN OU").
  QWidget* inhalt = finde("geraete-inhalt");
  ASSERT_NE(inhalt, nullptr);
  EXPECT_LE(inhalt->mapTo(dialog, QPoint(inhalt->width(), 0)).x(), dialog->width() - 20);
  for (Bedienbar* b : inhalt->findChildren<Bedienbar*>()) {
    if (b->isVisible()) {
      EXPECT_EQ(test::nichtZuSehen(b), QString());
    }
  }
  // Takes the open dialog away, so that the card placed next is not covered by it.
  h.routen().nimmAlle();

  ei.stand = ListenStand::beitrittNoetig;
  auto* karte = e->beitrittsKarte();
  zeigeOben(h, karte);
  QCoreApplication::processEvents();
  auto* feld = karte->findChild<QLineEdit*>(QStringLiteral("beitrittscode-eingabe"));
  // The field check answers with a description of what is off, so an empty string is the pass.
  EXPECT_EQ(test::keinKitFeld(feld, h.p().line), QString());
}

TEST_F(EinstellungenTest, AddingShowsTheCodeUntilTheNewDeviceIsIn) {
  baue();
  si.geraeteliste = 1;
  ei.geraete = {geraet(1, true)};
  e->s.zeigeGeraete();
  tippe("geraet-hinzufuegen");
  ASSERT_TRUE(warteBis([&] { return finde("beitrittscode") != nullptr; }));
  EXPECT_EQ(finde<QLabel>("beitrittscode")->text(), QStringLiteral("ABCD-EFGH-IJKL-MNOP"));
  // The arrival of the new device is seen in the state by two changes at once: the code is gone
  // and the number of the added device is set.
  ei.code.reset();
  ei.hinzugefuegt = 2;
  st.melde();
  ASSERT_TRUE(warteBis([&] { return finde("geraet-hinzugefuegt") != nullptr; }));
  tippe("beitrittscode-schliessen");
  ASSERT_TRUE(warteBis([&] { return ei.aufrufe.contains(QStringLiteral("hinzufuegen-ende")); }));
}

// Reached as a person does, at the phone's width and on two panes: the code stays on top
// while the state changes under it, and nothing of it is left once it is closed.
TEST_F(EinstellungenTest, TheJoinCodeStaysOnTopUntilItIsClosed) {
  for (const QSize groesse : {QSize(420, 860), QSize(1100, 800)}) {
    SCOPED_TRACE(groesse.width());
    si.geraeteliste = 1;
    ei.geraete = {geraet(1, true)};
    // The fake keeps the code after the dialog is closed, so the second size would begin with the
    // code of the first.
    ei.code.reset();
    Home& h = baue("id");
    h.resize(groesse);
    QCoreApplication::processEvents();
    test::klicke(finde("geraete-verwalten"));
    ASSERT_TRUE(warteBis([&] { return finde("geraet-hinzufuegen") != nullptr; }));
    test::erwarteSichtbar(&h, QStringLiteral("devices at %1").arg(groesse.width()));
    test::klicke(finde("geraet-hinzufuegen"));
    ASSERT_TRUE(warteBis([&] { return finde("beitrittscode") != nullptr; }));
    // Each round checks and then notifies, so the first look is at the freshly opened dialog and
    // each later one at the result of the notification before it. The events processed after the
    // loop cover the last notification.
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      ASSERT_NE(finde("beitrittscode"), nullptr) << i;
      ASSERT_TRUE(test::erreichbar(finde("beitrittscode"))) << i;
      test::erwarteSichtbar(&h, QStringLiteral("join code at %1, step %2").arg(groesse.width()).arg(i));
      st.melde();  // the state changes underneath
    }
    QCoreApplication::processEvents();
    ASSERT_NE(finde<QLabel>("beitrittscode"), nullptr);
    EXPECT_EQ(finde<QLabel>("beitrittscode")->text(), QStringLiteral("ABCD-EFGH-IJKL-MNOP"));
    test::klicke(finde("beitrittscode-schliessen"));
    ASSERT_TRUE(warteBis([&] { return ei.aufrufe.contains(QStringLiteral("hinzufuegen-ende")); }));
    EXPECT_EQ(finde("beitrittscode"), nullptr);
    test::klicke(finde("geraete-schliessen"));
    EXPECT_EQ(h.routen().anzahl(), 0);
    // Another screen later: no dialog comes back over it.
    h.go(QStringLiteral("chats"));
    // Several rounds, since work queued by one event may be carried out in the next; a dialog that
    // returned late would be missed by a single pass.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(finde("beitrittscode-dialog"), nullptr);
    EXPECT_EQ(finde("geraete-dialog"), nullptr);
    // Without this, the wait for "hinzufuegen-ende" at the second size would be satisfied by the
    // entry from the first.
    ei.aufrufe.clear();
    home.reset();
  }
}

// Three attempts with the same code in the field: the first is answered with "no", the second
// fails with an exception, and the third finds the queue empty and is accepted. Each must lead to
// another display.
TEST_F(EinstellungenTest, TheJoinCardTellsAMalformedCodeFromAFailure) {
  Home& h = baue("chats");
  ei.stand = ListenStand::beitrittNoetig;
  auto* karte = e->beitrittsKarte();
  zeigeOben(h, karte);
  auto* feld = karte->findChild<QLineEdit*>(QStringLiteral("beitrittscode-eingabe"));
  ei.beitrittAntworten = {false};
  feld->setText(QStringLiteral("abc"));
  tippe("beitritt-senden");
  ASSERT_TRUE(warteBis([&] { return finde<TextAnsicht>("beitritt-fehler") != nullptr; }));
  EXPECT_EQ(finde<TextAnsicht>("beitritt-fehler")->text(), t("beitrittCodeFalsch"));
  // The mistyped code is left in the field, so the person can correct it instead of typing it
  // again.
  EXPECT_EQ(feld->text(), QStringLiteral("abc"));
  ei.aktionScheitert = std::make_exception_ptr(RelayException(QStringLiteral("weg")));
  tippe("beitritt-senden");
  // An error text is already showing from the attempt before, so waiting for its presence would
  // not be enough; the wait is for the new wording.
  ASSERT_TRUE(warteBis([&] {
    return finde<TextAnsicht>("beitritt-fehler") && finde<TextAnsicht>("beitritt-fehler")->text() == t("geraeteFehler");
  }));
  tippe("beitritt-senden");
  ASSERT_TRUE(warteBis([&] { return finde("beitritt-abbrechen") != nullptr; }));
  EXPECT_EQ(finde("beitritt-fehler"), nullptr);
}

// --- routes over screens that follow the state ---

using test::klicke;
using test::obenAuf;
using test::zeigeIn;

TEST_F(EinstellungenTest, AnOpenedDialogStaysOnTopWhateverNotificationsArrive) {
  struct Fall {
    const char* screen;
    std::function<void()> oeffne;
    const char* oben;
  };
  // A bare widget pushed as a route stands in for any dialog: it has no tie to the state, so only
  // the window itself could move or cover it.
  const auto geschoben = [this] {
    auto* seite = new QWidget;
    seite->setObjectName(QStringLiteral("geschobene-seite"));
    home->routen().schiebe(seite);
  };
  const Fall faelle[] = {
      {"set",
       [this] {
         auto* zeile = finde("woerter-zeigen");
         ASSERT_NE(zeile, nullptr);
         zeigeIn(zeile);
         ASSERT_TRUE(obenAuf(zeile));
         klicke(zeile);
       },
       "woerter-dialog"},
      {"set", geschoben, "geschobene-seite"},
      {"id", geschoben, "geschobene-seite"},
      {"test", geschoben, "geschobene-seite"},
      {"secure", geschoben, "geschobene-seite"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.screen);
    si.phrase = QStringList(12, QStringLiteral("wort"));
    Home& h = baue(f.screen);
    ASSERT_EQ(h.screen, QString::fromLatin1(f.screen));
    f.oeffne();
    ASSERT_TRUE(warteBis([&] { return finde(f.oben) != nullptr; }));
    QWidget* offen = finde(f.oben);
    EXPECT_TRUE(obenAuf(offen));
    for (int i = 0; i < 5; ++i) {
      AppPreferences::Aenderung a;
      // The preference is flipped on every round, so each notification brings a real change and
      // the screen below has something to redraw; an unchanged state might be passed over without
      // testing anything.
      a.entschluesseln = !ei.prefs.entschluesseln();
      ei.prefs = ei.prefs.copyWith(a);
      st.melde();
      QCoreApplication::processEvents();
      // The same address is required, not just the same name, so a dialog that was closed and
      // opened again would fail as well.
      ASSERT_EQ(finde(f.oben), offen) << i;
      EXPECT_TRUE(obenAuf(offen)) << "after notification " << i;
    }
    // It closes as it was opened: as the top route.
    QTest::keyClick(&h, Qt::Key_Escape);
    ASSERT_TRUE(warteBis([&] { return finde(f.oben) == nullptr; }));
    home.reset();
  }
}

TEST_F(EinstellungenTest, ScreensKeepTheirPlaceThroughNotificationsThatDoNotConcernThem) {
  struct Fall {
    const char* screen;
    const char* gezeigt;  // the screen's widget
    bool gesperrt;
  };
  // The lock screen is opened locked: the lock itself clears the place on purpose, the
  // notifications after it must not. The steps of a finished connection test show as rows.
  const Fall faelle[] = {{"id", "id", false},   {"secure", "secure", false}, {"onboard", "onboard", false},
                         {"set", "set", false}, {"test", "test", false},     {"chats", "gesperrt", true}};
  ei.schritte = {
      {QStringLiteral("pruefRelay"), Befund::gut, QStringLiteral("relay.example:443"), std::chrono::milliseconds(42)},
      {QStringLiteral("pruefNahbereich"), Befund::hinweis, std::nullopt, std::nullopt}};
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.gezeigt);
    const QString key = QString::fromLatin1(f.screen);
    // The fakes outlive each round, so the identity and the lock are set anew every time;
    // otherwise a row would inherit them from the one before.
    st.identitaet = key != u"onboard";
    st.gesperrt_ = false;
    Home& h = baue(f.screen);
    if (f.gesperrt) {
      si.passwort = true;  // a button to unlock with, for the keyboard to land on
      si.faktoren.insert(UnlockFactorKind::hardwareKey);
      st.gesperrt_ = true;
      st.melde();
    }
    // Low enough to leave something to scroll on a long screen, which is needed for the position
    // to mean anything.
    h.resize(420, 560);
    QCoreApplication::processEvents();
    QWidget* bildschirm = h.aktuellerBildschirm();
    ASSERT_EQ(bildschirm->objectName(), QString::fromLatin1(f.gezeigt));
    // The full list of child widgets by address. Comparing it later shows whether any part was
    // replaced, added or moved, even if the screen looks the same.
    const QList<QWidget*> teile = bildschirm->findChildren<QWidget*>();

    // Half-way down, and the keyboard on a control of the screen.
    const auto rollwert = [&h] {
      // Read from the current screen each time and -1 where nothing scrolls, so the same
      // comparison works for screens with and without a scroll area.
      auto* r = h.aktuellerBildschirm()->findChild<QAbstractScrollArea*>();
      return r ? r->verticalScrollBar()->value() : -1;
    };
    if (auto* rolle = bildschirm->findChild<QAbstractScrollArea*>())
      rolle->verticalScrollBar()->setValue(rolle->verticalScrollBar()->maximum() / 2);
    const int lage = rollwert();
    h.activateWindow();
    // With no widget focused yet, the key goes to the window, which then passes the focus to a
    // first control; with one focused, it moves on from there.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &h, Qt::Key_Tab);
    QWidget* fokus = QApplication::focusWidget();
    ASSERT_NE(fokus, nullptr);
    ASSERT_TRUE(bildschirm->isAncestorOf(fokus)) << fokus->objectName().toStdString();
    const QString fokusName = fokus->objectName();
    // The focus is compared by name afterwards, and two controls without names would be equal to
    // each other.
    ASSERT_FALSE(fokusName.isEmpty());

    const auto melde = [&](int n) {
      // Events run after each single notification, not once at the end, so deferred rebuilding and
      // deletion get their chance every time.
      for (int i = 0; i < n; ++i) {
        st.melde();
        QCoreApplication::processEvents();
      }
    };
    melde(100);
    // Every one of these screens is built once: the same widgets, not look-alikes.
    QWidget* jetzt = h.aktuellerBildschirm();
    EXPECT_EQ(jetzt, bildschirm);
    EXPECT_EQ(jetzt->findChildren<QWidget*>(), teile);
    EXPECT_EQ(rollwert(), lage);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), fokusName);
    EXPECT_TRUE(jetzt->isAncestorOf(QApplication::focusWidget()));

    // A sheet with a field over it: typed into, it stays on top with its text and focus.
    auto* blatt = new QWidget;
    blatt->setObjectName(QStringLiteral("blatt"));
    auto* feld = new QLineEdit(blatt);
    feld->setObjectName(QStringLiteral("blatt-feld"));
    feld->setGeometry(20, 200, 300, 40);
    h.routen().schiebe(blatt);
    // The field is reached by a click at its place, which also proves that the sheet lies over the
    // screen; the typing then goes to whatever holds the focus.
    klicke(feld);
    ASSERT_EQ(QApplication::focusWidget(), feld);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("getippt"));
    melde(100);
    ASSERT_EQ(finde("blatt-feld"), feld);
    EXPECT_TRUE(obenAuf(feld));
    EXPECT_EQ(QApplication::focusWidget(), feld);
    EXPECT_EQ(feld->text(), QStringLiteral("getippt"));
    // The screen under the sheet is held to the same measure: position, widget and children are
    // the ones from before the sheet was opened.
    EXPECT_EQ(rollwert(), lage);
    EXPECT_EQ(h.aktuellerBildschirm(), bildschirm);
    EXPECT_EQ(bildschirm->findChildren<QWidget*>(), teile);
    home.reset();
  }
}

}  // namespace
}  // namespace kelto
