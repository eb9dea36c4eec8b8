/*
 * Checks what the chat repository does to messages that are already stored: reactions, votes,
 * pins, edits, revocations, stars, search, receipts, read marks and unread counts. A test stores
 * its messages through repo, applies changes in a fixed order, and compares each answer (applied
 * or refused) with what the repository or a direct query then reads back. Change times are mostly
 * passed in as milliseconds around kStart; stars, receipts and expiry run with the fixture's clock
 * uhr, which a test moves itself. Many tests walk a table whose rows build on the state left by
 * earlier rows, so reordering rows changes the expected results. Direct SQL sets up states the
 * repository would refuse or does not offer.
 */
#include "chat_repository_fixture.h"
#include "core/models/umfrage.h"
#include "core/store/chat_repository/chat_repository.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <functional>
#include <map>
#include <vector>

namespace kelto {
namespace {

using namespace std::chrono_literals;
using test::ChatRepositoryTest;
using test::kStart;
using test::ms;
using test::nachricht;

using test::kAnna;
using test::kBen;
using test::kIch;
// One day in milliseconds: 24 * 3,600 * 1,000. It is the length of the window for edits and for
// revocations tested below.
constexpr std::int64_t kTag = 86'400'000;

class AenderungenTest : public ChatRepositoryTest {
 protected:
  // Stores a message as sent by kIch. Unless sentAt is given, every message carries the same time
  // kStart, so a test that depends on the order of sending has to pass its own.
  void eigene(const QString& id, const QString& chat = kAnna, MessageKind kind = MessageKind::text,
              const QString& body = QStringLiteral("hallo"), std::int64_t sentAt = kStart) {
    repo.speichereEigene(nachricht(id, chat, kIch, true, MessageStatus::sent, {}, kind, body, sentAt), std::nullopt);
  }
  // Each call hands over a fresh store; the temporary lives until the end of the statement, which
  // is as long as the repository call needs it.
  void empfangen(const QString& id, const QString& chat = kAnna, const QString& von = kAnna) {
    repo.speichereEmpfangen(nachricht(id, chat, von, false), *schmutzigerStore(), std::nullopt);
  }
  // Looks only in Anna's chat and dereferences the result unchecked, so the message must exist
  // there under that sender.
  QString body(const QString& id, const QString& sender = kIch) { return repo.nachricht(kAnna, sender, id)->body(); }
};

TEST_F(AenderungenTest, ReactionsNeedAnUnrevokedMessageAndANewerTime) {
  eigene(QStringLiteral("m"));
  eigene(QStringLiteral("weg"));
  // Sets only the flag, so the refusal below rests on the flag alone and not on anything else a
  // real revocation clears.
  sql("UPDATE messages SET widerrufen = 1 WHERE id = 'weg'");
  struct Schritt {
    const char* message;
    const char* von;
    const char* zeichen;
    std::int64_t zeit;
    bool angewandt;
  };
  // The rows run in order against one state. Times are compared per person: carl's reaction at 50
  // is taken although ben's already stands at 101.
  const Schritt schritte[] = {
      {"m", "ben", "👍", 100, true},      {"m", "ben", "❤", 100, false},  // same time: refused
      {"m", "ben", "❤", 99, false},      {"m", "ben", "😂", 101, true},   // later: replaces
      {"m", "carl", "👍", 50, true},      {"weg", "ben", "👍", 200, false},
      {"fehlt", "ben", "👍", 200, false}, {"m", "ben", "", 102, true},  // empty: removes
      {"m", "ben", "🎉", 1, true},                                      // after removal, any time is newer
  };
  for (const Schritt& s : schritte) {
    SCOPED_TRACE(std::string(s.message) + "/" + s.von + "/" + std::to_string(s.zeit));
    EXPECT_EQ(repo.setzeReaktion(kAnna, QString::fromUtf8(s.message), QString::fromUtf8(s.von),
                                 QString::fromUtf8(s.zeichen), ms(s.zeit)),
              s.angewandt);
  }
  // Only "m" is listed: the reactions to the revoked and to the unknown message left nothing
  // behind.
  const auto reaktionen = repo.reaktionen(kAnna);
  ASSERT_EQ(reaktionen.size(), 1u);
  const auto& m = *reaktionen.finde(QStringLiteral("m"));
  ASSERT_EQ(m.size(), 2u);
  // ben's last reaction carries time 1 and carl's 50, so ben comes first although his was written
  // last.
  EXPECT_EQ(m.eintraege()[0], std::make_pair(QStringLiteral("ben"), QStringLiteral("🎉")));  // oldest first
  EXPECT_EQ(m.eintraege()[1], std::make_pair(QStringLiteral("carl"), QStringLiteral("👍")));
}

TEST_F(AenderungenTest, RefusedChangesStillWriteTheStoreDelta) {
  eigene(QStringLiteral("m"));
  const std::int64_t zeitVorher = db->generation();
  // The store goes along with a change so that both are written together. If a refused change
  // dropped it, key state that has already moved on would be lost.
  auto store = schmutzigerStore(11);
  EXPECT_FALSE(repo.setzeReaktion(kAnna, QStringLiteral("fehlt"), kBen, QStringLiteral("x"), ms(1), store.get()));
  EXPECT_FALSE(store->isDirty());
  // A new pre-key makes the store dirty again; otherwise the next refused call would have nothing
  // to write and would prove nothing.
  store->storePreKey(12, signalproto::PreKeyRecord::generate(12));
  EXPECT_FALSE(repo.hefteAn(kAnna, QStringLiteral("fehlt"), true, ms(1), store.get()));
  store->storePreKey(13, signalproto::PreKeyRecord::generate(13));
  EXPECT_FALSE(repo.bearbeite(kAnna, kIch, QStringLiteral("fehlt"), QStringLiteral("x"), ms(kStart), store.get()));
  store->storePreKey(14, signalproto::PreKeyRecord::generate(14));
  EXPECT_EQ(repo.widerrufe(kAnna, kIch, QStringLiteral("fehlt"), ms(kStart), store.get()), std::nullopt);
  store->storePreKey(15, signalproto::PreKeyRecord::generate(15));
  // This message exists but is a text, so the vote is refused by its kind and not because the id
  // is unknown.
  EXPECT_FALSE(repo.setzeStimme(kAnna, QStringLiteral("m"), kBen, {0}, ms(1), store.get()));
  EXPECT_FALSE(store->isDirty());
  // Keys 12 to 15 are stored here, the fifth came with the dirty store.
  EXPECT_EQ(zahl("SELECT count(*) FROM pre_keys"), 5);
  // Each of the five refused calls raises the generation by exactly one, so each wrote in its own
  // transaction.
  EXPECT_EQ(db->generation(), zeitVorher + 5);
}

TEST_F(AenderungenTest, VotesAreCheckedAgainstThePoll) {
  eigene(QStringLiteral("u"), kAnna, MessageKind::umfrage,
         Umfrage(QStringLiteral("Wann?"), {QStringLiteral("heute"), QStringLiteral("morgen"), QStringLiteral("nie")})
             .alsText());
  // The last argument allows several choices; the poll above allows one.
  eigene(QStringLiteral("viele"), kAnna, MessageKind::umfrage,
         Umfrage(QStringLiteral("Was?"), {QStringLiteral("a"), QStringLiteral("b")}, true).alsText());
  // The body looks like a poll, but the kind is text: votes go by the kind, not by what the body
  // can be parsed as.
  eigene(QStringLiteral("text"), kAnna, MessageKind::text, QStringLiteral("{\"f\":\"x\",\"o\":[\"a\",\"b\"]}"));
  struct Schritt {
    const char* umfrage;
    std::vector<std::int64_t> auswahl;
    std::int64_t zeit;
    bool angewandt;
  };
  // "u" has options 0 to 2, so {3} is out of range and {1, 1} names one option twice. A refused
  // vote leaves no time behind: three fail at 10, then {2} at 10 is still taken, and only after
  // that is {1} at 10 too old.
  const Schritt schritte[] = {
      {"u", {1, 1}, 10, false}, {"u", {3}, 10, false},    {"u", {0, 1}, 10, false},  // single choice
      {"u", {2}, 10, true},     {"u", {1}, 10, false},    {"u", {1}, 11, true},     {"viele", {0, 1}, 5, true},
      {"text", {0}, 5, false},  {"fehlt", {0}, 5, false}, {"u", {}, 12, true},  // empty: removes the vote
  };
  for (const Schritt& s : schritte) {
    SCOPED_TRACE(std::string(s.umfrage) + "@" + std::to_string(s.zeit));
    EXPECT_EQ(repo.setzeStimme(kAnna, QString::fromUtf8(s.umfrage), kBen, s.auswahl, ms(s.zeit)), s.angewandt);
  }
  const auto stimmen = repo.stimmen(kAnna);
  // The empty vote at 12 removed the only one on "u", so that poll is no longer listed at all.
  ASSERT_EQ(stimmen.size(), 1u);
  EXPECT_EQ(*stimmen.finde(QStringLiteral("viele"))->finde(kBen), (std::vector<std::int64_t>{0, 1}));

  // An object where a list of option numbers belongs. Reading throws instead of passing over the
  // row.
  sql("INSERT INTO stimmen VALUES ('anna','viele','carl','{\"kaputt\":1}',1)");
  EXPECT_THROW(repo.stimmen(kAnna), TypeError);
}

TEST_F(AenderungenTest, TheFourthPinUnpinsTheOldestAndOlderChangesAreRefused) {
  for (const char* id : {"1", "2", "3", "4"}) eigene(QString::fromUtf8(id));
  EXPECT_TRUE(repo.hefteAn(kAnna, QStringLiteral("1"), true, ms(100)));
  EXPECT_TRUE(repo.hefteAn(kAnna, QStringLiteral("2"), true, ms(200)));
  EXPECT_TRUE(repo.hefteAn(kAnna, QStringLiteral("3"), true, ms(300)));
  EXPECT_TRUE(repo.hefteAn(kAnna, QStringLiteral("4"), true, ms(400)));
  // One column holds both states: a positive time means pinned, a negative one unpinned. The pin
  // pushed out keeps its own time, so 100 becomes -100 and not -400, and any pin later than 100
  // could bring it back.
  EXPECT_EQ(zahl("SELECT angeheftet FROM messages WHERE id = '1'"), -100);
  // Readers see no negative value; an unpinned message simply has no pin time.
  EXPECT_EQ(repo.nachricht(kAnna, kIch, QStringLiteral("1"))->angeheftet(), std::nullopt);
  EXPECT_EQ(repo.nachricht(kAnna, kIch, QStringLiteral("2"))->angeheftet(), ms(200));

  EXPECT_FALSE(repo.hefteAn(kAnna, QStringLiteral("4"), false, ms(399)));  // older than the pin
  EXPECT_FALSE(repo.hefteAn(kAnna, QStringLiteral("1"), true, ms(100)));   // same time as the unpin
  EXPECT_TRUE(repo.hefteAn(kAnna, QStringLiteral("4"), false, ms(401)));
  EXPECT_EQ(zahl("SELECT angeheftet FROM messages WHERE id = '4'"), -401);
  // "2" and "3" remain. Unpinning "4" does not bring back "1", which it had pushed out.
  EXPECT_EQ(zahl("SELECT count(*) FROM messages WHERE angeheftet > 0"), 2);
}

TEST_F(AenderungenTest, EditsStopAtTheTenthAndOutsideTheirWindow) {
  eigene(QStringLiteral("m"));
  for (int i = 1; i <= 10; ++i) {
    EXPECT_TRUE(repo.bearbeite(kAnna, kIch, QStringLiteral("m"), QStringLiteral("neu %1").arg(i), ms(kStart + i)));
  }
  // The time is newer and well inside the window, so only the count of ten stands in the way.
  EXPECT_FALSE(repo.bearbeite(kAnna, kIch, QStringLiteral("m"), QStringLiteral("elf"), ms(kStart + 11)));
  EXPECT_EQ(body(QStringLiteral("m")), QStringLiteral("neu 10"));
  EXPECT_TRUE(repo.nachricht(kAnna, kIch, QStringLiteral("m"))->bearbeitet());

  struct Fall {
    const char* name;
    std::int64_t zeit;
    bool angewandt;
  };
  eigene(QStringLiteral("u"), kAnna, MessageKind::umfrage);
  // The window closes after exactly 24 hours, the last millisecond included. Both refusals by
  // window come before the accepted edit, so they cannot be owed to an earlier edit's time; the
  // last row is refused for just that, as an edit must be newer than the one before.
  const Fall faelle[] = {{"vor dem Senden", kStart - 1, false},
                         {"24 h und 1 ms", kStart + kTag + 1, false},
                         {"genau 24 h", kStart + kTag, true},
                         {"gleiche Zeit wie die letzte", kStart + kTag, false}};
  eigene(QStringLiteral("t"));
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    EXPECT_EQ(repo.bearbeite(kAnna, kIch, QStringLiteral("t"), QStringLiteral("x"), ms(fall.zeit)), fall.angewandt);
  }
  // In the window and never edited, so the refusal comes from the kind: a poll's body cannot be
  // changed.
  EXPECT_FALSE(repo.bearbeite(kAnna, kIch, QStringLiteral("u"), QStringLiteral("x"), ms(kStart + 1)));
  EXPECT_FALSE(repo.bearbeite(kAnna, kBen, QStringLiteral("t"), QStringLiteral("x"), ms(kStart + 1)));
}

TEST_F(AenderungenTest, RevocationEmptiesBodyAndPinAndReturnsAttachmentPaths) {
  repo.speichereEigene(nachricht("m", kAnna, kIch, true), std::nullopt,
                       NeuerAnhang{AnhangEintrag(QStringLiteral("m"), kAnna, kIch, QStringLiteral("a.pdf"), 5,
                                                 AnhangZustand::da, QStringLiteral("/a.pdf")),
                                   QStringLiteral("{}")});
  // Sent 25 hours before kStart, 24 plus 3,600,000 ms, and so an hour past the window when it is
  // revoked below.
  eigene(QStringLiteral("alt"), kAnna, MessageKind::text, QStringLiteral("alt"), kStart - kTag - 3'600'000);
  repo.hefteAn(kAnna, QStringLiteral("m"), true, ms(kStart + 1));
  repo.setzeReaktion(kAnna, QStringLiteral("m"), kBen, QStringLiteral("x"), ms(1));
  // Written directly because the repository takes no votes on a text message; it shows that
  // revoking clears votes whatever the kind.
  sql("INSERT INTO stimmen VALUES ('anna','m','ben','[0]',1)");

  EXPECT_EQ(repo.widerrufe(kAnna, kIch, QStringLiteral("alt"), ms(kStart)), std::nullopt);  // 25 h
  EXPECT_EQ(body(QStringLiteral("alt")), QStringLiteral("alt"));

  // Revoking deletes the attachment row, so the returned paths are what the caller has left to
  // find the files by.
  const std::optional<Aufgeraeumt> weg = repo.widerrufe(kAnna, kIch, QStringLiteral("m"), ms(kStart + 2));
  ASSERT_TRUE(weg.has_value());
  EXPECT_EQ(weg->anzahl, 1);
  EXPECT_EQ(weg->pfade, QStringList{QStringLiteral("/a.pdf")});
  const Message m = repo.nachricht(kAnna, kIch, QStringLiteral("m")).value();
  EXPECT_TRUE(m.widerrufen());
  EXPECT_EQ(m.body(), QString());
  EXPECT_EQ(m.angeheftet(), std::nullopt);
  EXPECT_EQ(zahl("SELECT count(*) FROM anhaenge"), 0);
  EXPECT_EQ(zahl("SELECT count(*) FROM reaktionen"), 0);
  EXPECT_EQ(zahl("SELECT count(*) FROM stimmen"), 0);
  // A second revocation answers nullopt like a refused one, so the same paths are not handed out
  // twice.
  EXPECT_EQ(repo.widerrufe(kAnna, kIch, QStringLiteral("m"), ms(kStart + 3)), std::nullopt);
  EXPECT_FALSE(repo.setzeReaktion(kAnna, QStringLiteral("m"), kBen, QStringLiteral("x"), ms(5)));
  EXPECT_FALSE(repo.setzeStern(kAnna, QStringLiteral("m"), true));
}

TEST_F(AenderungenTest, StarsListNewestFirstWithoutRevokedMessages) {
  for (int i = 0; i < 205; ++i) eigene(QString::number(i));
  for (int i = 0; i < 205; ++i) {
    // Moves the clock before each star so that no two are set at the same moment and the order is
    // definite.
    uhr.advance(1ms);
    EXPECT_TRUE(repo.setzeStern(kAnna, QString::number(i), true));
  }
  sql("UPDATE messages SET widerrufen = 1 WHERE id = '204'");
  EXPECT_TRUE(repo.setzeStern(kAnna, QStringLiteral("0"), false));
  const std::vector<Message> sterne = repo.sterne();
  // Of 205 stars, "204" is revoked and "0" taken back, leaving 203. The list stops at 200, so it
  // runs from "203" down to "4".
  ASSERT_EQ(sterne.size(), 200u);
  EXPECT_EQ(sterne.front().id(), QStringLiteral("203"));
  EXPECT_EQ(sterne.back().id(), QStringLiteral("4"));
}

TEST_F(AenderungenTest, SearchTrimsLowerCasesAndReturnsTheHundredNewest) {
  for (int i = 0; i < 150; ++i) {
    eigene(QString::number(i), kAnna, MessageKind::text, QStringLiteral("Über den GROSSEN Fluss %1").arg(i),
           kStart + i);
  }
  eigene(QStringLiteral("anders"), kAnna, MessageKind::text, QStringLiteral("nichts davon"), kStart + 500);
  // The poll and the revoked message contain the searched text and are newer than every hit, so
  // they would head the list if they were not left out.
  eigene(QStringLiteral("umfrage"), kAnna, MessageKind::umfrage, QStringLiteral("über den grossen fluss"),
         kStart + 600);
  eigene(QStringLiteral("weg"), kAnna, MessageKind::text, QStringLiteral("über den grossen fluss"), kStart + 700);
  sql("UPDATE messages SET widerrufen = 1 WHERE id = 'weg'");

  // Blanks and the tab are trimmed, and case is folded on both sides, the umlaut included: "üBER"
  // finds "Über".
  const std::vector<Message> treffer = repo.suche(QStringLiteral("  üBER den grossen FLUSS \t"));
  // 150 messages match; the hundred newest are 149 down to 50.
  ASSERT_EQ(treffer.size(), 100u);
  EXPECT_EQ(treffer.front().id(), QStringLiteral("149"));
  EXPECT_EQ(treffer.back().id(), QStringLiteral("50"));
  EXPECT_EQ(repo.suche(QStringLiteral("FLUSS 149")).size(), 1u);
  // Only blanks leave an empty search after trimming. It finds nothing, where a plain substring
  // match would find every message.
  EXPECT_TRUE(repo.suche(QStringLiteral(" \t ")).empty());
  EXPECT_TRUE(repo.suche(QStringLiteral("fehlt")).empty());
}

TEST_F(AenderungenTest, GroupReceiptsOnlyForOwnMessagesAndKeepTheFirstTime) {
  const QString gruppe = QStringLiteral("g-1");
  repo.speichereEigene(nachricht("m", gruppe, kIch, true), std::nullopt);
  repo.speichereEmpfangen(nachricht("f", gruppe, kBen, false), *schmutzigerStore(), std::nullopt);
  // "f" came from Ben, so it is not an own message: the answer is nullopt, not an empty set.
  EXPECT_EQ(repo.merkeGruppenQuittung(gruppe, QStringLiteral("f"), kAnna, kIch), std::nullopt);
  // The answer is everyone who has confirmed so far, not just the member of this call.
  EXPECT_EQ(repo.merkeGruppenQuittung(gruppe, QStringLiteral("m"), kAnna, kIch), (std::set<QString>{kAnna}));
  uhr.advance(5s);
  EXPECT_EQ(repo.merkeGruppenQuittung(gruppe, QStringLiteral("m"), kBen, kIch), (std::set<QString>{kAnna, kBen}));
  EXPECT_EQ(repo.merkeGruppenQuittung(gruppe, QStringLiteral("m"), kAnna, kIch), (std::set<QString>{kAnna, kBen}));
  // Anna's second receipt came five seconds later, yet the stored time is still that of the first.
  EXPECT_EQ(zahl("SELECT am FROM gruppen_quittung WHERE mitglied = 'anna'"), kStart);
  EXPECT_TRUE(repo.zugestelltAn(gruppe, QStringLiteral("f")).empty());
}

TEST_F(AenderungenTest, ReadReceiptsMoveOnlySentAndDeliveredUpToTheSeq) {
  using S = MessageStatus;
  // Message 4 is sent, just like 1, but lies past the mark and must stay so. Sending and failed
  // lie within it and stay too, since a read receipt must not turn a message that never went out
  // into a read one.
  const S vorher[] = {S::sending, S::sent, S::delivered, S::failed, S::sent};
  for (int i = 0; i < 5; ++i) {
    repo.speichereEigene(nachricht(QString::number(i), kAnna, kIch, true, vorher[i]), std::nullopt);
  }
  const std::int64_t bis = zahl("SELECT seq FROM messages WHERE id = '3'");
  repo.markiereGelesenBis(kAnna, kIch, bis);
  const S nachher[] = {S::sending, S::read, S::read, S::failed, S::sent};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(repo.nachricht(kAnna, kIch, QString::number(i))->status(), nachher[i]);
  }
}

