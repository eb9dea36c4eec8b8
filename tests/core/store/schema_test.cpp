/*
 * Checks that opening an empty file or one of an older schema version through
 * EncryptedDatabase::open ends at the layout of version 22 with the right rows, and that a refused
 * or failed migration leaves the old version in place. Old files come from baueFixture, which
 * starts from a version 2 script and replays the program's own steps, so the rows a test adds must
 * fit the layout of the version it asks for. After the open a raw connection reads the result, and
 * pruefeLayout compares it with erwarteteTabellen. A schema change has to touch that table, the
 * index and trigger lists and the literal version texts together.
 */
#include "core/store/schema.h"
#include "core/errors/fehler.h"
#include "core/store/encrypted_database.h"
#include "store_test_hilfe.h"

#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace kelto {
namespace {

using test::dateiInhalt;
using test::datenbankSchluessel;
using test::fehlerTextVon;
using test::wert;

// The layout at the current version: name, type, NOT NULL, default, position in the primary key.
struct Spalte {
  const char* name;
  const char* typ;
  // Follows the declared constraint alone: messages.seq is a primary key without NOT NULL and
  // stands at 0, while pre_keys.id declares both and stands at 1.
  int notNull;
  // Null when the column has no default, otherwise the default's SQL text as SQLite reports it, so
  // a default of 0 is the string "0".
  const char* vorgabe;
  // Zero outside the primary key, otherwise the place in the key counted from 1: in anhaenge
  // chat_id is 1, sender_id 2 and message_id 3.
  int pk;
};

// The map sorts by table name bytewise, the same order SQLite's ORDER BY name gives, so
// pruefeLayout can compare the name lists directly. Within a table the order of the columns counts
// too: ALTER TABLE ADD COLUMN appends, so a column that a new migration step adds belongs at the
// end of its list here.
const std::map<std::string, std::vector<Spalte>>& erwarteteTabellen() {
  static const std::map<std::string, std::vector<Spalte>> tabellen = {
      {"meta", {{"key", "TEXT", 1, nullptr, 1}, {"value", "TEXT", 1, nullptr, 0}}},
      {"identities", {{"address", "TEXT", 1, nullptr, 1}, {"key", "BLOB", 1, nullptr, 0}}},
      {"pre_keys", {{"id", "INTEGER", 1, nullptr, 1}, {"record", "BLOB", 1, nullptr, 0}}},
      {"signed_pre_keys", {{"id", "INTEGER", 1, nullptr, 1}, {"record", "BLOB", 1, nullptr, 0}}},
      {"sessions", {{"address", "TEXT", 1, nullptr, 1}, {"record", "BLOB", 1, nullptr, 0}}},
      {"kyber_pre_keys",
       {{"id", "INTEGER", 1, nullptr, 1},
        {"record", "BLOB", 1, nullptr, 0},
        {"letzte_rettung", "INTEGER", 1, nullptr, 0}}},
      {"kyber_benutzt", {{"tripel", "TEXT", 1, nullptr, 1}}},
      {"contacts",
       {{"address", "TEXT", 1, nullptr, 1},
        {"display_name", "TEXT", 0, nullptr, 0},
        {"added_at", "INTEGER", 1, nullptr, 0},
        {"state", "INTEGER", 1, nullptr, 0},
        {"verified", "INTEGER", 1, "0", 0},
        {"zeigt_anwesenheit", "INTEGER", 1, "1", 0},
        {"geraete_geprueft", "INTEGER", 1, "0", 0},
        {"angeheftet", "INTEGER", 1, "0", 0},
        {"archiviert", "INTEGER", 1, "0", 0},
        {"stumm", "INTEGER", 1, "0", 0},
        {"frist", "INTEGER", 0, nullptr, 0},
        {"braucht_neuere_app", "INTEGER", 1, "0", 0}}},
      {"messages",
       {{"seq", "INTEGER", 0, nullptr, 1},
        {"id", "TEXT", 1, nullptr, 0},
        {"chat_id", "TEXT", 1, nullptr, 0},
        {"sender_id", "TEXT", 1, nullptr, 0},
        {"body", "TEXT", 1, nullptr, 0},
        {"kind", "INTEGER", 1, nullptr, 0},
        {"is_mine", "INTEGER", 1, nullptr, 0},
        {"sent_at", "INTEGER", 1, nullptr, 0},
        {"received_at", "INTEGER", 0, nullptr, 0},
        {"status", "INTEGER", 1, nullptr, 0},
        {"expires_at", "INTEGER", 0, nullptr, 0},
        {"ueber_naehe", "INTEGER", 1, "0", 0},
        {"schon_beim_relay", "INTEGER", 1, "0", 0},
        {"schon_in_der_naehe", "INTEGER", 1, "0", 0},
        {"antwort_auf", "TEXT", 0, nullptr, 0},
        {"bearbeitet_zahl", "INTEGER", 1, "0", 0},
        {"bearbeitet_at", "INTEGER", 0, nullptr, 0},
        {"widerrufen", "INTEGER", 1, "0", 0},
        {"angeheftet", "INTEGER", 0, nullptr, 0},
        {"faellig", "INTEGER", 0, nullptr, 0},
        {"stern", "INTEGER", 0, nullptr, 0},
        {"frist", "INTEGER", 0, nullptr, 0},
        {"rang", "INTEGER", 0, nullptr, 0}}},
      {"anhaenge",
       {{"chat_id", "TEXT", 1, nullptr, 1},
        {"sender_id", "TEXT", 1, nullptr, 2},
        {"message_id", "TEXT", 1, nullptr, 3},
        {"name", "TEXT", 1, nullptr, 0},
        {"groesse", "INTEGER", 1, nullptr, 0},
        {"rezept", "TEXT", 1, nullptr, 0},
        {"zustand", "INTEGER", 1, nullptr, 0},
        {"pfad", "TEXT", 0, nullptr, 0},
        {"einmal", "INTEGER", 1, "0", 0}}},
      {"reaktionen",
       {{"chat_id", "TEXT", 1, nullptr, 1},
        {"message_id", "TEXT", 1, nullptr, 2},
        {"von", "TEXT", 1, nullptr, 3},
        {"zeichen", "TEXT", 1, nullptr, 0},
        {"at", "INTEGER", 1, nullptr, 0}}},
      {"ausgang",
       {{"seq", "INTEGER", 0, nullptr, 1},
        {"chat_id", "TEXT", 1, nullptr, 0},
        {"nutzlast", "BLOB", 1, nullptr, 0},
        {"angelegt", "INTEGER", 1, nullptr, 0}}},
      {"gruppen",
       {{"id", "TEXT", 1, nullptr, 1},
        {"name", "TEXT", 1, nullptr, 0},
        {"admin", "TEXT", 1, nullptr, 0},
        {"mitglieder", "TEXT", 1, nullptr, 0},
        {"version", "INTEGER", 1, nullptr, 0},
        {"aktiv", "INTEGER", 1, "1", 0},
        {"angeheftet", "INTEGER", 1, "0", 0},
        {"archiviert", "INTEGER", 1, "0", 0},
        {"stumm", "INTEGER", 1, "0", 0},
        {"frist", "INTEGER", 0, nullptr, 0},
        {"angelegt", "INTEGER", 1, nullptr, 0},
        {"verlassen", "INTEGER", 1, "0", 0},
        {"aufgenommen", "TEXT", 0, nullptr, 0}}},
      {"stimmen",
       {{"chat_id", "TEXT", 1, nullptr, 1},
        {"umfrage_id", "TEXT", 1, nullptr, 2},
        {"von", "TEXT", 1, nullptr, 3},
        {"auswahl", "TEXT", 1, nullptr, 0},
        {"at", "INTEGER", 1, nullptr, 0}}},
      {"gelesen", {{"chat_id", "TEXT", 1, nullptr, 1}, {"bis_seq", "INTEGER", 1, nullptr, 0}}},
      {"ungelesen", {{"chat_id", "TEXT", 1, nullptr, 1}, {"anzahl", "INTEGER", 1, nullptr, 0}}},
      {"gruppen_quittung",
       {{"chat_id", "TEXT", 1, nullptr, 1},
        {"message_id", "TEXT", 1, nullptr, 2},
        {"mitglied", "TEXT", 1, nullptr, 3},
        {"am", "INTEGER", 1, nullptr, 0}}},
  };
  return tabellen;
}

// Turns one column into one line of text, so that a mismatch prints readably and both sides
// compare as strings. The column verified of contacts becomes "verified INTEGER notnull=1
// default=0 pk=0". A missing default prints as NULL, which a declared DEFAULT NULL would do as
// well.
std::string beschreibe(const char* name, const char* typ, int notNull, const char* vorgabe, int pk) {
  return std::string(name) + " " + typ + " notnull=" + std::to_string(notNull) +
         " default=" + (vorgabe ? vorgabe : "NULL") + " pk=" + std::to_string(pk);
}

// Collects the first column of each row in the order the query yields them; no rows give an empty
// vector. Queries that need two values join them in SQL, as in chat_id || '=' || anzahl. The order
// is part of what callers compare, so they either sort in SQL or rely on a forced index.
std::vector<std::string> zeilen(SqliteVerbindung& db, const std::string& sql) {
  std::vector<std::string> ergebnis;
  SqliteAnweisung abfrage(db, sql);
  while (abfrage.schritt()) ergebnis.push_back(abfrage.text(0).toStdString());
  return ergebnis;
}

// Checks tables, column order and definitions, and every index, through SQLite's own view.
void pruefeLayout(SqliteVerbindung& db) {
  std::vector<std::string> erwarteteNamen;
  for (const auto& [name, spalten] : erwarteteTabellen()) erwarteteNamen.push_back(name);
  // Comparing the whole list finds tables that are missing as well as tables left over from a
  // step. The name filter leaves out SQLite's own tables, such as sqlite_sequence, which exists
  // because of the AUTOINCREMENT columns.
  EXPECT_EQ(zeilen(db,
                   "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                   "'sqlite_%' ORDER BY name"),
            erwarteteNamen);

  for (const auto& [tabelle, spalten] : erwarteteTabellen()) {
    // Names the table in failure output, since the comparison below runs once per table.
    SCOPED_TRACE(tabelle);
    std::vector<std::string> erwartet;
    for (const Spalte& s : spalten) erwartet.push_back(beschreibe(s.name, s.typ, s.notNull, s.vorgabe, s.pk));
    std::vector<std::string> gefunden;
    SqliteAnweisung info(db, "PRAGMA table_info(" + tabelle + ")");
    while (info.schritt()) {
      // Column 4 is SQL NULL for a column without a default, which has to stay apart from a
      // default whose text is empty.
      const std::optional<QString> vorgabe = info.textOderNichts(4);
      // Holds the default's text in a named string so that the c_str() pointer below stays valid.
      // The temporaries for name and type live until the end of that statement, and beschreibe
      // copies what it needs.
      const std::string vorgabeText = vorgabe ? vorgabe->toStdString() : std::string();
      gefunden.push_back(beschreibe(info.text(1).toStdString().c_str(), info.text(2).toStdString().c_str(),
                                    static_cast<int>(info.ganzzahl(3)), vorgabe ? vorgabeText.c_str() : nullptr,
                                    static_cast<int>(info.ganzzahl(5))));
    }
    EXPECT_EQ(gefunden, erwartet);
  }

  // The tables whose seq is never reused; table_info does not show AUTOINCREMENT.
  EXPECT_EQ(zeilen(db,
                   "SELECT name FROM sqlite_master WHERE type = 'table' "
                   "AND sql LIKE '%seq INTEGER PRIMARY KEY AUTOINCREMENT%' ORDER BY name"),
            (std::vector<std::string>{"ausgang", "messages"}));

  // Indexes made by CREATE INDEX (the ones behind primary keys have no SQL text).
  std::vector<std::string> indexe;
  for (const auto& [tabelle, spalten] : erwarteteTabellen()) {
    SqliteAnweisung liste(db, "PRAGMA index_list(" + tabelle + ")");
    while (liste.schritt()) {
      // Column 3 is the origin: c for CREATE INDEX, u for a UNIQUE constraint, pk for a primary
      // key. An index behind a UNIQUE constraint is therefore passed over here as well.
      if (liste.text(3) != QStringLiteral("c")) continue;
      const std::string name = liste.text(1).toStdString();
      std::string text = name + " ON " + tabelle + "(";
      // index_info lists the columns in key order, with the name in column 2. Keeping that order
      // matters, because an index on (chat_id, seq) serves other queries than one on (seq,
      // chat_id).
      const std::vector<std::string> spaltenDesIndex = [&] {
        std::vector<std::string> v;
        SqliteAnweisung info(db, "PRAGMA index_info(" + name + ")");
        while (info.schritt()) v.push_back(info.text(2).toStdString());
        return v;
      }();
      // Puts the separator before each column but the first, which gives for example
      // "idx_messages_chat ON messages(chat_id, seq) unique=0 partial=0". The two flags come from
      // columns 2 and 4 of index_list.
      for (std::size_t i = 0; i < spaltenDesIndex.size(); ++i) text += (i ? ", " : "") + spaltenDesIndex[i];
      text += ") unique=" + std::to_string(liste.ganzzahl(2)) + " partial=" + std::to_string(liste.ganzzahl(4));
      indexe.push_back(text);
    }
  }
  // SQLite promises no order for index_list, and a migrated file may have created its indexes in
  // another order than a fresh one. Sorting makes both compare equal to the same list.
  std::sort(indexe.begin(), indexe.end());
  EXPECT_EQ(indexe, (std::vector<std::string>{
                        "idx_messages_chat ON messages(chat_id, seq) unique=0 partial=0",
                        "idx_messages_kennung ON messages(chat_id, id, sender_id) unique=1 partial=0",
                        "idx_messages_rang ON messages(chat_id, rang, seq) unique=0 partial=0",
                        "idx_messages_status ON messages(status, faellig) unique=0 partial=0",
                        "idx_messages_verfall ON messages(expires_at) unique=0 partial=1",
                        "idx_messages_zustand ON messages(chat_id, sender_id, status, seq) unique=0 partial=0",
                    }));
  // The rows are sorted by trigger name while the text begins with the table, so the expected list
  // looks unsorted: ungelesen_mark_neu comes before ungelesen_neu. Names and tables are all that
  // is checked here; what the triggers do is tested with the version 18 file.
  EXPECT_EQ(zeilen(db, "SELECT tbl_name || '.' || name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (std::vector<std::string>{"messages.ungelesen_geaendert", "gelesen.ungelesen_mark_geaendert",
                                      "gelesen.ungelesen_mark_neu", "gelesen.ungelesen_mark_weg",
                                      "messages.ungelesen_neu", "messages.ungelesen_weg"}));
  // partial=1 above says merely that the index has a condition. The condition itself can be read
  // from the stored CREATE INDEX text, so even a different spelling of the same condition fails
  // here.
  const std::optional<QString> verfall = wert(db, "SELECT sql FROM sqlite_master WHERE name = 'idx_messages_verfall'");
  // Stops before an empty optional is dereferenced. ASSERT leaves this function alone; the test
  // that called pruefeLayout goes on.
  ASSERT_TRUE(verfall.has_value());
  EXPECT_TRUE(verfall->endsWith(QStringLiteral("WHERE expires_at IS NOT NULL"))) << verfall->toStdString();
}

// A file as the program wrote it at schema version 2, with the Signal tables of version 1.
constexpr char kFassung2[] = R"sql(
  CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);
  CREATE TABLE identities (address TEXT PRIMARY KEY NOT NULL, key BLOB NOT NULL);
  CREATE TABLE pre_keys (id INTEGER PRIMARY KEY NOT NULL, record BLOB NOT NULL);
  CREATE TABLE signed_pre_keys (id INTEGER PRIMARY KEY NOT NULL, record BLOB NOT NULL);
  CREATE TABLE sessions (address TEXT PRIMARY KEY NOT NULL, record BLOB NOT NULL);
  CREATE TABLE contacts (
    address TEXT PRIMARY KEY NOT NULL,
    display_name TEXT,
    added_at INTEGER NOT NULL,
    state INTEGER NOT NULL,
    verified INTEGER NOT NULL DEFAULT 0
  );
  CREATE TABLE messages (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    sender_id TEXT NOT NULL,
    body TEXT NOT NULL,
    kind INTEGER NOT NULL,
    is_mine INTEGER NOT NULL,
    sent_at INTEGER NOT NULL,
    received_at INTEGER,
    status INTEGER NOT NULL
  );
  CREATE UNIQUE INDEX idx_messages_eindeutig ON messages(chat_id, sender_id, id);
  CREATE INDEX idx_messages_chat ON messages(chat_id, seq);
)sql";

