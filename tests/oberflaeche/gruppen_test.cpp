// The group sheet and its dialogs, the creating dialogs, the list sheet and the delivery
// view, on the fake states.
#include "oberflaeche/gruppen/gruppen.h"
#include "am_fenster.h"
#include "einfuegen.h"
#include "gespraech_fixture.h"
#include "oberflaeche/chatliste/chatliste.h"
#include "oberflaeche/gruppen/standbild_gruppen.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "support/warte_bis.h"
#include "wie_eine_person.h"
#include "zugangs_baum.h"

#include <QAccessible>
#include <QLineEdit>
#include <QScrollArea>
#include <QTest>

#include <string_view>

namespace kelto {
namespace {

using test::warteBis;

// A third contact beside kA and kB. No group in these tests has it as a member, while the
// recipient list v-1 can.
const QString kC = QStringLiteral("CCCC-DDDD-EEEE-FFFF");

// The number passed to gruppeGueltig counts the others, without the creator: 19 others plus
// oneself make the full 20, so 20 others are refused. A recipient list has no such ceiling at 60
// but still needs at least one recipient and a name that is more than spaces.
TEST(GruppenLogik, LimitsOfTheCreatingDialogs) {
  EXPECT_TRUE(gruppen::gruppeGueltig(QStringLiteral("Crew"), 1));
  EXPECT_TRUE(gruppen::gruppeGueltig(QStringLiteral("Crew"), 19));
  EXPECT_FALSE(gruppen::gruppeGueltig(QStringLiteral("Crew"), 20));
  EXPECT_FALSE(gruppen::gruppeGueltig(QStringLiteral("Crew"), 0));
  EXPECT_FALSE(gruppen::gruppeGueltig(QStringLiteral("   "), 3));
  EXPECT_TRUE(gruppen::verteilerGueltig(QStringLiteral("L"), 60));
  EXPECT_FALSE(gruppen::verteilerGueltig(QStringLiteral(" "), 1));
  EXPECT_FALSE(gruppen::verteilerGueltig(QStringLiteral("L"), 0));
  // The hint takes its translator as a function, so the same counts can be checked in two
  // languages without switching a global one.
  const auto t = [](const QString& k) { return en(k); };
  // The first count is what was sent, the second what failed. A failure count of zero drops the
  // second half of the sentence, while a sent count of zero is still told.
  EXPECT_EQ(gruppen::verteilerHinweis({3, 2}, t), QStringLiteral("Sent to 3, failed for 2"));
  EXPECT_EQ(gruppen::verteilerHinweis({0, 0}, t), QStringLiteral("Sent to 0"));
  EXPECT_EQ(gruppen::verteilerHinweis({3, 2}, [](const QString& k) { return data::textFuer(u"de", k); }),
            QStringLiteral("An 3 geschickt, bei 2 gescheitert"));
}

// Two fakes work side by side here: st, from the base fixture, carries the conversation, and gst
// carries the sheets and dialogs for groups and lists. A group that is opened through its
// conversation has to stand in both, and a change to it has to be made in both to keep them in
// step.
class GruppenTest : public GespraechTest {
 protected:
  // The base set-up goes first because the own id is taken over from st. The tests reach the group
  // views through teile; liste only serves the call and ends with this method.
  void SetUp() override {
    GespraechTest::SetUp();
    ChatlisteTeile liste;
    gruppen::fuelleTeile(gst, liste, teile);
    gst.eigene = st.eigene;
    // The own id stands among the contacts on purpose, so that the tests can see the dialogs leave
    // it out.
    gst.kontakte = {kA, kB, kC, st.eigene};
  }
  // Replaces the groups in both fakes, opens the conversation and taps its info button, which is
  // the way a person reaches the sheet. Since the lists are replaced and not extended, a test can
  // call it again in a loop with a different group.
  Home& oeffneGruppe(const GGruppe& g) {
    gst.gruppen = {g};
    st.gruppen = {g};
    Home& h = oeffne(g.id);
    tippe(QStringLiteral("info"));
    return h;
  }
  // The two creating dialogs by their names, and how each is opened.
  struct AnlageDialog {
    // Also the object name under which the open dialog is looked up.
    const char* name;
    // Makes a new task at each call, to be handed to starteAufgabe. The function holds the Home by
    // reference, so it must not be used after that Home is gone.
    std::function<QCoro::Task<>()> oeffnen;
  };
  // The group dialog gets a callback that ignores the new id, which is enough for tests that never
  // complete a creation.
  QList<AnlageDialog> anlageDialoge(Home& h) {
    return {{"gruppe-anlegen", [&h, this] { return gruppen::legeGruppeAnDialog(h, gst, [](QString) {}); }},
            {"verteiler-anlegen", [&h, this] { return gruppen::legeVerteilerAnDialog(h, gst); }}};
  }
  // Records each operation in aufrufe as its name and arguments joined by "|", for example
  // "verlasseGruppe|g:1". Tests compare these strings, so the order of arguments and of chosen
  // members counts.
  StandbildGruppen gst;
};

// Rights depend on two things together: being the admin and still being in the group.
TEST_F(GruppenTest, SheetShowsWhatTheViewerMayDo) {
  struct Fall {
    const char* name;
    QString admin;
    bool aktiv;
    bool entfernen, verwalten, verlassen;
  };
  // The third case keeps the own id as admin but is no longer active, and must lose everything,
  // even the button for leaving. An ordinary member keeps only that button.
  const Fall faelle[] = {{"admin", QStringLiteral("EIGENE"), true, true, true, true},
                         {"member", kA, true, false, false, true},
                         {"left, was admin", QStringLiteral("EIGENE"), false, false, false, false}};
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    QStringList mitglieder{kA, kB};
    // Someone who has left is not in the member list, so that case expects "2 / 20 members" where
    // the other two expect 3.
    if (f.aktiv) mitglieder.prepend(st.eigene);
    oeffneGruppe(GGruppe{QStringLiteral("g:1"), QStringLiteral("Crew"), f.aktiv, f.admin, mitglieder});
    ASSERT_NE(finde(QStringLiteral("gruppen-blatt")), nullptr);
    EXPECT_EQ(textVon(QStringLiteral("gruppen-zahl")),
              QString::number(mitglieder.size()) + QStringLiteral(" / 20 members"));
    EXPECT_EQ(finde(QStringLiteral("entfernen-") + kA) != nullptr, f.entfernen);
    // Not even the admin gets a remove button on the own row; going is done through the separate
    // leave button.
    EXPECT_EQ(finde(QStringLiteral("entfernen-EIGENE")), nullptr);
    EXPECT_EQ(finde(QStringLiteral("gruppe-hinzufuegen")) != nullptr, f.verwalten);
    EXPECT_EQ(finde(QStringLiteral("gruppe-umbenennen")) != nullptr, f.verwalten);
    EXPECT_EQ(finde(QStringLiteral("gruppe-verlassen")) != nullptr, f.verlassen);
    // The own row exists only while the viewer is a member, so its label can be checked only then.
    if (f.aktiv) {
      EXPECT_EQ(textVon(QStringLiteral("mitglied-name"), finde(QStringLiteral("mitglied-EIGENE"))),
                QStringLiteral("You"));
    }
    EXPECT_EQ(textVon(QStringLiteral("mitglied-name"), finde(QStringLiteral("mitglied-") + kA)), data::shortId(kA));
  }
}

TEST_F(GruppenTest, RemoveRebuildsTheSheetFromTheState) {
  // The fake drops kA from the group while the operation is still running. No change is reported
  // through st here, so the sheet has to read the state again once the operation ends.
  gst.beiOperation = [this](QString op) -> QCoro::Task<> {
    if (op.startsWith(QStringLiteral("entferneAusGruppe"))) gst.gruppen[0].mitglieder.removeAll(kA);
    co_return;
  };
  oeffneGruppe(GGruppe{QStringLiteral("g:1"), QStringLiteral("Crew"), true, st.eigene, {st.eigene, kA, kB}});
  EXPECT_EQ(finde(QStringLiteral("entfernen-") + kA)->toolTip(), en(QStringLiteral("groupRemove")));
  // Each member's remove button says whom it removes.
  QSet<QString> namen;
  for (const QString& m : {kA, kB}) {
    // Reads the name a screen reader would get. It must begin with the same words as the tooltip
    // and then differ for each member.
    const QString name =
        QAccessible::queryAccessibleInterface(finde(QStringLiteral("entfernen-") + m))->text(QAccessible::Name);
    EXPECT_TRUE(name.startsWith(en(QStringLiteral("groupRemove")))) << name.toStdString();
    namen.insert(name);
  }
  // A set keeps equal names once, so two entries prove that the buttons can be told apart.
  EXPECT_EQ(namen.size(), 2);
  tippe(QStringLiteral("entfernen-") + kA);
  // The question is opened by a task, so it is waited for and not expected right after the tap.
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("entfernen-frage")) != nullptr; }));
  tippe(QStringLiteral("ja"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("mitglied-") + kA) == nullptr; }));
  EXPECT_EQ(textVon(QStringLiteral("gruppen-zahl")), QStringLiteral("2 / 20 members"));
  EXPECT_EQ(gst.aufrufe, QStringList{QStringLiteral("entferneAusGruppe|g:1|") + kA});
}

