// The chat list, its rows, menu, search, cards and the add-contact screen on a fake
// application state; the list's decisions as plain functions.
#include "oberflaeche/chatliste/chatliste.h"
#include "am_fenster.h"
#include "einfuegen.h"
#include "oberflaeche/chatliste/chatliste_logik.h"
#include "oberflaeche/chatliste/standbild_chatliste.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/home/standbild_dienste.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/bilder/identicon.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/kit/thema/anwendung.h"
#include "support/sicht_test.h"
#include "support/warte_bis.h"
#include "zugangs_baum.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelto {
namespace {

using chatliste::Eintrag;
using test::warteBis;
using A = Eintrag::Art;
using S = ListenKontakt::Stand;

// A made-up ID of 56 equal characters, the length of a real one here; kIch reaches it with 3 + 53.
// The single letter makes rows easy to tell apart, and adr('a') shortens to AAAA…AAAA.
QString adr(char c) { return QString(56, QChar::fromLatin1(c)); }
const QString kIch = QStringLiteral("ich") + QString(53, u'x');

// --- the list's decisions ---

std::vector<A> arten(const std::vector<Eintrag>& e) {
  // Keeps kinds and order but drops ids and counts, for expectations where just the sequence
  // matters.
  std::vector<A> aus;
  for (const auto& x : e) aus.push_back(x.art);
  return aus;
}

// One contact for each case the list tells apart. The three flags after the state are pinned,
// archived and muted: d is pinned, e pinned and archived, f archived only. The group g2 is pinned
// by its fourth value.
chatliste::ListenDaten daten() {
  chatliste::ListenDaten d;
  d.kontakte = {{adr('a'), S::anfrageEin},
                {adr('b'), S::anfrageAus},
                {adr('c'), S::aktiv},
                {adr('d'), S::aktiv, true, false, false},
                {adr('e'), S::aktiv, true, true, false},
                {adr('f'), S::aktiv, false, true, false}};
  d.gruppen = {{QStringLiteral("g1"), QStringLiteral("Eins"), 3},
               {QStringLiteral("g2"), QStringLiteral("Zwei"), 4, true}};
  d.verteiler = {{QStringLiteral("v1"), QStringLiteral("Liste"), 2}};
  d.eigeneAdresse = kIch;
  // Only contact c and group g1 have unread messages, one of each kind, so the unread filter has
  // to keep exactly these two.
  d.ungelesen = [](const QString& id) { return id == adr('c') || id == QStringLiteral("g1") ? 2 : 0; };
  return d;
}

TEST(ChatlisteLogik, OrderAndFiltersOfTheChatList) {
  const auto d = daten();
  // All: requests, lists, pinned group, pinned contacts, other groups, other contacts, links.
  const auto alle = chatliste::eintraege(d, QStringLiteral("alle"), false);
  // Contacts e and f are archived: they are missing here and appear as the count 2 on the archive
  // entry. No contact has the own address, so the link to the notes is offered as well.
  const std::vector<Eintrag> erwartet{{A::anfrage, adr('a')},
                                      {A::eigeneAnfrage, adr('b')},
                                      {A::verteiler, QStringLiteral("v1")},
                                      {A::gruppe, QStringLiteral("g2")},
                                      {A::kontakt, adr('d')},
                                      {A::gruppe, QStringLiteral("g1")},
                                      {A::kontakt, adr('c')},
                                      {A::notizen, {}},
                                      {A::gruppeNeu, {}},
                                      {A::verteilerNeu, {}},
                                      {A::archiv, {}, 2},
                                      {A::keineNamen, {}}};
  EXPECT_EQ(alle, erwartet);

  // Groups: contacts and lists go, groups and requests stay.
  EXPECT_EQ(arten(chatliste::eintraege(d, QStringLiteral("gruppen"), false)),
            (std::vector<A>{A::anfrage, A::eigeneAnfrage, A::gruppe, A::gruppe, A::notizen, A::gruppeNeu,
                            A::verteilerNeu, A::archiv, A::keineNamen}));
  // Unread: only chats with unread messages, no lists; requests stay.
  const auto ungelesen = chatliste::eintraege(d, QStringLiteral("ungelesen"), false);
  // The pinned g2 and d drop out because they have nothing unread; being pinned does not get a
  // chat past the filter. What remains is g1 and c.
  EXPECT_EQ(arten(ungelesen), (std::vector<A>{A::anfrage, A::eigeneAnfrage, A::gruppe, A::kontakt, A::notizen,
                                              A::gruppeNeu, A::verteilerNeu, A::archiv, A::keineNamen}));
  // Positions 0 and 1 are the two requests, so the chats begin at index 2, groups before contacts.
  EXPECT_EQ(ungelesen[2].id, QStringLiteral("g1"));
  EXPECT_EQ(ungelesen[3].id, adr('c'));

  // Archive view (filter ignored): back link, the pinned archived contact first.
  EXPECT_EQ(
      chatliste::eintraege(d, QStringLiteral("gruppen"), true),
      (std::vector<Eintrag>{{A::zurueck, {}}, {A::kontakt, adr('e')}, {A::kontakt, adr('f')}, {A::keineNamen, {}}}));
}

TEST(ChatlisteLogik, LinksAndTextsDependOnIdentityNotesAndContacts) {
  chatliste::ListenDaten d;
  // No identity open: no "+" links; nothing at all: both texts.
  EXPECT_EQ(arten(chatliste::eintraege(d, QStringLiteral("alle"), false)),
            (std::vector<A>{A::keineChats, A::keineNamen}));
  // One group, no contact, no request: the group, then both texts (groups are not counted).
  d.gruppen = {{QStringLiteral("g"), QStringLiteral("G"), 2}};
  // The own address is what brings in the three "+" links; the run before this had none and showed
  // none.
  d.eigeneAdresse = kIch;
  EXPECT_EQ(arten(chatliste::eintraege(d, QStringLiteral("alle"), false)),
            (std::vector<A>{A::gruppe, A::notizen, A::gruppeNeu, A::verteilerNeu, A::keineChats, A::keineNamen}));
  // The notes chat exists (even archived): only the group and list links.
  d.gruppen.clear();
  // The own address as a contact is the notes chat. It counts as a contact, so the text for an
  // empty list goes, and as it is archived the archive entry appears although no row is shown.
  d.kontakte = {{kIch, S::aktiv, false, true, false}};
  EXPECT_EQ(arten(chatliste::eintraege(d, QStringLiteral("alle"), false)),
            (std::vector<A>{A::gruppeNeu, A::verteilerNeu, A::archiv, A::keineNamen}));
}

TEST(ChatlisteLogik, ModeConnectionLabelAndIdForms) {
  using chatliste::Modus;
  // A query of blanks and tabs counts as empty, so the list stays on the chats.
  EXPECT_EQ(chatliste::modus(QStringLiteral("  \t"), QStringLiteral("alle"), false), Modus::chats);
  // A query wins over the star filter; two lines on, the archive view wins over the star filter
  // too.
  EXPECT_EQ(chatliste::modus(QStringLiteral(" x "), QStringLiteral("stern"), false), Modus::suche);
  EXPECT_EQ(chatliste::modus({}, QStringLiteral("stern"), false), Modus::sterne);
  EXPECT_EQ(chatliste::modus({}, QStringLiteral("stern"), true), Modus::chats);

  // One row of the table: the connection state, the two flags, and the expected text key and
  // pulsing.
  struct Fall {
    ListenVerbindung v;
    bool beitritt, abgewiesen;
    const char* key;
    bool atmet;
  };
  // The flags count only in the error state: getrennt with both set still reads as offline. Within
  // the error state beitritt is looked at first, so both flags together give connBeitritt, and
  // connGeraeteVoll needs abgewiesen alone.
  for (const Fall& f : {Fall{ListenVerbindung::getrennt, true, true, "connOffline", false},
                        Fall{ListenVerbindung::verbindet, false, false, "connConnecting", true},
                        Fall{ListenVerbindung::online, false, true, "connOnline", false},
                        Fall{ListenVerbindung::fehler, true, true, "connBeitritt", false},
                        Fall{ListenVerbindung::fehler, false, true, "connGeraeteVoll", false},
                        Fall{ListenVerbindung::fehler, false, false, "connError", false}}) {
    const auto a = chatliste::verbindungsAnzeige(f.v, f.beitritt, f.abgewiesen);
    EXPECT_EQ(a.key, QString::fromLatin1(f.key));
    EXPECT_EQ(a.atmet, f.atmet) << f.key;
  }

  // 56 characters: the 26 letters, 2 to 7, then a to x. As no group of four looks like its
  // neighbour, a lost or swapped group shows in a comparison.
  const QString roh = QStringLiteral("abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx");
  const QString formatiert = chatliste::adresseFormatiert(roh);
  EXPECT_EQ(formatiert.left(10), QStringLiteral("ABCD-EFGH-"));
  // Pasted with line breaks, tabs, a no-break space and hyphens: the same as typed.
  QString gepastet = formatiert;
  // Position 20 is right behind the fourth group and its hyphen (4 × 5 characters), so the blanks
  // land between two groups as a line break in a message would put them.
  gepastet.insert(20, QStringLiteral("\n\t\u00a0 "));
  // Cleaning removes separators but not the capitals of the formatted ID, hence toLower before
  // comparing.
  EXPECT_EQ(chatliste::bereinige(gepastet).toLower(), roh);
  EXPECT_EQ(chatliste::kurzform(roh), QStringLiteral("ABCD…UVWX"));
}

// --- the screens on the fake ---

// The still states, with the answers a test picks and the home view told on change.
class FakeApp : public StandbildDienste, public StandbildChatliste {
 public:
  // What the next kontaktHinzufuegen answers. A test sets it before it triggers the sending.
  HinzufuegenErgebnis ergebnis{ListenHinzugefuegt::angefragt, std::nullopt};
  // Logs the text just as the screen hands it over, so a test can see whether separators were
  // removed before the call.
  QCoro::Task<HinzufuegenErgebnis> kontaktHinzufuegen(QString text) override {
    StandbildChatliste::aufrufe.append(QStringLiteral("kontaktHinzufuegen:") + text);
    // Set anew on every call: an invalid ID leaves the error key, and any other result clears what
    // an earlier attempt left behind.
    fehler_ = ergebnis.art == ListenHinzugefuegt::ungueltig ? std::optional<QString>(QStringLiteral("adresseUngueltig"))
                                                            : std::nullopt;
    co_return ergebnis;
  }
  QCoro::Task<> allesLoeschen() override {
    StandbildChatliste::aufrufe.append(QStringLiteral("allesLoeschen"));
    // Emptying the contacts before the notification lets the screen rebuild without them; the wipe
    // question later in the tests depends on that.
    kontakte_.clear();
    melde();
    co_return;
  }
  // As the app does: the notes chat comes into the list before its id comes back.
  QCoro::Task<QString> notizenOeffnen() override {
    StandbildChatliste::aufrufe.append(QStringLiteral("notizenOeffnen"));
    // Only the contact list and the notification change the screen; the returned id is what the
    // caller then opens. Swapping the two would hide the moment in which the link has already
    // given way to the row.
    kontakte_.push_back({eigeneAdresse_, ListenKontakt::Stand::aktiv});
    melde();
    co_return eigeneAdresse_;
  }
  // Reads the log of StandbildChatliste, the one the overrides above append to, in order of the
  // calls.
  const QStringList& rufe() const { return StandbildChatliste::aufrufe; }
};

// The last message of a chat, sent an hour before the fixture's now.
ListenNachricht vorEinerStunde(const QString& chat, const QString& text) {
  // The fixed time is the one SetUp puts on the clock, less 3,600,000 ms. If SetUp's time changes,
  // this one has to change with it, or the message is no longer an hour old.
  ListenNachricht n;
  n.id = QStringLiteral("m1");
  n.chatId = chat;
  n.gesendet = QDateTime::fromMSecsSinceEpoch(1772625600000 - 3600'000);
  n.text = text;
  return n;
}

// Runs the real home view and chat list on FakeApp with a stopped clock, English texts and no
// motion. A test fills st first, then calls baue, acts on widgets found by object name, and reads
// the screen or the call log. Changes to st after baue reach the screen through st.melde().
class ChatlisteTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each one.
  static void SetUpTestSuite() { app_thema::folgeAnzeigeThema(*qApp); }
  void SetUp() override {
    // 2026-03-04 12:00 UTC
    uhr::setzeManuell(1772625600000);
    // Without motion a change shows its final state at once. Tests about motion switch it on again
    // after this, and TearDown resets it for whatever runs next.
    bewegung::setzeAus(true);
    st.e.sprache = QStringLiteral("en");
    st.identitaet = true;
    st.eigeneAdresse_ = kIch;
  }
  void TearDown() override {
    // The view goes first, while the stopped clock and the state it refers to are still there.
    home.reset();
    uhr::setzeManuell(std::nullopt);
    bewegung::setzeAus(false);
  }
  Home& baue(QSize groesse = {420, 800}) {
    home = std::make_unique<Home>(st);
    liste = &registriereChatliste(*home, st);
    // An empty widget is enough for the chat screen, since the tests look at which chat was opened
    // and not at its content.
    home->setzeBauer(QStringLiteral("chat"), [](Home&) { return new QWidget; });
    home->resize(groesse);
    home->show();
    // An EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
    // function that returns a reference.
    EXPECT_TRUE(warteBis([&] { return home->screen == QStringLiteral("chats"); }));
    QCoreApplication::processEvents();
    return *home;
  }
  // Searches all descendants of the window and gives null when no widget has that name and type,
  // so a test checks the result first wherever the widget may be missing.
  template <typename T = QWidget>
  T* finde(const QString& name) const {
    // Widgets of an earlier frame are gone first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return home->findChild<T*>(name);
  }
  // A missing widget gives a marker text instead of a crash, so the failed comparison names the
  // cause.
  QString text(const QString& name) const {
    auto* t = finde<TextAnsicht>(name);
    return t ? t->text() : QStringLiteral("<fehlt>");
  }
  // The keys of the list's places, in order.
  QStringList plaetze() const {
    // An absent list gives an empty result, the same as a list without visible places.
    QStringList aus;
    auto* inhalt = finde(QStringLiteral("chat-liste"));
    if (!inhalt) return aus;
    for (int i = 0; i < inhalt->layout()->count(); ++i) {
      // Spacers have no widget and are skipped, as are hidden places. Visibility is asked relative
      // to the list, so a hidden ancestor does not matter. The first character of the name is cut:
      // "@kontakt-x" becomes "kontakt-x".
      if (QWidget* w = inhalt->layout()->itemAt(i)->widget(); w && w->isVisibleTo(inhalt))
        aus.append(w->objectName().mid(1));
    }
    return aus;
  }
  static void tippe(QWidget* w) { test::klicke(w); }
  // True as well when the same call was logged earlier. A test that expects a repeated call has to
  // clear the log or count the entries instead.
  bool wartetAuf(const QString& aufruf) {
    return warteBis([&] { return st.rufe().contains(aufruf); });
  }
  // Declared before home so that it is destroyed after it; home and the list are built on a
  // reference to this object.
  FakeApp st;
  std::unique_ptr<Home> home;
  Chatliste* liste = nullptr;
};

TEST_F(ChatlisteTest, RowsShowExcerptTagsTimeAndBadge) {
  // Contact a is pinned and muted, b has no messages, and the third is the notes chat, which has
  // its own title and its own text when empty.
  st.kontakte_ = {{adr('a'), S::aktiv, true, false, true}, {adr('b'), S::aktiv}, {kIch, S::aktiv}};
  const ListenNachricht n = vorEinerStunde(adr('a'), QStringLiteral("*hi* there"));
  st.letzte_[adr('a')] = n;
  // Three digits, to see the badge grow beyond its width for a short number.
  st.ungelesen_[adr('a')] = 120;
  baue();
  // There is no "+ Note to self" among the places, because the notes chat is already in the list.
  EXPECT_EQ(plaetze(), (QStringList{QStringLiteral("kontakt-") + adr('a'), QStringLiteral("kontakt-") + adr('b'),
                                    QStringLiteral("kontakt-") + kIch, QStringLiteral("gruppe-neu"),
                                    QStringLiteral("verteiler-neu"), QStringLiteral("keine-namen")}));
  auto* zeileA = finde(QStringLiteral("zeile-") + adr('a'));
  ASSERT_TRUE(zeileA);
  QStringList texte;
  for (auto* t : zeileA->findChildren<TextAnsicht*>()) texte.append(t->text());
  EXPECT_TRUE(texte.contains(QStringLiteral("AAAA…AAAA"))) << texte.join(u'|').toStdString();
  // The excerpt drops the asterisks of the bold markup in "*hi* there".
  EXPECT_TRUE(texte.contains(QStringLiteral("hi there")));
  EXPECT_TRUE(texte.contains(bausteine::zeitVon(n.gesendet, QDateTime::fromMSecsSinceEpoch(uhr::jetztMs()))));
  // Pinned before muted.
  zeileA->layout()->activate();
  // Forces the layout to place the children now; before that their positions would not say which
  // tag stands on the left.
  auto marken = zeileA->findChildren<bausteine::Marke*>();
  ASSERT_EQ(marken.size(), 2);
  EXPECT_LT(marken[0]->mapTo(zeileA, QPoint()).x(), marken[1]->mapTo(zeileA, QPoint()).x());
  auto* badge = zeileA->findChild<bausteine::UngelesenMarke*>();
  ASSERT_TRUE(badge);
  // The expected minimum of 18 must be exceeded: "120" needs room for three digits.
  EXPECT_GT(badge->sizeHint().width(), 18);
  // A screen reader reads the row as it shows: title, last message, time, tags, unread count.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(zeileA)->text(QAccessible::Name),
            QStringList({QStringLiteral("AAAA…AAAA"), QStringLiteral("hi there"),
                         bausteine::zeitVon(n.gesendet, QDateTime::fromMSecsSinceEpoch(uhr::jetztMs())),
                         data::textFuer(u"en", u"pinnedTag"), data::textFuer(u"en", u"mutedTag"),
                         QStringLiteral("120 unread")})
                .join(QStringLiteral(", ")));

