/*
 * Puts a SignalStoreRepository on a real encrypted database in a temporary directory and checks
 * what reaches the tables and what comes back. A test changes a store in memory, which gathers the
 * changed keys in its delta, then lets commit or schreibeDelta turn that delta into rows and
 * compares loadState with the store's own state. A trace on the connection shows which statements
 * ran and in what order. The generation is known to the handle and stored in the meta table: a
 * commit that writes raises it by one, and a mismatch between the two makes the commit throw.
 */
#include "core/store/signal_store_repository.h"

#include "core/errors/fehler.h"
#include "core/store/encrypted_database.h"
#include "core/store/meta_schluessel.h"
#include "core/store/sqlite_api.h"
#include "core/store/store_test_hilfe.h"
#include "signal_store_fixture.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace kelto {
namespace {

using signalproto::ProtocolAddress;
using test::Teilnehmer;

// Records the writes a connection runs on the Signal tables, with their bound values; blobs
// show as x'…' so that the list stays readable.
class Mitschnitt {
 public:
  explicit Mitschnitt(SqliteVerbindung& verbindung) : _roh(verbindung.roh()) {
    // SQLite keeps `this` as a plain pointer and holds one trace per connection. A second recorder
    // on the same connection would silence the first, and the connection has to outlive the
    // recorder.
    sqlite3_trace_v2(_roh, SQLITE_TRACE_STMT, &Mitschnitt::_rufe, this);
  }
  ~Mitschnitt() { sqlite3_trace_v2(_roh, 0, nullptr, nullptr); }
  // A copy's destructor would switch off the trace that the original still relies on.
  Mitschnitt(const Mitschnitt&) = delete;
  Mitschnitt& operator=(const Mitschnitt&) = delete;

  QStringList schreibzugriffe() const { return _schreibzugriffe; }
  int transaktionen() const { return _transaktionen; }

 private:
  static int _rufe(unsigned, void* kontext, void* anweisung, void*) {
    auto* selbst = static_cast<Mitschnitt*>(kontext);
    // The text comes back with the bound values filled in and belongs to the caller, so it is
    // copied into a QString and then released with sqlite3_free.
    char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(anweisung));
    QString sql = QString::fromUtf8(text);
    sqlite3_free(text);
    // Counted before the filter below, which would drop a BEGIN. The prefix also matches longer
    // forms such as BEGIN IMMEDIATE.
    if (sql.startsWith(QStringLiteral("BEGIN"))) ++selbst->_transaktionen;
    // The search for "meta" runs over the expanded text, so a bound text value holding that word
    // would drop its statement too.
    if (sql.contains(QStringLiteral("meta")) ||
        !(sql.startsWith(QStringLiteral("INSERT")) || sql.startsWith(QStringLiteral("DELETE")))) {
      return 0;
    }
    // Turns x'0102' into x'…', and an empty x'' likewise. Generated keys differ from run to run,
    // so the expected lists could not name their bytes.
    static const QRegularExpression blob(QStringLiteral("x'[0-9a-fA-F]*'"));
    selbst->_schreibzugriffe.append(sql.replace(blob, QStringLiteral("x'…'")));
    return 0;
  }

  sqlite3* _roh;
  QStringList _schreibzugriffe;
  int _transaktionen = 0;
};

// The table name is joined into the SQL because SQLite binds values, not names; callers pass fixed
// literals. A count query yields exactly one row, so a single step is enough.
std::size_t zeilen(EncryptedDatabase& db, const char* tabelle) {
  SqliteAnweisung abfrage(db.zumLesen(), std::string("SELECT count(*) FROM ") + tabelle);
  abfrage.schritt();
  return static_cast<std::size_t>(abfrage.ganzzahl(0));
}