// GoogleTest builds a new fixture object for each test, so each one works in its own temporary
// folder and cannot see another test's file.
class SchemaTest : public ::testing::Test {
 protected:
  // Gives the path without creating anything; a test that does not call baueFixture first starts
  // with no file there.
  QString pfad() const { return ordner.filePath(QStringLiteral("kelto.db")); }

  // Writes the version-2 file by hand, takes it to `stufe` with the migration steps, stores
  // `schemaText` as its version and adds `zusatz`. Left in WAL mode, as the program leaves it.
  void baueFixture(int stufe, const QString& schemaText, const char* zusatz = "") const {
    // This connection is local to the function and goes out of scope at its end, before the test
    // opens the path itself.
    SqliteVerbindung db = test::rohOeffnen(pfad(), datenbankSchluessel());
    db.fuehreAus(kFassung2);
    // The script already stands at version 2, so the steps begin at 3: a stufe of 2 runs none, a
    // stufe of 7 runs 3 to 7. The steps are the program's own, so a change to an old step also
    // changes the files these tests start from.
    for (int v = 3; v <= std::min(stufe, schema::kVersion); ++v) schema::migrationNach(db, v);
    // Written after the steps, so schemaText is what the file ends up with. It need not match
    // stufe: the refusal test writes "23" or "17a" over a file with the current layout.
    EncryptedDatabase::_metaSchreiben(db, QStringLiteral("schema_version"), schemaText);
    // Runs once the layout of stufe is reached. Rows inserted here are thus seen by none of the
    // steps above and meet their first migration when the test opens the file.
    db.fuehreAus(zusatz);
    // The journal mode is stored in the database file, so it still applies when the next
    // connection opens it.
    SqliteAnweisung(db, "PRAGMA journal_mode = WAL").fuehreAus();
  }