  auto* zeileB = finde(QStringLiteral("zeile-") + adr('b'));
  QStringList texteB;
  for (auto* t : zeileB->findChildren<TextAnsicht*>()) texteB.append(t->text());
  EXPECT_TRUE(texteB.contains(QStringLiteral("New contact")));
  // The time's text widget exists in a row without messages too, only empty, so the search is for
  // an empty string and not for a missing widget.
  EXPECT_TRUE(texteB.contains(QString()));  // no time
  EXPECT_TRUE(zeileB->findChildren<bausteine::Marke*>().isEmpty());
  QStringList texteN;
  // The notes chat is found under the own address like any contact, but its title is not the
  // shortened ID.
  for (auto* t : finde(QStringLiteral("zeile-") + kIch)->findChildren<TextAnsicht*>()) texteN.append(t->text());
  EXPECT_TRUE(texteN.contains(QStringLiteral("Note to self")));
  EXPECT_TRUE(texteN.contains(QStringLiteral("Nothing noted yet")));
}

// Every control Tab reaches on the chat list shows that it has the focus: its picture with
// the focus differs from the one without, in a dark and in a light theme.
TEST_F(ChatlisteTest, EveryTabStopShowsItsFocusInBothThemes) {
  // A request, a contact, the notes, a group and a list together bring every kind of row with its
  // controls onto the screen.
  st.kontakte_ = {{adr('a'), S::anfrageEin}, {adr('b'), S::aktiv}, {kIch, S::aktiv}};
  st.gruppen_ = {{QStringLiteral("g1"), QStringLiteral("Team"), 3}};
  st.verteiler_ = {{QStringLiteral("v-1"), QStringLiteral("Family"), 3}};
  Home& h = baue();
  // Keyboard focus goes only to the active window, so the test waits for activation before it asks
  // for any focus.
  QApplication::setActiveWindow(&h);
  ASSERT_TRUE(warteBis([&] { return h.isActiveWindow(); }));
  for (const char* id : {"nocturne", "papier"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(test::zeigeThema(h, id));
    // Starts both themes from the same widget, which is also the one the focus is parked on for
    // the picture without focus.
    h.tastenfang->setFocus();
    const QList<QWidget*> stopps = test::tabStopps(&h);
    // A floor for the number of stops: with an empty list the check that follows would pass
    // without looking at anything.
    EXPECT_GE(stopps.size(), 12);
    // The result names the controls whose picture stays the same, so an empty list is the good
    // outcome and a failure tells which control to look at.
    EXPECT_EQ(test::fokusUnsichtbar(stopps, h.tastenfang), QStringList());
  }
}

// The search field shows that it has the focus: the outline of its box takes the accent.
TEST_F(ChatlisteTest, TheSearchBoxShowsTheFocusOfItsField) {
  Home& h = baue();
  h.suchEingabe->setFocus(Qt::TabFocusReason);
  QCoreApplication::processEvents();
  // The helper returns a complaint as text, and an empty string when the box is drawn with the
  // given outline colour.
  EXPECT_EQ(test::keinKitFeld(h.suchEingabe, h.p().accent), QString());
  h.tastenfang->setFocus(Qt::OtherFocusReason);
  QCoreApplication::processEvents();
  // The way back matters as well: once the focus has left, the outline has to return to the
  // ordinary line colour.
  EXPECT_EQ(test::keinKitFeld(h.suchEingabe, h.p().line), QString());
}

// A screen reader reaches every control of the chat list as one node with a role, a name and
// its action; the filter chips say which filter is current, and follow a change of it.
TEST_F(ChatlisteTest, ScreenReaderReachesEveryControlWithRoleNameAndAction) {
  st.kontakte_ = {{adr('a'), S::anfrageEin}, {adr('b'), S::aktiv}, {kIch, S::aktiv}};
  st.gruppen_ = {{QStringLiteral("g1"), QStringLiteral("Team"), 3}};
  st.verteiler_ = {{QStringLiteral("v-1"), QStringLiteral("Family"), 3}};
  Home& h = baue();
  // Lists the nodes that lack something a screen reader needs. The whole tree is printed on
  // failure, as a name alone rarely shows where the node sits.
  EXPECT_EQ(test::unbrauchbar(&h), QStringList()) << test::zugangsBaum(&h).toStdString();
  QAccessibleInterface* plus = QAccessible::queryAccessibleInterface(finde(QStringLiteral("kontakt-hinzufuegen")));
  EXPECT_EQ(plus->role(), QAccessible::Button);
  EXPECT_EQ(plus->text(QAccessible::Name), data::textFuer(u"en", QStringLiteral("addContact")));
  // Looks the chip up afresh on each call, because a changed filter can rebuild the row of chips
  // and leave an old pointer behind.
  const auto gewaehlt = [this](const char* chip) {
    const QAccessible::State s = QAccessible::queryAccessibleInterface(finde(QString::fromLatin1(chip)))->state();
    EXPECT_TRUE(s.checkable) << chip;
    return s.checked;
  };
  EXPECT_EQ(QAccessible::queryAccessibleInterface(finde(QStringLiteral("filter-alle")))->role(),
            QAccessible::RadioButton);
  EXPECT_TRUE(gewaehlt("filter-alle"));
  EXPECT_FALSE(gewaehlt("filter-gruppen"));
  // Presses the chip through the accessibility interface instead of the mouse, so the action
  // offered to a screen reader is what gets tested.
  QAccessible::queryAccessibleInterface(finde(QStringLiteral("filter-gruppen")))
      ->actionInterface()
      ->doAction(QAccessibleActionInterface::pressAction());
  ASSERT_TRUE(warteBis([&] { return h.filter == QStringLiteral("gruppen"); }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(gewaehlt("filter-gruppen"));
  EXPECT_FALSE(gewaehlt("filter-alle"));
}

// Group rows count the members in a box, dim a left group and tell it without messages;
// list rows show their count and open their sheet.
TEST_F(ChatlisteTest, GroupAndListRows) {
  // After the member count come pinned, archived, muted and left: g1 is pinned and muted, g2 was
  // left, and g3 has no flag and no message.
  st.gruppen_ = {{QStringLiteral("g1"), QStringLiteral("Team"), 3, true, false, true, false},
                 {QStringLiteral("g2"), QStringLiteral("Alt"), 2, false, false, false, true},
                 {QStringLiteral("g3"), QStringLiteral("Neu"), 1, false, false, false, false}};
  st.verteiler_ = {{QStringLiteral("v-1"), QStringLiteral("Family"), 3},
                   {QStringLiteral("v-2"), QStringLiteral("Leer"), 0}};
  st.letzte_[QStringLiteral("g1")] = vorEinerStunde(QStringLiteral("g1"), QStringLiteral("hello"));
  st.ungelesen_[QStringLiteral("g1")] = 4;
  QStringList geoeffnet;
  home = std::make_unique<Home>(st);
  ChatlisteTeile teile;
  // The list's sheet is replaced by a recorder. This is why the window is built by hand here, in
  // the same order as in baue, which registers the list without such parts.
  teile.verteilerBlatt = [&geoeffnet](Home&, const QString& id) { geoeffnet << id; };
  liste = &registriereChatliste(*home, st, teile);
  home->setzeBauer(QStringLiteral("chat"), [](Home&) { return new QWidget; });
  home->resize(420, 800);
  home->show();
  ASSERT_TRUE(warteBis([&] { return home->screen == QStringLiteral("chats"); }));
  QCoreApplication::processEvents();
  const auto texte = [this](const QString& name) {
    QStringList aus;
    for (auto* t : finde(name)->findChildren<TextAnsicht*>()) aus.append(t->text());
    return aus;
  };
  const QStringList g1 = texte(QStringLiteral("zeile-g1"));
  // The title and the member count are separate texts, so the count is found as a bare "3".
  EXPECT_TRUE(g1.contains(QStringLiteral("3"))) << g1.join(u'|').toStdString();
  EXPECT_TRUE(g1.contains(QStringLiteral("hello")));
  auto marken = finde(QStringLiteral("zeile-g1"))->findChildren<bausteine::Marke*>();
  ASSERT_EQ(marken.size(), 2);
  // Pinned comes before muted here, as in a contact's row.
  EXPECT_EQ(marken[0]->objectName(), QStringLiteral("marke-Pinned"));
  EXPECT_EQ(finde(QStringLiteral("zeile-g1"))->findChild<QWidget*>(QStringLiteral("ungelesen"))->property("anzahl"), 4);
  EXPECT_TRUE(texte(QStringLiteral("zeile-g2")).contains(QStringLiteral("You left this group")));
  // The title of a left group takes the faintest text colour, while the excerpt says in words that
  // the group was left.
  EXPECT_EQ(finde(QStringLiteral("zeile-g2"))->findChild<TextAnsicht*>(QStringLiteral("zeilen-titel"))->stil().farbe,
            home->p().textFaint);
  EXPECT_TRUE(texte(QStringLiteral("zeile-g3")).contains(QStringLiteral("New group")));
  // The count is spelled out for a filled list, and the second list checks that 0 is shown as a
  // number too.
  EXPECT_TRUE(texte(QStringLiteral("verteiler-v-1")).contains(QStringLiteral("LIST · 3 members")));
  EXPECT_TRUE(texte(QStringLiteral("verteiler-v-2")).contains(QStringLiteral("LIST · 0 members")));
  test::klicke(finde<Bedienbar>(QStringLiteral("verteiler-v-1")));
  EXPECT_EQ(geoeffnet, QStringList{QStringLiteral("v-1")});
}

// The right column of a row stacks time, tags and unread badge: a contact row puts its tags
// above the badge, a group row its badge above the tags.
TEST_F(ChatlisteTest, TagsAndUnreadBadgeStackByKindOfRow) {
  // The contact and the group get the same flags and the same unread count, so only the kind of
  // row can cause a different order.
  st.kontakte_ = {{adr('a'), S::aktiv, true, false, true}};
  st.gruppen_ = {{QStringLiteral("g1"), QStringLiteral("Team"), 3, true, false, true, false}};
  for (const QString& id : {adr('a'), QStringLiteral("g1")}) {
    st.letzte_[id] = vorEinerStunde(id, QStringLiteral("hello"));
    st.ungelesen_[id] = 4;
  }
  baue();
  // Which of the two stands on top: zahlOben is true when the badge is expected above the tags.
  struct Fall {
    QString zeile;
    bool zahlOben;
  };
  for (const Fall& f : {Fall{QStringLiteral("zeile-") + adr('a'), false}, Fall{QStringLiteral("zeile-g1"), true}}) {
    SCOPED_TRACE(f.zeile.toStdString());
    auto* zeile = finde(f.zeile);
    ASSERT_TRUE(zeile);
    auto* badge = zeile->findChild<bausteine::UngelesenMarke*>();
    const auto marken = zeile->findChildren<bausteine::Marke*>();
    ASSERT_TRUE(badge);
    ASSERT_EQ(marken.size(), 2);
    // Both rectangles are converted to the row's coordinates, since badge and tags may sit in
    // different parents.
    const QRect zahl(badge->mapTo(zeile, QPoint()), badge->size());
    // A badge without height would intersect nothing and make the checks below pass.
    ASSERT_GT(zahl.height(), 0);
    for (auto* m : marken) {
      const QRect marke(m->mapTo(zeile, QPoint()), m->size());
      EXPECT_FALSE(zahl.intersects(marke));
      // QRect::bottom is top + height - 1, so a badge from 0 with height 18 ends at 17 and clears
      // a tag starting at 18. Two marks side by side meet neither condition and fail the test.
      const bool zahlOben = zahl.bottom() <= marke.top();
      const bool markeOben = marke.bottom() <= zahl.top();
      EXPECT_TRUE(f.zahlOben ? zahlOben : markeOben) << m->objectName().toStdString();
    }
  }
}

TEST_F(ChatlisteTest, TwoPaneRowOfTheOpenChatShowsNoBadgeAndRowsOpenChats) {
  st.kontakte_ = {{adr('a'), S::aktiv}};
  st.ungelesen_[adr('a')] = 3;
  baue({1100, 700});
  // Gives -1 while the row is missing, so a wait that runs during a rebuild goes on instead of
  // failing on a null pointer.
  auto badge = [&] {
    auto* z = finde(QStringLiteral("zeile-") + adr('a'));
    return z ? z->findChild<bausteine::UngelesenMarke*>()->sizeHint().width() : -1;
  };
  EXPECT_GT(badge(), 0);
  // The width of a badge for 0 messages is the reference; the widget stays in the row and only
  // takes this empty size.
  const int leer = bausteine::UngelesenMarke(*home, 0).sizeHint().width();
  tippe(finde(QStringLiteral("zeile-") + adr('a')));
  ASSERT_TRUE(wartetAuf(QStringLiteral("unterhaltungOeffnen:") + adr('a')));
  EXPECT_EQ(home->screen, QStringLiteral("chat"));
  EXPECT_EQ(home->chatId, adr('a'));
  // Opening the chat changes the row a little later, so the width is polled. Waiting for a missing
  // badge would never end, because the badge object remains.
  ASSERT_TRUE(warteBis([&] { return badge() == leer; })) << badge() << " " << leer;
}

TEST_F(ChatlisteTest, MenuByRightClickTogglesOneFlagForContactsAndGroups) {
  st.kontakte_ = {{adr('a'), S::aktiv, true, false, false}};
  st.gruppen_ = {{QStringLiteral("g1"), QStringLiteral("Team"), 3, false, true, true}};
  baue();
  auto* zeile = finde(QStringLiteral("zeile-") + adr('a'));
  ASSERT_TRUE(zeile);
  // The position is given twice, in the row's coordinates and on the screen, as a context menu
  // event needs both.
  QContextMenuEvent rechts(QContextMenuEvent::Mouse, QPoint(5, 5), zeile->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(zeile, &rechts);
  ASSERT_EQ(home->routen().anzahl(), 1);
  auto* archiv = finde<Bedienbar>(QStringLiteral("menue-archiv"));
  ASSERT_TRUE(archiv);
  EXPECT_EQ(archiv->accessibleName(), QStringLiteral("Archive"));
  // The entry names the action and not the state: a is pinned, so it offers "Unpin", and as it is
  // not archived, "Archive".
  EXPECT_EQ(finde(QStringLiteral("menue-anheften"))->accessibleName(), QStringLiteral("Unpin"));
  test::klicke(archiv);
  // Choosing an entry closes the menu before the call is waited for.
  EXPECT_EQ(home->routen().anzahl(), 0);
  // The three signs after the id stand for pinned, archived and muted: 1 sets, 0 clears and -
  // leaves the flag alone. "-1-" archives without touching the pin; for the group below, "--0"
  // ends only the muting.
  ASSERT_TRUE(wartetAuf(QStringLiteral("setzeOrdnung:") + adr('a') + QStringLiteral(":-1-")));

  // Opens the menu directly on the list, without a mouse event. g1 is archived and so has no row
  // to click on in this view.
  liste->unterhaltungMenue(QStringLiteral("g1"));
  ASSERT_EQ(home->routen().anzahl(), 1);
  EXPECT_EQ(finde(QStringLiteral("menue-archiv"))->accessibleName(), QStringLiteral("Unarchive"));
  EXPECT_EQ(finde(QStringLiteral("menue-stumm"))->accessibleName(), QStringLiteral("Unmute"));
  test::klicke(finde<Bedienbar>(QStringLiteral("menue-stumm")));
  ASSERT_TRUE(wartetAuf(QStringLiteral("setzeOrdnung:g1:--0")));

  // An id that is neither a contact nor a group opens no menu.
  liste->unterhaltungMenue(adr('z'));
  EXPECT_EQ(home->routen().anzahl(), 0);
}

// On two panes a chat's menu opens in the list's pane, under the row it belongs to, not across
// the window.
TEST_F(ChatlisteTest, TheMenuOfAChatStaysInTheListsPane) {
  bewegung::setzeAus(false);
  st.kontakte_ = {{adr('a'), S::aktiv}};
  baue({1920, 1080});
  // Everything below depends on two columns, so the test stops here if the window shows only one.
  ASSERT_TRUE(home->zweiSpalten());
  auto* zeile = finde(QStringLiteral("zeile-") + adr('a'));
  ASSERT_NE(zeile, nullptr);
  test::klicke(zeile, Qt::RightButton);
  ASSERT_EQ(home->routen().anzahl(), 1);
  QWidget* menue = finde(QStringLiteral("chat-menue"));
  ASSERT_NE(menue, nullptr);
  // Measured in the window's coordinates, so left edge 0 and width 300 say that the card covers
  // the list's column and nothing beside it.
  const QRect karte(menue->mapTo(home.get(), QPoint()), menue->size());
  EXPECT_EQ(karte.left(), 0);
  EXPECT_EQ(karte.width(), 300);
  // The last pixel row of a window 1080 high: QRect::bottom is top + height - 1.
  EXPECT_EQ(karte.bottom(), 1079);
  test::erwarteSichtbar(home.get(), QStringLiteral("menu of a chat"));
}

TEST_F(ChatlisteTest, FilterChipsSearchAndStars) {
  st.kontakte_ = {{adr('a'), S::aktiv}};
  st.gruppen_ = {{QStringLiteral("g1"), QStringLiteral("Team"), 5}};
  baue();
  tippe(finde(QStringLiteral("filter-gruppen")));
  EXPECT_EQ(home->filter, QStringLiteral("gruppen"));
  // The filter takes the contact's row away and leaves the group's, both read from the visible
  // places.
  EXPECT_FALSE(plaetze().contains(QStringLiteral("kontakt-") + adr('a')));
  EXPECT_TRUE(plaetze().contains(QStringLiteral("gruppe-g1")));

  tippe(finde(QStringLiteral("filter-stern")));
  // The starred messages are loaded only when the filter asks for them, so the call is the first
  // sign that the choice arrived.
  ASSERT_TRUE(wartetAuf(QStringLiteral("ladeSterne")));
  EXPECT_EQ(text(QStringLiteral("leer-text")), QStringLiteral("No starred messages yet. Long-press a message and "
                                                              "choose Star. It stays on this device only."));
  EXPECT_EQ(finde(QStringLiteral("filter-stern"))->accessibleName(), QStringLiteral("Starred"));

  // Typing searches with the whole text; hits in notes and groups have their own titles.
  QTest::keyClicks(home->suchEingabe, QStringLiteral("ab"));
  ASSERT_TRUE(wartetAuf(QStringLiteral("suche:ab")));
  // Each typed letter searches with the text so far, so "a" was searched before "ab".
  EXPECT_TRUE(st.rufe().contains(QStringLiteral("suche:a")));
  ListenNachricht notiz{QStringLiteral("n1"),       kIch,  QDateTime::fromMSecsSinceEpoch(uhr::jetztMs()),
                        ListenNachricht::Art::text, false, QStringLiteral("abc")};
  ListenNachricht gruppe{QStringLiteral("n2"),
                         QStringLiteral("g1"),
                         QDateTime::fromMSecsSinceEpoch(uhr::jetztMs()),
                         ListenNachricht::Art::text,
                         false,
                         QStringLiteral("xab")};
  // The fake finds nothing by itself: the test puts the query and its hits in place and notifies,
  // as if the search had just finished.
  st.suchText_ = QStringLiteral("ab");
  st.suchTreffer_ = {notiz, gruppe};
  st.melde();
  // During a search the hits take the place of rows and links, and the filter chips are hidden.
  EXPECT_EQ(plaetze(), (QStringList{QStringLiteral("treffer-n1"), QStringLiteral("treffer-n2")}));
  EXPECT_FALSE(finde(QStringLiteral("filter-rolle"))->isVisible());
  QStringList texte;
  for (auto* t : finde(QStringLiteral("treffer-n2"))->findChildren<TextAnsicht*>()) texte.append(t->text());
  EXPECT_TRUE(texte.contains(QStringLiteral("5")));
  // The group's name is wrapped in direction marks, so that a name written from right to left
  // cannot reorder the text around it; the comparison needs the same wrapping.
  EXPECT_TRUE(texte.contains(data::isoliert(QStringLiteral("Team"))));
  // Counts the icons made from an ID. A group hit has none, because it shows its member count
  // instead, while the hit in the notes has one.
  const auto bilder = [&](const char* name) {
    int n = 0;
    for (auto* w : finde(QString::fromLatin1(name))->findChildren<QWidget*>())
      n += dynamic_cast<Identicon*>(w) != nullptr;
    return n;
  };
  EXPECT_EQ(bilder("treffer-n2"), 0);
  EXPECT_EQ(bilder("treffer-n1"), 1);
  texte.clear();
  for (auto* t : finde(QStringLiteral("treffer-n1"))->findChildren<TextAnsicht*>()) texte.append(t->text());
  EXPECT_TRUE(texte.contains(QStringLiteral("Note to self")));

  // A tap empties the field, resets the search and opens the chat at the hit.
  tippe(finde(QStringLiteral("treffer-n2")));
  EXPECT_TRUE(home->suchEingabe->text().isEmpty());
  ASSERT_TRUE(wartetAuf(QStringLiteral("unterhaltungOeffnenBei:g1:n2")));
  // The message to scroll to is remembered beside the chat, so the chat screen can jump to the hit
  // once it is open.
  EXPECT_EQ(home->sprungZiel, QStringLiteral("n2"));
  // The list compares whole entries, so "suche:" matches only a search with an empty text, the
  // reset, and not the earlier "suche:ab".
  EXPECT_TRUE(st.rufe().contains(QStringLiteral("suche:")));
  EXPECT_EQ(home->screen, QStringLiteral("chat"));

  // No hits: the empty text.
  home->go(QStringLiteral("chats"));
  st.suchTreffer_.clear();
  st.melde();
  EXPECT_EQ(text(QStringLiteral("leer-text")), QStringLiteral("Nothing found"));
}

TEST_F(ChatlisteTest, RequestCardsAcceptDeclineAndOwnRequestRow) {
  st.kontakte_ = {{adr('a'), S::anfrageEin}, {adr('b'), S::anfrageAus}};
  baue();
  auto* adresse = finde<QLabel>(QStringLiteral("anfrage-adresse-") + adr('a'));
  ASSERT_TRUE(adresse);
  EXPECT_EQ(adresse->text(), chatliste::adresseFormatiert(adr('a')));
  // Plain text keeps the label from reading an ID as markup, and selecting by mouse lets a person
  // compare or copy it.
  EXPECT_EQ(adresse->textFormat(), Qt::PlainText);
  EXPECT_TRUE(adresse->textInteractionFlags() & Qt::TextSelectableByMouse);
  // The own request row reacts to nothing.
  auto* wartend = finde(QStringLiteral("wartend-") + adr('b'));
  ASSERT_TRUE(wartend);
  // No control inside and no focus: waiting for the other side offers nothing to do, so Tab passes
  // the row by.
  EXPECT_TRUE(wartend->findChildren<Bedienbar*>().isEmpty());
  EXPECT_EQ(wartend->focusPolicy(), Qt::NoFocus);

  tippe(finde(QStringLiteral("ablehnen-") + adr('a')));
  ASSERT_TRUE(wartetAuf(QStringLiteral("anfrageAblehnen:") + adr('a')));
  // Declining acts at once; no dialog is left open on top of the list.
  EXPECT_EQ(home->routen().anzahl(), 0);  // no question

  tippe(finde(QStringLiteral("annehmen-") + adr('a')));
  ASSERT_TRUE(warteBis([&] { return home->screen == QStringLiteral("chat"); }));
  // The permission question comes before the accepting, and the chat opens last, when the contact
  // has been accepted.
  const QStringList folge{QStringLiteral("frageErlaubnis"), QStringLiteral("anfrageAnnehmen:") + adr('a'),
                          QStringLiteral("unterhaltungOeffnen:") + adr('a')};
  // Takes three entries from the first question on, so the calls have to follow one another with
  // nothing in between.
  EXPECT_EQ(st.rufe().mid(st.rufe().indexOf(folge[0]), 3), folge);
  EXPECT_EQ(home->chatId, adr('a'));
}

TEST_F(ChatlisteTest, NoticeCardsAndTheQuestionBeforeWiping) {
  st.updateHinweis_ = QStringLiteral("3.0.0");
  st.wiederhergestelltUnbekannt_ = true;
  st.kontakte_ = {{adr('a'), S::aktiv}};
  // The error state with both flags set: as in the plain function, the unconfirmed device wins
  // over the refused one.
  st.verbindung_ = ListenVerbindung::fehler;
  st.beitrittOffen_ = true;
  st.abgewiesen_ = true;
  baue();
  EXPECT_EQ(text(QStringLiteral("verbindung-text")), QStringLiteral("Device not confirmed"));
  QStringList texte;
  for (auto* t : finde(QStringLiteral("update-hinweis"))->findChildren<TextAnsicht*>()) texte.append(t->text());
  EXPECT_TRUE(texte.contains(QStringLiteral("Kelto 3.0.0 is available. You can update, but you don't have to.")));
  tippe(finde(QStringLiteral("update-spaeter")));
  ASSERT_TRUE(wartetAuf(QStringLiteral("updateSpaeter")));

  // With a contact there is something to lose: cancel keeps everything.
  tippe(finde(QStringLiteral("woerter-neu")));
  // The question is opened by a task that runs on after the tap, so its button is waited for.
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("woerter-frage-nein")) != nullptr; }));
  tippe(finde(QStringLiteral("woerter-frage-nein")));
  // Checking that something did not happen needs time for it to happen: the first round resumes
  // the waiting task, the second handles whatever that task posted.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_FALSE(st.rufe().contains(QStringLiteral("allesLoeschen")));
  EXPECT_EQ(home->screen, QStringLiteral("chats"));

  tippe(finde(QStringLiteral("woerter-neu")));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("woerter-frage-ja")) != nullptr; }));
  // The yes wipes first and then goes to the screen for entering the words again; the fake has no
  // contacts from here on.
  tippe(finde(QStringLiteral("woerter-frage-ja")));
  ASSERT_TRUE(wartetAuf(QStringLiteral("allesLoeschen")));
  ASSERT_TRUE(warteBis([&] { return home->screen == QStringLiteral("restore"); }));

  // Nothing to lose: no question.
  home->go(QStringLiteral("chats"));
  st.melde();
  // The log already holds one wipe, so only a higher count proves a second one.
  const auto vorher = st.rufe().count(QStringLiteral("allesLoeschen"));
  tippe(finde(QStringLiteral("woerter-neu")));
  ASSERT_TRUE(warteBis([&] { return st.rufe().count(QStringLiteral("allesLoeschen")) == vorher + 1; }));
  // With the contacts gone there is nothing to lose, so the same button wipes without a dialog.
  EXPECT_EQ(home->routen().anzahl(), 0);

  home->go(QStringLiteral("chats"));
  tippe(finde(QStringLiteral("woerter-stimmen")));
  EXPECT_TRUE(wartetAuf(QStringLiteral("wiederhergestelltStimmt")));
}