// Calling schliesse and then oeffne plays a restart: handle and repository are new, while the file
// and its key stay the same.
class SignalStoreRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so no test goes on with a null db
    // or repo.
    ASSERT_TRUE(verzeichnis.isValid());
    oeffne();
  }

  void oeffne() {
    db = EncryptedDatabase::open(pfad, schluessel);
    repo = std::make_unique<SignalStoreRepository>(*db);
  }
  void schliesse() {
    // The repository was built on *db, so it has to go before the database does.
    repo.reset();
    db->close();
    db.reset();
  }
  // Another process commits behind this handle's back: only the generation moves.
  void fremderSchreiber() {
    // A second connection raises the stored value, say from 3 to 4, while db keeps the 3 it last
    // knew. The next commit through db then meets a number it did not expect.
    SqliteVerbindung fremd = test::rohOeffnen(pfad, schluessel);
    fremd.fuehreAus("UPDATE meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'generation'");
  }
  std::optional<QString> metaWert(const char* key) { return db->meta(QString::fromLatin1(key)); }

  QTemporaryDir verzeichnis;
  // Initialisers run in declaration order, so verzeichnis has to stand before pfad. Destruction
  // runs backwards: repo goes before db, and the directory with its file after both.
  QString pfad = verzeichnis.filePath(QStringLiteral("kelto.db"));
  SecretBytes schluessel = test::datenbankSchluessel();
  std::unique_ptr<EncryptedDatabase> db;
  std::unique_ptr<SignalStoreRepository> repo;
  // The tests use her keys, name and address; the store under test comes from repo->openStore
  // instead, so that its state passes through the database.
  Teilnehmer alice{1};
};

TEST_F(SignalStoreRepositoryTest, StateSurvivesCloseAndReopenAndSessionsGoOn) {
  std::unique_ptr<KeltoSignalStore> store = repo->openStore(alice.keys);
  const std::uint32_t registrationId = store->getLocalRegistrationId();
  Teilnehmer bob{2}, carol{3}, dave{4}, erin{5};

  // Alice's stock: one-time pre-keys 1 to 3, signed pre-key 1, one-time Kyber 21, last-resort Kyber 900.
  test::legeSchluesselAn(*store, 1, 1, 21, false);
  test::legeSchluesselAn(*store, 2, 1, 900, true);
  // Signed pre-key 1 and Kyber key 900 are named a second time, so the bundles are made only after
  // this call and match what the store holds in the end.
  test::legeSchluesselAn(*store, 3, 1, 900, true);
  test::legeSchluesselAn(*bob.store, 5, 1, 6, true);

  // Alice builds a session from Bob's bundle and writes first.
  test::baueSitzung(*store, bob.adresse(), test::buendelVon(*bob.store, 1, 5, 1, 6));
  const auto anBob = test::verschluessele(*store, bob.adresse(), "an bob");
  EXPECT_EQ(test::entschluessele(*bob.store, alice.adresse(), anBob), QByteArray("an bob"));

  // Carol uses a one-time pre-key and the one-time Kyber key; Dave and Erin the last-resort key.
  test::baueSitzung(*carol.store, alice.adresse(), test::buendelVon(*store, 1, 2, 1, 21));
  test::baueSitzung(*dave.store, alice.adresse(), test::buendelVon(*store, 1, std::nullopt, 1, 900));
  test::baueSitzung(*erin.store, alice.adresse(), test::buendelVon(*store, 1, std::nullopt, 1, 900));
  for (Teilnehmer* t : {&carol, &dave, &erin}) {
    const auto erste = test::verschluessele(*t->store, alice.adresse(), "erste");
    // Type 3 is a pre-key message: decrypting it makes Alice build the session, and that is the
    // step that uses up or records her keys.
    ASSERT_EQ(erste.type, 3);
    EXPECT_EQ(test::entschluessele(*store, t->adresse(), erste), QByteArray("erste"));
  }
  // Alice answers Carol, so Carol's next message is an ordinary one.
  const auto anCarol = test::verschluessele(*store, carol.adresse(), "antwort");
  EXPECT_EQ(test::entschluessele(*carol.store, alice.adresse(), anCarol), QByteArray("antwort"));
  const auto spaet = test::verschluessele(*carol.store, alice.adresse(), "nach dem neustart");
  // Type 2 belongs to a session both sides already have. It is encrypted before the restart and
  // decrypted after it, which works only if Carol's session came through the database intact.
  ASSERT_EQ(spaet.type, 2);

  // Carol's message took pre-key 2 and Kyber key 21, which leaves pre-keys 1 and 3 and no one-time
  // Kyber key. Dave and Erin each left a triple on key 900 with a base key of their own, so there
  // are two triples and no replay.
  EXPECT_EQ(store->preKeyCount(), 2u);
  EXPECT_EQ(store->kyberEinmalCount(), 0u);
  EXPECT_EQ(store->state().kyberBenutzt.size(), 2u);
  EXPECT_EQ(store->state().sessions.size(), 4u);
  EXPECT_EQ(store->state().identities.size(), 4u);
  EXPECT_EQ(store->replayCount(), 0u);

  // Read only now because openStore drew the registration id, and that write raises the generation
  // as well. The commit then adds exactly one, however many tables it touches.
  const std::int64_t generation = db->generation();
  repo->commit(*store);
  EXPECT_FALSE(store->isDirty());
  EXPECT_EQ(db->generation(), generation + 1);
  // The store is destroyed before the database closes, so the comparison after the restart needs a
  // copy of its state.
  const SignalStoreState vorher = store->state().copy();
  store.reset();
  schliesse();

  oeffne();
  const SignalStoreState geladen = repo->loadState();
  test::erwarteGleichenZustand(geladen, vorher);
  EXPECT_EQ(geladen.kyberPreKeys.at(900).letzteRettung, true);

  // The reopened store continues every session.
  store = repo->openStore(alice.keys);
  EXPECT_EQ(store->getLocalRegistrationId(), registrationId);
  EXPECT_FALSE(store->isDirty());
  EXPECT_EQ(store->letzteRettungId(), 900u);
  EXPECT_EQ(test::entschluessele(*store, carol.adresse(), spaet), QByteArray("nach dem neustart"));
  const auto wieder = test::verschluessele(*store, bob.adresse(), "wieder da");
  EXPECT_EQ(test::entschluessele(*bob.store, alice.adresse(), wieder), QByteArray("wieder da"));
  const auto vonDave = test::verschluessele(*dave.store, alice.adresse(), "noch eine");
  EXPECT_EQ(test::entschluessele(*store, dave.adresse(), vonDave), QByteArray("noch eine"));
  // Carol's and Dave's sessions changed by decrypting and Bob's by encrypting; Erin's was not used
  // after the restart and stays out of the delta.
  EXPECT_EQ(store->delta().sessions.size(), 3u);
}