TEST_F(AenderungenTest, UnreadCountsSkipOwnAndRevokedAndTheReadMarkNeverGoesDown) {
  repo.merkeGelesen(kAnna);
  // Marking a chat without messages still writes a row, with 0.
  EXPECT_EQ(zahl("SELECT bis_seq FROM gelesen WHERE chat_id = 'anna'"), 0);
  empfangen(QStringLiteral("1"));
  empfangen(QStringLiteral("2"));
  eigene(QStringLiteral("3"));
  empfangen(QStringLiteral("4"));
  sql("UPDATE messages SET widerrufen = 1 WHERE id = '4'");
  empfangen(QStringLiteral("x"), kBen, kBen);
  // Anna's count leaves out her chat's own message "3" and the revoked "4".
  EXPECT_EQ(repo.ungelesenJeChat(), (std::map<QString, std::int64_t>{{kAnna, 2}, {kBen, 1}}));

  repo.merkeGelesen(kAnna);
  const std::int64_t mark = zahl("SELECT bis_seq FROM gelesen WHERE chat_id = 'anna'");
  // The mark goes to the highest seq of the chat, whether or not that message counted as unread;
  // here it is the revoked "4".
  EXPECT_EQ(mark, zahl("SELECT max(seq) FROM messages WHERE chat_id = 'anna'"));
  EXPECT_EQ(repo.ungelesenJeChat(), (std::map<QString, std::int64_t>{{kBen, 1}}));
  // With the rows gone there is no highest seq to take. The mark must keep its value and not fall
  // back to the 0 of an empty chat.
  sql("DELETE FROM messages WHERE chat_id = 'anna'");
  repo.merkeGelesen(kAnna);
  EXPECT_EQ(zahl("SELECT bis_seq FROM gelesen WHERE chat_id = 'anna'"), mark);
}