TEST_F(ChatlisteTest, TheConnectionLabelEasesIntoTheColourOfTheNewState) {
  bewegung::setzeAus(false);
  Home& h = baue();
  const Pal p = h.p();
  // If the theme used one colour for both states, the test could not see a transition, so it stops
  // here.
  ASSERT_NE(p.accentText, p.textDim);
  EXPECT_EQ(finde<TextAnsicht>(QStringLiteral("verbindung-text"))->farbe(), p.accentText);
  st.verbindung_ = ListenVerbindung::verbindet;
  st.melde();
  const QString verbindet = data::textFuer(u"en", QStringLiteral("connConnecting"));
  ASSERT_TRUE(warteBis([&] { return text(QStringLiteral("verbindung-text")) == verbindet; }));
  auto* label = finde<TextAnsicht>(QStringLiteral("verbindung-text"));
  // The text has changed but the colour has not: the clock stands still, so the transition is at
  // its very start.
  EXPECT_EQ(label->farbe(), p.accentText);
  // Sums the differences of red, green and blue. On a straight blend between two colours this
  // grows in step with the progress, so distances can be compared as shares of the way.
  const auto abstand = [](QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
  };
  // Half of the 160 ms transition. The clock is moved by hand and tick then lets the running
  // animations read the new time.
  uhr::vor(80);
  Taktgeber::instanz().tick();
  // The check below asks for three times the remaining distance to be less than the distance
  // covered, which means more than three quarters done. A linear transition would be at one half
  // here and fail.
  const QRgb mitte = label->farbe();
  // Eased out: at half the time most of the way is behind it.
  EXPECT_LT(abstand(mitte, p.textDim) * 3, abstand(mitte, p.accentText));
  EXPECT_NE(mitte, p.textDim);
  // Together with the first step this is the full 160 ms, after which the colour must be exactly
  // the new one, with no rounding left over.
  uhr::vor(80);
  Taktgeber::instanz().tick();
  EXPECT_EQ(label->farbe(), p.textDim);
  // With reduced motion the next state shows its colour at once.
  bewegung::setzeAus(true);
  st.verbindung_ = ListenVerbindung::online;
  st.melde();
  const QString online = data::textFuer(u"en", QStringLiteral("connOnline"));
  ASSERT_TRUE(warteBis([&] { return text(QStringLiteral("verbindung-text")) == online; }));
  EXPECT_EQ(finde<TextAnsicht>(QStringLiteral("verbindung-text"))->farbe(), p.accentText);
}