  // Bypasses EncryptedDatabase, so no migration runs. Tests use it to look at an old file before
  // the open and to check the result afterwards.
  SqliteVerbindung roh() const { return test::rohOeffnen(pfad(), datenbankSchluessel()); }

  // Deletes the folder and its contents when the fixture is destroyed.
  QTemporaryDir ordner;
};

// With no file at the path, the open has to create the database and bring it to the newest
// version, and the result must not differ from a migrated file: both go through the same
// pruefeLayout.
TEST_F(SchemaTest, EmptyFileEndsAtTheCurrentLayout) {
  // The returned handle is a temporary and is gone at the end of this statement, before roh opens
  // the same path.
  EncryptedDatabase::open(pfad(), datenbankSchluessel());
  SqliteVerbindung db = roh();
  pruefeLayout(db);
  // Written as a literal instead of schema::kVersion, so raising the version fails here until the
  // expected values are brought up to date.
  EXPECT_EQ(wert(db, "SELECT value FROM meta WHERE key = 'schema_version'"), QStringLiteral("22"));
  EXPECT_EQ(wert(db, "SELECT value FROM meta WHERE key = 'generation'"), QStringLiteral("0"));
  EXPECT_EQ(wert(db, "SELECT value FROM meta WHERE key = 'signal_bibliothek'"),
            QString::fromUtf8(schema::kSignalBibliothek));
  // The three keys checked above are all there may be; a further key written on creation fails
  // here.
  EXPECT_EQ(wert(db, "SELECT count(*) FROM meta"), QStringLiteral("3"));
}