// The first commit sets the starting rows; the calls after it touch each table, and the trace has
// to show one statement per changed key and none for the rest.
TEST_F(SignalStoreRepositoryTest, WritesExactlyTheDirtyRowsInOrder) {
  std::unique_ptr<KeltoSignalStore> store = repo->openStore(alice.keys);
  Teilnehmer bob{2};
  const signalproto::PublicKey basis1 = signalproto::KeyPair::generate().publicKey;
  const signalproto::PublicKey basis2 = signalproto::KeyPair::generate().publicKey;
  const signalproto::SessionRecord leer;
  test::legeSchluesselAn(*store, 1, 1, 7, true);
  test::legeSchluesselAn(*store, 2, 1, 8, false);
  store->markKyberPreKeyUsed(7, 1, basis1);
  store->storeSession(bob.adresse(1), leer);
  repo->commit(*store);

  ASSERT_TRUE(store->saveIdentity(bob.adresse(), bob.store->identity().keyPair().publicKey()));
  store->removePreKey(2);
  store->storePreKey(3, signalproto::PreKeyRecord::generate(3));
  store->removePreKey(9);  // never held: no row to touch
  store->storeSignedPreKey(
      2, signalproto::SignedPreKeyRecord::generate(2, store->identity().keyPair().privateKey(), test::kJetzt));
  store->markKyberPreKeyUsed(8, 1, basis1);
  store->storeLastResortKyberPreKey(
      9, signalproto::KyberPreKeyRecord::generate(9, store->identity().keyPair().privateKey(), test::kJetzt));
  // The triple with basis1 is already in the database. This one is new, and its repeat adds no
  // second entry, so a single INSERT is expected.
  store->markKyberPreKeyUsed(7, 1, basis2);
  store->markKyberPreKeyUsed(7, 1, basis2);
  store->storeSession(bob.adresse(3), leer);
  store->storeSession(bob.adresse(2), leer);
  store->deleteSession(bob.adresse(3));  // stored and gone again before the write
  store->deleteSession(bob.adresse(1));

  const QString b = bob.name();
  const QString tripel1 = KeltoSignalStore::tripel(7, 1, basis1);
  const QString tripel2 = KeltoSignalStore::tripel(7, 1, basis2);
  // Tables follow one another as identities, pre_keys, signed_pre_keys, kyber_pre_keys,
  // kyber_benutzt, sessions. Within a table the order is that of the first change, so session 3
  // comes before 2 and 1. A key the state still holds becomes an upsert and a missing one a
  // DELETE, even for session 3, which never had a row. Pre-key 1 and Kyber key 7 were not changed
  // and do not appear.
  const QStringList erwartet = {
      "INSERT INTO identities (address, key) VALUES ('" + b +
          "', x'…') ON CONFLICT(address) DO UPDATE SET key = excluded.key",
      "DELETE FROM pre_keys WHERE id = 2",
      "INSERT INTO pre_keys (id, record) VALUES (3, x'…') ON CONFLICT(id) DO UPDATE SET record = excluded.record",
      "INSERT INTO signed_pre_keys (id, record) VALUES (2, x'…') ON CONFLICT(id) DO UPDATE SET record = "
      "excluded.record",
      "DELETE FROM kyber_pre_keys WHERE id = 8",
      "INSERT INTO kyber_pre_keys (id, record, letzte_rettung) VALUES (9, x'…', 1) ON CONFLICT(id) DO UPDATE SET "
      "record = excluded.record, letzte_rettung = excluded.letzte_rettung",
      "INSERT OR IGNORE INTO kyber_benutzt (tripel) VALUES ('" + tripel2 + "')",
      "DELETE FROM sessions WHERE address = '" + b + ":3'",
      "INSERT INTO sessions (address, record) VALUES ('" + b +
          ":2', x'…') ON CONFLICT(address) DO UPDATE SET record = excluded.record",
      "DELETE FROM sessions WHERE address = '" + b + ":1'",
  };

  // Inside a caller's transaction, as a chat operation runs it; the delta stays until the caller clears it.
  const StoreDelta vorher = store->delta();
  {
    // The block ends the trace before the later reads. It sees the writes because the transaction
    // runs on the same connection that zumLesen() hands out.
    Mitschnitt mitschnitt(db->zumLesen());
    db->transaction([&](SqliteVerbindung& verbindung) { SignalStoreRepository::schreibeDelta(verbindung, *store); });
    EXPECT_EQ(mitschnitt.schreibzugriffe(), erwartet);
  }
  EXPECT_EQ(store->delta().sessions, vorher.sessions);
  EXPECT_EQ(store->delta().kyberBenutzt, vorher.kyberBenutzt);
  // Cleared only once the transaction has returned. Clearing inside it would lose the changes if
  // the transaction were then rolled back.
  store->markClean();
  test::erwarteGleichenZustand(repo->loadState(), store->state());
  EXPECT_EQ(repo->loadState().kyberBenutzt, (std::set<QString>{tripel1, tripel2}));
}