TEST_F(ChatlisteTest, PasteIntoTheAddressTakesOnlyTextAndSurvivesAnEmptyClipboard) {
  baue();
  tippe(finde(QStringLiteral("kontakt-hinzufuegen")));
  ASSERT_EQ(home->screen, QStringLiteral("add"));
  // The shared check for paste behaviour, run on the address field of the add screen.
  test::pruefeEinfuegen(home->adressEingabe);
}

TEST_F(ChatlisteTest, AddContactOutcomes) {
  baue();
  // A leftover text and a leftover result are put in place on purpose: opening the screen has to
  // clear both.
  home->adressEingabe->setPlainText(QStringLiteral("alt"));
  liste->hinzugefuegt = ListenHinzugefuegt::angefragt;
  tippe(finde(QStringLiteral("kontakt-hinzufuegen")));
  ASSERT_EQ(home->screen, QStringLiteral("add"));
  EXPECT_TRUE(home->adressEingabe->toPlainText().isEmpty());
  EXPECT_FALSE(liste->hinzugefuegt);

  const QString roh = QStringLiteral("abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx");
  // The expected screen for each answer: marke is the pending mark, note the text of the result
  // card, ungueltig the error line instead of a card.
  struct Fall {
    ListenHinzugefuegt art;
    bool marke;
    const char* note;  // nullptr: no card
    bool ungueltig;
  };
  const Fall faelle[] = {
      {ListenHinzugefuegt::angefragt, true, "Request sent. The chat opens once the other side confirms.", false},
      {ListenHinzugefuegt::wartet, true, nullptr, false},
      {ListenHinzugefuegt::schonKontakt, false, "Already one of your contacts; nothing was sent.", false},
      {ListenHinzugefuegt::ungueltig, false, nullptr, true},
  };
  for (const Fall& f : faelle) {
    // An invalid ID comes back without an id, the other answers with the cleaned one.
    st.ergebnis = {f.art, f.art == ListenHinzugefuegt::ungueltig ? std::nullopt : std::optional<QString>(roh)};
    // The line break lands behind the second group, so the input holds hyphens and a break that
    // must be gone from the logged call.
    home->adressEingabe->setPlainText(chatliste::adresseFormatiert(roh).insert(10, u'\n'));
    // Ctrl with Enter sends, because Enter alone writes a new line in this field.
    QTest::keyClick(home->adressEingabe, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(warteBis([&] { return st.rufe().count(QStringLiteral("kontaktHinzufuegen:") + roh.toUpper()) > 0; }));
    // Emptied each round: the text sent is the same every time, and the wait above would otherwise
    // find the previous round's entry.
    st.StandbildChatliste::aufrufe.clear();
    // An invalid answer leaves no result on the screen, so the wait is for an empty value there.
    ASSERT_TRUE(warteBis([&] { return liste->hinzugefuegt == (f.ungueltig ? std::nullopt : std::optional(f.art)); }));
    QCoreApplication::processEvents();
    // The error line and the result card exclude each other: exactly one of them is shown after
    // every answer.
    EXPECT_EQ(finde(QStringLiteral("adresse-ungueltig")) != nullptr, f.ungueltig);
    EXPECT_EQ(finde(QStringLiteral("ergebnis-karte")) != nullptr, !f.ungueltig);
    if (f.ungueltig) continue;
    EXPECT_EQ(finde(QStringLiteral("ausstehend")) != nullptr, f.marke);
    EXPECT_EQ(text(QStringLiteral("ergebnis-id")), QStringLiteral("ABCD…UVWX"));
    if (f.note) {
      EXPECT_EQ(text(QStringLiteral("ergebnis-text")), QString::fromUtf8(f.note));
    }
  }
  // Plain Enter is a new line; nothing is sent.
  home->adressEingabe->clear();
  home->adressEingabe->setFocus();
  QTest::keyClicks(home->adressEingabe, QStringLiteral("ab"));
  QTest::keyClick(home->adressEingabe, Qt::Key_Return);
  EXPECT_EQ(home->adressEingabe->toPlainText(), QStringLiteral("ab\n"));
  // An empty clipboard, or blanks only, leaves the field.
  QGuiApplication::clipboard()->setText(QStringLiteral("  \n "));
  // The clipboard holds blanks only, so pasting keeps "ab" and its line break instead of emptying
  // the field.
  tippe(finde(QStringLiteral("einfuegen")));
  EXPECT_EQ(home->adressEingabe->toPlainText(), QStringLiteral("ab\n"));
  QGuiApplication::clipboard()->setText(QStringLiteral(" abcd \n"));
  tippe(finde(QStringLiteral("einfuegen")));
  // Pasting replaces the whole content, without the blanks around the new text; it does not insert
  // at the cursor.
  EXPECT_EQ(home->adressEingabe->toPlainText(), QStringLiteral("abcd"));
  // The log was emptied in the last round of the loop, so any entry here would come from Enter or
  // from pasting.
  EXPECT_TRUE(st.rufe().isEmpty()) << st.rufe().join(u',').toStdString();

  // An ID that asked first: the permission question, the chat loads, the chat opens.
  st.ergebnis = {ListenHinzugefuegt::angenommen, roh};
  tippe(finde(QStringLiteral("anfrage-senden")));
  ASSERT_TRUE(warteBis([&] { return home->screen == QStringLiteral("chat"); }));
  // The complete log in order: the text as cleaned, the permission question, then the chat. No
  // separate accepting is called, because the answer angenommen already says it happened.
  EXPECT_EQ(st.rufe(), (QStringList{QStringLiteral("kontaktHinzufuegen:abcd"), QStringLiteral("frageErlaubnis"),
                                    QStringLiteral("unterhaltungOeffnen:") + roh}));
  EXPECT_EQ(home->chatId, roh);
  // The result is cleared on leaving, so no card is left when the screen opens again.
  EXPECT_FALSE(liste->hinzugefuegt);
}

// A request shown as pending: once the other side accepts (the contact turns active), the
// chat opens as the card says; another contact turning active changes nothing.
TEST_F(ChatlisteTest, APendingRequestOpensItsChatOnceAccepted) {
  const QString roh = QStringLiteral("abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx");
  const QString anderer = adr('q');
  // Both answers show the pending mark, so both have to lead to the chat in the same way.
  for (const ListenHinzugefuegt art : {ListenHinzugefuegt::angefragt, ListenHinzugefuegt::wartet}) {
    st.kontakte_ = {{anderer, S::anfrageAus}};
    baue();
    tippe(finde(QStringLiteral("kontakt-hinzufuegen")));
    st.ergebnis = {art, roh};
    home->adressEingabe->setPlainText(chatliste::adresseFormatiert(roh));
    test::klicke(finde(QStringLiteral("anfrage-senden")));
    ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("ausstehend")) != nullptr; }));
    // Only the calls that follow from the acceptance are to be in the log when it is compared
    // below.
    st.StandbildChatliste::aufrufe.clear();
    // Still pending, then someone else accepts: the card stays.
    st.kontakte_ = {{roh, S::anfrageAus}, {anderer, S::anfrageAus}};
    // A notification with the new contact still pending comes first; a change of the list alone
    // must not open the chat.
    st.melde();
    st.kontakte_ = {{roh, S::anfrageAus}, {anderer, S::aktiv}};
    // Here someone turns active, but it is the other contact. Opening on any newly active contact
    // would fail at the next check.
    st.melde();
    QCoreApplication::processEvents();
    EXPECT_EQ(home->screen, QStringLiteral("add"));
    EXPECT_NE(finde(QStringLiteral("ausstehend")), nullptr);
    // The other side accepts.
    st.kontakte_ = {{roh, S::aktiv}, {anderer, S::aktiv}};
    // The change from pending to active of the very ID on the card is what opens the chat.
    st.melde();
    ASSERT_TRUE(warteBis([&] { return home->screen == QStringLiteral("chat"); })) << static_cast<int>(art);
    EXPECT_EQ(home->chatId, roh);
    EXPECT_EQ(st.rufe(), (QStringList{QStringLiteral("frageErlaubnis"), QStringLiteral("unterhaltungOeffnen:") + roh}));
    EXPECT_FALSE(liste->hinzugefuegt);
    // Further changes open nothing again.
    st.StandbildChatliste::aufrufe.clear();
    // The contact is still active in this second notification; if the pending request were not
    // forgotten after opening, the chat would open again.
    st.melde();
    QCoreApplication::processEvents();
    EXPECT_TRUE(st.rufe().isEmpty()) << st.rufe().join(u',').toStdString();
    // The next round starts with a new window; the contacts are set back at the top of the loop.
    home.reset();
  }
}