// Removing a member with × asks first, by mouse and by keyboard; the sheet follows the group as
// the state reports it; and the keys never leave the top sheet or dialog for the conversation
// behind them.
TEST_F(GruppenTest, RemovingAMemberAsksAndTheKeysStayOnTheSheet) {
  bewegung::setzeAus(false);
  Home& h = oeffneGruppe(GGruppe{QStringLiteral("g:1"), QStringLiteral("Crew"), true, st.eigene, {st.eigene, kA, kB}});
  QWidget* blatt = finde(QStringLiteral("gruppen-blatt"));
  ASSERT_NE(blatt, nullptr);
  // Remembered while the sheet covers the conversation, so the end of the test can check that Tab
  // does not lead to it.
  QWidget* zurueck = finde(QStringLiteral("zurueck"));
  ASSERT_NE(zurueck, nullptr);
  // Tab goes round the sheet alone.
  const QList<QWidget*> runde = test::tabRunde(&h);
  // An empty round would let the loop below pass without checking a single widget.
  ASSERT_FALSE(runde.isEmpty());
  for (QWidget* w : runde) EXPECT_TRUE(blatt->isAncestorOf(w)) << test::namenVon({w}).join("").toStdString();

  // Declined: nothing is removed.
  tippe(QStringLiteral("entfernen-") + kA);
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("entfernen-frage")) != nullptr; }));
  QStringList texte;
  // The question may be spread over several text views, so their texts are joined before the
  // search for the member's short id.
  for (auto* t : finde(QStringLiteral("entfernen-frage"))->findChildren<TextAnsicht*>()) texte << t->text();
  EXPECT_TRUE(texte.join(u' ').contains(data::shortId(kA))) << texte.join(u'|').toStdString();
  tippe(QStringLiteral("nein"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("entfernen-frage")) == nullptr; }));
  // Gives a removal started by mistake the time to show up in aufrufe before the list is checked
  // for being empty.
  QCoreApplication::processEvents();
  EXPECT_TRUE(gst.aufrufe.isEmpty());
  EXPECT_NE(finde(QStringLiteral("mitglied-") + kA), nullptr);

  // Confirmed by keyboard; the state reports the change a moment after the operation ends.
  QWidget* weg = finde(QStringLiteral("entfernen-") + kA);
  // The limit of 20 steps keeps a broken Tab order from hanging the test; the assertion after the
  // loop then reports it.
  for (int i = 0; i < 20 && QApplication::focusWidget() != weg; ++i) drueckeTaste(Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), weg);
  drueckeTaste(Qt::Key_Return);
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("entfernen-frage")) != nullptr; }));
  QWidget* frage = finde(QStringLiteral("entfernen-frage"));
  EXPECT_TRUE(frage->isAncestorOf(QApplication::focusWidget()));
  // While the question is open, the round must shrink from the sheet to the question, although the
  // sheet is still beneath it.
  for (QWidget* w : test::tabRunde(&h))
    EXPECT_TRUE(frage->isAncestorOf(w)) << test::namenVon({w}).join("").toStdString();
  for (int i = 0; i < 5 && QApplication::focusWidget() != finde(QStringLiteral("ja"), frage); ++i)
    drueckeTaste(Qt::Key_Tab);
  drueckeTaste(Qt::Key_Return);
  ASSERT_TRUE(warteBis([&] { return gst.aufrufe.contains(QStringLiteral("entferneAusGruppe|g:1|") + kA); }));
  QCoreApplication::processEvents();
  // With no beiOperation set, the recorded call has changed nothing yet. Both fakes are changed
  // first and melde comes last, so whoever reacts to the report already finds the new members.
  gst.gruppen[0].mitglieder.removeAll(kA);
  st.gruppen[0].mitglieder.removeAll(kA);
  st.melde();
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("mitglied-") + kA) == nullptr; }));
  EXPECT_EQ(textVon(QStringLiteral("gruppen-zahl")), QStringLiteral("2 / 20 members"));
  // Qt destroys widgets given to deleteLater only when their deferred event is delivered, which
  // processEvents alone may not do. The button that had the focus is among what the rebuild
  // replaced, so the focus is judged after the old widgets are really gone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();

  // The keys are still on the sheet: Tab goes round it without reaching "‹", and Return acts on
  // the sheet, not on the conversation under it.
  ASSERT_EQ(h.routen().oben(), blatt);
  // Losing the focused row must not drop the focus or hand it to the conversation.
  EXPECT_TRUE(blatt->isAncestorOf(QApplication::focusWidget()));
  const QList<QWidget*> danach = test::tabRunde(&h);
  ASSERT_FALSE(danach.isEmpty());
  for (QWidget* w : danach) EXPECT_TRUE(blatt->isAncestorOf(w)) << test::namenVon({w}).join("").toStdString();
  EXPECT_FALSE(danach.contains(zurueck));
  EXPECT_TRUE(danach.contains(finde(QStringLiteral("entfernen-") + kB)));
  drueckeTaste(Qt::Key_Return);
  EXPECT_EQ(h.screen, QStringLiteral("chat"));
}