TEST_F(SignalStoreRepositoryTest, FailedCommitLeavesTheStoreDirtyForTheNextOne) {
  std::unique_ptr<KeltoSignalStore> store = repo->openStore(alice.keys);
  test::legeSchluesselAn(*store, 1, 1, 7, true);
  repo->commit(*store);
  store->removePreKey(1);
  test::legeSchluesselAn(*store, 2, 2, 8, false);
  const StoreDelta dirty = store->delta();

  // Another writer moved the generation: nothing is written, the delta stays as it was.
  fremderSchreiber();
  // This is the number the handle knows, not the one in the file, which is already one higher; the
  // exception has to report both.
  const std::int64_t generation = db->generation();
  try {
    repo->commit(*store);
    ADD_FAILURE() << "kein StaleStateException";
  } catch (const StaleStateException& e) {
    EXPECT_EQ(e.erwartet(), generation);
    EXPECT_EQ(e.gefunden(), generation + 1);
  }
  EXPECT_EQ(db->generation(), generation);
  EXPECT_EQ(store->delta().preKeys, dirty.preKeys);
  EXPECT_EQ(store->delta().signedPreKeys, dirty.signedPreKeys);
  EXPECT_EQ(store->delta().kyberPreKeys, dirty.kyberPreKeys);
  EXPECT_EQ(zeilen(*db, "pre_keys"), 1u);
  // Had the delta been written, keys 7 and 8 would make two rows here.
  EXPECT_EQ(zeilen(*db, "kyber_pre_keys"), 1u);

  // A chat operation whose own statements fail after the Signal rows rolls them back too.
  schliesse();
  // The new handle reads the moved generation, so the stale check no longer stops a write. The
  // store object is kept across the reopening together with its unsaved delta.
  oeffne();
  EXPECT_THROW(db->transaction([&](SqliteVerbindung& verbindung) {
    SignalStoreRepository::schreibeDelta(verbindung, *store);
    // The missing table makes this statement fail after the Signal rows were written, and the
    // exception leaving the lambda rolls the transaction back.
    verbindung.fuehreAus("INSERT INTO keine_tabelle VALUES (1)");
  }),
               SqliteException);
  EXPECT_TRUE(store->isDirty());
  EXPECT_EQ(zeilen(*db, "pre_keys"), 1u);

  // The next commit writes the same keys.
  Mitschnitt mitschnitt(db->zumLesen());
  repo->commit(*store);
  EXPECT_FALSE(store->isDirty());
  EXPECT_EQ(mitschnitt.transaktionen(), 1);
  const QStringList zugriffe = mitschnitt.schreibzugriffe();
  // One statement per dirty key: pre-key 1 removed, then pre-key 2, signed pre-key 2 and Kyber key
  // 8 added.
  ASSERT_EQ(zugriffe.size(), 4);
  EXPECT_EQ(zugriffe[0], QStringLiteral("DELETE FROM pre_keys WHERE id = 1"));
  EXPECT_TRUE(zugriffe[1].startsWith(QStringLiteral("INSERT INTO pre_keys (id, record) VALUES (2,")));
  EXPECT_TRUE(zugriffe[2].startsWith(QStringLiteral("INSERT INTO signed_pre_keys (id, record) VALUES (2,")));
  EXPECT_TRUE(zugriffe[3].startsWith(
      QStringLiteral("INSERT INTO kyber_pre_keys (id, record, letzte_rettung) VALUES (8, x'…', 0)")));
  test::erwarteGleichenZustand(repo->loadState(), store->state());
}