// The ID field at the widths a person uses: the sample ID of the empty field shows whole,
// and a pasted ID breaks between its groups, never inside one.
TEST_F(ChatlisteTest, TheIdFieldShowsTheSampleWholeAndBreaksIdsBetweenGroups) {
  const QString roh = QStringLiteral("abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx");
  // The default width of the tests, a narrower one and a wide one: each breaks the ID at different
  // places.
  for (const int breite : {420, 360, 700}) {
    baue({breite, 800});
    tippe(finde(QStringLiteral("kontakt-hinzufuegen")));
    ASSERT_EQ(home->screen, QStringLiteral("add"));
    QCoreApplication::processEvents();
    QPlainTextEdit* feld = home->adressEingabe;
    ASSERT_TRUE(feld->isVisible());
    // The hint as the field draws it: wrapped at word boundaries inside its margins.
    EXPECT_EQ(QString(feld->placeholderText()).remove(QChar(0x200B)), st.beispielAdresse());
    const int rand = static_cast<int>(feld->document()->documentMargin());
    // Takes the document's margin off at the left and top only, where the text starts.
    const QRectF platz = QRectF(feld->viewport()->rect()).adjusted(rand, rand, 0, 0);
    // Computes the space the wrapped hint needs. The result may be larger than the given
    // rectangle, which is how text that does not fit shows up in the two comparisons below.
    const QRectF hinweis =
        QFontMetricsF(feld->font()).boundingRect(platz, Qt::AlignTop | Qt::TextWordWrap, feld->placeholderText());
    EXPECT_LE(hinweis.width(), platz.width()) << breite;
    EXPECT_LE(hinweis.bottom(), platz.bottom()) << breite;

    QGuiApplication::clipboard()->setText(chatliste::adresseFormatiert(roh));
    test::klicke(finde(QStringLiteral("einfuegen")));
    QCoreApplication::processEvents();
    // Repainting at once makes sure the lines are laid out before they are counted.
    feld->viewport()->repaint();
    const QTextBlock block = feld->document()->firstBlock();
    const QString text = block.text();
    ASSERT_EQ(text, chatliste::adresseFormatiert(roh));
    const QTextLayout* layout = block.layout();
    // With a single line the loop below would check nothing and the test would pass for no reason.
    ASSERT_GT(layout->lineCount(), 1) << breite << ": the ID fits one line, nothing to see";
    for (int i = 1; i < layout->lineCount(); ++i) {
      // Each group with its hyphen takes 5 characters, so a proper line starts at a multiple of 5:
      // for a start at 30, character 29 must be the hyphen.
      const int anfang = layout->lineAt(i).textStart();
      EXPECT_EQ(text[anfang - 1], u'-') << breite << ": line " << i << " starts with \""
                                        << text.mid(anfang, 6).toStdString() << "\"";
    }
    test::erwarteSichtbar(home.get(), QStringLiteral("pasted ID at %1").arg(breite));
    home.reset();
  }
}

