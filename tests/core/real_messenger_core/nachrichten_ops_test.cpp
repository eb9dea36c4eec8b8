// Operations on messages between installations through kelto-relay as its own process:
// reactions, votes, edits, pins and retractions reach the peer and the sender's other device,
// a retraction removes the attachment files, refused operations change nothing, and typing
// notices travel only as the relay's ephemeral frames.
#include "core/models/umfrage.h"
#include "core/real_messenger_core/kern_relay_hilfe.h"
#include "core/zahlung/zahlungsanfrage.h"
#include "core/zahlung/zahlungsbeleg.h"
#include "support/fehler_text.h"

#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::fehlerTextVon;
using test::runTask;

// An installation with the core's own steps: it keeps its own device list as a user's would.
using Geraet = test::PersonMit<KernVersandSchritte>;

// Reads the current preferences and writes back a copy with the typing setting changed, so that
// the other settings keep their values.
void zeigeTippen(Geraet& g, bool an) {
  const AppPreferences vorher = runTask(g.kern().getPreferences());
  runTask(g.kern().setPreferences(vorher.copyWith({.tippAnzeige = an})));
}

class KernOpsTest : public test::RelayMitLeuten<Geraet> {
 protected:
  void TearDown() override {
    // The late look at the relay's list after a publication (3 s) runs before the cores go.
    if (!leute.empty()) uhr().advance(std::chrono::seconds(4));
    RelayMitLeuten::TearDown();
  }

  Geraet& neu() { return neuMit<KernVersandSchritte>(); }

  // Looks through at most 100 messages of the chat, so one beyond that limit counts as absent. The
  // result is a copy of the stored state at this moment; a wait has to call this again on each
  // turn to see a change.
  static std::optional<Message> nachricht(const Geraet& g, const QString& chat, const QString& id) {
    for (const Message& m : g.repo().verlauf(chat, 100)) {
      if (m.id() == id) return m;
    }
    return std::nullopt;
  }
  // Looks up the message first and then the person who reacted. A missing entry at either level
  // gives an empty string, so a withdrawn reaction and a message without reactions look the same
  // to the caller. The map stays in a local variable because the pointers lead into it.
  static QString reaktion(const Geraet& g, const QString& chat, const QString& id, const QString& von) {
    const Geordnet<QString, Geordnet<QString, QString>> alle = g.repo().reaktionen(chat);
    const Geordnet<QString, QString>* zu = alle.finde(id);
    const QString* r = zu ? zu->finde(von) : nullptr;
    return r ? *r : QString();
  }
  // Works like reaktion, with the poll's id as the first key and the voter as the second; an empty
  // vector means that no vote is stored.
  static std::vector<std::int64_t> stimmeVon(const Geraet& g, const QString& chat, const QString& umfrage,
                                             const QString& von) {
    const auto alle = g.repo().stimmen(chat);
    const auto* zu = alle.finde(umfrage);
    const std::vector<std::int64_t>* s = zu ? zu->finde(von) : nullptr;
    return s ? *s : std::vector<std::int64_t>{};
  }
};