// Runs the whole chain in one open: the fixture applies no step itself, so steps 3 to 22 all work
// on these rows.
TEST_F(SchemaTest, HandBuiltVersion2FileMigratesStepByStep) {
  // AUTOINCREMENT numbers the messages m1 to m6 as seq 1 to 6, and later checks build on that. The
  // newest message is 4 in peer, 6 in gruppe and 5 in dritter, which become the read marks of step
  // 11. Of the messages with status 0, m1 and m4 are own ones and m2 and m6 are not, while m3 is
  // own but has status 1, so step 6 may mark just m1 and m4.
  baueFixture(2, QStringLiteral("2"), R"sql(
    INSERT INTO meta VALUES ('generation', '7'), ('relay_prekey_count', 'v3/1/2/3/4'),
      ('signal_archiv_bereinigt_v1', '1'), ('registration_id', '4711');
    INSERT INTO identities VALUES ('peer', x'05aa');
    INSERT INTO pre_keys VALUES (1, x'01');
    INSERT INTO signed_pre_keys VALUES (2, x'02');
    INSERT INTO sessions VALUES ('peer:1', x'03');
    INSERT INTO contacts (address, display_name, added_at, state) VALUES ('peer', 'Peer', 5, 1);
    INSERT INTO messages (id, chat_id, sender_id, body, kind, is_mine, sent_at, received_at, status)
    VALUES ('m1', 'peer', 'ich', 'a', 0, 1, 10, NULL, 0),
           ('m2', 'peer', 'peer', 'b', 0, 0, 11, 12, 0),
           ('m3', 'gruppe', 'ich', 'c', 0, 1, 13, NULL, 1),
           ('m4', 'peer', 'ich', 'd', 0, 1, 14, NULL, 0),
           ('m5', 'dritter', 'dritter', 'e', 0, 0, 15, 16, 2),
           ('m6', 'gruppe', 'peer', 'f', 0, 0, 17, 18, 0);
  )sql");

  auto handle = EncryptedDatabase::open(pfad(), datenbankSchluessel());
  // Migrations neither read nor change the generation.
  EXPECT_EQ(handle->generation(), 7);
  // Closes the program's connection before the raw one opens the file.
  handle->close();

  SqliteVerbindung db = roh();
  pruefeLayout(db);
  EXPECT_EQ(wert(db, "SELECT value FROM meta WHERE key = 'schema_version'"), QStringLiteral("22"));
  EXPECT_EQ(wert(db, "SELECT value FROM meta WHERE key = 'generation'"), QStringLiteral("7"));

  // Step 5: existing contacts show their presence.
  EXPECT_EQ(wert(db, "SELECT zeigt_anwesenheit FROM contacts"), QStringLiteral("1"));
  // Step 6: exactly the own messages still sending count as accepted by the relay.
  EXPECT_EQ(zeilen(db, "SELECT id FROM messages WHERE schon_beim_relay = 1 ORDER BY id"),
            (std::vector<std::string>{"m1", "m4"}));
  // Step 11: every chat is read up to its newest message.
  EXPECT_EQ(zeilen(db, "SELECT chat_id || '=' || bis_seq FROM gelesen ORDER BY chat_id"),
            (std::vector<std::string>{"dritter=5", "gruppe=6", "peer=4"}));
  // Step 15: the old Signal state goes, everything else stays.
  for (const char* tabelle : {"sessions", "pre_keys", "signed_pre_keys"}) {
    // pruefeLayout has already found these tables, so a count of 0 means that they were emptied
    // and not dropped.
    EXPECT_EQ(wert(db, std::string("SELECT count(*) FROM ") + tabelle), QStringLiteral("0")) << tabelle;
  }
  // Of the four keys inserted above, relay_prekey_count and signal_archiv_bereinigt_v1 must be
  // gone, while registration_id and generation stay. signal_bibliothek is new.
  EXPECT_EQ(zeilen(db, "SELECT key FROM meta ORDER BY key"),
            (std::vector<std::string>{"generation", "registration_id", "schema_version", "signal_bibliothek"}));
  EXPECT_EQ(wert(db, "SELECT count(*) FROM identities"), QStringLiteral("1"));
  EXPECT_EQ(wert(db, "SELECT display_name FROM contacts"), QStringLiteral("Peer"));
  EXPECT_EQ(wert(db, "SELECT count(*) FROM messages"), QStringLiteral("6"));
}