// The counts are kept as messages and marks change; after every kind of write they are what
// counting the message rows gives.
TEST_F(AenderungenTest, KeptUnreadCountsEqualCountingTheRowsAfterEveryWrite) {
  // The reference: counts the rows afresh. The left join keeps chats that have no read mark, and
  // COALESCE then treats the mark as 0, so everything received counts. Chats with nothing unread
  // do not appear.
  const auto gezaehlt = [&] {
    SqliteAnweisung a(db->zumLesen(),
                      "SELECT m.chat_id, COUNT(*) FROM messages m LEFT JOIN gelesen g ON g.chat_id = m.chat_id "
                      "WHERE m.is_mine = 0 AND m.widerrufen = 0 AND m.seq > COALESCE(g.bis_seq, 0) "
                      "GROUP BY m.chat_id");
    std::map<QString, std::int64_t> n;
    while (a.schritt()) n.emplace(a.text(0), a.ganzzahl(1));
    return n;
  };
  const QString gruppe = QStringLiteral("g-1");
  using Zahlen = std::map<QString, std::int64_t>;
  struct Schritt {
    const char* was;
    std::function<void()> tue;
    Zahlen erwartet;
  };
  // The steps share one database and build on each other; each expected map is the total after all
  // steps so far.
  const std::vector<Schritt> schritte = {
      {"received, own and group messages",
       [&] {
         empfangen(QStringLiteral("1"));
         empfangen(QStringLiteral("2"));
         eigene(QStringLiteral("3"));
         empfangen(QStringLiteral("x"), kBen, kBen);
         empfangen(QStringLiteral("g1"), gruppe, kAnna);
         empfangen(QStringLiteral("g2"), gruppe, kBen);
         eigene(QStringLiteral("g3"), gruppe);
       },
       {{kAnna, 2}, {kBen, 1}, {gruppe, 2}}},
      {"a repeated message counts once", [&] { empfangen(QStringLiteral("1")); }, {{kAnna, 2}, {kBen, 1}, {gruppe, 2}}},
      {"read mark", [&] { repo.merkeGelesen(kAnna); }, {{kBen, 1}, {gruppe, 2}}},
      {"after the mark", [&] { empfangen(QStringLiteral("4")); }, {{kAnna, 1}, {kBen, 1}, {gruppe, 2}}},
      {"revoked by its sender",
       [&] { ASSERT_TRUE(repo.widerrufe(kAnna, kAnna, QStringLiteral("4"), ms(kStart + 1000))); },
       {{kBen, 1}, {gruppe, 2}}},
      {"revoked twice",
       [&] { repo.widerrufe(kAnna, kAnna, QStringLiteral("4"), ms(kStart + 2000)); },
       {{kBen, 1}, {gruppe, 2}}},
      {"deleted for oneself",
       [&] {
         // Both arrive after the mark; with "5" deleted, "6" alone remains.
         empfangen(QStringLiteral("5"));
         empfangen(QStringLiteral("6"));
         repo.loescheNachrichtJeder(kAnna, QStringLiteral("5"));
       },
       {{kAnna, 1}, {kBen, 1}, {gruppe, 2}}},
      {"expired",
       [&] {
         // Kept for ten seconds, and the clock moves exactly ten: the message is already expired
         // at the limit. The group is back at its two.
         repo.speichereEmpfangen(nachricht("kurz", gruppe, kBen, false), *schmutzigerStore(), 10s);
         uhr.advance(10s);
         repo.loescheAbgelaufene();
       },
       {{kAnna, 1}, {kBen, 1}, {gruppe, 2}}},
      {"contact removed", [&] { repo.entferneKontakt(kBen); }, {{kAnna, 1}, {gruppe, 2}}},
      {"a read mark on an empty chat",
       [&] {
         // The mark set on the empty chat must not swallow the message that comes after it.
         repo.merkeGelesen(kBen);
         empfangen(QStringLiteral("y"), kBen, kBen);
       },
       {{kAnna, 1}, {kBen, 1}, {gruppe, 2}}},
      {"rows changed by hand",
       [&] {
         // These writes go past the repository, so the kept counts must follow the rows
         // themselves. "4" counts again beside "6", "g2" becomes an own message and "g1" joins "y"
         // in Ben's chat, which leaves the group with none.
         sql("UPDATE messages SET widerrufen = 0 WHERE id = '4'");
         sql("UPDATE messages SET is_mine = 1 WHERE id = 'g2'");
         sql("UPDATE messages SET chat_id = 'ben' WHERE id = 'g1'");
       },
       {{kAnna, 2}, {kBen, 2}}},
      {"marks removed and moved by hand",
       [&] {
         // Without a mark Anna's "1" and "2" count again beside "4" and "6". Ben loses his mark to
         // the group but keeps his two, as both were unread already.
         sql("DELETE FROM gelesen WHERE chat_id = 'anna'");
         sql("UPDATE gelesen SET chat_id = 'g-1' WHERE chat_id = 'ben'");
       },
       {{kAnna, 4}, {kBen, 2}}},
      {"every chat read",
       [&] {
         // A chat that reaches zero leaves the map; it is not kept with a 0.
         for (const QString& chat : {kAnna, kBen, gruppe}) repo.merkeGelesen(chat);
       },
       {}},
  };
  for (const Schritt& s : schritte) {
    SCOPED_TRACE(s.was);
    s.tue();
    // Compared twice: with the fresh count to catch a kept number that drifted, and with the fixed
    // one in case both go wrong the same way.
    EXPECT_EQ(repo.ungelesenJeChat(), gezaehlt());
    EXPECT_EQ(repo.ungelesenJeChat(), s.erwartet);
  }
}

TEST_F(AenderungenTest, BlackeningReplacesTheBody) {
  eigene(QStringLiteral("m"));
  EXPECT_TRUE(repo.schwaerze(kAnna, kIch, QStringLiteral("m")));
  // Six dots for the five letters of "hallo": the replacement does not give away the length.
  EXPECT_EQ(body(QStringLiteral("m")), QStringLiteral("••••••"));
  // A message is found by chat, sender and id together, so the same id under Ben is no match.
  EXPECT_FALSE(repo.schwaerze(kAnna, kBen, QStringLiteral("m")));
}

}  // namespace
}  // namespace kelto
