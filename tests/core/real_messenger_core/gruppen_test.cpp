// Client-side groups between installations on kelto-relay as its own process: the admin's
// operations and their checks, the rules by which members take a group state or a leave, the
// fan-out of a group message with its receipts, members the relay does not know yet, and a
// second device of the sender.
#include "core/real_messenger_core/kern_relay_hilfe.h"
#include "support/fehler_text.h"
#include "tools/relay/relay_hilfe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace kelto {
namespace {

using json::Json;
using test::fehlerTextVon;
using test::Person;
using test::runTask;

Zeit frueher() { return zeitAusMillis(1'700'000'000'000); }

QString neueAdresse() { return relay::test::Identitaet{}.adresse; }

template <typename P>
std::optional<Message> nachricht(const P& p, const QString& chat, const QString& id) {
  const std::vector<Message> v = p.repo().verlauf(chat, 100);
  const auto it = std::find_if(v.begin(), v.end(), [&](const Message& m) { return m.id() == id; });
  return it == v.end() ? std::nullopt : std::optional(*it);
}

// The outbox rows of one kind, by receiving address.
QStringList ausgangAn(const Person& p, PayloadKind art) {
  QStringList an;
  for (const AusgangEintrag& zeile : p.repo().ausgang()) {
    if (Payload::fromBytes(zeile.nutzlast).art() == art) an << zeile.chatId;
  }
  return an;
}

class GruppenTest : public test::KernRelayTest {
 protected:
  struct Drei {
    Person& a;
    Person& b;
    Person& c;
  };
  // Three new identities that all know each other.
  Drei dreiKennenSich() {
    Person& a = neu();
    Person& b = neu();
    Person& c = neu();
    kennen(a, b);
    kennen(a, c);
    kennen(b, c);
    return {a, b, c};
  }

  // A creates a group of the three and waits until B and C stored it.
  QString gruppeDerDrei(const Drei& d) {
    const Gruppe g = runTask(d.a.kern().legeGruppeAn(QStringLiteral("Team"), {d.b.adresse(), d.c.adresse()}));
    EXPECT_TRUE(warte([&] { return d.b.repo().gruppe(g.id()) && d.c.repo().gruppe(g.id()); }));
    return g.id();
  }