// Each operation is made on one side and must show on both; the clock moves a second between
// them, as a user's would.
TEST_F(KernOpsTest, OperationsReachThePeerInBothDirections) {
  Geraet& a1 = neu();
  Geraet& b = neu();
  kennen(a1, b);
  const QString a = a1.adresse();

  // A sends the text and B the poll, so the cases below act both on a device's own message and on
  // one it received. Both must be stored on both sides first, as the cases refer to them by id.
  const Message text = runTask(a1.kern().sendMessage(b.adresse(), QStringLiteral("Hallo"), std::nullopt, false, {}));
  ASSERT_TRUE(warte([&] { return nachricht(b, a, text.id()).has_value(); }));
  const Message umfrage = runTask(b.kern().sendeUmfrage(a, Umfrage(QStringLiteral("Wann?"), {"Mo", "Di", "Mi"})));
  EXPECT_EQ(umfrage.kind(), MessageKind::umfrage);
  ASSERT_TRUE(warte([&] { return nachricht(a1, b.adresse(), umfrage.id()).has_value(); }));

  // The chat as each device names it, and who sees the change.
  struct Blick {
    Geraet* geraet;
    QString chat;
  };
  // One conversation has two names: A files it under B's address and B under A's. Checking a
  // device with the other's name would find nothing.
  const std::vector<Blick> seiteA{{&a1, b.adresse()}, {&b, a}};
  // tu makes the change on one device; sichtbar is asked repeatedly, on each device with that
  // device's chat name, until the change shows there.
  struct Fall {
    const char* was;
    std::function<void()> tu;
    std::function<bool(const Geraet&, const QString& chat)> sichtbar;
  };
  // The cases share the two messages and build on each other, so their order matters. Unpinning
  // needs the pin before it, and B's reaction has to last until the retraction, which must remove
  // it. A's own reaction is taken back earlier, as a case of its own. Votes are indices from zero:
  // {2} picks "Mi", the third option.
  const std::vector<Fall> faelle{
      {"A reagiert", [&] { runTask(a1.kern().reagiere(b.adresse(), text.id(), QStringLiteral("\U0001F44D"))); },
       [&](const Geraet& g, const QString& c) { return reaktion(g, c, text.id(), a) == QStringLiteral("\U0001F44D"); }},
      {"B reagiert", [&] { runTask(b.kern().reagiere(a, text.id(), QStringLiteral("\u2764"))); },
       [&](const Geraet& g, const QString& c) {
         return reaktion(g, c, text.id(), b.adresse()) == QStringLiteral("\u2764");
       }},
      {"A stimmt ab", [&] { runTask(a1.kern().stimme(b.adresse(), umfrage.id(), {2})); },
       [&](const Geraet& g, const QString& c) {
         return stimmeVon(g, c, umfrage.id(), a) == std::vector<std::int64_t>{2};
       }},
      {"A bearbeitet",
       [&] {
         // The call returns the message as edited, so the sender's result is checked here at once,
         // apart from what the stores show later.
         const Message jetzt = runTask(a1.kern().bearbeite(b.adresse(), text.id(), QStringLiteral("Hallo du")));
         EXPECT_EQ(jetzt.body(), QStringLiteral("Hallo du"));
         EXPECT_TRUE(jetzt.bearbeitet());
       },
       [&](const Geraet& g, const QString& c) {
         const std::optional<Message> m = nachricht(g, c, text.id());
         return m && m->body() == QStringLiteral("Hallo du") && m->bearbeitet();
       }},
      {"B heftet an", [&] { runTask(b.kern().hefteAn(a, umfrage.id(), true)); },
       [&](const Geraet& g, const QString& c) {
         const std::optional<Message> m = nachricht(g, c, umfrage.id());
         return m && m->angeheftet().has_value();
       }},
      {"B loest die Heftung", [&] { runTask(b.kern().hefteAn(a, umfrage.id(), false)); },
       [&](const Geraet& g, const QString& c) {
         const std::optional<Message> m = nachricht(g, c, umfrage.id());
         return m && !m->angeheftet().has_value();
       }},
      {"A nimmt die Reaktion zurueck", [&] { runTask(a1.kern().reagiere(b.adresse(), text.id(), std::nullopt)); },
       [&](const Geraet& g, const QString& c) { return reaktion(g, c, text.id(), a).isEmpty(); }},
      {"A widerruft", [&] { runTask(a1.kern().widerrufe(b.adresse(), text.id())); },
       [&](const Geraet& g, const QString& c) {
         // A retracted message stays in the history as a marked row with an empty body. B's
         // reaction is checked here because A's is already gone by this case and would prove
         // nothing.
         const std::optional<Message> m = nachricht(g, c, text.id());
         return m && m->widerrufen() && m->body().isEmpty() && reaktion(g, c, text.id(), b.adresse()).isEmpty();
       }},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.was);
    uhr().advance(std::chrono::seconds(1));
    fall.tu();
    for (const Blick& blick : seiteA) {
      SCOPED_TRACE(blick.geraet == &a1 ? "A" : "B");
      // The side that acted is waited for as well as its peer. EXPECT lets the remaining cases run
      // after a failure, and the two traces name the case and the side.
      EXPECT_TRUE(warte([&] { return fall.sichtbar(*blick.geraet, blick.chat); }));
    }
  }
  // Every control payload left the outboxes.
  for (const Geraet* g : {&a1, &b}) EXPECT_TRUE(warte([&] { return g->repo().ausgang().empty(); }));
}