TEST_F(ChatlisteTest, ArchiveViewAndItsLinks) {
  // One archived contact and one ordinary one, so the archive link shows the count 1 and the
  // archive itself a single row.
  st.kontakte_ = {{adr('a'), S::aktiv, true, true, false}, {adr('b'), S::aktiv}};
  baue();
  home->filter = QStringLiteral("stern");
  // The filter was set directly, without a tap, so the screen has to be rebuilt by hand. This is
  // the window's own baue, not the fixture's.
  home->baue();
  EXPECT_EQ(text(QStringLiteral("leer-text")).left(8), QStringLiteral("No starr"));
  home->filter = QStringLiteral("alle");
  home->baue();
  ASSERT_TRUE(finde(QStringLiteral("archiv-link")));
  EXPECT_EQ(finde(QStringLiteral("archiv-link"))->accessibleName(), QStringLiteral("ARCHIVED (1)"));
  // Set back to the star filter on purpose: the archive has to show its contacts even so, as the
  // archive view wins over that filter.
  home->filter = QStringLiteral("stern");
  tippe(finde(QStringLiteral("archiv-link")));
  EXPECT_TRUE(home->archivAnsicht);
  // The list holds the way back, the archived contact and the closing note; the "+" links belong
  // to the main view only.
  EXPECT_EQ(plaetze(), (QStringList{QStringLiteral("archiv-zurueck"), QStringLiteral("kontakt-") + adr('a'),
                                    QStringLiteral("keine-namen")}));
  EXPECT_FALSE(finde(QStringLiteral("filter-rolle"))->isVisible());
  tippe(finde(QStringLiteral("archiv-zurueck")));
  EXPECT_FALSE(home->archivAnsicht);
}