  // Status updates of own messages, in order.
  struct Stati {
    std::vector<std::pair<QString, MessageStatus>> liste;
    async::Subscription abo;
    explicit Stati(RealMessengerCore& kern)
        : abo(kern.messageStatusUpdates().listen(
              [this](const MessageStatusUpdate& u) { liste.emplace_back(u.messageId(), u.status()); })) {}
    std::vector<MessageStatus> von(const QString& id) const {
      std::vector<MessageStatus> s;
      for (const auto& [wer, status] : liste) {
        if (wer == id) s.push_back(status);
      }
      return s;
    }
  };
};

TEST_F(GruppenTest, OperationsCheckNameMembersSizeAndRightsBeforeAnythingIsStored) {
  Person& a = neu();
  runTask(a.kern().disconnect());  // the states stay in the outbox
  QStringList kontakte;
  for (int i = 0; i < 20; ++i) {
    kontakte << neueAdresse();
    a.repo().speichereKontakt(Contact(kontakte.back(), frueher(), ContactState::active));
  }
  const QString wartend = neueAdresse();
  a.repo().speichereKontakt(Contact(wartend, frueher(), ContactState::incomingPending));
  const QString fremd = neueAdresse();
  const QString lang(65, QLatin1Char('n'));

  struct Fall {
    const char* name;
    QString gruppenName;
    QStringList mitglieder;
    QString fehler;
  };
  const std::vector<Fall> faelle = {
      {"65 characters", lang, {kontakte[0]}, QStringLiteral("ArgumentError: name: leer oder zu lang: ") + lang},
      {"spaces only",
       QStringLiteral("   "),
       {kontakte[0]},
       QStringLiteral("ArgumentError: name: leer oder zu lang:    ")},
      {"no member", QStringLiteral("x"), {}, QStringLiteral("ArgumentError: mitglieder: 1 bis 19: 0")},
      {"20 others", QStringLiteral("x"), kontakte, QStringLiteral("ArgumentError: mitglieder: 1 bis 19: 20")},
      {"a pending contact",
       QStringLiteral("x"),
       {kontakte[0], wartend},
       QStringLiteral("ArgumentError: mitglied: kein aktiver Kontakt: ") + wartend},
      {"no contact",
       QStringLiteral("x"),
       {fremd},
       QStringLiteral("ArgumentError: mitglied: kein aktiver Kontakt: ") + fremd},
      {"the own address",
       QStringLiteral("x"),
       {a.adresse()},
       QStringLiteral("ArgumentError: mitglied: kein aktiver Kontakt: ") + a.adresse()},
  };
  a.kern().oeffneNotizen();  // the own address is a contact now, and still no member to add
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fehlerTextVon(a.kern().legeGruppeAn(f.gruppenName, f.mitglieder)), f.fehler);
  }
  EXPECT_TRUE(a.repo().alleGruppen().empty());
  EXPECT_TRUE(a.repo().ausgang().empty());

  // 19 others make 20 members; a contact given twice counts once; the name is stored trimmed.
  QStringList neunzehn = kontakte.mid(0, 19);
  neunzehn << kontakte[3];
  std::vector<QString> gemeldet;
  async::Subscription abo = a.kern().gruppenGeaendert().listen([&](const QString& g) { gemeldet.push_back(g); });
  const Gruppe voll = runTask(a.kern().legeGruppeAn(QStringLiteral("  Alle  "), neunzehn));
  EXPECT_TRUE(Gruppe::istGruppenId(voll.id()));
  EXPECT_EQ(voll.name(), QStringLiteral("Alle"));
  EXPECT_EQ(voll.admin(), a.adresse());
  EXPECT_EQ(voll.mitglieder(), QStringList{a.adresse()} + kontakte.mid(0, 19));
  EXPECT_EQ(voll.version(), 1);
  EXPECT_EQ(a.repo().gruppe(voll.id())->standText(), voll.standText());
  // One state per other member waits in the outbox, each with its own id.
  ASSERT_EQ(ausgangAn(a, PayloadKind::gruppenStand), kontakte.mid(0, 19));
  std::set<QString> ids;
  for (const AusgangEintrag& z : a.repo().ausgang()) ids.insert(Payload::fromBytes(z.nutzlast).id());
  EXPECT_EQ(ids.size(), 19U);
  ASSERT_TRUE(warte([&] { return gemeldet.size() == 1; }));
  EXPECT_EQ(gemeldet[0], voll.id());

  // A group of 18 takes two more, not three.
  const Gruppe achtzehn = runTask(a.kern().legeGruppeAn(QStringLiteral("Achtzehn"), kontakte.mid(0, 17)));
  EXPECT_EQ(fehlerTextVon(a.kern().fuegeZuGruppeHinzu(achtzehn.id(), kontakte.mid(17, 3))),
            QStringLiteral("ArgumentError: neue: zu viele Mitglieder: 3"));
  EXPECT_EQ(a.repo().gruppe(achtzehn.id())->version(), 1);
  runTask(a.kern().fuegeZuGruppeHinzu(achtzehn.id(), {kontakte[0], kontakte[17], kontakte[18]}));
  const Gruppe zwanzig = *a.repo().gruppe(achtzehn.id());
  EXPECT_EQ(zwanzig.mitglieder().size(), 20);
  EXPECT_EQ(zwanzig.version(), 2);
  EXPECT_EQ(zwanzig.aufgenommenIn(kontakte[17]), 2);
  EXPECT_EQ(zwanzig.aufgenommenIn(kontakte[0]), 1);
  // Nothing new: nothing happens.
  runTask(a.kern().fuegeZuGruppeHinzu(achtzehn.id(), {kontakte[0]}));
  EXPECT_EQ(a.repo().gruppe(achtzehn.id())->version(), 2);

  // Rights: a group another identity runs, and one this identity was removed from.
  const QString andererAdmin = kontakte[0];
  const Gruppe fremdeGruppe(QStringLiteral("g-") + KernVersandSchritte::_neueId(), QStringLiteral("F"), andererAdmin,
                            {andererAdmin, a.adresse()}, 4);
  a.repo().speichereGruppe(fremdeGruppe);
  const QString entferntId = QStringLiteral("g-") + KernVersandSchritte::_neueId();
  a.repo().speichereGruppe(Gruppe(entferntId, QStringLiteral("E"), a.adresse(), {a.adresse(), andererAdmin}, 2,
                                  Gruppe::Optionen{.aktiv = false}));
  const QString nurAdmin = QStringLiteral("BearbeitungNichtMoeglichException: nur der Admin");
  const QString keinMitglied = QStringLiteral("BearbeitungNichtMoeglichException: nicht mehr Mitglied");
  const QString unbekannt = QStringLiteral("g-") + KernVersandSchritte::_neueId();
  EXPECT_EQ(fehlerTextVon(a.kern().benenneGruppe(fremdeGruppe.id(), QStringLiteral("neu"))), nurAdmin);
  EXPECT_EQ(fehlerTextVon(a.kern().entferneAusGruppe(fremdeGruppe.id(), andererAdmin)), nurAdmin);
  EXPECT_EQ(fehlerTextVon(a.kern().fuegeZuGruppeHinzu(fremdeGruppe.id(), {kontakte[1]})), nurAdmin);
  EXPECT_EQ(fehlerTextVon(a.kern().benenneGruppe(entferntId, QStringLiteral("neu"))), keinMitglied);
  EXPECT_EQ(fehlerTextVon(a.kern().verlasseGruppe(entferntId)), keinMitglied);
  EXPECT_EQ(fehlerTextVon(a.kern().benenneGruppe(unbekannt, QStringLiteral("neu"))),
            UnknownContactException::fuer(unbekannt).text());
  EXPECT_EQ(fehlerTextVon(a.kern().benenneGruppe(voll.id(), lang)),
            QStringLiteral("ArgumentError: name: leer oder zu lang: ") + lang);
  EXPECT_EQ(a.repo().gruppe(fremdeGruppe.id())->version(), 4);
  EXPECT_EQ(a.repo().gruppe(voll.id())->name(), QStringLiteral("Alle"));

  runTask(a.kern().lock());
  EXPECT_EQ(fehlerTextVon(a.kern().legeGruppeAn(QStringLiteral("x"), {kontakte[0]})),
            QStringLiteral("NotInitializedException: ") + QString::fromLatin1(RealMessengerCore::kNichtInitialisiert));
}