TEST_F(KernOpsTest, ARetractionDeletesTheAttachmentFilesOnBothSides) {
  Geraet& a = neu();
  Geraet& b = neu();
  kennen(a, b);
  const QString quelle = a.inst->pfad(QStringLiteral("bild.bin"));
  {
    // The block ends the QFile's life, which flushes and closes it, so that all 5000 bytes are on
    // disk before the core is given the path.
    QFile f(quelle);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(5000, 'x'));
  }
  const Message m = runTask(a.kern().sendeAnhang(b.adresse(), quelle, false, 5000, QStringLiteral("bild.bin")));
  // Waits for the attachment's own entry on B, since the calls that follow work on that entry;
  // finde gives null until it is there.
  ASSERT_TRUE(warte([&] { return b.repo().anhaenge(a.adresse()).finde(m.id()) != nullptr; }));
  const AnhangEintrag geholt = runTask(b.kern().holeAnhang(a.adresse(), m.id()));
  ASSERT_TRUE(geholt.pfad());
  ASSERT_TRUE(QFileInfo::exists(*geholt.pfad()));
  // B now has two files for one attachment, the fetched one and this decrypted copy, and the
  // retraction has to remove both.
  const QString kopie = runTask(b.kern().entschluesselterAnhang(a.adresse(), m.id()));
  ASSERT_TRUE(QFileInfo::exists(kopie));
  // finde returns a pointer into the map, so the map needs a name; with a temporary the pointer
  // would dangle. The path is copied out before the retraction, when it can still be read from the
  // entry.
  const Geordnet<QString, AnhangEintrag> eigeneZeilen = a.repo().anhaenge(b.adresse());
  const AnhangEintrag* eigene = eigeneZeilen.finde(m.id());
  const std::optional<QString> eigenerPfad = eigene ? eigene->pfad() : std::nullopt;

  runTask(a.kern().widerrufe(b.adresse(), m.id()));
  // An own entry without a path leaves no file to look for. The sender's file is checked without a
  // wait, so it must be gone once widerrufe has finished.
  if (eigenerPfad) {
    EXPECT_FALSE(QFileInfo::exists(*eigenerPfad));
  }
  ASSERT_TRUE(warte([&] {
    const std::optional<Message> dort = nachricht(b, a.adresse(), m.id());
    return dort && dort->widerrufen();
  }));
  // There is no further wait here: as soon as the message reads as retracted on B, its files and
  // its attachment entry must already be gone.
  EXPECT_FALSE(QFileInfo::exists(*geholt.pfad()));
  EXPECT_FALSE(QFileInfo::exists(kopie));
  EXPECT_EQ(b.repo().anhaenge(a.adresse()).finde(m.id()), nullptr);
}