// Tab from the catcher until the control of that name has the focus; false when Tab goes round
// without reaching it.
bool tabBis(Home& h, const QString& name) {
  // Every search starts from the same place, so the result does not depend on where the focus was
  // before.
  h.tastenfang->setFocus();
  // 40 steps are the limit that ends the search when the name never comes up; far more stops on a
  // screen would need a higher one.
  for (int i = 0; i < 40; ++i) {
    test::drueckeTaste(&h, Qt::Key_Tab);
    if (QWidget* f = QApplication::focusWidget(); f && f->objectName() == name) return true;
  }
  return false;
}

// "+ Note to self" gives way to the notes chat's row as it opens the chat beside the list: the
// focus goes to that row, never on to "+ New group" below, where the next Enter would open the
// wrong thing.
TEST_F(ChatlisteTest, NoteToSelfByKeyLeavesTheFocusOnTheNotesNotOnTheNextLink) {
  {
    st.kontakte_ = {{adr('b'), S::aktiv}};
    // Wide enough for two columns, so the list stays visible beside the chat and its focus can be
    // checked after opening.
    Home& h = baue({1000, 700});
    QApplication::setActiveWindow(&h);
    ASSERT_TRUE(warteBis([&] { return h.isActiveWindow(); }));
    // Goes to the link by keyboard, since a mouse click would not show where the focus ends up.
    ASSERT_TRUE(tabBis(h, QStringLiteral("notizen-neu")));
    test::drueckeTaste(&h, Qt::Key_Return);
    // The fake adds the notes contact and notifies before it returns the id, so by this call the
    // link has already been replaced by the row.
    ASSERT_TRUE(wartetAuf(QStringLiteral("unterhaltungOeffnen:") + kIch));
    ASSERT_TRUE(warteBis([&] { return h.screen == QStringLiteral("chat"); }));
    // Two rounds, so that rebuilding the list and moving the focus afterwards are both done before
    // the focus is read.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QWidget* fokus = QApplication::focusWidget();
    ASSERT_NE(fokus, nullptr);
    ASSERT_TRUE(h.zweiSpalten());
    // The name with "@" is the place in the list, and the row that takes the focus lies inside it,
    // so both are checked: the right place and the row itself.
    QWidget* notizen = finde(QStringLiteral("@kontakt-") + kIch);
    ASSERT_NE(notizen, nullptr);
    EXPECT_TRUE(notizen->isAncestorOf(fokus)) << fokus->objectName().toStdString();
    EXPECT_EQ(fokus->objectName(), QStringLiteral("zeile-") + kIch);
  }
}