TEST_F(GruppenTest, AStateIsTakenOnlyFromTheAdminOrItsSuccessorWithinTheVersionStep) {
  Person& p = neu();
  runTask(p.kern().disconnect());
  const QString ich = p.adresse();
  const QString x = neueAdresse(), y = neueAdresse(), z = neueAdresse(), fremd = neueAdresse();
  for (const QString& k : {x, y, z}) p.repo().speichereKontakt(Contact(k, frueher(), ContactState::active));

  struct Fall {
    const char* name;
    std::optional<Gruppe> bisher;  // stored before, under the row's own id
    QString von;
    Gruppe zustand;
    // Afterwards: version, admin, active, left; none when nothing is stored.
    std::optional<std::tuple<std::int64_t, QString, bool, bool>> danach;
  };
  const QString id = QStringLiteral("g-AAAAAAAAAAAAAAAAAAAAAA");
  const auto g = [&](const QString& admin, const QStringList& m, std::int64_t v, Zuordnung j = {}) {
    return Gruppe(id, QStringLiteral("G"), admin, m, v, Gruppe::Optionen{.aufgenommen = std::move(j)});
  };
  const Gruppe s = g(x, {x, y, ich, z}, 10);  // the successor of x is y
  Gruppe::Aenderung verlassen;
  verlassen.aktiv = false;
  verlassen.verlassen = true;
  verlassen.mitglieder = QStringList{x, y, z};
  const Gruppe links = s.copyWith(verlassen);
  using T = std::tuple<std::int64_t, QString, bool, bool>;
  const std::vector<Fall> faelle = {
      {"from the admin, one ahead", s, x, g(x, {x, y, ich}, 11), T{11, x, true, false}},
      {"the same version", s, x, g(x, {x, y, ich}, 10), T{10, x, true, false}},
      {"65536 ahead", s, x, g(x, {x, y, ich}, 10 + 65536), T{10 + 65536, x, true, false}},
      {"65537 ahead", s, x, g(x, {x, y, ich}, 10 + 65537), T{10, x, true, false}},
      {"a member neither admin nor successor", s, z, g(z, {x, y, ich, z}, 11), T{10, x, true, false}},
      {"an admin field that is not the sender", s, y, g(x, {x, y, ich, z}, 11), T{10, x, true, false}},
      {"the successor with the members but the admin", s, y, g(y, {y, ich, z}, 11), T{11, y, true, false}},
      {"the successor dropping another member too", s, y, g(y, {y, ich}, 11), T{10, x, true, false}},
      {"the admin removes this identity", s, x, g(x, {x, y, z}, 11), T{11, x, false, false}},
      {"after leaving, admitted at a known version", links, x, g(x, {x, y, z, ich}, 11, {{ich, 10}}),
       T{10, x, false, true}},
      {"after leaving, admitted again", links, x, g(x, {x, y, z, ich}, 11, {{ich, 11}}), T{11, x, true, false}},
      {"a new group from an active contact", std::nullopt, x, g(x, {x, ich}, 3), T{3, x, true, false}},
      {"a new group from a stranger", std::nullopt, fremd, g(fremd, {fremd, ich}, 1), std::nullopt},
      {"a new group without this identity", std::nullopt, x, g(x, {x, y}, 1), std::nullopt},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // Each row in a group of its own.
    const QString eigeneId = QStringLiteral("g-") + KernVersandSchritte::_neueId();
    const auto umbenannt = [&](const Gruppe& gruppe) {
      return Gruppe(eigeneId, gruppe.name(), gruppe.admin(), gruppe.mitglieder(), gruppe.version(),
                    Gruppe::Optionen{
                        .aktiv = gruppe.aktiv(), .verlassen = gruppe.verlassen(), .aufgenommen = gruppe.aufgenommen()});
    };
    if (f.bisher) p.repo().speichereGruppe(umbenannt(*f.bisher));
    const Payload stand =
        Payload::gruppenStand(KernVersandSchritte::_neueId(), eigeneId, umbenannt(f.zustand).standText(), frueher());
    p.schritte->_nimmGruppenStand(f.von, stand, *p.kern()._signalStore());
    const std::optional<Gruppe> danach = p.repo().gruppe(eigeneId);
    ASSERT_EQ(danach.has_value(), f.danach.has_value());
    if (!danach) continue;
    EXPECT_EQ(T(danach->version(), danach->admin(), danach->aktiv(), danach->verlassen()), *f.danach);
  }
}

TEST_F(GruppenTest, ALeaveDropsTheMemberAndTheSuccessorAnnouncesTheNextVersion) {
  Person& p = neu();
  runTask(p.kern().disconnect());  // announcements stay in the outbox
  const QString ich = p.adresse();
  const QString x = neueAdresse(), y = neueAdresse(), fremd = neueAdresse();
  struct Fall {
    const char* name;
    QString admin;
    QStringList mitglieder;
    QString von;
    // Afterwards.
    QString admin2;
    QStringList mitglieder2;
    std::int64_t version2;
    bool aktiv2;
    bool verlassen2;
    QStringList staendeAn;  // the new state waits in the outbox for these
  };
  const std::vector<Fall> faelle = {
      {"the admin leaves, this identity follows", x, {x, ich, y}, x, ich, {ich, y}, 6, true, false, {y}},
      {"the admin leaves, another member follows", x, {x, y, ich}, x, y, {y, ich}, 5, true, false, {}},
      {"a member leaves, this identity is admin", ich, {ich, x, y}, y, ich, {ich, x}, 6, true, false, {x}},
      {"a member leaves, another is admin", x, {x, ich, y}, y, x, {x, ich}, 5, true, false, {}},
      {"no member", x, {x, ich, y}, fremd, x, {x, ich, y}, 5, true, false, {}},
      {"another own device left", x, {x, ich, y}, ich, x, {x, y}, 5, false, true, {}},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    for (const AusgangEintrag& z : p.repo().ausgang()) p.repo().trageAusDemAusgang(z.seq);
    const QString id = QStringLiteral("g-") + KernVersandSchritte::_neueId();
    Zuordnung j;
    for (const QString& m : f.mitglieder) j.setze(m, 2);
    p.repo().speichereGruppe(
        Gruppe(id, QStringLiteral("G"), f.admin, f.mitglieder, 5, Gruppe::Optionen{.aufgenommen = j}));
    p.schritte->_nimmAustritt(f.von, Payload::gruppenAustritt(KernVersandSchritte::_neueId(), id, frueher()),
                              *p.kern()._signalStore());
    const Gruppe g = *p.repo().gruppe(id);
    EXPECT_EQ(g.admin(), f.admin2);
    EXPECT_EQ(g.mitglieder(), f.mitglieder2);
    EXPECT_EQ(g.version(), f.version2);
    EXPECT_EQ(g.aktiv(), f.aktiv2);
    EXPECT_EQ(g.verlassen(), f.verlassen2);
    EXPECT_EQ(g.aufgenommen(), Gruppe::nurFuer(j, f.mitglieder2));
    EXPECT_EQ(ausgangAn(p, PayloadKind::gruppenStand), f.staendeAn);
    for (const AusgangEintrag& z : p.repo().ausgang()) {
      EXPECT_EQ(Payload::fromBytes(z.nutzlast).text(), g.standText());
    }
  }
}