// What the operations refuse before anything is stored or queued.
TEST_F(KernOpsTest, RefusedOperationsThrowAndChangeNothing) {
  Geraet& a = neu();
  Geraet& b = neu();
  kennen(a, b);
  const QString chat = b.adresse();
  const Message eigene = runTask(a.kern().sendMessage(chat, QStringLiteral("eins"), std::nullopt, false, {}));
  const Message umfrage = runTask(a.kern().sendeUmfrage(chat, Umfrage(QStringLiteral("Ja?"), {"ja", "nein"})));
  // A message from B is built by hand and put straight into A's store as received, which gives the
  // cases a foreign message without B sending one.
  const Message fremde(QStringLiteral("fremd"), chat, chat, QStringLiteral("von B"), MessageKind::text, false,
                       zeitAusMillis(uhr().nowMillis()), MessageStatus::delivered);
  a.repo().speichereEmpfangen(fremde, *a.kern()._signalStore(), std::nullopt);
  // The outbox has to drain first. Only from an empty start does an empty outbox after each case
  // show that the refused operation queued nothing.
  ASSERT_TRUE(warte([&] { return a.repo().ausgang().empty(); }));
  // Stands for a chat that is no contact of A, so the call fails on the contact before the
  // message's id can matter.
  const QString unbekannt(56, QLatin1Char('a'));

  // The limit counts UTF-8 bytes and not characters: 16 hearts of 3 bytes are 48, and 16 letters x
  // bring it to 64, in just 32 characters. One more letter makes 65 bytes and is refused.
  const QString vierUndSechzig = QString(16, QChar(0x2764)) + QString(16, QLatin1Char('x'));
  ASSERT_EQ(vierUndSechzig.toUtf8().size(), 64);
  // tu is called inside the loop, so each operation begins in its own turn, and fehler is the full
  // text expected, with the exception's name in front.
  struct Fall {
    const char* was;
    std::function<QCoro::Task<>()> tu;
    QString fehler;
  };
  // Drops the message that some operations return, so that they fit the table's Task<> type. An
  // exception still passes through the co_await to the caller. The task is moved into the
  // coroutine's own parameter and lives as long as it is needed.
  auto ohne = [](QCoro::Task<Message> t) -> QCoro::Task<> { co_await std::move(t); };
  // The texts also fix the order of the checks. Three blank characters are refused as empty, but
  // 4097 spaces are reported as too large, so an edit's size is tested before its content. The
  // poll has two options with indices 0 and 1, which puts a vote for 2 outside.
  const std::vector<Fall> faelle{
      {"65 Bytes", [&] { return a.kern().reagiere(chat, eigene.id(), vierUndSechzig + QStringLiteral("y")); },
       QStringLiteral("ArgumentError: zeichen: keine taugliche Reaktion: ") + vierUndSechzig + QStringLiteral("y")},
      {"Leerzeichen", [&] { return a.kern().reagiere(chat, eigene.id(), QStringLiteral("a b")); },
       QStringLiteral("ArgumentError: zeichen: keine taugliche Reaktion: a b")},
      {"Tab", [&] { return a.kern().reagiere(chat, eigene.id(), QStringLiteral("a\tb")); },
       QStringLiteral("ArgumentError: zeichen: keine taugliche Reaktion: a\tb")},
      {"Zeilenumbruch", [&] { return a.kern().reagiere(chat, eigene.id(), QStringLiteral("\n")); },
       QStringLiteral("ArgumentError: zeichen: keine taugliche Reaktion: \n")},
      {"Reaktion ohne Nachricht",
       [&] { return a.kern().reagiere(chat, QStringLiteral("nichts"), QStringLiteral("x")); },
       QStringLiteral("BearbeitungNichtMoeglichException: keine solche Nachricht")},
      {"Reaktion im fremden Chat", [&] { return a.kern().reagiere(unbekannt, eigene.id(), QStringLiteral("x")); },
       QStringLiteral("UnknownContactException: unknown contact: ") + unbekannt},
      {"Stimme ausserhalb", [&] { return a.kern().stimme(chat, umfrage.id(), {2}); },
       QStringLiteral("BearbeitungNichtMoeglichException: keine taugliche Stimme")},
      {"zwei Stimmen bei einer Wahl",
       [&] {
         // Both indices exist, so what is refused here is the number of choices and not their
         // range.
         return a.kern().stimme(chat, umfrage.id(), {0, 1});
       },
       QStringLiteral("BearbeitungNichtMoeglichException: keine taugliche Stimme")},
      {"fremde Nachricht widerrufen", [&] { return a.kern().widerrufe(chat, fremde.id()); },
       QStringLiteral("BearbeitungNichtMoeglichException: nicht widerrufbar")},
      {"fremde Nachricht bearbeiten", [&] { return ohne(a.kern().bearbeite(chat, fremde.id(), QStringLiteral("x"))); },
       QStringLiteral("BearbeitungNichtMoeglichException: nicht bearbeitbar")},
      {"leere Bearbeitung", [&] { return ohne(a.kern().bearbeite(chat, eigene.id(), QStringLiteral(" \t "))); },
       QStringLiteral("BearbeitungNichtMoeglichException: leerer Text")},
      {"4097 Leerzeichen", [&] { return ohne(a.kern().bearbeite(chat, eigene.id(), QString(4097, QLatin1Char(' ')))); },
       QStringLiteral("MessageTooLargeException: message too large: 4097 > 4096 bytes")},
      {"Anheften ohne Nachricht", [&] { return a.kern().hefteAn(chat, QStringLiteral("nichts"), true); },
       QStringLiteral("BearbeitungNichtMoeglichException: keine solche Nachricht")},
      {"Umfrage ohne Optionen", [&] { return ohne(a.kern().sendeUmfrage(chat, Umfrage(QStringLiteral("Leer?"), {}))); },
       QStringLiteral("ArgumentError: umfrage: taugt nicht: Leer?")},
  };
  // Taken after the setup messages are stored, as the count to compare with once the refusals are
  // through.
  const std::vector<Message> vorher = a.repo().verlauf(chat, 100);
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.was);
    EXPECT_EQ(fehlerTextVon(fall.tu()), fall.fehler);
    EXPECT_TRUE(a.repo().ausgang().empty());
  }
  // The count shows that nothing was added or removed, but it would miss a changed text, so the
  // own message's body is compared separately below.
  EXPECT_EQ(a.repo().verlauf(chat, 100).size(), vorher.size());
  EXPECT_TRUE(a.repo().reaktionen(chat).empty());
  EXPECT_TRUE(a.repo().stimmen(chat).empty());
  EXPECT_EQ(nachricht(a, chat, eigene.id())->body(), QStringLiteral("eins"));

  // A reaction of exactly 64 bytes is taken.
  runTask(a.kern().reagiere(chat, eigene.id(), vierUndSechzig));
  // The reaction is read from A's own store under A's own address, so this needs no wait for B.
  EXPECT_EQ(reaktion(a, chat, eigene.id(), a.adresse()), vierUndSechzig);
}