// Space on a tab chooses it and the focus stays on the tab, on two panes and on one; Space on
// the chosen tab keeps it.
TEST_F(ChatlisteTest, SpaceOnATabChoosesItAndTheFocusStaysOnIt) {
  st.kontakte_ = {{adr('b'), S::aktiv}, {kIch, S::aktiv}};
  for (const QSize groesse : {QSize(1000, 700), QSize(420, 800)}) {
    SCOPED_TRACE(groesse.width());
    Home& h = baue(groesse);
    for (const char* s : {"set", "id"}) h.setzeBauer(QString::fromLatin1(s), [](Home&) { return new QWidget; });
    QApplication::setActiveWindow(&h);
    ASSERT_TRUE(warteBis([&] { return h.isActiveWindow(); }));
    // The second "set" presses the tab that is already chosen, which must change neither the
    // screen nor the focus.
    for (const char* ziel : {"set", "set", "chats"}) {
      SCOPED_TRACE(ziel);
      const QString name = QStringLiteral("reiter-") + QString::fromLatin1(ziel);
      // Searching again would first move the focus away. When it is already on the tab, the key is
      // pressed right there, so the repeated press tests the focus left by the one before.
      if (QApplication::focusWidget()->objectName() != name) {
        ASSERT_TRUE(tabBis(h, name));
      }
      test::drueckeTaste(&h, Qt::Key_Space);
      QCoreApplication::processEvents();
      QCoreApplication::processEvents();
      EXPECT_EQ(h.screen, QString::fromLatin1(ziel));
      // Read anew after the press, as the change of screen may have replaced the tab's widget with
      // a new one of the same name.
      QWidget* fokus = QApplication::focusWidget();
      ASSERT_NE(fokus, nullptr);
      EXPECT_EQ(fokus->objectName(), name);
      EXPECT_TRUE(fokus->isVisible());
      // The tab must also report itself as chosen to a screen reader, not only keep the focus.
      EXPECT_TRUE(test::zustaende(QAccessible::queryAccessibleInterface(fokus)).contains(QStringLiteral("selected")))
          << test::zustaende(QAccessible::queryAccessibleInterface(fokus)).join(u',').toStdString();
    }
    home.reset();
  }
}

}  // namespace
}  // namespace kelto