TEST_F(GruppenTest, AMessageReachesBothMembersIsDeliveredWithTheSecondReceiptAndTheSuccessorTakesOver) {
  const Drei d = dreiKennenSich();
  Person &a = d.a, &b = d.b, &c = d.c;
  const QString gid = gruppeDerDrei(d);
  for (const Person* p : {&b, &c}) {
    const Gruppe g = *p->repo().gruppe(gid);
    EXPECT_EQ(g.admin(), a.adresse());
    EXPECT_EQ(g.mitglieder(), (QStringList{a.adresse(), b.adresse(), c.adresse()}));
    EXPECT_EQ(g.version(), 1);
    EXPECT_TRUE(g.aktiv());
  }

  // C confirms ten seconds later than B.
  c.kern().setzeQuittungsVerzug([] { return std::chrono::milliseconds(10'000); });
  Stati stati(a.kern());
  std::vector<Message> beiB;
  async::Subscription abo = b.kern().incomingMessages().listen([&](const Message& m) { beiB.push_back(m); });
  const Message m = runTask(a.kern().sendMessage(gid, QStringLiteral("Hallo Team"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return nachricht(b, gid, m.id()) && nachricht(c, gid, m.id()); }));
  for (const Person* p : {&b, &c}) {
    const Message da = *nachricht(*p, gid, m.id());
    EXPECT_EQ(da.body(), QStringLiteral("Hallo Team"));
    EXPECT_EQ(da.senderId(), a.adresse());
    EXPECT_FALSE(da.isMine());
    EXPECT_EQ(da.status(), MessageStatus::delivered);
    EXPECT_EQ(da.sentAt(), m.sentAt());
  }
  ASSERT_TRUE(warte([&] { return beiB.size() == 1; }));
  EXPECT_EQ(beiB[0].chatId(), gid);

  ASSERT_TRUE(warte([&] { return a.repo().zugestelltAn(gid, m.id()) == std::set<QString>{b.adresse()}; }));
  EXPECT_EQ(nachricht(a, gid, m.id())->status(), MessageStatus::sent);
  EXPECT_EQ(stati.von(m.id()), std::vector<MessageStatus>{MessageStatus::sent});
  uhr().advance(std::chrono::seconds(10));
  ASSERT_TRUE(warte([&] { return nachricht(a, gid, m.id())->status() == MessageStatus::delivered; }));
  EXPECT_EQ(a.repo().zugestelltAn(gid, m.id()), (std::set<QString>{b.adresse(), c.adresse()}));
  ASSERT_TRUE(warte([&] { return stati.von(m.id()).size() == 2; }));
  EXPECT_EQ(stati.von(m.id()), (std::vector<MessageStatus>{MessageStatus::sent, MessageStatus::delivered}));
  EXPECT_TRUE(a.repo().ausgang().empty());

  // A member's reaction to it reaches the admin and the other member.
  runTask(b.kern().reagiere(gid, m.id(), QStringLiteral("x")));
  const auto reaktionVonB = [&](const Person& p) {
    const Geordnet<QString, Geordnet<QString, QString>> alle = p.repo().reaktionen(gid);
    const Geordnet<QString, QString>* je = alle.finde(m.id());
    const QString* zeichen = je ? je->finde(b.adresse()) : nullptr;
    return zeichen ? *zeichen : QString();
  };
  ASSERT_TRUE(warte([&] { return reaktionVonB(a) == QStringLiteral("x") && reaktionVonB(c) == QStringLiteral("x"); }));

  // The admin leaves: B follows it and announces version 2, which C takes.
  runTask(a.kern().verlasseGruppe(gid));
  const Gruppe links = *a.repo().gruppe(gid);
  EXPECT_FALSE(links.aktiv());
  EXPECT_TRUE(links.verlassen());
  EXPECT_EQ(links.admin(), b.adresse());
  EXPECT_EQ(links.mitglieder(), (QStringList{b.adresse(), c.adresse()}));
  ASSERT_TRUE(warte([&] {
    const std::optional<Gruppe> beiC = c.repo().gruppe(gid);
    return beiC && beiC->version() == 2 && beiC->admin() == b.adresse();
  }));
  for (const Person* p : {&b, &c}) {
    const Gruppe g = *p->repo().gruppe(gid);
    EXPECT_EQ(g.version(), 2);
    EXPECT_EQ(g.admin(), b.adresse());
    EXPECT_EQ(g.mitglieder(), (QStringList{b.adresse(), c.adresse()}));
    EXPECT_TRUE(g.aktiv());
  }
  // A can no longer write to the group.
  const Message spaet =
      runTask(a.kern().sendMessage(gid, QStringLiteral("noch da?"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return nachricht(a, gid, spaet.id())->status() == MessageStatus::failed; }));

  // A group message from the former member is dropped; A's next text shows it was handled.
  const Payload untergeschoben = Payload::text(KernVersandSchritte::_neueId(), QStringLiteral("untergeschoben"),
                                               frueher(), std::nullopt, std::nullopt);
  runTask(a.schritte->_sendePayload(b.adresse(), Payload::inGruppe(gid, untergeschoben)));
  const Payload danach =
      Payload::text(KernVersandSchritte::_neueId(), QStringLiteral("danach"), frueher(), std::nullopt, std::nullopt);
  runTask(a.schritte->_sendePayload(b.adresse(), danach));
  ASSERT_TRUE(warte([&] { return nachricht(b, a.adresse(), danach.id()).has_value(); }));
  EXPECT_FALSE(nachricht(b, gid, untergeschoben.id()));
  EXPECT_EQ(b.repo().verlauf(gid, 100).size(), 1U);
}

TEST_F(GruppenTest, ARemovedMemberIsDeactivatedByTheStateThatRemovesItAndCanBeAddedAgain) {
  const Drei d = dreiKennenSich();
  Person &a = d.a, &b = d.b, &c = d.c;
  const QString gid = gruppeDerDrei(d);
  std::vector<QString> beiC;
  async::Subscription abo = c.kern().gruppenGeaendert().listen([&](const QString& g) { beiC.push_back(g); });

  runTask(a.kern().entferneAusGruppe(gid, c.adresse()));
  ASSERT_TRUE(warte([&] { return !c.repo().gruppe(gid)->aktiv() && b.repo().gruppe(gid)->version() == 2; }));
  const Gruppe entfernt = *c.repo().gruppe(gid);
  EXPECT_FALSE(entfernt.verlassen());
  EXPECT_EQ(entfernt.mitglieder(), (QStringList{a.adresse(), b.adresse()}));
  EXPECT_EQ(b.repo().gruppe(gid)->mitglieder(), (QStringList{a.adresse(), b.adresse()}));
  ASSERT_TRUE(warte([&] { return !beiC.empty(); }));
  EXPECT_EQ(beiC.back(), gid);
  // The removed member's message fails at once.
  const Message m = runTask(c.kern().sendMessage(gid, QStringLiteral("weg?"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return nachricht(c, gid, m.id())->status() == MessageStatus::failed; }));

  // Added again at version 3: active again, and its messages reach the others.
  runTask(a.kern().fuegeZuGruppeHinzu(gid, {c.adresse()}));
  ASSERT_TRUE(warte([&] { return c.repo().gruppe(gid)->aktiv(); }));
  EXPECT_EQ(c.repo().gruppe(gid)->version(), 3);
  EXPECT_EQ(c.repo().gruppe(gid)->aufgenommenIn(c.adresse()), 3);
  ASSERT_TRUE(warte([&] { return b.repo().gruppe(gid)->version() == 3; }));
  const Message wieder =
      runTask(c.kern().sendMessage(gid, QStringLiteral("wieder da"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return nachricht(a, gid, wieder.id()) && nachricht(b, gid, wieder.id()); }));
  ASSERT_TRUE(warte([&] { return nachricht(c, gid, wieder.id())->status() == MessageStatus::delivered; }));
}

// Removing the only other member leaves the admin alone in the group; that state is what tells
// the removed member, so it must be taken like any other.
TEST_F(GruppenTest, TheLastOtherMemberLearnsOfItsRemovalAndItsMessageFails) {
  Person& a = neu();
  Person& b = neu();
  kennen(a, b);
  const QString gid = runTask(a.kern().legeGruppeAn(QStringLiteral("Zu zweit"), {b.adresse()})).id();
  ASSERT_TRUE(warte([&] { return b.repo().gruppe(gid).has_value(); }));

  runTask(a.kern().entferneAusGruppe(gid, b.adresse()));
  EXPECT_EQ(a.repo().gruppe(gid)->mitglieder(), QStringList{a.adresse()});
  ASSERT_TRUE(warte([&] { return !b.repo().gruppe(gid)->aktiv(); }));
  const Gruppe entfernt = *b.repo().gruppe(gid);
  EXPECT_EQ(entfernt.mitglieder(), QStringList{a.adresse()});
  EXPECT_EQ(entfernt.version(), 2);
  EXPECT_FALSE(entfernt.verlassen());
  const Message m = runTask(b.kern().sendMessage(gid, QStringLiteral("noch da?"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return nachricht(b, gid, m.id())->status() == MessageStatus::failed; }));
}

// B is offline while the admin removes it and writes to the group meanwhile. On reconnecting it
// sends its pending texts and learns of its removal in whichever order the two come; the members
// drop what it sends and answer nothing, so every such text must end failed. What a member
// confirmed before the removal keeps its status.
TEST_F(GruppenTest, TextsOfAMemberRemovedWhileOfflineFailAndWhatAMemberConfirmedKeepsItsStatus) {
  for (const int anzahl : {1, 5}) {
    SCOPED_TRACE(anzahl);
    const Drei d = dreiKennenSich();
    Person &a = d.a, &b = d.b, &c = d.c;
    const QString gid = gruppeDerDrei(d);
    const auto schreibe = [&](const QString& text) {
      return runTask(b.kern().sendMessage(gid, text, std::nullopt, false, std::nullopt));
    };
    const Message beide = schreibe(QStringLiteral("an beide"));
    ASSERT_TRUE(warte([&] { return nachricht(b, gid, beide.id())->status() == MessageStatus::delivered; }));
    // C confirms only after an hour the test never lets pass: this one is confirmed by A alone.
    c.kern().setzeQuittungsVerzug([] { return std::chrono::milliseconds(3'600'000); });
    const Message nurA = schreibe(QStringLiteral("an A"));
    ASSERT_TRUE(warte([&] { return b.repo().zugestelltAn(gid, nurA.id()) == std::set<QString>{a.adresse()}; }));
    ASSERT_TRUE(warte([&] { return nachricht(c, gid, nurA.id()).has_value(); }));

    runTask(b.kern().disconnect());
    runTask(a.kern().entferneAusGruppe(gid, b.adresse()));
    ASSERT_TRUE(warte([&] { return c.repo().gruppe(gid)->version() == 2; }));
    Stati stati(b.kern());
    std::vector<Message> offline;
    for (int i = 0; i < anzahl; ++i) offline.push_back(schreibe(QStringLiteral("offline ") + QString::number(i)));
    for (const Message& m : offline) EXPECT_EQ(nachricht(b, gid, m.id())->status(), MessageStatus::sending);

    runTask(b.kern().connect());
    ASSERT_TRUE(warte([&] { return !b.repo().gruppe(gid)->aktiv(); }));
    const auto alleGescheitert = [&] {
      return std::all_of(offline.begin(), offline.end(), [&](const Message& m) {
        return nachricht(b, gid, m.id())->status() == MessageStatus::failed && !stati.von(m.id()).empty() &&
               stati.von(m.id()).back() == MessageStatus::failed;
      });
    };
    ASSERT_TRUE(warte(alleGescheitert));
    // Another pass sends nothing again.
    b.kern()._stosseNachversandAn();
    runTask(b.kern()._nachversandDurch());
    EXPECT_TRUE(alleGescheitert());
    EXPECT_EQ(nachricht(b, gid, beide.id())->status(), MessageStatus::delivered);
    EXPECT_EQ(nachricht(b, gid, nurA.id())->status(), MessageStatus::sent);

    // A text of B's to each member after them shows that the members handled and dropped them.
    for (const Person* p : {&a, &c}) {
      const Message danach =
          runTask(b.kern().sendMessage(p->adresse(), QStringLiteral("danach"), std::nullopt, false, std::nullopt));
      ASSERT_TRUE(warte([&] { return nachricht(*p, b.adresse(), danach.id()).has_value(); }));
      for (const Message& m : offline) EXPECT_FALSE(nachricht(*p, gid, m.id()));
    }
  }
}

TEST_F(GruppenTest, AMessageStaysSendingUntilAMemberHasItAndMembersTheRelayDidNotKnowAreTriedAgain) {
  struct Fall {
    const char* name;
    bool auchB;  // besides C, the relay does not know B at the first attempt either
  };
  for (const Fall f : {Fall{"nobody reached", true}, Fall{"one member reached", false}}) {
    SCOPED_TRACE(f.name);
    const Drei d = dreiKennenSich();
    Person &a = d.a, &b = d.b, &c = d.c;
    // The group is stored on all three without any message, so that A has no session yet and
    // fetches each member's bundle with the group message.
    const Gruppe g(QStringLiteral("g-") + KernVersandSchritte::_neueId(), QStringLiteral("G"), a.adresse(),
                   {a.adresse(), b.adresse(), c.adresse()}, 1);
    for (const Person* p : {&a, &b, &c}) p->repo().speichereGruppe(g);
    for (const Person* unbekannt : f.auchB ? std::vector{&b, &c} : std::vector{&c}) {
      ASSERT_GE(r.stoerung(Json{{"ort", "http"},
                                {"art", "status"},
                                {"filter", {{"route", "prekey"}, {"adresse", unbekannt->adresse().toStdString()}}},
                                {"wert", {{"status", 404}, {"detail", "unbekannte Adresse"}}},
                                {"mal", 1}}),
                0);
    }
    Stati stati(a.kern());
    const Message m = runTask(a.kern().sendMessage(g.id(), QStringLiteral("hallo"), std::nullopt, false, std::nullopt));
    ASSERT_TRUE(warte([&] { return !stati.von(m.id()).empty(); }));
    runTask(a.kern()._nachversandDurch());
    if (f.auchB) {
      // Reached nobody: still sending, and nothing waits in the outbox.
      EXPECT_EQ(stati.von(m.id()), std::vector<MessageStatus>{MessageStatus::sending});
      EXPECT_EQ(nachricht(a, g.id(), m.id())->status(), MessageStatus::sending);
      EXPECT_TRUE(a.repo().ausgang().empty());
    } else {
      // Sent once B has it; the message for C waits in the outbox.
      EXPECT_EQ(stati.von(m.id()), std::vector<MessageStatus>{MessageStatus::sent});
      EXPECT_EQ(ausgangAn(a, PayloadKind::gruppe), QStringList{c.adresse()});
      ASSERT_TRUE(warte([&] { return nachricht(b, g.id(), m.id()).has_value(); }));
    }
    EXPECT_FALSE(nachricht(c, g.id(), m.id()));

    // The next pass reaches whoever is missing.
    a.kern()._stosseNachversandAn();
    runTask(a.kern()._nachversandDurch());
    ASSERT_TRUE(warte([&] { return nachricht(b, g.id(), m.id()) && nachricht(c, g.id(), m.id()); }));
    EXPECT_TRUE(a.repo().ausgang().empty());
    ASSERT_TRUE(warte([&] { return nachricht(a, g.id(), m.id())->status() == MessageStatus::delivered; }));
    // Each member stored it once.
    EXPECT_EQ(c.repo().verlauf(g.id(), 100).size(), 1U);
  }
}

TEST_F(GruppenTest, AMemberTheRelayDoesNotKnowCostsOneBundleFetchPerPassHoweverManyMessagesWaitForIt) {
  const Drei d = dreiKennenSich();
  Person &a = d.a, &b = d.b, &c = d.c;
  // No session with C yet, and the relay answers every bundle request for C as unknown.
  const Gruppe g(QStringLiteral("g-") + KernVersandSchritte::_neueId(), QStringLiteral("G"), a.adresse(),
                 {a.adresse(), b.adresse(), c.adresse()}, 1);
  for (const Person* p : {&a, &b, &c}) p->repo().speichereGruppe(g);
  const std::int64_t regel = r.stoerung(Json{{"ort", "http"},
                                             {"art", "status"},
                                             {"filter", {{"route", "prekey"}, {"adresse", c.adresse().toStdString()}}},
                                             {"wert", {{"status", 404}, {"detail", "unbekannte Adresse"}}},
                                             {"mal", 0}});
  ASSERT_GE(regel, 0);
  const auto abrufeFuerC = [&] {
    const Json regeln = r.steuere("GET", QStringLiteral("/stoerungen"));
    const Json& liste = regeln.is_object() && regeln.contains("stoerungen") ? regeln["stoerungen"] : regeln;
    for (const Json& eintrag : liste) {
      if (eintrag.value("id", std::int64_t{-1}) == regel) return eintrag.value("treffer", std::int64_t{0});
    }
    return std::int64_t{-1};
  };

  // Three messages reach B; each leaves a row for C in the outbox.
  constexpr int kNachrichten = 3;
  Stati stati(a.kern());
  std::vector<QString> ids;
  for (int i = 0; i < kNachrichten; ++i) {
    const Message m =
        runTask(a.kern().sendMessage(g.id(), QStringLiteral("n%1").arg(i), std::nullopt, false, std::nullopt));
    ids.push_back(m.id());
    ASSERT_TRUE(warte([&] { return !stati.von(m.id()).empty(); }));
    EXPECT_EQ(stati.von(m.id()), std::vector<MessageStatus>{MessageStatus::sent});
  }
  ASSERT_EQ(ausgangAn(a, PayloadKind::gruppe), QStringList(kNachrichten, c.adresse()));

  // Each resend pass asks the relay for C's bundle once, and the rows stay.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    runTask(a.kern()._nachversandDurch());
    const std::int64_t vorher = abrufeFuerC();
    a.kern()._stosseNachversandAn();
    runTask(a.kern()._nachversandDurch());
    EXPECT_EQ(abrufeFuerC() - vorher, 1);
    EXPECT_EQ(ausgangAn(a, PayloadKind::gruppe), QStringList(kNachrichten, c.adresse()));
  }

  // Once the relay knows C, one pass brings C every message the pass skipped before.
  r.steuere("DELETE", QStringLiteral("/stoerungen/%1").arg(regel));
  a.kern()._stosseNachversandAn();
  runTask(a.kern()._nachversandDurch());
  ASSERT_TRUE(warte([&] {
    return std::all_of(ids.begin(), ids.end(), [&](const QString& id) { return nachricht(c, g.id(), id).has_value(); });
  }));
  EXPECT_TRUE(a.repo().ausgang().empty());
}

// A row waits for an address the relay does not know as long as the relay would keep a queued
// message, then goes; a row that fails for any other reason stays however old it is.
TEST_F(GruppenTest, RowsForAnAddressTheRelayDoesNotKnowGoOnceTheyOutliveTheRelaysQueue) {
  struct Fall {
    int status;
    bool alteZeileGeht;
  };
  for (const Fall fall : {Fall{404, true}, Fall{500, false}}) {
    SCOPED_TRACE(fall.status);
    const Drei d = dreiKennenSich();
    Person &a = d.a, &c = d.c;
    const std::int64_t regel =
        r.stoerung(Json{{"ort", "http"},
                        {"art", "status"},
                        {"filter", {{"route", "prekey"}, {"adresse", c.adresse().toStdString()}}},
                        {"wert", {{"status", fall.status}, {"detail", "nicht da"}}},
                        {"mal", 0}});
    ASSERT_GE(regel, 0);
    // Rows as the group fan-out leaves them for a member it could not reach.
    const QString gruppe = QStringLiteral("g-") + KernVersandSchritte::_neueId();
    const auto zeileFuer = [&](const QString& text) {
      const Payload innen = Payload::text(KernVersandSchritte::_neueId(), text, zeitAusMillis(uhr().nowMillis()),
                                          std::nullopt, std::nullopt);
      return a.repo().legeInAusgang(c.adresse(), Payload::inGruppe(gruppe, innen).toBytes());
    };
    // Every installation's clock moves, so the one that stamps the rows and the one in force agree.
    const auto spaeter = [&](std::chrono::milliseconds um) {
      for (Person& p : leute) p.inst->uhr.advance(um);
    };
    const std::int64_t alt = zeileFuer(QStringLiteral("alt"));
    spaeter(std::chrono::milliseconds(kUnbekannteAdresseFristMs - 3'600'000));
    const std::int64_t jung = zeileFuer(QStringLiteral("jung"));
    spaeter(std::chrono::hours(2));

    a.kern()._stosseNachversandAn();
    runTask(a.kern()._nachversandDurch());
    std::vector<std::int64_t> bleiben;
    for (const AusgangEintrag& zeile : a.repo().ausgang()) bleiben.push_back(zeile.seq);
    const std::vector<std::int64_t> erwartet =
        fall.alteZeileGeht ? std::vector<std::int64_t>{jung} : std::vector<std::int64_t>{alt, jung};
    EXPECT_EQ(bleiben, erwartet);
    r.steuere("DELETE", QStringLiteral("/stoerungen/%1").arg(regel));
  }
}

// An installation with the core's own steps: its own device list is the one on the relay, so
// that a second device of its identity is known to it as in use.
struct EchtesGeraet {
  std::unique_ptr<test::Installation> inst;
  std::shared_ptr<KernVersandSchritte> schritte;
  RealMessengerCore& kern() const { return *inst->kern; }
  ChatRepository& repo() const { return *inst->kern->_chatRepo(); }
  QString adresse() const { return inst->kern->_eigeneAdresse(); }
};

class GruppenGeraeteTest : public test::RelayMitLeuten<EchtesGeraet> {
 protected:
  void TearDown() override {
    // The look at the relay's list 3 s after a publication runs before the cores go.
    for (EchtesGeraet& g : leute) g.inst->uhr.advance(std::chrono::seconds(4));
    RelayMitLeuten::TearDown();
  }
  EchtesGeraet& neu() { return neuMit<KernVersandSchritte>(); }
  // Another device of the identity of `erstes`, admitted with a join code on the 2-second ticks
  // of the newest clock.
  EchtesGeraet& zweites(EchtesGeraet& erstes) {
    const QStringList woerter = runTask(erstes.kern().getRecoveryPhrase());
    EchtesGeraet neues;
    neues.inst = std::make_unique<test::Installation>(r.relay, r.lager);
    neues.schritte = std::make_shared<KernVersandSchritte>(*neues.inst->kern);
    neues.kern()._setzeSchritte(neues.schritte);
    neues.kern().setzeQuittungsVerzug([] { return std::chrono::milliseconds(0); });
    runTask(neues.kern().restoreIdentity(woerter));
    runTask(neues.kern().connect());
    leute.push_back(std::move(neues));
    EchtesGeraet& zweites = leute.back();
    const QString code = runTask(erstes.kern().starteHinzufuegen());
    runTask(zweites.kern().trittBei(code));
    const auto drin = [&] {
      return zweites.kern().geraeteStand() == ListenStand::mitglied &&
             zweites.kern().verbindung() == ConnectionState::online;
    };
    for (int i = 0; i < 60 && !QTest::qWaitFor(drin, 300); ++i) uhr().advance(std::chrono::seconds(2));
    EXPECT_TRUE(drin());
    return zweites;
  }
  static bool kenntEigenesGeraet(const EchtesGeraet& g) {
    return !g.kern()._bekannteGeraete(*g.kern()._signalStore(), g.adresse()).empty();
  }
};

TEST_F(GruppenGeraeteTest, TheOtherDeviceOfTheSenderHoldsTheGroupAndItsMessagesAsOwn) {
  EchtesGeraet& a1 = neu();
  EchtesGeraet& b = neu();
  EchtesGeraet& a2 = zweites(a1);
  // The first device builds its session with the second on its next login.
  runTask(a1.kern().disconnect());
  runTask(a1.kern().connect());
  ASSERT_TRUE(warte([&] { return kenntEigenesGeraet(a1); }));
  a1.repo().speichereKontakt(Contact(b.adresse(), frueher(), ContactState::active));
  b.repo().speichereKontakt(Contact(a1.adresse(), frueher(), ContactState::active));

  const Gruppe g = runTask(a1.kern().legeGruppeAn(QStringLiteral("Zwei Geraete"), {b.adresse()}));
  ASSERT_TRUE(warte([&] { return a2.repo().gruppe(g.id()) && b.repo().gruppe(g.id()); }));
  EXPECT_EQ(a2.repo().gruppe(g.id())->standText(), g.standText());
  EXPECT_TRUE(a2.repo().gruppe(g.id())->aktiv());

  const Message m =
      runTask(a1.kern().sendMessage(g.id(), QStringLiteral("von eins"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return nachricht(a2, g.id(), m.id()) && nachricht(b, g.id(), m.id()); }));
  const Message kopie = *nachricht(a2, g.id(), m.id());
  EXPECT_TRUE(kopie.isMine());
  EXPECT_EQ(kopie.senderId(), a1.adresse());
  EXPECT_EQ(kopie.sentAt(), m.sentAt());
  EXPECT_NE(kopie.status(), MessageStatus::sending);
  // B's receipt reaches the first device; the second device sent no receipt to its own identity.
  ASSERT_TRUE(warte([&] { return nachricht(a1, g.id(), m.id())->status() == MessageStatus::delivered; }));
  EXPECT_EQ(a1.repo().zugestelltAn(g.id(), m.id()), std::set<QString>{b.adresse()});

  // The second device writes to the group too.
  const Message m2 =
      runTask(a2.kern().sendMessage(g.id(), QStringLiteral("von zwei"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return nachricht(a1, g.id(), m2.id()) && nachricht(b, g.id(), m2.id()); }));
  EXPECT_TRUE(nachricht(a1, g.id(), m2.id())->isMine());
  EXPECT_EQ(nachricht(b, g.id(), m2.id())->senderId(), a1.adresse());
  ASSERT_TRUE(warte([&] { return nachricht(a2, g.id(), m2.id())->status() == MessageStatus::delivered; }));

  // Leaving on one device leaves on the other.
  runTask(a2.kern().verlasseGruppe(g.id()));
  ASSERT_TRUE(warte([&] { return a1.repo().gruppe(g.id())->verlassen(); }));
  EXPECT_FALSE(a1.repo().gruppe(g.id())->aktiv());
  ASSERT_TRUE(warte([&] { return b.repo().gruppe(g.id())->mitglieder() == QStringList{b.adresse()}; }));
}

// An operation on a one-to-one chat reaches the peer and, as a mirror, the other device of the
// identity that made it.
TEST_F(GruppenGeraeteTest, OperationsReachThePeerAndTheOtherDeviceOfTheirMaker) {
  EchtesGeraet& a1 = neu();
  EchtesGeraet& b = neu();
  EchtesGeraet& a2 = zweites(a1);
  runTask(a1.kern().disconnect());
  runTask(a1.kern().connect());
  ASSERT_TRUE(warte([&] { return kenntEigenesGeraet(a1); }));
  a1.repo().speichereKontakt(Contact(b.adresse(), frueher(), ContactState::active));
  a2.repo().speichereKontakt(Contact(b.adresse(), frueher(), ContactState::active));
  b.repo().speichereKontakt(Contact(a1.adresse(), frueher(), ContactState::active));

  const Message eigene =
      runTask(a1.kern().sendMessage(b.adresse(), QStringLiteral("eins"), std::nullopt, false, std::nullopt));
  const Message fremde =
      runTask(b.kern().sendMessage(a1.adresse(), QStringLiteral("zwei"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] {
    return nachricht(a2, b.adresse(), eigene.id()) && nachricht(a2, b.adresse(), fremde.id()) &&
           nachricht(a1, b.adresse(), fremde.id()) && nachricht(b, a1.adresse(), eigene.id());
  }));

  runTask(a1.kern().reagiere(b.adresse(), fremde.id(), QStringLiteral("x")));
  runTask(a1.kern().hefteAn(b.adresse(), fremde.id(), true));
  runTask(a1.kern().bearbeite(b.adresse(), eigene.id(), QStringLiteral("eins, bearbeitet")));
  const auto reaktion = [&](const EchtesGeraet& g, const QString& chat) {
    const Geordnet<QString, Geordnet<QString, QString>> alle = g.repo().reaktionen(chat);
    const Geordnet<QString, QString>* je = alle.finde(fremde.id());
    const QString* zeichen = je ? je->finde(a1.adresse()) : nullptr;
    return zeichen ? *zeichen : QString();
  };
  const auto ueberall = [&](const std::function<bool(const EchtesGeraet&, const QString&)>& gilt) {
    return gilt(a2, b.adresse()) && gilt(b, a1.adresse());
  };
  EXPECT_TRUE(warte(
      [&] { return ueberall([&](const EchtesGeraet& g, const QString& chat) { return reaktion(g, chat) == "x"; }); }));
  EXPECT_TRUE(warte([&] {
    return ueberall([&](const EchtesGeraet& g, const QString& chat) {
      return nachricht(g, chat, fremde.id())->angeheftet().has_value();
    });
  }));
  EXPECT_TRUE(warte([&] {
    return ueberall([&](const EchtesGeraet& g, const QString& chat) {
      return nachricht(g, chat, eigene.id())->body() == QStringLiteral("eins, bearbeitet");
    });
  }));

  runTask(a1.kern().widerrufe(b.adresse(), eigene.id()));
  EXPECT_TRUE(warte([&] {
    return ueberall(
        [&](const EchtesGeraet& g, const QString& chat) { return nachricht(g, chat, eigene.id())->widerrufen(); });
  }));
}

}  // namespace
}  // namespace kelto