TEST_F(GruppenTest, AddMembersOffersOnlyOthersInTickOrder) {
  Home& h = oeffneGruppe(GGruppe{QStringLiteral("g:1"), QStringLiteral("Crew"), true, st.eigene, {st.eigene, kA}});
  tippe(QStringLiteral("gruppe-hinzufuegen"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("mitglieder-dialog")) != nullptr; }));
  EXPECT_EQ(finde(QStringLiteral("waehle-") + kA), nullptr);   // already a member
  EXPECT_EQ(finde(QStringLiteral("waehle-EIGENE")), nullptr);  // the notes chat
  // kC is ticked before kB, against their order in the contacts, so the recorded "kC,kB" can only
  // come from the order of ticking.
  tippe(QStringLiteral("waehle-") + kC);
  tippe(QStringLiteral("waehle-") + kB);
  tippe(QStringLiteral("ja"));
  ASSERT_TRUE(warteBis([&] { return !gst.aufrufe.isEmpty(); }));
  EXPECT_EQ(gst.aufrufe, QStringList{QStringLiteral("fuegeZuGruppeHinzu|g:1|%1,%2").arg(kC, kB)});
  // Ticked and unticked again: the confirm only closes.
  gst.aufrufe.clear();
  gruppen::gruppenBlatt(h, gst, QStringLiteral("g:1"));
  tippe(QStringLiteral("gruppe-hinzufuegen"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("mitglieder-dialog")) != nullptr; }));
  tippe(QStringLiteral("waehle-") + kB);
  tippe(QStringLiteral("waehle-") + kB);
  tippe(QStringLiteral("ja"));
  // Zero open routes means that both the dialog and the sheet under it have closed.
  ASSERT_TRUE(warteBis([&] { return h.routen().anzahl() == 0; }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(gst.aufrufe.isEmpty());
}

TEST_F(GruppenTest, RenameAndLeaveAskFirst) {
  Home& h = oeffneGruppe(GGruppe{QStringLiteral("g:1"), QStringLiteral("Crew"), true, st.eigene, {st.eigene, kA}});
  tippe(QStringLiteral("gruppe-umbenennen"));
  ASSERT_TRUE(warteBis([&] { return finde<QLineEdit>(QStringLiteral("name-feld")) != nullptr; }));
  EXPECT_EQ(finde<QLineEdit>(QStringLiteral("name-feld"))->text(), QStringLiteral("Crew"));
  EXPECT_EQ(finde<QLineEdit>(QStringLiteral("name-feld"))->maxLength(), 64);
  {
    auto* name = finde<QLineEdit>(QStringLiteral("name-feld"));
    // The colour to expect depends on whether the dialog has already given the field the keys, so
    // it is chosen from the focus at this moment.
    EXPECT_EQ(test::keinKitFeld(name, name->hasFocus() ? h.p().accent : h.p().line), QString());
  }
  // A name of nothing but spaces closes the dialog on confirming but must not reach the state as a
  // rename.
  finde<QLineEdit>(QStringLiteral("name-feld"))->setText(QStringLiteral("   "));
  tippe(QStringLiteral("ja"));
  ASSERT_TRUE(warteBis([&] { return h.routen().anzahl() == 0; }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(gst.aufrufe.isEmpty());
  // Declining has to run first: aufrufe is not cleared between the rounds, so a leave recorded
  // earlier would still be found in the declined round.
  for (const bool ja : {false, true}) {
    gruppen::gruppenBlatt(h, gst, QStringLiteral("g:1"));
    tippe(QStringLiteral("gruppe-verlassen"));
    ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("verlassen-frage")) != nullptr; }));
    tippe(ja ? QStringLiteral("ja") : QStringLiteral("nein"));
    ASSERT_TRUE(warteBis([&] { return h.routen().anzahl() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(gst.aufrufe.contains(QStringLiteral("verlasseGruppe|g:1")), ja);
  }
}

TEST_F(GruppenTest, CreatingAGroupChecksAndOpensItCreatingAListDoesNot) {
  Home& h = oeffne();
  // Collects the ids handed to the callback, which stands in for opening the new conversation.
  QStringList geoeffnet;
  starteAufgabe("test", [&h, this, &geoeffnet] {
    return gruppen::legeGruppeAnDialog(h, gst, [&geoeffnet](QString id) { geoeffnet << id; });
  });
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("gruppe-anlegen")) != nullptr; }));
  EXPECT_EQ(finde<QLineEdit>(QStringLiteral("name-feld"))->maxLength(), 64);
  tippe(QStringLiteral("waehle-") + kA);
  tippe(QStringLiteral("ja"));  // no name
  // A refused confirm keeps the dialog open with its error line, and the tick on kA survives for
  // the second try.
  EXPECT_EQ(textVon(QStringLiteral("dialog-fehler")), en(QStringLiteral("groupInvalid")));
  finde<QLineEdit>(QStringLiteral("name-feld"))->setText(QStringLiteral(" Crew "));
  tippe(QStringLiteral("waehle-") + kC);
  tippe(QStringLiteral("ja"));
  ASSERT_TRUE(warteBis([&] { return !geoeffnet.isEmpty(); }));
  // The name arrives with its spaces, " Crew ", so the dialog checks it but does not trim it. The
  // single entry also shows that the refused confirm started nothing.
  EXPECT_EQ(gst.aufrufe, QStringList{QStringLiteral("legeGruppeAn| Crew |%1,%2").arg(kA, kC)});
  EXPECT_EQ(geoeffnet, QStringList{gst.neueGruppe});

  gst.aufrufe.clear();
  // With only the own id left there is nobody to choose, so the dialog shows its text for no
  // contacts.
  gst.kontakte = {st.eigene};
  starteAufgabe("test", [&h, this] { return gruppen::legeVerteilerAnDialog(h, gst); });
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("verteiler-anlegen")) != nullptr; }));
  EXPECT_EQ(textVon(QStringLiteral("keine-kontakte")), en(QStringLiteral("groupNoContacts")));
  finde<QLineEdit>(QStringLiteral("name-feld"))->setText(QStringLiteral("Family"));
  tippe(QStringLiteral("ja"));
  // The name is fine here; the list is refused because it has no recipient.
  EXPECT_EQ(textVon(QStringLiteral("dialog-fehler")), en(QStringLiteral("listInvalid")));
  // The refused dialog is still open. It is taken away before the contacts change, so that the
  // next one is built with kA.
  h.routen().nimmAlle();
  gst.kontakte = {kA};
  starteAufgabe("test", [&h, this] { return gruppen::legeVerteilerAnDialog(h, gst); });
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("verteiler-anlegen")) != nullptr; }));
  finde<QLineEdit>(QStringLiteral("name-feld"))->setText(QStringLiteral("Family"));
  tippe(QStringLiteral("waehle-") + kA);
  tippe(QStringLiteral("ja"));
  ASSERT_TRUE(warteBis([&] { return !gst.aufrufe.isEmpty(); }));
  EXPECT_EQ(gst.aufrufe, QStringList{QStringLiteral("legeVerteilerAn|Family|") + kA});
  // Still only the id from the group: creating a list has opened nothing.
  EXPECT_EQ(geoeffnet.size(), 1);
}