TEST_F(KernOpsTest, PollsAndPaymentMessagesAreStoredAsOwnMessagesAndArrive) {
  Geraet& a = neu();
  Geraet& b = neu();
  kennen(a, b);
  const Zahlungsanfrage anfrage =
      *Zahlungsanfrage::pruefe(Waehrung::bitcoin, QStringLiteral("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"),
                               std::nullopt, QStringLiteral("0.0015"))
           .anfrage();
  const Message m1 = runTask(a.kern().sendeZahlungsanfrage(b.adresse(), anfrage));
  // The receipt names the same address as the request, and 150,000 is 0.0015 bitcoin in satoshi
  // (0.0015 × 100,000,000).
  const Zahlungsbeleg beleg =
      *Zahlungsbeleg::baue({QStringLiteral("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"), std::nullopt, 150'000,
                            std::nullopt, QString(64, QLatin1Char('a'))});
  // The request's id goes along as the message being answered; the last check of the test looks
  // for that link in B's copy.
  const Message m2 = runTask(a.kern().sendeZahlungsbeleg(b.adresse(), beleg, m1.id()));
  const Message m3 =
      runTask(a.kern().sendeUmfrage(b.adresse(), Umfrage(QStringLiteral("Pizza?"), {"ja", "nein"}, true)));
  // Holds pointers to the three sent messages, which live until the end of the test. The body is
  // the exact text that both sides must store.
  struct Erwartet {
    const Message* m;
    MessageKind art;
    QString body;
  };
  for (const Erwartet& e :
       {Erwartet{&m1, MessageKind::zahlung, anfrage.alsJson()},
        Erwartet{&m2, MessageKind::zahlungsbeleg, beleg.alsJson()},
        Erwartet{&m3, MessageKind::umfrage, Umfrage(QStringLiteral("Pizza?"), {"ja", "nein"}, true).alsText()}}) {
    SCOPED_TRACE(e.body.toStdString());
    // The returned message already has its final kind and body, so the sender's side is checked
    // before anything has to arrive.
    EXPECT_EQ(e.m->kind(), e.art);
    EXPECT_EQ(e.m->body(), e.body);
    EXPECT_TRUE(e.m->isMine());
    ASSERT_TRUE(warte([&] { return nachricht(b, a.adresse(), e.m->id()).has_value(); }));
    const Message dort = *nachricht(b, a.adresse(), e.m->id());
    EXPECT_EQ(dort.kind(), e.art);
    EXPECT_EQ(dort.body(), e.body);
    // e.m is the message as it was when sent and does not change afterwards. The status is
    // therefore read anew from A's store on each turn until it says delivered.
    EXPECT_TRUE(warte([&] {
      const std::optional<Message> hier = nachricht(a, b.adresse(), e.m->id());
      return hier && hier->status() == MessageStatus::delivered;
    }));
  }
  // Checked on B, so the link to the request must have travelled with the receipt and not just
  // been kept by the sender.
  EXPECT_EQ(nachricht(b, a.adresse(), m2.id())->antwortAuf(), m1.id());
}