TEST_F(SignalStoreRepositoryTest, CleanStoreCommitsNothing) {
  std::unique_ptr<KeltoSignalStore> store = repo->openStore(alice.keys);
  const std::int64_t generation = db->generation();
  // The stored value is kept beside the handle's number, as a write could move one without the
  // other.
  const auto gespeichert = metaWert(meta_schluessel::kGeneration);
  Mitschnitt mitschnitt(db->zumLesen());

  repo->commit(*store);
  // Neither pre-key 4 nor this session is held, so the delta stays empty and commit does not even
  // open a transaction.
  store->removePreKey(4);  // a change that is none
  store->deleteSession({alice.name(), 2});
  repo->commit(*store);

  EXPECT_EQ(mitschnitt.transaktionen(), 0);
  EXPECT_EQ(db->generation(), generation);
  EXPECT_EQ(metaWert(meta_schluessel::kGeneration), gespeichert);
}

TEST_F(SignalStoreRepositoryTest, RegistrationIdIsDrawnOnceAndKept) {
  const std::int64_t generation = db->generation();
  // Opening the database draws no id; the first request does, and stores it in a write that raises
  // the generation by one.
  EXPECT_FALSE(metaWert(meta_schluessel::kRegistrationId));
  const std::uint32_t id = repo->registrationId();
  EXPECT_GE(id, 1u);
  EXPECT_LE(id, 16380u);
  EXPECT_EQ(metaWert(meta_schluessel::kRegistrationId), QString::number(id));
  EXPECT_EQ(db->generation(), generation + 1);

  schliesse();
  oeffne();
  const std::int64_t nachher = db->generation();
  EXPECT_EQ(repo->openStore(alice.keys)->getLocalRegistrationId(), id);
  EXPECT_EQ(repo->registrationId(), id);
  EXPECT_EQ(db->generation(), nachher);

  // A value that is no decimal number is replaced by a fresh one.
  db->transaction([](SqliteVerbindung& v) {
    // Reading only the leading digits would accept this as 12; the whole text has to be a number.
    // Going through db->transaction keeps the handle's generation in step, so the write that
    // follows is not taken for stale.
    EncryptedDatabase::_metaSchreiben(v, QStringLiteral("registration_id"), QStringLiteral("12a"));
  });
  const std::uint32_t neu = repo->registrationId();
  EXPECT_GE(neu, 1u);
  EXPECT_LE(neu, 16380u);
  EXPECT_EQ(metaWert(meta_schluessel::kRegistrationId), QString::number(neu));
}