TEST_F(SchemaTest, Version7FileThatAlreadyHasTheDeviceCheckColumnKeepsIt) {
  // That the ALTER succeeds shows that version 7 does not have the column yet. The later step that
  // brings it must cope with finding it there, because SQLite refuses to add a column twice.
  baueFixture(7, QStringLiteral("7"), R"sql(
    ALTER TABLE contacts ADD COLUMN geraete_geprueft INTEGER NOT NULL DEFAULT 0;
    INSERT INTO contacts (address, added_at, state, geraete_geprueft) VALUES ('peer', 1, 0, 12345);
  )sql");
  EncryptedDatabase::open(pfad(), datenbankSchluessel());
  SqliteVerbindung db = roh();
  pruefeLayout(db);
  // 12345 differs from the default 0, so a column that was dropped and added again would show.
  EXPECT_EQ(wert(db, "SELECT geraete_geprueft FROM contacts"), QStringLiteral("12345"));
}

// The status index arrives on a file of the version before it and covers the messages that
// were already there, not only those written after.
TEST_F(SchemaTest, Version17FileGainsTheStatusIndexOverItsExistingMessages) {
  // Three rows have status 0: a with no faellig, c with 500 and e with 300. SQLite sorts NULL
  // before numbers, so the index on (status, faellig) yields a, e, c, which differs from the
  // insertion order a, c, e and so shows that the index was followed.
  baueFixture(17, QStringLiteral("17"), R"sql(
    INSERT INTO messages (id, chat_id, sender_id, body, kind, is_mine, sent_at, status, faellig)
    VALUES ('a', 'peer', 'ich', 'a', 0, 1, 10, 0, NULL),
           ('b', 'peer', 'peer', 'b', 0, 0, 11, 2, NULL),
           ('c', 'peer', 'ich', 'c', 0, 1, 12, 0, 500),
           ('d', 'peer', 'ich', 'd', 0, 1, 13, 1, 400),
           ('e', 'peer', 'ich', 'e', 0, 1, 14, 0, 300);
  )sql");
  {
    // Confirms that the index is still absent, so that finding it later proves the open created
    // it. The block ends this connection before the program opens the file.
    SqliteVerbindung db = roh();
    EXPECT_EQ(wert(db, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_messages_status'"), QStringLiteral("0"));
  }
  EncryptedDatabase::open(pfad(), datenbankSchluessel());
  SqliteVerbindung db = roh();
  pruefeLayout(db);
  EXPECT_EQ(wert(db, "SELECT value FROM meta WHERE key = 'schema_version'"), QStringLiteral("22"));
  // Read through the index alone, in its order.
  EXPECT_EQ(zeilen(db, "SELECT id FROM messages INDEXED BY idx_messages_status WHERE status = 0"),
            (std::vector<std::string>{"a", "e", "c"}));
  // INDEXED BY makes the statement fail if the index cannot be used, instead of falling back to a
  // table scan. NULL > 0 is not true, so a drops out; d has 400 but status 1; of 300 and 500 the
  // smaller remains.
  EXPECT_EQ(wert(db,
                 "SELECT min(faellig) FROM messages INDEXED BY idx_messages_status WHERE status = 0 "
                 "AND faellig > 0"),
            QStringLiteral("300"));
  // Also compares the index entries with the table rows, so a message missing from the new index
  // would be reported.
  EXPECT_EQ(wert(db, "PRAGMA integrity_check"), QStringLiteral("ok"));
}

// A file of the version before the kept unread counts gets them from its existing messages and
// read marks, and keeps them from then on.
TEST_F(SchemaTest, Version18FileCountsItsUnreadMessagesOnceAndKeepsCounting) {
  // The rows get seq 1 to 7. A message counts as unread when it is not own, not revoked and lies
  // above the chat's read mark. In peer the mark is 2, so a is read, b is own and d is revoked,
  // which leaves c and e. gruppe has no mark, so f counts. In gelesen the mark 7 covers g, and
  // leer has a mark but no messages.
  baueFixture(18, QStringLiteral("18"), R"sql(
    INSERT INTO messages (id, chat_id, sender_id, body, kind, is_mine, sent_at, status, widerrufen)
    VALUES ('a', 'peer', 'peer', 'a', 0, 0, 10, 2, 0),
           ('b', 'peer', 'ich', 'b', 0, 1, 11, 1, 0),
           ('c', 'peer', 'peer', 'c', 0, 0, 12, 2, 0),
           ('d', 'peer', 'peer', 'd', 0, 0, 13, 2, 1),
           ('e', 'peer', 'peer', 'e', 0, 0, 14, 2, 0),
           ('f', 'gruppe', 'peer', 'f', 0, 0, 15, 2, 0),
           ('g', 'gelesen', 'peer', 'g', 0, 0, 16, 2, 0);
    INSERT INTO gelesen VALUES ('peer', 2), ('gelesen', 7), ('leer', 0);
  )sql");
  EncryptedDatabase::open(pfad(), datenbankSchluessel())->close();
  SqliteVerbindung db = roh();
  pruefeLayout(db);
  EXPECT_EQ(zeilen(db, "SELECT chat_id || '=' || anzahl FROM ungelesen WHERE anzahl > 0 ORDER BY chat_id"),
            (std::vector<std::string>{"gruppe=1", "peer=2"}));
  // These statements run on the raw connection, so the counts can change only through the triggers
  // in the file. Message h gets seq 8, above the mark 7, and makes gelesen=1. Raising the mark of
  // peer to 5 covers c and e, so its count falls to 0 and the filter hides it.
  db.fuehreAus(
      "INSERT INTO messages (id, chat_id, sender_id, body, kind, is_mine, sent_at, status) "
      "VALUES ('h', 'gelesen', 'peer', 'h', 0, 0, 17, 2);"
      "UPDATE gelesen SET bis_seq = 5 WHERE chat_id = 'peer';");
  EXPECT_EQ(zeilen(db, "SELECT chat_id || '=' || anzahl FROM ungelesen WHERE anzahl > 0 ORDER BY chat_id"),
            (std::vector<std::string>{"gelesen=1", "gruppe=1"}));
}

// A file of the version before keeps its messages, and one unique index by chat, id and sender
// takes the place of the two it had: still no second message with the same id from one sender.
TEST_F(SchemaTest, Version20FileKeepsItsMessagesUnderOneUniqueIndex) {
  // The id x occurs three times, each time with another chat or sender, so all four rows are
  // distinct by chat, id and sender. An index over fewer of these columns would fail on them.
  baueFixture(20, QStringLiteral("20"), R"sql(
    INSERT INTO messages (id, chat_id, sender_id, body, kind, is_mine, sent_at, status)
    VALUES ('x', 'peer', 'peer', 'a', 0, 0, 10, 2),
           ('x', 'peer', 'ich', 'b', 0, 1, 11, 1),
           ('x', 'gruppe', 'peer', 'c', 0, 0, 12, 2),
           ('y', 'peer', 'peer', 'd', 0, 0, 13, 2);
  )sql");
  {
    // The old unique index exists at version 20. pruefeLayout below does not list it, so it also
    // proves its removal.
    SqliteVerbindung db = roh();
    EXPECT_EQ(wert(db, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_messages_eindeutig'"),
              QStringLiteral("1"));
  }
  EncryptedDatabase::open(pfad(), datenbankSchluessel())->close();
  SqliteVerbindung db = roh();
  pruefeLayout(db);
  EXPECT_EQ(wert(db, "SELECT value FROM meta WHERE key = 'schema_version'"), QStringLiteral("22"));
  EXPECT_EQ(wert(db, "PRAGMA integrity_check"), QStringLiteral("ok"));
  // Both messages with id x tie on ORDER BY id. The index has sender_id as its third column, and
  // ich sorts before peer, which puts b before a.
  EXPECT_EQ(zeilen(db, "SELECT body FROM messages INDEXED BY idx_messages_kennung WHERE chat_id = 'peer' ORDER BY id"),
            (std::vector<std::string>{"b", "a", "d"}));
  const char* doppelt =
      "INSERT INTO messages (id, chat_id, sender_id, body, kind, is_mine, sent_at, status) "
      "VALUES ('x', 'peer', 'ich', 'neu', 0, 1, 14, 0)";
  // Repeats chat, id and sender of the message with body b; the different body and time do not
  // make it a new message.
  const QString fehler = fehlerTextVon([&] { db.fuehreAus(doppelt); });
  EXPECT_TRUE(fehler.contains(QStringLiteral("UNIQUE constraint failed"))) << fehler.toStdString();
  // Skips the six letters of INSERT and puts INSERT OR IGNORE in their place, so the same row is
  // now passed over without an error. The count stays at 4.
  db.fuehreAus((std::string("INSERT OR IGNORE") + (doppelt + 6)).c_str());
  EXPECT_EQ(wert(db, "SELECT count(*) FROM messages"), QStringLiteral("4"));
}

// A file of the version before places its messages by the time each took its place (received,
// or sent from here), then by seq: a history restored there earlier comes into its order.
TEST_F(SchemaTest, Version21FilePlacesItsMessagesByTime) {
  // The times that decide are 1000 for alt1, 2000 for alt2, 4000 for neu1 and 4100 for neu2 and
  // gleich. neu2 counts by its receipt, as its sent_at of 3990 would put it before neu1. alt2 has
  // no receipt time and is placed by sent_at. neu2 and gleich tie, so seq 2 comes before seq 5.
  baueFixture(21, QStringLiteral("21"), R"sql(
    INSERT INTO messages (id, chat_id, sender_id, body, kind, is_mine, sent_at, received_at, status)
    VALUES ('neu1', 'peer', 'ich', 'a', 0, 1, 4000, NULL, 1),
           ('neu2', 'peer', 'peer', 'b', 0, 0, 3990, 4100, 2),
           ('alt1', 'peer', 'ich', 'c', 0, 1, 1000, NULL, 1),
           ('alt2', 'peer', 'peer', 'd', 0, 0, 2000, NULL, 2),
           ('gleich', 'peer', 'ich', 'e', 0, 1, 4100, NULL, 1),
           ('fremd', 'gruppe', 'peer', 'f', 0, 0, 10, 20, 2);
  )sql");
  EncryptedDatabase::open(pfad(), datenbankSchluessel())->close();
  SqliteVerbindung db = roh();
  pruefeLayout(db);
  EXPECT_EQ(wert(db, "SELECT value FROM meta WHERE key = 'schema_version'"), QStringLiteral("22"));
  // Sorting by rang and then seq within one chat is the order of the index itself. fremd belongs
  // to another chat and must not appear.
  EXPECT_EQ(zeilen(db,
                   "SELECT id FROM messages INDEXED BY idx_messages_rang WHERE chat_id = 'peer' "
                   "ORDER BY rang, seq"),
            (std::vector<std::string>{"alt1", "alt2", "neu1", "neu2", "gleich"}));
  EXPECT_EQ(wert(db, "PRAGMA integrity_check"), QStringLiteral("ok"));
}

TEST_F(SchemaTest, FilesThisProgramCannotMigrateAreRefusedUnchanged) {
  struct Row {
    const char* version;
    const char* text;
  };
  // The second and third texts name the version after the stored one, the step looked for first:
  // -1 leads to 0 and -5 to -4. In "17a" the leading digits do not count as 17; the whole text
  // must be a number.
  const Row rows[] = {
      {"23",
       "StateError: Datenbank stammt aus einer neueren App-Fassung (Schema 23, diese App kennt "
       "22)"},
      {"-1", "StateError: keine Migration nach Schema 0"},
      {"-5", "StateError: keine Migration nach Schema -4"},
      {"17a", "FormatError: meta \"schema_version\" ist keine Dezimalzahl: \"17a\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    // baueFixture creates its tables without IF NOT EXISTS, so the file of the previous row has to
    // go first.
    QFile::remove(pfad());
    // The layout is the current one, so the version text is the sole reason for the refusal.
    baueFixture(schema::kVersion, QString::fromUtf8(row.version));
    // Taken as raw bytes, so that the comparison at the end finds any write to this file, even one
    // that changes no row.
    const QByteArray vorher = dateiInhalt(pfad());
    const auto oeffnen = [&] { EncryptedDatabase::open(pfad(), datenbankSchluessel()); };
    EXPECT_EQ(fehlerTextVon(oeffnen), QString::fromUtf8(row.text));
    // The path was released: the second attempt meets the same refusal, not "bereits offen".
    EXPECT_EQ(fehlerTextVon(oeffnen), QString::fromUtf8(row.text));
    EXPECT_EQ(dateiInhalt(pfad()), vorher);
  }
}

TEST_F(SchemaTest, FailedStepLeavesTheVersionBeforeItAndTheNextOpenResumes) {
  // An index under the name of a table that step 9 creates makes step 9 fail halfway.
  baueFixture(8, QStringLiteral("8"), "CREATE INDEX reaktionen ON contacts(added_at);");
  // A try block instead of EXPECT_THROW, because the message is checked too: it must name the
  // object in the way. FAIL ends the test if the open succeeds, and an exception of another type
  // also fails it.
  try {
    EncryptedDatabase::open(pfad(), datenbankSchluessel());
    FAIL() << "kein Fehler";
  } catch (const SqliteException& e) {
    EXPECT_TRUE(e.message().contains(QStringLiteral("reaktionen"))) << e.what();
  }
  {
    SqliteVerbindung db = roh();
    // Step 9 must not record its version unless it completes, so the file still counts as version
    // 8.
    EXPECT_EQ(wert(db, "SELECT value FROM meta WHERE key = 'schema_version'"), QStringLiteral("8"));
    // The columns step 9 added before the failure were rolled back with it.
    EXPECT_EQ(wert(db, "SELECT count(*) FROM pragma_table_info('messages') WHERE name = 'antwort_auf'"),
              QStringLiteral("0"));
    // Removes the obstacle, so the next open can go through.
    db.fuehreAus("DROP INDEX reaktionen");
  }
  // Starts again with step 9 and runs on to 22. It also shows that the failed open gave the path
  // free.
  auto handle = EncryptedDatabase::open(pfad(), datenbankSchluessel());
  handle->close();
  SqliteVerbindung db = roh();
  pruefeLayout(db);
  EXPECT_EQ(wert(db, "SELECT value FROM meta WHERE key = 'schema_version'"), QStringLiteral("22"));
}

}  // namespace
}  // namespace kelto