// Typing notices go to the peer's device 1 without a target device, which the relay takes as
// device 1, and are shown only under the receiver's rules.
TEST_F(KernOpsTest, TypingReachesAnActiveContactAndOnlyFreshNoticesShow) {
  Geraet& a = neu();
  Geraet& b1 = neu();
  kennen(a, b1);
  for (Geraet* g : {&a, &b1}) zeigeTippen(*g, true);
  const Message m = runTask(a.kern().sendMessage(b1.adresse(), QStringLiteral("hi"), std::nullopt, false, {}));
  ASSERT_TRUE(warte([&] { return nachricht(b1, a.adresse(), m.id()).has_value(); }));
  // Typing notices carry no session proof, so a receiver takes them only over a session the
  // sender has seen answered: here by B's delivery receipt.
  ASSERT_TRUE(warte([&] {
    const auto sitzung = a.kern()._signalStore()->loadSession({b1.adresse(), 1U});
    return sitzung && !sitzung->unacknowledgedBaseKey();
  }));
  // A precondition for the rest: with a relay that refuses ephemeral frames no notice would go
  // out, and the waits below would fail for that reason.
  ASSERT_TRUE(a.kern().relay()->fluechtigErlaubt());

  // The listener writes into this vector by reference. Declared before the subscription, it is
  // destroyed after it.
  std::vector<std::pair<QString, bool>> bei1;
  async::Subscription abo1 =
      b1.kern().tippen().listen([&](const TippMeldung& t) { bei1.emplace_back(t.chatId(), t.tippt()); });
  // Start and end of typing are separate notices. The first is awaited before the second is sent,
  // so each entry can be matched to its call; the chat id is the sender's address as B names the
  // chat.
  runTask(a.kern().meldeTippen(b1.adresse(), true));
  ASSERT_TRUE(warte([&] { return bei1.size() == 1; }));
  EXPECT_EQ(bei1[0], std::pair(a.adresse(), true));
  runTask(a.kern().meldeTippen(b1.adresse(), false));
  ASSERT_TRUE(warte([&] { return bei1.size() == 2; }));
  EXPECT_EQ(bei1[1], std::pair(a.adresse(), false));
  // Nothing of it entered the outbox.
  EXPECT_TRUE(a.repo().ausgang().empty());

  // The receiver's rules, applied to notices as they arrive.
  bei1.clear();
  // Read once; the loop does not move the manual clock, so a notice stamped 30,000 ms earlier is
  // exactly 30 s old when it is taken.
  const std::int64_t jetzt = uhr().nowMillis();
  struct Fall {
    const char* was;
    ContactState zustand;
    std::int64_t alterMs;
    bool gezeigt;
  };
  // The first two cases mark the edge: 30 s still shows and 31 s does not. The third is fresh, so
  // the open request alone keeps it hidden.
  for (const Fall& fall :
       {Fall{"30 s alt", ContactState::active, 30'000, true}, Fall{"31 s alt", ContactState::active, 31'000, false},
        Fall{"Anfrage offen", ContactState::incomingPending, 0, false}}) {
    SCOPED_TRACE(fall.was);
    // Overwrites B's entry for A with the state this case needs, so a case does not depend on the
    // one before it.
    b1.repo().speichereKontakt(Contact(a.adresse(), zeitAusMillis(1), fall.zustand));
    bei1.clear();
    // The notice is handed to the receiving step directly, past the relay, which lets the test
    // choose its age freely.
    b1.schritte->_nimmTippen(a.adresse(),
                             Payload::tippt(KernVersandSchritte::_neueId(), true, zeitAusMillis(jetzt - fall.alterMs)));
    // The listener is served from the event loop. Without this turn the vector could still be
    // empty, and the cases that expect no notice would pass without proving anything.
    QCoreApplication::processEvents();
    EXPECT_EQ(bei1.size(), fall.gezeigt ? 1U : 0U);
  }
  // Without the preference nothing is shown.
  b1.repo().speichereKontakt(Contact(a.adresse(), zeitAusMillis(1), ContactState::active));
  // The contact is active again after the pending case, and the notice below carries the current
  // time. That leaves the switched-off setting as the one reason for it not to show.
  zeigeTippen(b1, false);
  bei1.clear();
  b1.schritte->_nimmTippen(a.adresse(), Payload::tippt(KernVersandSchritte::_neueId(), true, zeitAusMillis(jetzt)));
  QCoreApplication::processEvents();
  EXPECT_TRUE(bei1.empty());
}