// Both creating dialogs give their contacts the room they need: every row is seen whole in
// the dialog without scrolling, before and after the error line appears.
TEST_F(GruppenTest, CreatingDialogsShowEveryContactWithoutScrolling) {
  Home& h = oeffne();
  for (const AnlageDialog& f : anlageDialoge(h)) {
    SCOPED_TRACE(f.name);
    starteAufgabe("test", f.oeffnen);
    ASSERT_TRUE(warteBis([&] { return finde(QString::fromLatin1(f.name)) != nullptr; }));
    for (const char* schritt : {"open", "with the error"}) {
      SCOPED_TRACE(schritt);
      // Confirming without a name or a tick brings up the error line, which takes height from the
      // contacts.
      if (std::string_view(schritt) != "open") klicke(finde(QStringLiteral("ja")));
      QCoreApplication::processEvents();
      auto* flaeche = finde<QScrollArea>(QString(), finde(QString::fromLatin1(f.name)));
      ASSERT_NE(flaeche, nullptr);
      for (const QString& k : {kA, kB, kC}) {
        QWidget* z = finde(QStringLiteral("waehle-") + k);
        ASSERT_NE(z, nullptr);
        // The row's place is translated into the coordinates of the visible part of the scroll
        // area. A row that sticks out by one pixel is no longer contained and fails.
        const QRect imFenster(z->mapTo(flaeche->viewport(), QPoint()), z->size());
        EXPECT_TRUE(flaeche->viewport()->rect().contains(imFenster)) << k.toStdString();
      }
      pruefeSicht(QString::fromLatin1(f.name));
    }
    h.routen().nimmAlle();
    // Both dialogs use the same names for their rows and buttons, so the closed one is destroyed
    // before the next is opened and searched.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Both creating dialogs open with the keys in the name field; Tab goes through them in reading
// order and Shift+Tab the other way.
TEST_F(GruppenTest, CreatingDialogsOpenWithTheKeysInTheNameField) {
  bewegung::setzeAus(false);
  Home& h = oeffne();
  for (const AnlageDialog& f : anlageDialoge(h)) {
    SCOPED_TRACE(f.name);
    starteAufgabe("test", f.oeffnen);
    ASSERT_TRUE(warteBis([&] { return finde(QString::fromLatin1(f.name)) != nullptr; }));
    QCoreApplication::processEvents();
    auto* feld = finde<QLineEdit>(QStringLiteral("name-feld"), finde(QString::fromLatin1(f.name)));
    ASSERT_NE(feld, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), feld);
    EXPECT_EQ(test::namenloseFelder(&h), QStringList());
    // The keys are sent to whatever has the focus in the window, not straight to the field, so the
    // text arrives only if the focus is really right.
    QWidget* ziel = h.window()->focusWidget();
    QTest::keyClicks(ziel ? ziel : &h, QStringLiteral("Crew"));
    EXPECT_EQ(feld->text(), QStringLiteral("Crew"));
    // The round starts after the focused name field and ends when it comes back there, which is
    // why that field stands last in both directions.
    const QStringList vor{QStringLiteral("waehle-") + kA, QStringLiteral("waehle-") + kB,
                          QStringLiteral("waehle-") + kC, QStringLiteral("nein"),
                          QStringLiteral("ja"),           QStringLiteral("name-feld")};
    EXPECT_EQ(test::namenVon(test::tabRunde(&h)), vor);
    const QStringList zurueck{QStringLiteral("ja"),           QStringLiteral("nein"),
                              QStringLiteral("waehle-") + kC, QStringLiteral("waehle-") + kB,
                              QStringLiteral("waehle-") + kA, QStringLiteral("name-feld")};
    EXPECT_EQ(test::namenVon(test::tabRunde(&h, false)), zurueck);
    h.routen().nimmAlle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(GruppenTest, ListSheetSendsClosesAndTellsTheCounts) {
  gst.verteiler = {GVerteiler{QStringLiteral("v-1"), QStringLiteral("Family"), {kA, kB, kC}}};
  // The fake's answer to sending: three reached, two failed. It is independent of the three
  // members of the list, and only the hint uses it.
  gst.ergebnis = {3, 2};
  Home& h = oeffne();
  gruppen::verteilerBlatt(h, gst, QStringLiteral("v-1"));
  ASSERT_NE(finde(QStringLiteral("verteiler-blatt")), nullptr);
  EXPECT_EQ(textVon(QStringLiteral("verteiler-name")), QStringLiteral("Family"));
  EXPECT_EQ(finde(QStringLiteral("verteiler-mitglieder"))->findChildren<bausteine::Marke*>().size(), 3);
  finde<QPlainTextEdit>(QStringLiteral("verteiler-text"))->setPlainText(QStringLiteral("Dinner at 7"));
  tippe(QStringLiteral("verteiler-senden"));
  ASSERT_TRUE(warteBis([&] { return h.routen().anzahl() == 0; }));
  EXPECT_EQ(gst.aufrufe, QStringList{QStringLiteral("sendeAnVerteiler|v-1|Dinner at 7")});
  // The sheet has already closed, so the outcome is told by the hint that the routes show over the
  // page beneath.
  EXPECT_EQ(textVon(QString(), h.routen().hinweis()), QStringLiteral("Sent to 3, failed for 2"));
  // Deleting asks nothing and closes at once.
  gst.aufrufe.clear();
  gruppen::verteilerBlatt(h, gst, QStringLiteral("v-1"));
  tippe(QStringLiteral("verteiler-loeschen"));
  // Checked without waiting, because the sheet closes within the tap itself; only the deletion
  // runs on as a task and is waited for.
  EXPECT_EQ(h.routen().anzahl(), 0);
  ASSERT_TRUE(warteBis([&] { return gst.aufrufe.contains(QStringLiteral("loescheVerteiler|v-1")); }));
}

TEST_F(GruppenTest, PasteIntoTheListTextTakesOnlyTextAndSurvivesAnEmptyClipboard) {
  gst.verteiler = {GVerteiler{QStringLiteral("v-1"), QStringLiteral("Family"), {kA, kB}}};
  Home& h = oeffne();
  gruppen::verteilerBlatt(h, gst, QStringLiteral("v-1"));
  test::pruefeEinfuegen(finde<QPlainTextEdit>(QStringLiteral("verteiler-text")));
}

TEST_F(GruppenTest, DeliveryViewListsEveryOtherMember) {
  const GGruppe g{QStringLiteral("g:1"), QStringLiteral("Crew"), true, st.eigene, {st.eigene, kA, kB}};
  gst.gruppen = {g};
  st.gruppen = {g};
  GNachricht n = nachricht(QStringLiteral("m1"), QStringLiteral("hi"), true);
  st.verlauf.insert(g.id, {n});
  // Only kA has received the message, so its row expects "✓✓" while kB stays at "✓".
  gst.zugestellt.insert(QStringLiteral("m1"), {kA});
  Home& h = oeffne(g.id);
  // Goes through the entry that fuelleTeile filled in during set-up, so that wiring is tested
  // along with the view.
  teile.zustellung(h, g.id, n);
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("zustellung")) != nullptr; }));
  EXPECT_EQ(finde(QStringLiteral("zustellung-EIGENE")), nullptr);
  EXPECT_EQ(textVon(QStringLiteral("haken"), finde(QStringLiteral("zustellung-") + kA)), QStringLiteral("✓✓"));
  EXPECT_EQ(textVon(QStringLiteral("haken"), finde(QStringLiteral("zustellung-") + kB)), QStringLiteral("✓"));
  // An unloaded group shows nothing.
  h.routen().nimmAlle();
  gst.gruppen.clear();
  starteAufgabe("test",
                [&h, this] { return gruppen::zeigeZustellung(h, gst, QStringLiteral("g:1"), QStringLiteral("m1")); });
  // There is nothing to wait for when no view should appear, so the task gets one round of events
  // before the routes are counted.
  QCoreApplication::processEvents();
  EXPECT_EQ(h.routen().anzahl(), 0);
}

}  // namespace
}  // namespace kelto