TEST_F(SignalStoreRepositoryTest, LoadingChecksTheColumnTypes) {
  struct Fall {
    const char* was;
    const char* sql;
    QString fehler;  // empty: loads
  };
  // The columns accept a value of another type, so loading has to check. A wrong type in a value
  // column gives a StateError, while a bad key column gives a TypeError. For letzte_rettung a 2
  // counts as true, just as 1 does.
  const std::vector<Fall> faelle = {
      {"text as a session record", "INSERT INTO sessions VALUES ('a:1', 'kein blob')",
       QStringLiteral("StateError: Spalte enthaelt kein BLOB, sondern TEXT")},
      {"number as an identity key", "INSERT INTO identities VALUES ('a', 5)",
       QStringLiteral("StateError: Spalte enthaelt kein BLOB, sondern INTEGER")},
      {"real as a pre-key record", "INSERT INTO pre_keys VALUES (1, 1.5)",
       QStringLiteral("StateError: Spalte enthaelt kein BLOB, sondern REAL")},
      {"blob as a session key", "INSERT INTO sessions VALUES (x'61', x'00')",
       QStringLiteral("TypeError: Spalte address ist kein Text, sondern BLOB")},
      {"negative id", "INSERT INTO signed_pre_keys VALUES (-1, x'00')",
       QStringLiteral("TypeError: Spalte id liegt ausserhalb der Schluesselnummern: -1")},
      {"letzte_rettung 2 is a last-resort key", "INSERT INTO kyber_pre_keys VALUES (4, x'0102', 2)", QString()},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.was);
    {
      // Writes past the repository, which could not produce such rows. The tables are emptied
      // first because each case leaves its row behind, and the block ends this connection before
      // db reads.
      SqliteVerbindung roh = test::rohOeffnen(pfad, schluessel);
      roh.fuehreAus(
          "DELETE FROM sessions; DELETE FROM identities; DELETE FROM pre_keys; "
          "DELETE FROM signed_pre_keys; DELETE FROM kyber_pre_keys");
      roh.fuehreAus(fall.sql);
    }
    if (fall.fehler.isEmpty()) {
      const SignalStoreState state = repo->loadState();
      ASSERT_EQ(state.kyberPreKeys.size(), 1u);
      EXPECT_TRUE(state.kyberPreKeys.at(4).letzteRettung);
      EXPECT_EQ(state.kyberPreKeys.at(4).record->view(), QByteArrayView("\x01\x02"));
    } else {
      EXPECT_EQ(test::fehlerTextVon([&] { repo->loadState(); }), fall.fehler);
    }
  }
}

}  // namespace
}  // namespace kelto