// A relay that refuses ephemeral frames says so at login; then no typing notice is sent.
TEST_F(KernOpsTest, NoTypingNoticeGoesWhileTheRelayRefusesEphemeralFrames) {
  Geraet& a = neu();
  Geraet& b = neu();
  kennen(a, b);
  for (Geraet* g : {&a, &b}) zeigeTippen(*g, true);
  std::vector<bool> gezeigt;
  async::Subscription abo = b.kern().tippen().listen([&](const TippMeldung& t) { gezeigt.push_back(t.tippt()); });

  // The relay comes back on the same port, so the existing installations can log in again without
  // being given a new address.
  const quint16 port = static_cast<quint16>(r.relay.port());
  r.stoppe();
  ASSERT_TRUE(r.starte(port, {QStringLiteral("--ohne-bremse"), QStringLiteral("--ohne-fluechtig")}))
      << r.log.toStdString();
  // What the relay permits is learned at login, so both sides have to connect afresh. Being online
  // is checked first, so that the refusal is read from a login that succeeded.
  for (Geraet* g : {&a, &b}) {
    runTask(g->kern().disconnect());
    runTask(g->kern().connect());
    ASSERT_EQ(g->kern().verbindung(), ConnectionState::online);
    EXPECT_FALSE(g->kern().relay()->fluechtigErlaubt());
  }
  // Shows that messages still get from A to B after the restart; otherwise a broken connection
  // could be the reason that no notice appears.
  const Message vorher = runTask(a.kern().sendMessage(b.adresse(), QStringLiteral("vorher"), std::nullopt, false, {}));
  ASSERT_TRUE(warte([&] { return nachricht(b, a.adresse(), vorher.id()).has_value(); }));

  // The typing setting is on for both sides, so the relay's refusal is what has to hold this
  // notice back. The call itself must finish without an error.
  runTask(a.kern().meldeTippen(b.adresse(), true));
  // A text sent after it arrives after anything sent before it on the same line.
  const Message danach = runTask(a.kern().sendMessage(b.adresse(), QStringLiteral("danach"), std::nullopt, false, {}));
  ASSERT_TRUE(warte([&] { return nachricht(b, a.adresse(), danach.id()).has_value(); }));
  EXPECT_TRUE(gezeigt.empty());
}

}  // namespace
}  // namespace kelto
