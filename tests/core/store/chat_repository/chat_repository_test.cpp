/*
 * Runs ChatRepository against the SQLite database of the shared fixture, whose `repo`, `db` and
 * hand-moved clock `uhr` belong to each test. Messages, contacts and attachments go in through the
 * repository and are read back through it, while raw SQL (`sql`, `zahl`, `abfrage`) plants rows or
 * checks columns that the repository's own reads would hide. Two kinds of state recur beside the
 * rows: the session store's dirty flag, which may fall after a commit and not before, and the
 * database generation, which shows whether a call committed at all. Later tests also read SQLite's
 * query plans and step counters to hold the statements to the schema's indexes.
 */
#include "core/store/chat_repository/chat_repository.h"

#include "chat_repository_fixture.h"
#include "core/errors/fehler.h"
#include "core/store/meta_schluessel.h"
#include "core/store/sqlite_api.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <map>
#include <string>

namespace kelto {
namespace {

using namespace std::chrono_literals;
using test::ChatRepositoryTest;
using test::kontakt;
using test::kStart;
using test::ms;
using test::nachricht;

using test::kAnna;
using test::kBen;
using test::kIch;

// The chat, sender and id passed here must be those of the message the attachment is stored with,
// because rows are joined on these three. The fixed name, the size of 1000 and the JSON text are
// compared again by the attachment tests, so a change here has to be made there too.
NeuerAnhang anhang(const QString& chat, const QString& sender, const QString& id, std::optional<QString> pfad,
                   AnhangZustand zustand = AnhangZustand::da, bool einmal = false) {
  return NeuerAnhang{
      AnhangEintrag(id, chat, sender, QStringLiteral("bild.jpg"), 1000, zustand, std::move(pfad), einmal),
      QStringLiteral("{\"n\":\"bild.jpg\"}")};
}

// Contacts.

TEST_F(ChatRepositoryTest, UpsertKeepsAddedAtAndDeviceCheckAndReplacesTheRest) {
  // The first write fills exactly the fields that the second leaves at their defaults, so an
  // upsert that merged instead of replacing would leave "Anna", 3600 or the mute flag behind.
  Contact::Optionen erste;
  erste.displayName = QStringLiteral("Anna");
  erste.fristSekunden = 3600;
  erste.stumm = true;
  repo.speichereKontakt(kontakt(kAnna, kStart, ContactState::incomingPending, erste));
  repo.setzeGeraeteGeprueft(kAnna, 4242);

  // The second write also carries an added time 5000 ms later. The expectation of `kStart` below
  // shows that the stored time wins over the one passed in.
  Contact::Optionen zweite;
  zweite.brauchtNeuereApp = true;
  zweite.angeheftet = true;
  repo.speichereKontakt(kontakt(kAnna, kStart + 5000, ContactState::active, zweite));

  const Contact k = repo.kontakt(kAnna).value();
  EXPECT_EQ(k.addedAt(), ms(kStart));
  EXPECT_EQ(k.state(), ContactState::active);
  EXPECT_EQ(k.displayName(), std::nullopt);
  EXPECT_EQ(k.fristSekunden(), std::nullopt);  // a null lifetime clears the stored one
  EXPECT_FALSE(k.stumm());
  EXPECT_TRUE(k.angeheftet());
  EXPECT_TRUE(k.brauchtNeuereApp());
  // The device check is set through its own call and is no part of the Contact passed in, so the
  // upsert must not reset it. An address without a contact reads as 0 instead of failing.
  EXPECT_EQ(repo.geraeteGeprueft(kAnna), 4242);
  EXPECT_EQ(repo.geraeteGeprueft(kBen), 0);
  EXPECT_EQ(repo.kontakt(kBen), std::nullopt);
}

TEST_F(ChatRepositoryTest, ContactsListNewestFirstAndMapAnyNonzeroFlagAsTrue) {
  repo.speichereKontakt(kontakt(kAnna, kStart));
  repo.speichereKontakt(kontakt(kBen, kStart + 10));
  // Raw SQL plants a 7, to show that the mapper tests for nonzero and not for 1. The 0 beside it
  // proves that the other flag is read from its column as well.
  sql("UPDATE contacts SET verified = 7, zeigt_anwesenheit = 0 WHERE address = 'anna'");
  const std::vector<Contact> alle = repo.alleKontakte();
  // ASSERT ends the test on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(alle.size(), 2u);
  EXPECT_EQ(alle[0].address(), kBen);
  EXPECT_EQ(alle[1].address(), kAnna);
  EXPECT_TRUE(alle[1].verified());
  EXPECT_FALSE(alle[1].zeigtAnwesenheit());
}

TEST_F(ChatRepositoryTest, SessionOnlyWritesWhenDirtyAndMarksCleanAfterCommit) {
  auto store = schmutzigerStore();
  repo.speichereNurSitzung(*store);
  EXPECT_FALSE(store->isDirty());
  EXPECT_EQ(zahl("SELECT count(*) FROM pre_keys"), 1);
  // The second save finds a clean store and must not commit, which shows as an unchanged
  // generation. Taking the value after the first save keeps that save's own commit out of the
  // comparison.
  const std::int64_t generation = db->generation();
  repo.speichereNurSitzung(*store);
  EXPECT_EQ(db->generation(), generation);

  // A new store with pre-key id 8 makes this write distinguishable from the first one, which had
  // already left a pre-key in the table.
  auto zweiter = schmutzigerStore(8);
  repo.speichereKontaktUndSitzung(kontakt(kAnna), *zweiter);
  EXPECT_FALSE(zweiter->isDirty());
  EXPECT_EQ(zahl("SELECT count(*) FROM pre_keys WHERE id = 8"), 1);
  EXPECT_TRUE(repo.kontakt(kAnna).has_value());
}

TEST_F(ChatRepositoryTest, StaleGenerationLeavesContactUnwrittenAndStoreDirty) {
  {
    // Another writer commits behind this handle's back.
    SqliteVerbindung fremd = test::rohOeffnen(db->pfad(), test::datenbankSchluessel());
    // The repository's handle still remembers the generation it last saw, so after this change its
    // next write must notice the mismatch. The enclosing scope destroys `fremd` before the
    // repository writes.
    fremd.fuehreAus("UPDATE meta SET value = '99' WHERE key = 'generation'");
  }
  auto store = schmutzigerStore();
  EXPECT_THROW(repo.speichereKontaktUndSitzung(kontakt(kAnna), *store), StaleStateException);
  // The store has to stay dirty because nothing of it reached the database; if it were marked
  // clean, a later save would skip the pre-key and the session state would be lost.
  EXPECT_TRUE(store->isDirty());
  EXPECT_EQ(repo.kontakt(kAnna), std::nullopt);
  EXPECT_EQ(zahl("SELECT count(*) FROM pre_keys"), 0);
  // The receiving path has to make the same check. It can reuse the store, since the first refused
  // write left it dirty.
  EXPECT_THROW(repo.speichereEmpfangen(nachricht("m1", kAnna, kAnna, false), *store, std::nullopt),
               StaleStateException);
  EXPECT_EQ(repo.nachricht(kAnna, kAnna, QStringLiteral("m1")), std::nullopt);
  EXPECT_TRUE(store->isDirty());
}

TEST_F(ChatRepositoryTest, RemovingAContactCascadesAndReturnsOnlyPresentPaths) {
  repo.speichereKontakt(kontakt(kAnna));
  repo.speichereKontakt(kontakt(kBen));
  // Both chats get the same message ids, so a delete that matched on the id without the chat would
  // take Ben's rows too and fail the counts below.
  for (const QString& chat : {kAnna, kBen}) {
    // Of the two messages, a1 has a file and a2 has a null path. The returned list must therefore
    // hold one path per chat at most, with no empty entry for a2.
    repo.speichereEigene(nachricht("a1", chat, kIch, true), std::nullopt, anhang(chat, kIch, "a1", chat + "/1.bin"));
    repo.speichereEigene(nachricht("a2", chat, kIch, true), std::nullopt, anhang(chat, kIch, "a2", std::nullopt));
    repo.legeInAusgang(chat, "nutzlast");
  }
  sql("INSERT INTO reaktionen VALUES ('anna','a1','anna','x',1), ('ben','a1','ben','x',1);"
      "INSERT INTO stimmen VALUES ('anna','a1','anna','[0]',1), ('ben','a1','ben','[0]',1);"
      "INSERT INTO gelesen VALUES ('anna', 2)");

  const Aufgeraeumt weg = repo.entferneKontakt(kAnna);
  // The count stays 0 although two messages of Anna's are deleted with the contact; callers of
  // `entferneKontakt` get the paths from the result, not a number of messages.
  EXPECT_EQ(weg.anzahl, 0);
  EXPECT_EQ(weg.pfade, QStringList{QStringLiteral("anna/1.bin")});
  // Each table is checked both ways: nothing left for Anna, and something still there for Ben, so
  // that neither a missed table nor a delete without a chat condition can pass.
  for (const char* tabelle : {"anhaenge", "messages", "reaktionen", "stimmen", "ausgang"}) {
    SCOPED_TRACE(tabelle);
    EXPECT_EQ(zahl(std::string("SELECT count(*) FROM ") + tabelle + " WHERE chat_id = 'anna'"), 0);
    EXPECT_GT(zahl(std::string("SELECT count(*) FROM ") + tabelle + " WHERE chat_id = 'ben'"), 0);
  }
  EXPECT_EQ(repo.kontakt(kAnna), std::nullopt);
  EXPECT_TRUE(repo.kontakt(kBen).has_value());
  EXPECT_EQ(zahl("SELECT count(*) FROM gelesen"), 1);  // the read mark is left alone
}

TEST_F(ChatRepositoryTest, RemovingATrustedContactEditsTheRemoteWipeSettingsOnlyWhenNamed) {
  // The settings are one JSON value. As read back below, `an` is the switch, `k` the threshold,
  // `v` the trusted addresses, `a` the requests by address and `f` the due time in milliseconds.
  const std::string gespeichert = R"({"an":true,"k":3,"v":["anna","carl"],"a":{"anna":5,"carl":6},"f":1760000000000})";
  sql("INSERT INTO meta VALUES ('fernloeschung', '" + gespeichert + "')");

  // Ben is not named in the settings. Comparing the raw text, not the parsed values, also catches
  // a needless rewrite that would merely reorder or reformat the JSON.
  repo.entferneKontakt(kBen);
  EXPECT_EQ(abfrage("SELECT value FROM meta WHERE key = 'fernloeschung'"), QString::fromStdString(gespeichert));

  // Anna has to vanish from both the trusted list and the requests. The result is parsed before
  // comparing, so the exact text of the rewritten JSON is left open.
  repo.entferneKontakt(kAnna);
  const Fernloeschung f = repo._fernloeschungAus(abfrage("SELECT value FROM meta WHERE key = 'fernloeschung'"));
  EXPECT_TRUE(f.an());
  // The threshold stays 3 although one trusted address remains; removing a contact does not adjust
  // it.
  EXPECT_EQ(f.schwelle(), 3);
  EXPECT_EQ(f.vertraute(), QStringList{QStringLiteral("carl")});
  EXPECT_EQ(f.anfragen(), (Zuordnung{{QStringLiteral("carl"), 6}}));
  EXPECT_EQ(f.faellig(), ms(1'760'000'000'000));

  // Unreadable settings count as the defaults, which name nobody: the row stays as it is.
  sql("UPDATE meta SET value = '{kaputt' WHERE key = 'fernloeschung'");
  repo.entferneKontakt(QStringLiteral("carl"));
  EXPECT_EQ(abfrage("SELECT value FROM meta WHERE key = 'fernloeschung'"), QStringLiteral("{kaputt"));
}

TEST_F(ChatRepositoryTest, NeedsNewerAppChangesOnlyAnExistingDifferentFlag) {
  repo.speichereKontakt(kontakt(kAnna));
  const std::int64_t generation = db->generation();
  // Both refusals must happen without a commit: Ben has no contact row, and Anna's flag is already
  // false. The return value tells the caller whether anything changed.
  EXPECT_FALSE(repo.setzeBrauchtNeuereApp(kBen, true));
  EXPECT_FALSE(repo.setzeBrauchtNeuereApp(kAnna, false));
  EXPECT_EQ(db->generation(), generation);
  EXPECT_TRUE(repo.setzeBrauchtNeuereApp(kAnna, true));
  EXPECT_TRUE(repo.kontakt(kAnna)->brauchtNeuereApp());
  EXPECT_FALSE(repo.setzeBrauchtNeuereApp(kAnna, true));
}

// Messages.

TEST_F(ChatRepositoryTest, ReceivedDuplicateIsNotNewAndTheStoreIsWrittenBothTimes) {
  auto store = schmutzigerStore(1);
  EXPECT_TRUE(repo.speichereEmpfangen(nachricht("m1", kAnna, kAnna, false), *store, std::nullopt));
  EXPECT_FALSE(store->isDirty());
  // A further pre-key makes the store dirty again before the repeat. The second call must write it
  // even though the message is a duplicate, hence two pre-keys and one message at the end.
  store->storePreKey(2, signalproto::PreKeyRecord::generate(2));
  EXPECT_FALSE(repo.speichereEmpfangen(nachricht("m1", kAnna, kAnna, false), *store, std::nullopt));
  EXPECT_FALSE(store->isDirty());
  EXPECT_EQ(zahl("SELECT count(*) FROM pre_keys"), 2);
  EXPECT_EQ(zahl("SELECT count(*) FROM messages"), 1);
}

// Marks of arrivals not yet announced name their rows (one id in two chats is two marks),
// oldest first; a mark whose row went names nothing and goes with the orphans.
TEST_F(ChatRepositoryTest, ArrivalMarksNameTheirRowsOldestFirstAndAreClearedByMessageOrWhenTheRowIsGone) {
  auto store = schmutzigerStore();
  const Message anna = nachricht("m1", kAnna, kAnna, false);
  const Message ben = nachricht("m1", kBen, kBen, false);
  const Message zweite = nachricht("m2", kAnna, kAnna, false);
  // The message is stored before its mark is set, because a mark is listed by way of the row it
  // names. The order of this loop is the order expected from `unangekuendigte`.
  for (const Message& m : {anna, ben, zweite}) {
    repo.speichereEmpfangen(m, *store, std::nullopt);
    repo.merkeUnangekuendigt(m);
  }
  // m3 is stored without a mark and must therefore never appear in the lists below; being received
  // is not enough.
  repo.speichereEmpfangen(nachricht("m3", kAnna, kAnna, false), *store, std::nullopt);
  // Chat and id are joined into one string because "m1" exists in two chats and the id alone would
  // not tell which mark was cleared.
  const auto kennungen = [&] {
    QStringList liste;
    for (const Message& m : repo.unangekuendigte()) liste << m.chatId() + QLatin1Char('/') + m.id();
    return liste;
  };
  // Counting the raw meta rows shows marks whose message is gone, which `unangekuendigte` passes
  // over.
  const std::string marken = "SELECT count(*) FROM meta WHERE key LIKE 'unangekuendigt:%'";
  EXPECT_EQ(kennungen(), (QStringList{QStringLiteral("anna/m1"), QStringLiteral("ben/m1"), QStringLiteral("anna/m2")}));

  // The call works on the connection of a transaction that the caller opens, so clearing marks can
  // be part of a larger write. With `false` it removes the mark of the given message and leaves
  // orphaned ones.
  db->transaction([&](SqliteVerbindung& v) { ChatRepository::vergissUnangekuendigte(v, {anna}, false); });
  EXPECT_EQ(kennungen(), (QStringList{QStringLiteral("ben/m1"), QStringLiteral("anna/m2")}));
  // Deleting Ben's message hides its mark from the list but does not delete it: one name is listed
  // while two marks are still counted.
  repo.loescheNachrichtJeder(kBen, QStringLiteral("m1"));
  EXPECT_EQ(kennungen(), QStringList{QStringLiteral("anna/m2")});
  EXPECT_EQ(zahl(marken), 2);
  // An empty list with `true` clears nothing by message and sweeps just the orphans, which takes
  // the count from 2 to 1 and leaves the live mark on m2.
  db->transaction([&](SqliteVerbindung& v) { ChatRepository::vergissUnangekuendigte(v, {}, true); });
  EXPECT_EQ(zahl(marken), 1);
  EXPECT_EQ(kennungen(), QStringList{QStringLiteral("anna/m2")});
}

TEST_F(ChatRepositoryTest, ForeignIdCollisionIsRefusedForReceivedButNotForOwnMessages) {
  // The temporary store lives until the end of this full expression, so it outlasts the call that
  // writes it.
  repo.speichereEmpfangen(nachricht("m1", QStringLiteral("g-1"), kAnna, false), *schmutzigerStore(), std::nullopt);
  // The id counts as taken for anyone but its own sender: Ben collides with Anna's m1, while Anna
  // asking about her own message does not.
  EXPECT_TRUE(repo.kennungFremdBelegt(QStringLiteral("g-1"), QStringLiteral("m1"), kBen));
  EXPECT_FALSE(repo.kennungFremdBelegt(QStringLiteral("g-1"), QStringLiteral("m1"), kAnna));

  auto store = schmutzigerStore(2);
  EXPECT_FALSE(repo.speichereEmpfangen(nachricht("m1", QStringLiteral("g-1"), kBen, false), *store, std::nullopt,
                                       anhang(QStringLiteral("g-1"), kBen, "m1", std::nullopt)));
  EXPECT_FALSE(store->isDirty());  // the ratchet state is kept although the message is not
  EXPECT_EQ(zahl("SELECT count(*) FROM pre_keys WHERE id = 2"), 1);
  EXPECT_EQ(repo.nachricht(QStringLiteral("g-1"), kBen, QStringLiteral("m1")), std::nullopt);
  EXPECT_EQ(zahl("SELECT count(*) FROM anhaenge"), 0);  // no attachment row on another sender's id

  // Own messages skip the collision check. The row can exist beside Anna's because messages are
  // told apart by chat, sender and id together.
  repo.speichereEigene(nachricht("m1", QStringLiteral("g-1"), kIch, true), std::nullopt);
  EXPECT_TRUE(repo.nachricht(QStringLiteral("g-1"), kIch, QStringLiteral("m1")).has_value());
}

TEST_F(ChatRepositoryTest, LifetimeGivesExpiryFromStoringTimeAndOwnMessagesTheirFrist) {
  // The expiry counts from the time of storing, at which the clock stands at `kStart`: 60 s become
  // 60,000 ms on top of it.
  repo.speichereEmpfangen(nachricht("r", kAnna, kAnna, false), *schmutzigerStore(), 60s);
  repo.speichereEigene(nachricht("o1", kAnna, kIch, true), std::nullopt);
  repo.speichereEigene(nachricht("o2", kAnna, kIch, true), 90s);
  EXPECT_EQ(zahl("SELECT expires_at FROM messages WHERE id = 'r'"), kStart + 60'000);
  EXPECT_EQ(abfrage("SELECT frist FROM messages WHERE id = 'r'"), std::nullopt);
  EXPECT_EQ(zahl("SELECT received_at FROM messages WHERE id = 'r'"), kStart);
  EXPECT_EQ(abfrage("SELECT expires_at FROM messages WHERE id = 'o1'"), std::nullopt);
  // An own message without a lifetime stores 0 here, whereas the received one has NULL. The column
  // holds seconds, so 90 s are stored as 90 and not as 90,000.
  EXPECT_EQ(zahl("SELECT frist FROM messages WHERE id = 'o1'"), 0);
  EXPECT_EQ(abfrage("SELECT received_at FROM messages WHERE id = 'o1'"), std::nullopt);
  EXPECT_EQ(zahl("SELECT frist FROM messages WHERE id = 'o2'"), 90);
  // The received message ends after 60 s and the own one with a lifetime would end after 90 s, so
  // the earlier one is returned. The own message without a lifetime has a NULL expiry and must not
  // count.
  EXPECT_EQ(repo.naechsterVerfall(), ms(kStart + 60'000));
}

TEST_F(ChatRepositoryTest, ReceivedWithContactWritesBothOrNeither) {
  auto store = schmutzigerStore();
  EXPECT_TRUE(repo.speichereEmpfangenMitKontakt(nachricht("m1", kAnna, kAnna, false),
                                                kontakt(kAnna, kStart, ContactState::incomingPending), *store,
                                                std::nullopt));
  EXPECT_EQ(repo.kontakt(kAnna)->state(), ContactState::incomingPending);
  EXPECT_FALSE(store->isDirty());
  // An attachment insert that fails (a trigger stands in for a full disk) takes the contact,
  // the message and the store delta with it.
  sql("CREATE TRIGGER kaputt BEFORE INSERT ON anhaenge BEGIN SELECT RAISE(ABORT, 'voll'); END");
  // The new store carries pre-key 9, so its absence from the table below proves that the store's
  // part of this very transaction was rolled back.
  auto zweiter = schmutzigerStore(9);
  EXPECT_THROW(repo.speichereEmpfangenMitKontakt(nachricht("m2", kBen, kBen, false), kontakt(kBen), *zweiter,
                                                 std::nullopt, anhang(kBen, kBen, "m2", std::nullopt)),
               SqliteException);
  // Marking the store clean has to wait for the commit. Here the failure comes in the middle of
  // the transaction, so the store must still know that it has something to write.
  EXPECT_TRUE(zweiter->isDirty());
  EXPECT_EQ(repo.kontakt(kBen), std::nullopt);
  EXPECT_EQ(repo.nachricht(kBen, kBen, QStringLiteral("m2")), std::nullopt);
  EXPECT_EQ(zahl("SELECT count(*) FROM pre_keys WHERE id = 9"), 0);
}

TEST_F(ChatRepositoryTest, StatusMovesOnlyForwardExceptToAndFromFailed) {
  using S = MessageStatus;
  struct Fall {
    S gespeichert;
    S neu;
    S erwartet;
  };
  // The order is sending, sent, delivered, read. A late receipt cannot move it back, as in read +
  // delivered = read, but failed replaces even read, and from failed any of the tested states is
  // accepted, even sending.
  const Fall faelle[] = {{S::sending, S::sent, S::sent},     {S::sent, S::sending, S::sent},
                         {S::read, S::delivered, S::read},   {S::delivered, S::read, S::read},
                         {S::read, S::read, S::read},        {S::read, S::failed, S::failed},
                         {S::sending, S::failed, S::failed}, {S::failed, S::sending, S::sending},
                         {S::failed, S::read, S::read},      {S::delivered, S::sent, S::delivered}};
  int i = 0;
  for (const Fall& fall : faelle) {
    // Each case gets its own message id, so no case starts from the status that the previous one
    // left.
    const QString id = QString::number(i++);
    SCOPED_TRACE((enumText(fall.gespeichert) + " -> " + enumText(fall.neu)).toStdString());
    // The rule is checked twice, as a plain function and through a stored row, so that an update
    // statement which bypassed `naechsterStatus` would be noticed.
    EXPECT_EQ(ChatRepository::naechsterStatus(fall.gespeichert, fall.neu), fall.erwartet);
    repo.speichereEigene(nachricht(id, kAnna, kIch, true, fall.gespeichert), std::nullopt);
    repo.setzeStatus(kAnna, kIch, id, fall.neu);
    EXPECT_EQ(repo.nachricht(kAnna, kIch, id)->status(), fall.erwartet);
  }
}

TEST_F(ChatRepositoryTest, StatusKeepsTheNearbyFlagUnlessGivenAndIgnoresMissingMessages) {
  Message::Optionen naehe;
  naehe.ueberNaehe = true;
  repo.speichereEigene(nachricht("m", kAnna, kIch, true, MessageStatus::sending, naehe), std::nullopt);
  // Leaving the last argument out keeps the nearby flag as stored; passing `false` below clears
  // it. The two calls must not be treated alike.
  repo.setzeStatus(kAnna, kIch, QStringLiteral("m"), MessageStatus::sent);
  EXPECT_TRUE(repo.nachricht(kAnna, kIch, QStringLiteral("m"))->ueberNaehe());
  repo.setzeStatus(kAnna, kIch, QStringLiteral("m"), MessageStatus::delivered, false);
  EXPECT_FALSE(repo.nachricht(kAnna, kIch, QStringLiteral("m"))->ueberNaehe());
  // An unknown message is neither an error nor a reason to insert a row.
  repo.setzeStatus(kAnna, kIch, QStringLiteral("fehlt"), MessageStatus::read);
  EXPECT_EQ(repo.nachricht(kAnna, kIch, QStringLiteral("fehlt")), std::nullopt);

  // The two marks are separate facts about one message, and setting the second must not clear the
  // first.
  repo.merkeBeimRelay(kAnna, kIch, QStringLiteral("m"));
  repo.merkeInDerNaehe(kAnna, kIch, QStringLiteral("m"));
  const Message m = repo.nachricht(kAnna, kIch, QStringLiteral("m")).value();
  EXPECT_TRUE(m.schonBeimRelay());
  EXPECT_TRUE(m.schonInDerNaehe());
}

TEST_F(ChatRepositoryTest, HistoryGivesTheNewestMessagesOldestFirst) {
  for (int i = 1; i <= 120; ++i) {
    repo.speichereEigene(nachricht(QString::number(i), kAnna, kIch, true), std::nullopt);
    // Every tenth round also writes to Ben's chat, which interleaves the two chats. A limit
    // applied before the chat filter would then return too few of Anna's messages, and Ben's chat
    // gives all its 12 although 50 are asked for.
    if (i % 10 == 0) repo.speichereEigene(nachricht(QString::number(i), kBen, kIch, true), std::nullopt);
  }
  const std::vector<Message> verlauf = repo.verlauf(kAnna, 50);
  ASSERT_EQ(verlauf.size(), 50u);
  // Of 120 messages the newest 50 are 71 to 120. Index 0 must be 71, so the query's newest-first
  // order has to be turned round after the limit.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(verlauf[static_cast<std::size_t>(i)].id(), QString::number(71 + i));
  EXPECT_EQ(repo.verlauf(kBen, 50).size(), 12u);
  EXPECT_TRUE(repo.verlauf(QStringLiteral("leer"), 50).empty());
}

// Every lookup of messages by key goes through an index of the schema; a change of the indexes
// that leaves one of them to read the whole table fails here.
TEST_F(ChatRepositoryTest, HistoryAndPurgeUseTheSchemasIndexes) {
  // Column 3 of EXPLAIN QUERY PLAN holds the readable detail of each step. The statement is
  // planned and not run, so its parameters can stay unbound.
  const auto plan = [&](const std::string& sql) {
    SqliteAnweisung a(db->zumLesen(), "EXPLAIN QUERY PLAN " + sql);
    QStringList zeilen;
    while (a.schritt()) zeilen.append(a.text(3));
    return zeilen.join(QStringLiteral("; "));
  };
  const QString verlauf = plan("SELECT * FROM messages WHERE chat_id = 'a' ORDER BY seq DESC LIMIT 50");
  EXPECT_TRUE(verlauf.contains(QStringLiteral("USING INDEX idx_messages_chat"))) << verlauf.toStdString();
  // A temporary B-tree in the plan would mean that SQLite sorts the chat's rows itself; the index
  // has to deliver them in `seq` order so that LIMIT can stop early.
  EXPECT_FALSE(verlauf.contains(QStringLiteral("TEMP B-TREE"))) << verlauf.toStdString();

  struct Fall {
    const char* sql;
    const char* index;
  };
  // These texts are written out by hand, so a statement changed in the repository must be changed
  // here as well for the check to keep its meaning.
  const Fall faelle[] = {
      {"SELECT 1 FROM messages WHERE chat_id = ? AND id = ? AND sender_id <> ? LIMIT 1", "idx_messages_kennung"},
      {"SELECT * FROM messages WHERE chat_id=? AND sender_id=? AND id=?", "idx_messages_kennung"},
      {"UPDATE messages SET status = ? WHERE chat_id=? AND sender_id=? AND id=?", "idx_messages_kennung"},
      {"UPDATE messages SET body = '', widerrufen = 1 WHERE chat_id = ? AND sender_id = ? AND id = ? "
       "AND widerrufen = 0",
       "idx_messages_kennung"},
      {"SELECT body FROM messages WHERE chat_id = ? AND id = ? AND kind = ? AND widerrufen = 0 LIMIT 1",
       "idx_messages_kennung"},
      {"UPDATE messages SET stern = ? WHERE chat_id = ? AND id = ? AND widerrufen = 0", "idx_messages_kennung"},
      {"DELETE FROM messages WHERE chat_id = ? AND id = ?", "idx_messages_kennung"},
      {"DELETE FROM reaktionen WHERE NOT EXISTS (SELECT 1 FROM messages m "
       "WHERE m.chat_id = reaktionen.chat_id AND m.id = reaktionen.message_id)",
       "idx_messages_kennung"},
      {"SELECT a.* FROM anhaenge a JOIN messages m ON m.chat_id = a.chat_id AND m.sender_id = a.sender_id "
       "AND m.id = a.message_id WHERE a.zustand = ? AND m.expires_at IS NULL",
       "idx_messages_kennung"},
      {"SELECT * FROM messages WHERE chat_id = ? ORDER BY seq DESC LIMIT ?", "idx_messages_chat"},
      {"SELECT id FROM messages WHERE chat_id=? AND is_mine=0 ORDER BY seq DESC LIMIT 1", "idx_messages_chat"},
      {"SELECT COALESCE(MAX(seq), 0) FROM messages WHERE chat_id = ?", "idx_messages_chat"},
      {"UPDATE messages SET status = ? WHERE chat_id=? AND sender_id=? AND seq <= ? AND status IN (?, ?)",
       "idx_messages_zustand"},
      {"SELECT * FROM messages WHERE is_mine = 1 AND (status = ? ) AND widerrufen = 0 "
       "AND (faellig IS NULL OR faellig <= ?) ORDER BY seq",
       "idx_messages_status"},
      {"SELECT MIN(faellig) v FROM messages WHERE faellig > ? AND status = ?", "idx_messages_status"},
      {"SELECT MIN(expires_at) v FROM messages WHERE expires_at IS NOT NULL", "idx_messages_verfall"},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.sql);
    const QString text = plan(fall.sql);
    EXPECT_TRUE(text.contains(QLatin1String(fall.index))) << text.toStdString();
    // Reading another table in full is allowed, as for the reaction cleanup, which visits each
    // reaction. The alias `m` is matched with its semicolon or at the end of the plan, so a table
    // whose name merely begins with m does not trip the check.
    EXPECT_FALSE(text.contains(QStringLiteral("SCAN messages")) || text.contains(QStringLiteral("SCAN m;")) ||
                 text.endsWith(QStringLiteral("SCAN m")))
        << text.toStdString();
  }
}

TEST_F(ChatRepositoryTest, UnsentMessagesHonourTheNearbyFlagDueTimeAndRevocation) {
  Message::Optionen naehe;
  naehe.ueberNaehe = true;
  Message::Optionen spaeter;
  // One due time lies a minute ahead and the other 1 ms in the past, so the two scheduled messages
  // fall on either side of the clock at `kStart`.
  spaeter.faellig = ms(kStart + 60'000);
  Message::Optionen frueher;
  frueher.faellig = ms(kStart - 1);
  repo.speichereEigene(nachricht("sendet", kAnna, kIch, true, MessageStatus::sending), std::nullopt);
  repo.speichereEigene(nachricht("nah", kAnna, kIch, true, MessageStatus::sent, naehe), std::nullopt);
  repo.speichereEigene(nachricht("relay", kAnna, kIch, true, MessageStatus::sent), std::nullopt);
  repo.speichereEigene(nachricht("geplant", kAnna, kIch, true, MessageStatus::sending, spaeter), std::nullopt);
  repo.speichereEigene(nachricht("faellig", kAnna, kIch, true, MessageStatus::sending, frueher), std::nullopt);
  repo.speichereEigene(nachricht("weg", kAnna, kIch, true, MessageStatus::sending), std::nullopt);
  // This message has the status sending but was received. It must stay out of the resend list,
  // which holds own messages.
  repo.speichereEmpfangen(nachricht("fremd", kAnna, kAnna, false, MessageStatus::sending), *schmutzigerStore(),
                          std::nullopt);
  sql("UPDATE messages SET widerrufen = 1 WHERE id = 'weg'");

  const auto ids = [](const std::vector<Message>& liste) {
    QStringList r;
    for (const Message& m : liste) r.append(m.id());
    return r;
  };
  // With `true`, a message that was sent nearby counts as unsent too, so "nah" joins the list
  // while "relay", equally sent but without the flag, does not.
  EXPECT_EQ(ids(repo.unversandt(true)), (QStringList{"sendet", "nah", "faellig"}));
  EXPECT_EQ(ids(repo.unversandt(false)), (QStringList{"sendet", "faellig"}));
  // "faellig" has a due time as well, but it has passed, so the next scheduled send is the one a
  // minute ahead.
  EXPECT_EQ(repo.naechsteGeplante(), ms(kStart + 60'000));

  // This lands exactly on the due time of "geplant", which pins the border: a message is due at
  // its very millisecond and from then on no longer counts as planned.
  uhr.advance(60s);
  // The list follows the order of storing, not the due times: "geplant" comes before "faellig"
  // although it fell due later.
  EXPECT_EQ(ids(repo.unversandt(false)), (QStringList{"sendet", "geplant", "faellig"}));
  EXPECT_EQ(repo.naechsteGeplante(), std::nullopt);
}

// The plans of the statements as the repository ran them, taken from the connection that keeps
// them: the resend pass and the next scheduled send find the messages still sending through
// the status index, without reading the whole table.
TEST_F(ChatRepositoryTest, ResendPassAndScheduledSendFindSendingMessagesThroughTheStatusIndex) {
  // The calls are made for their statements, not their results: each must have run on this
  // connection before its text can be found there.
  repo.speichereEigene(nachricht("sendet", kAnna, kIch, true, MessageStatus::sending), std::nullopt);
  repo.unversandt(true);
  repo.unversandt(false);
  repo.naechsteGeplante();

  SqliteVerbindung& v = db->zumLesen();
  std::vector<std::string> texte;
  // Starting from `nullptr`, this walks all the prepared statements the connection still holds. It
  // relies on the repository's statements being kept after use; finalized ones would be missing.
  for (sqlite3_stmt* s = sqlite3_next_stmt(v.roh(), nullptr); s != nullptr; s = sqlite3_next_stmt(v.roh(), s)) {
    const std::string text = sqlite3_sql(s);
    if (text.find("FROM messages WHERE") != std::string::npos && text.find("status = ?") != std::string::npos) {
      texte.push_back(text);
    }
  }
  // One statement is expected from each of the three calls above. The texts are collected before
  // any EXPLAIN is prepared, since those contain the same fragments and would be counted as well.
  ASSERT_EQ(texte.size(), 3u);
  for (const std::string& text : texte) {
    SCOPED_TRACE(text);
    SqliteAnweisung a(v, "EXPLAIN QUERY PLAN " + text);
    QStringList zeilen;
    while (a.schritt()) zeilen.append(a.text(3));
    const QString plan = zeilen.join(QStringLiteral("; "));
    // The constraint in brackets matters: an index named without `status=?` could also be read
    // from end to end, which the name alone would not reveal.
    EXPECT_TRUE(plan.contains(QStringLiteral("INDEX idx_messages_status (status=?"))) << plan.toStdString();
    EXPECT_FALSE(plan.contains(QStringLiteral("SCAN messages"))) << plan.toStdString();
  }
}

// Beside a chat of 100,000 messages (B's unread, the own ones read), every statement the repository runs for receiving,
// for receipts, for sending, for opening a chat and for unlocking answers through an index: no plan reads the messages
// table from end to end, and no run takes the steps of walking the chat (over 100,000). The rows are written by one
// statement, the plans read from the connection that keeps the statements.
TEST_F(ChatRepositoryTest, ReceiveSendOpenAndUnlockStatementsAnswerFromIndexesBesideAChatOf100000) {
  // The limit applies to one run and lies well under the 100,000 steps and more that walking the
  // chat would take, while leaving room for statements that read a page of messages.
  constexpr int kHoechstensSchritte = 20'000;
  // Odd numbers become received messages from Anna and even ones own messages, 50,000 each. So
  // "alt2" belongs to "ich", which the collision check below depends on.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "INSERT INTO messages (id, chat_id, sender_id, body, kind, is_mine, sent_at, received_at, status) "
      "SELECT 'alt' || i, 'anna', CASE WHEN i % 2 = 1 THEN 'anna' ELSE 'ich' END, 'Nachricht', 0, i % 2 = 0, "
      "1760000000000 + i, 1760000000000 + i, CASE WHEN i % 2 = 1 THEN 2 ELSE 3 END FROM n");
  SqliteVerbindung& v = db->zumLesen();
  // The last argument of 1 resets each counter as it is read. Without this, runs from before this
  // point would be mixed into the averages.
  for (sqlite3_stmt* s = sqlite3_next_stmt(v.roh(), nullptr); s != nullptr; s = sqlite3_next_stmt(v.roh(), s)) {
    sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
    sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 1);
  }

  // Unlocking: the unread counts, the newest message of each chat, expiry and unsent messages.
  EXPECT_EQ(repo.ungelesenJeChat(), (std::map<QString, std::int64_t>{{kAnna, 50'000}}));
  EXPECT_EQ(repo.verlauf(kAnna, 1).size(), 1u);
  repo.loescheAbgelaufene();
  repo.naechsterVerfall();
  repo.unversandt(true);
  repo.naechsteGeplante();
  // Receiving a text, once more, and one whose id another sender took.
  auto store = schmutzigerStore();
  // The three calls take different ways through the receiving code: a new message, the same one
  // again, and an id that an own message already holds.
  EXPECT_TRUE(repo.speichereEmpfangen(nachricht("neu", kAnna, kAnna, false), *store, std::nullopt));
  EXPECT_FALSE(repo.speichereEmpfangen(nachricht("neu", kAnna, kAnna, false), *store, std::nullopt));
  EXPECT_FALSE(repo.speichereEmpfangen(nachricht("alt2", kAnna, kAnna, false), *store, std::nullopt));
  EXPECT_TRUE(
      repo.speichereEmpfangenMitKontakt(nachricht("erste", kAnna, kAnna, false), kontakt(kAnna), *store, std::nullopt));
  EXPECT_TRUE(repo.kennungFremdBelegt(kAnna, QStringLiteral("alt2"), kAnna));
  // Sending, and the receipts for it.
  repo.speichereEigene(nachricht("raus", kAnna, kIch, true, MessageStatus::sending), std::nullopt);
  repo.merkeBeimRelay(kAnna, kIch, QStringLiteral("raus"));
  repo.setzeStatus(kAnna, kIch, QStringLiteral("raus"), MessageStatus::delivered);
  // The receipt is given by sequence number. "raus" was stored after the 50,000 older own
  // messages, so the range up to it covers them all, and the step limit makes sure that they are
  // not walked one by one.
  const std::int64_t seq =
      zahl("SELECT seq FROM messages WHERE chat_id = 'anna' AND sender_id = 'ich' AND id = 'raus'");
  repo.markiereGelesenBis(kAnna, kIch, seq);
  EXPECT_EQ(repo.nachricht(kAnna, kIch, QStringLiteral("raus"))->status(), MessageStatus::read);
  repo.schwaerze(kAnna, kIch, QStringLiteral("raus"));
  // Opening the chat.
  EXPECT_EQ(repo.verlauf(kAnna, 50).size(), 50u);
  repo.reaktionen(kAnna);
  repo.stimmen(kAnna);
  // Opening a chat includes marking it as read, after which the chat drops out of the unread map
  // altogether instead of staying with a 0.
  repo.merkeGelesen(kAnna);
  EXPECT_TRUE(repo.ungelesenJeChat().empty());

  int geprueft = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(v.roh(), nullptr); s != nullptr; s = sqlite3_next_stmt(v.roh(), s)) {
    const int laeufe = sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 0);
    const std::string text = sqlite3_sql(s);
    // Statements not run since the reset are skipped, which also keeps the division below from
    // dividing by zero.
    if (laeufe == 0 || text.find("messages") == std::string::npos) continue;
    SCOPED_TRACE(text);
    ++geprueft;
    EXPECT_LE(sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 0) / laeufe, kHoechstensSchritte);
    SqliteAnweisung a(v, "EXPLAIN QUERY PLAN " + text);
    QStringList zeilen;
    while (a.schritt()) zeilen.append(a.text(3));
    const QString plan = zeilen.join(QStringLiteral("; "));
    EXPECT_FALSE(plan.contains(QStringLiteral("SCAN messages"))) << plan.toStdString();
  }
  // A lower bound on the statements checked keeps the loop from passing on nothing, for example if
  // the connection stopped keeping them.
  EXPECT_GE(geprueft, 12);
}

TEST_F(ChatRepositoryTest, OutboxKeepsOrderAndBytesOutsideTheGenerationCount) {
  const std::int64_t generation = db->generation();
  // The explicit length of 3 is needed because a plain C string would end at the zero byte and
  // leave just "a". The payload has to come back with all three bytes.
  const QByteArray mitNull("a\0b", 3);
  const std::int64_t erste = repo.legeInAusgang(kAnna, mitNull);
  // An empty payload is still an entry of its own and must be neither dropped nor refused.
  const std::int64_t zweite = repo.legeInAusgang(kBen, QByteArray());
  EXPECT_LT(erste, zweite);
  const std::vector<AusgangEintrag> liste = repo.ausgang();
  ASSERT_EQ(liste.size(), 2u);
  EXPECT_EQ(liste[0].chatId, kAnna);
  EXPECT_EQ(liste[0].nutzlast, mitNull);
  EXPECT_EQ(liste[0].seq, erste);
  EXPECT_EQ(liste[1].nutzlast, QByteArray());
  repo.trageAusDemAusgang(erste);
  ASSERT_EQ(repo.ausgang().size(), 1u);
  EXPECT_EQ(repo.ausgang()[0].seq, zweite);
  // Writing to and removing from the outbox must leave the generation alone, both in the handle
  // and in the meta row, so that outbox traffic does not make other state look stale.
  EXPECT_EQ(db->generation(), generation);
  EXPECT_EQ(zahl("SELECT value FROM meta WHERE key = 'generation'"), generation);
}

TEST_F(ChatRepositoryTest, PurgeRemovesExpiredRowsAndOnlyOrphanedReactionsAndVotes) {
  auto store = schmutzigerStore();
  repo.speichereEmpfangen(nachricht("kurz", kAnna, kAnna, false), *store, 10s,
                          anhang(kAnna, kAnna, "kurz", QStringLiteral("/a/kurz")));
  // The id "doppelt" is stored for two senders, and just the received row has a lifetime.
  // Reactions and votes name a chat and a message id but no sender of that message, so they must
  // survive as long as either row exists.
  repo.speichereEmpfangen(nachricht("doppelt", kAnna, kAnna, false), *store, 10s);
  repo.speichereEigene(nachricht("doppelt", kAnna, kIch, true), std::nullopt);
  repo.speichereEigene(nachricht("lang", kAnna, kIch, true), 3600s);
  sql("INSERT INTO reaktionen VALUES ('anna','kurz','ben','x',1), ('anna','doppelt','ben','x',1),"
      " ('anna','lang','ben','x',1);"
      "INSERT INTO stimmen VALUES ('anna','kurz','ben','[0]',1), ('anna','doppelt','ben','[0]',1)");

  // One second before the expiry nothing may be removed.
  uhr.advance(9s);
  const Aufgeraeumt nichts = repo.loescheAbgelaufene();
  EXPECT_EQ(nichts.anzahl, 0);
  EXPECT_TRUE(nichts.pfade.isEmpty());
  sql("DELETE FROM messages WHERE id = 'lang'");  // a reaction orphaned outside any purge
  repo.loescheAbgelaufene();
  // The orphaned reaction to "lang" is still there, so the cleanup depends on the purge having
  // deleted a message; all three reactions remain.
  EXPECT_EQ(zahl("SELECT count(*) FROM reaktionen"), 3);  // a purge that deleted nothing cleans nothing

  // Storing "lang" again gives its reaction a message once more, so the coming purge must keep it.
  // Its lifetime now starts at 9 s, which is where the 9'000 in the last expectation comes from.
  repo.speichereEigene(nachricht("lang", kAnna, kIch, true), 3600s);
  uhr.advance(1s);  // exactly at the expiry time
  const Aufgeraeumt weg = repo.loescheAbgelaufene();
  // The two are "kurz" and Anna's row of "doppelt". The own row of "doppelt" has no lifetime and
  // stays, and with it the reaction and the vote on that id.
  EXPECT_EQ(weg.anzahl, 2);
  EXPECT_EQ(weg.pfade, QStringList{QStringLiteral("/a/kurz")});
  EXPECT_EQ(zahl("SELECT count(*) FROM anhaenge"), 0);
  EXPECT_EQ(abfrage("SELECT group_concat(message_id) FROM (SELECT message_id FROM reaktionen ORDER BY message_id)"),
            QStringLiteral("doppelt,lang"));
  EXPECT_EQ(abfrage("SELECT group_concat(umfrage_id) FROM stimmen"), QStringLiteral("doppelt"));
  EXPECT_EQ(repo.naechsterVerfall(), ms(kStart + 9'000 + 3'600'000));
}

TEST_F(ChatRepositoryTest, DeletingAMessageForOneselfTakesEverySendersRow) {
  repo.speichereEmpfangen(nachricht("m", QStringLiteral("g-1"), kAnna, false), *schmutzigerStore(), std::nullopt,
                          anhang(QStringLiteral("g-1"), kAnna, "m", QStringLiteral("/p")));
  repo.speichereEigene(nachricht("m", QStringLiteral("g-1"), kIch, true), std::nullopt);
  repo.speichereEigene(nachricht("n", QStringLiteral("g-1"), kIch, true), std::nullopt);
  sql("INSERT INTO reaktionen VALUES ('g-1','m','ben','x',1), ('g-1','n','ben','x',1)");
  // The call names no sender: Anna's row and the own row with the id "m" both go, hence 2, and one
  // path comes back because just one of them had an attachment.
  const Aufgeraeumt weg = repo.loescheNachrichtJeder(QStringLiteral("g-1"), QStringLiteral("m"));
  EXPECT_EQ(weg.anzahl, 2);
  EXPECT_EQ(weg.pfade, QStringList{QStringLiteral("/p")});
  EXPECT_EQ(zahl("SELECT count(*) FROM reaktionen"), 1);
  // Deleting again is harmless and reports 0, so a repeated request needs no check beforehand.
  EXPECT_EQ(repo.loescheNachrichtJeder(QStringLiteral("g-1"), QStringLiteral("m")).anzahl, 0);
}

// Attachment rows.

TEST_F(ChatRepositoryTest, StoringAMessageAgainKeepsItsAdvancedAttachmentRow) {
  auto store = schmutzigerStore();
  const Message m = nachricht("a", kAnna, kAnna, false, MessageStatus::sent, {}, MessageKind::anhang);
  repo.speichereEmpfangen(m, *store, std::nullopt,
                          anhang(kAnna, kAnna, "a", std::nullopt, AnhangZustand::angekuendigt));
  // The row moves from announced to present with a path, then to `weg` without one. This gives the
  // repeat below an advanced state that it must not set back.
  repo.setzeAnhangZustand(kAnna, kAnna, QStringLiteral("a"), AnhangZustand::da, QStringLiteral("/x/a"));
  repo.setzeAnhangZustand(kAnna, kAnna, QStringLiteral("a"), AnhangZustand::weg, std::nullopt);
  // The same message arrives again with its attachment as first announced. An insert that replaced
  // the row would turn the state back to `angekuendigt` and drop the path.
  repo.speichereEmpfangen(m, *store, std::nullopt,
                          anhang(kAnna, kAnna, "a", std::nullopt, AnhangZustand::angekuendigt));

  const Geordnet<QString, AnhangEintrag> liste = repo.anhaenge(kAnna);
  ASSERT_EQ(liste.size(), 1u);
  const AnhangEintrag& a = *liste.finde(QStringLiteral("a"));
  EXPECT_EQ(a.zustand(), AnhangZustand::weg);
  EXPECT_EQ(a.pfad(), QStringLiteral("/x/a"));  // a null path keeps the stored one
  EXPECT_EQ(a.name(), QStringLiteral("bild.jpg"));
  EXPECT_EQ(a.groesse(), 1000);
  EXPECT_EQ(repo.rezeptText(kAnna, kAnna, QStringLiteral("a")), QStringLiteral("{\"n\":\"bild.jpg\"}"));
  // The recipe is looked up by sender as well, so the same chat and id with Ben as sender finds
  // nothing.
  EXPECT_EQ(repo.rezeptText(kAnna, kBen, QStringLiteral("a")), std::nullopt);
  EXPECT_TRUE(repo.anhaenge(kBen).empty());
}

TEST_F(ChatRepositoryTest, UnfinishedLoadsBecomeFailed) {
  repo.speichereEigene(nachricht("1", kAnna, kIch, true), std::nullopt,
                       anhang(kAnna, kIch, "1", std::nullopt, AnhangZustand::laedt));
  repo.speichereEigene(nachricht("2", kAnna, kIch, true), std::nullopt,
                       anhang(kAnna, kIch, "2", std::nullopt, AnhangZustand::laedt));
  repo.speichereEigene(nachricht("3", kAnna, kIch, true), std::nullopt,
                       anhang(kAnna, kIch, "3", QStringLiteral("/3"), AnhangZustand::da));
  // The return value counts the changed rows: the two still loading, and not the third, whose file
  // is already there.
  EXPECT_EQ(repo.raeumeHaengendeAnhaengeAuf(), 2);
  const auto liste = repo.anhaenge(kAnna);
  EXPECT_EQ(liste.finde(QStringLiteral("1"))->zustand(), AnhangZustand::gescheitert);
  EXPECT_EQ(liste.finde(QStringLiteral("2"))->zustand(), AnhangZustand::gescheitert);
  EXPECT_EQ(liste.finde(QStringLiteral("3"))->zustand(), AnhangZustand::da);
}

TEST_F(ChatRepositoryTest, ViewOnceAttachmentGivesItsPathOnce) {
  repo.speichereEmpfangen(nachricht("e", kAnna, kAnna, false), *schmutzigerStore(), std::nullopt,
                          anhang(kAnna, kAnna, "e", QStringLiteral("/e"), AnhangZustand::da, true));
  repo.speichereEmpfangen(nachricht("n", kAnna, kAnna, false), *schmutzigerStore(2), std::nullopt,
                          anhang(kAnna, kAnna, "n", QStringLiteral("/n")));
  // The first call hands out the path and consumes the row in one go; the second finds it consumed
  // and gives nothing.
  EXPECT_EQ(repo.verbraucheAnhang(kAnna, QStringLiteral("e")), QStringLiteral("/e"));
  EXPECT_EQ(repo.verbraucheAnhang(kAnna, QStringLiteral("e")), std::nullopt);
  const AnhangEintrag e = *repo.anhaenge(kAnna).finde(QStringLiteral("e"));
  // The row itself remains, marked as consumed and without its path, so the chat can still show
  // that there was an attachment.
  EXPECT_EQ(e.zustand(), AnhangZustand::verbraucht);
  EXPECT_TRUE(e.einmal());
  EXPECT_EQ(e.pfad(), std::nullopt);
  EXPECT_EQ(repo.rezeptText(kAnna, kAnna, QStringLiteral("e")), QString());

  // An ordinary attachment is refused and left as it was. Consuming applies to view-once rows, and
  // a caller must fetch the path of others elsewhere.
  EXPECT_EQ(repo.verbraucheAnhang(kAnna, QStringLiteral("n")), std::nullopt);
  EXPECT_EQ(repo.anhaenge(kAnna).finde(QStringLiteral("n"))->zustand(), AnhangZustand::da);
}

TEST_F(ChatRepositoryTest, MessageMapperReadsPinsAndOptionalTimes) {
  repo.speichereEigene(nachricht("p", kAnna, kIch, true), std::nullopt);
  repo.speichereEigene(nachricht("u", kAnna, kIch, true), std::nullopt);
  // Raw SQL sets columns that `nachricht` was not asked to fill. The negative pin time on "u" must
  // be read as not pinned, while the positive one on "p" is the time of pinning.
  sql("UPDATE messages SET angeheftet = 1760000001000, stern = 1760000002000, bearbeitet_zahl = 2, "
      "antwort_auf = 'u' WHERE id = 'p';"
      "UPDATE messages SET angeheftet = -1760000001000 WHERE id = 'u'");
  const Message p = repo.nachricht(kAnna, kIch, QStringLiteral("p")).value();
  EXPECT_EQ(p.angeheftet(), ms(1'760'000'001'000));
  EXPECT_EQ(p.stern(), ms(1'760'000'002'000));
  // The stored count of 2 is reduced to a yes or no; the mapper has to treat any edit count above
  // zero alike.
  EXPECT_TRUE(p.bearbeitet());
  EXPECT_EQ(p.antwortAuf(), QStringLiteral("u"));
  EXPECT_EQ(p.frist(), 0);
  EXPECT_EQ(repo.nachricht(kAnna, kIch, QStringLiteral("u"))->angeheftet(), std::nullopt);
}

}  // namespace
}  // namespace kelto
