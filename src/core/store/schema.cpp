#include "core/store/schema.h"

#include "core/store/encrypted_database.h"
#include "core/store/meta_schluessel.h"

#include <string>

namespace kelto {

namespace {

constexpr char kMeta[] = "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)";

// Steps 1 to 7 use plain CREATE and ALTER: they fail on a file that already holds their
// objects without the matching version, rather than guessing what that file is.
constexpr char kSchritt1[] =
    "CREATE TABLE identities (address TEXT PRIMARY KEY NOT NULL, key BLOB NOT NULL);"
    "CREATE TABLE pre_keys (id INTEGER PRIMARY KEY NOT NULL, record BLOB NOT NULL);"
    "CREATE TABLE signed_pre_keys (id INTEGER PRIMARY KEY NOT NULL, record BLOB NOT NULL);"
    "CREATE TABLE sessions (address TEXT PRIMARY KEY NOT NULL, record BLOB NOT NULL);";

constexpr char kSchritt2[] =
    "CREATE TABLE contacts (address TEXT PRIMARY KEY NOT NULL, display_name TEXT, "
    "added_at INTEGER NOT NULL, state INTEGER NOT NULL, verified INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE messages (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL, "
    "chat_id TEXT NOT NULL, sender_id TEXT NOT NULL, body TEXT NOT NULL, kind INTEGER NOT NULL, "
    "is_mine INTEGER NOT NULL, sent_at INTEGER NOT NULL, received_at INTEGER, "
    "status INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX idx_messages_eindeutig ON messages(chat_id, sender_id, id);"
    "CREATE INDEX idx_messages_chat ON messages(chat_id, seq);";

constexpr char kSchritt3[] =
    "ALTER TABLE messages ADD COLUMN expires_at INTEGER;"
    "CREATE INDEX idx_messages_verfall ON messages(expires_at) WHERE expires_at IS NOT NULL;";

constexpr char kSchritt4[] =
    "CREATE TABLE anhaenge (chat_id TEXT NOT NULL, sender_id TEXT NOT NULL, "
    "message_id TEXT NOT NULL, name TEXT NOT NULL, groesse INTEGER NOT NULL, "
    "rezept TEXT NOT NULL, zustand INTEGER NOT NULL, pfad TEXT, "
    "PRIMARY KEY (chat_id, sender_id, message_id));";

constexpr char kSchritt5[] =
    "ALTER TABLE contacts ADD COLUMN zeigt_anwesenheit INTEGER NOT NULL DEFAULT 1;"
    "ALTER TABLE messages ADD COLUMN ueber_naehe INTEGER NOT NULL DEFAULT 0;";

// Own messages still sending when the flag came in had all been accepted by the relay.
constexpr char kSchritt6[] =
    "ALTER TABLE messages ADD COLUMN schon_beim_relay INTEGER NOT NULL DEFAULT 0;"
    "UPDATE messages SET schon_beim_relay = 1 WHERE is_mine = 1 AND status = 0;";

constexpr char kSchritt7[] = "ALTER TABLE messages ADD COLUMN schon_in_der_naehe INTEGER NOT NULL DEFAULT 0;";

constexpr char kReaktionen[] =
    "CREATE TABLE IF NOT EXISTS reaktionen (chat_id TEXT NOT NULL, message_id TEXT NOT NULL, "
    "von TEXT NOT NULL, zeichen TEXT NOT NULL, at INTEGER NOT NULL, "
    "PRIMARY KEY (chat_id, message_id, von));";

constexpr char kAusgang[] =
    "CREATE TABLE IF NOT EXISTS ausgang (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
    "chat_id TEXT NOT NULL, nutzlast BLOB NOT NULL, angelegt INTEGER NOT NULL);";

constexpr char kGruppen[] =
    "CREATE TABLE IF NOT EXISTS gruppen (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, "
    "admin TEXT NOT NULL, mitglieder TEXT NOT NULL, version INTEGER NOT NULL, "
    "aktiv INTEGER NOT NULL DEFAULT 1, angeheftet INTEGER NOT NULL DEFAULT 0, "
    "archiviert INTEGER NOT NULL DEFAULT 0, stumm INTEGER NOT NULL DEFAULT 0, frist INTEGER, "
    "angelegt INTEGER NOT NULL);";

constexpr char kStimmen[] =
    "CREATE TABLE IF NOT EXISTS stimmen (chat_id TEXT NOT NULL, umfrage_id TEXT NOT NULL, "
    "von TEXT NOT NULL, auswahl TEXT NOT NULL, at INTEGER NOT NULL, "
    "PRIMARY KEY (chat_id, umfrage_id, von));";

// Everything present when read marks came in counts as read.
constexpr char kSchritt11[] =
    "CREATE TABLE IF NOT EXISTS gelesen (chat_id TEXT PRIMARY KEY NOT NULL, "
    "bis_seq INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO gelesen (chat_id, bis_seq) "
    "SELECT chat_id, MAX(seq) FROM messages GROUP BY chat_id;";

constexpr char kSchritt13[] =
    "CREATE TABLE IF NOT EXISTS gruppen_quittung (chat_id TEXT NOT NULL, "
    "message_id TEXT NOT NULL, mitglied TEXT NOT NULL, am INTEGER NOT NULL, "
    "PRIMARY KEY (chat_id, message_id, mitglied));";

// The Signal state of the older library is dropped; the pre-key stock and the relay
// registration make new keys after the open.
constexpr char kSchritt15[] =
    "CREATE TABLE IF NOT EXISTS kyber_pre_keys (id INTEGER PRIMARY KEY NOT NULL, "
    "record BLOB NOT NULL, letzte_rettung INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS kyber_benutzt (tripel TEXT PRIMARY KEY NOT NULL);"
    "DELETE FROM sessions;"
    "DELETE FROM pre_keys;"
    "DELETE FROM signed_pre_keys;"
    "DELETE FROM meta WHERE key IN ('relay_prekey_count', 'signal_archiv_bereinigt_v1');";

// The resend pass and the next scheduled send look up own messages still sending; without it
// both read the whole table.
constexpr char kSchritt18[] = "CREATE INDEX IF NOT EXISTS idx_messages_status ON messages(status, faellig);";

// Unread messages per chat, kept by triggers on every write of messages and read marks so that
// the count never reads message rows: a message of another sender, not revoked, after the
// chat's read mark counts. A change of the mark counts the chat again from the mark on, which
// after a mark to the newest message reads nothing. Existing files are counted once here.
constexpr char kSchritt19[] =
    "CREATE TABLE IF NOT EXISTS ungelesen (chat_id TEXT PRIMARY KEY NOT NULL, "
    "anzahl INTEGER NOT NULL) WITHOUT ROWID;"
    "DELETE FROM ungelesen;"
    "INSERT INTO ungelesen (chat_id, anzahl) SELECT m.chat_id, COUNT(*) FROM messages m "
    "LEFT JOIN gelesen g ON g.chat_id = m.chat_id WHERE m.is_mine = 0 AND m.widerrufen = 0 "
    "AND m.seq > COALESCE(g.bis_seq, 0) GROUP BY m.chat_id;"
    "CREATE TRIGGER IF NOT EXISTS ungelesen_neu AFTER INSERT ON messages "
    "WHEN NEW.is_mine = 0 AND NEW.widerrufen = 0 "
    "AND NEW.seq > COALESCE((SELECT bis_seq FROM gelesen WHERE chat_id = NEW.chat_id), 0) BEGIN "
    "INSERT INTO ungelesen (chat_id, anzahl) VALUES (NEW.chat_id, 1) "
    "ON CONFLICT(chat_id) DO UPDATE SET anzahl = anzahl + 1; END;"
    "CREATE TRIGGER IF NOT EXISTS ungelesen_weg AFTER DELETE ON messages "
    "WHEN OLD.is_mine = 0 AND OLD.widerrufen = 0 "
    "AND OLD.seq > COALESCE((SELECT bis_seq FROM gelesen WHERE chat_id = OLD.chat_id), 0) BEGIN "
    "UPDATE ungelesen SET anzahl = anzahl - 1 WHERE chat_id = OLD.chat_id; END;"
    "CREATE TRIGGER IF NOT EXISTS ungelesen_geaendert AFTER UPDATE OF chat_id, seq, is_mine, widerrufen "
    "ON messages BEGIN "
    "UPDATE ungelesen SET anzahl = anzahl - 1 WHERE chat_id = OLD.chat_id AND OLD.is_mine = 0 "
    "AND OLD.widerrufen = 0 "
    "AND OLD.seq > COALESCE((SELECT bis_seq FROM gelesen WHERE chat_id = OLD.chat_id), 0);"
    "INSERT INTO ungelesen (chat_id, anzahl) SELECT NEW.chat_id, 1 WHERE NEW.is_mine = 0 "
    "AND NEW.widerrufen = 0 "
    "AND NEW.seq > COALESCE((SELECT bis_seq FROM gelesen WHERE chat_id = NEW.chat_id), 0) "
    "ON CONFLICT(chat_id) DO UPDATE SET anzahl = anzahl + 1; END;"
    "CREATE TRIGGER IF NOT EXISTS ungelesen_mark_neu AFTER INSERT ON gelesen BEGIN "
    "INSERT INTO ungelesen (chat_id, anzahl) SELECT NEW.chat_id, COUNT(*) FROM messages "
    "WHERE chat_id = NEW.chat_id AND seq > NEW.bis_seq AND is_mine = 0 AND widerrufen = 0 "
    "ON CONFLICT(chat_id) DO UPDATE SET anzahl = excluded.anzahl; END;"
    "CREATE TRIGGER IF NOT EXISTS ungelesen_mark_geaendert AFTER UPDATE ON gelesen BEGIN "
    "INSERT INTO ungelesen (chat_id, anzahl) SELECT OLD.chat_id, COUNT(*) FROM messages "
    "WHERE OLD.chat_id <> NEW.chat_id AND chat_id = OLD.chat_id AND is_mine = 0 AND widerrufen = 0 "
    "GROUP BY chat_id ON CONFLICT(chat_id) DO UPDATE SET anzahl = excluded.anzahl;"
    "INSERT INTO ungelesen (chat_id, anzahl) SELECT NEW.chat_id, COUNT(*) FROM messages "
    "WHERE chat_id = NEW.chat_id AND seq > NEW.bis_seq AND is_mine = 0 AND widerrufen = 0 "
    "ON CONFLICT(chat_id) DO UPDATE SET anzahl = excluded.anzahl; END;"
    "CREATE TRIGGER IF NOT EXISTS ungelesen_mark_weg AFTER DELETE ON gelesen BEGIN "
    "INSERT INTO ungelesen (chat_id, anzahl) SELECT OLD.chat_id, COUNT(*) FROM messages "
    "WHERE chat_id = OLD.chat_id AND is_mine = 0 AND widerrufen = 0 "
    "ON CONFLICT(chat_id) DO UPDATE SET anzahl = excluded.anzahl; END;";

// Whether a received id is taken by another sender in the chat, and which own messages a
// read receipt moves: both otherwise walk the whole chat.
constexpr char kSchritt20[] =
    "CREATE INDEX IF NOT EXISTS idx_messages_kennung ON messages(chat_id, id, sender_id);"
    "CREATE INDEX IF NOT EXISTS idx_messages_zustand ON messages(chat_id, sender_id, status, seq);";

// One unique index on (chat_id, id, sender_id) serves the lookups by chat, sender and id as well
// as those by chat and id; of the two it replaces, each took a write at a random place for every
// new message (ids are random).
constexpr char kSchritt21[] =
    "DROP INDEX IF EXISTS idx_messages_eindeutig;"
    "DROP INDEX IF EXISTS idx_messages_kennung;"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_kennung ON messages(chat_id, id, sender_id);";

// The place of a message in its chat: the time it took its place there (when it was received,
// or sent from here), then seq. A restored backup's messages take theirs by the time they were
// sent, among the messages already here rather than after all of them. Existing messages are
// placed by their times once here.
constexpr char kSchritt22[] =
    "UPDATE messages SET rang = COALESCE(received_at, sent_at);"
    "CREATE INDEX IF NOT EXISTS idx_messages_rang ON messages(chat_id, rang, seq);";

}  // namespace

void schema::migrationNach(SqliteVerbindung& db, int ziel) {
  using ED = EncryptedDatabase;
  switch (ziel) {
    case 1:
      db.fuehreAus(kSchritt1);
      break;
    case 2:
      db.fuehreAus(kSchritt2);
      break;
    case 3:
      db.fuehreAus(kSchritt3);
      break;
    case 4:
      db.fuehreAus(kSchritt4);
      break;
    case 5:
      db.fuehreAus(kSchritt5);
      break;
    case 6:
      db.fuehreAus(kSchritt6);
      break;
    case 7:
      db.fuehreAus(kSchritt7);
      break;
    case 8:
      ED::_spalteDazu(db, "contacts", "geraete_geprueft", "INTEGER NOT NULL DEFAULT 0");
      break;
    case 9:
      ED::_schemaV9(db);
      break;
    case 10:
      ED::_spalteDazu(db, "messages", "stern", "INTEGER");
      break;
    case 11:
      db.fuehreAus(kSchritt11);
      break;
    case 12:
      ED::_spalteDazu(db, "anhaenge", "einmal", "INTEGER NOT NULL DEFAULT 0");
      break;
    case 13:
      db.fuehreAus(kSchritt13);
      break;
    case 14:
      ED::_spalteDazu(db, "messages", "frist", "INTEGER");
      ED::_spalteDazu(db, "gruppen", "verlassen", "INTEGER NOT NULL DEFAULT 0");
      break;
    case 15:
      db.fuehreAus(kSchritt15);
      ED::_metaSchreiben(db, QLatin1String(meta_schluessel::kSignalBibliothek), QString::fromUtf8(kSignalBibliothek));
      break;
    case 16:
      ED::_spalteDazu(db, "contacts", "braucht_neuere_app", "INTEGER NOT NULL DEFAULT 0");
      break;
    case 17:
      ED::_spalteDazu(db, "gruppen", "aufgenommen", "TEXT");
      break;
    case 18:
      db.fuehreAus(kSchritt18);
      break;
    case 19:
      db.fuehreAus(kSchritt19);
      break;
    case 20:
      db.fuehreAus(kSchritt20);
      break;
    case 21:
      db.fuehreAus(kSchritt21);
      break;
    case 22:
      ED::_spalteDazu(db, "messages", "rang", "INTEGER");
      db.fuehreAus(kSchritt22);
      break;
    default:
      throw StateError(QStringLiteral("keine Migration nach Schema ") + QString::number(ziel));
  }
}

void EncryptedDatabase::_schemaV9(SqliteVerbindung& db) {
  _spalteDazu(db, "messages", "antwort_auf", "TEXT");
  _spalteDazu(db, "messages", "bearbeitet_zahl", "INTEGER NOT NULL DEFAULT 0");
  _spalteDazu(db, "messages", "bearbeitet_at", "INTEGER");
  _spalteDazu(db, "messages", "widerrufen", "INTEGER NOT NULL DEFAULT 0");
  db.fuehreAus(kReaktionen);
  db.fuehreAus(kAusgang);
  _spalteDazu(db, "contacts", "angeheftet", "INTEGER NOT NULL DEFAULT 0");
  _spalteDazu(db, "contacts", "archiviert", "INTEGER NOT NULL DEFAULT 0");
  _spalteDazu(db, "contacts", "stumm", "INTEGER NOT NULL DEFAULT 0");
  _spalteDazu(db, "contacts", "frist", "INTEGER");
  _spalteDazu(db, "messages", "angeheftet", "INTEGER");
  _spalteDazu(db, "messages", "faellig", "INTEGER");
  db.fuehreAus(kGruppen);
  db.fuehreAus(kStimmen);
}

void EncryptedDatabase::_spalteDazu(SqliteVerbindung& db, const char* table, const char* column,
                                    const char* definition) {
  // Table, column and definition are constants of this file, never outside input.
  {
    SqliteAnweisung info(db, std::string("PRAGMA table_info(") + table + ")");
    while (info.schritt()) {
      if (info.text(1) == QLatin1String(column)) return;
    }
  }
  db.fuehreAus((std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + definition).c_str());
}

std::int64_t EncryptedDatabase::_schemaAnlegen(SqliteVerbindung& db) {
  db.fuehreAus(kMeta);
  std::int64_t version =
      _zahl(_metaLesen(db, QLatin1String(meta_schluessel::kSchemaVersion)), meta_schluessel::kSchemaVersion);
  if (version > schema::kVersion) {
    throw StateError(QStringLiteral("Datenbank stammt aus einer neueren App-Fassung (Schema %1, "
                                    "diese App kennt %2)")
                         .arg(version)
                         .arg(schema::kVersion));
  }
  if (version == 0) _metaSchreiben(db, QLatin1String(meta_schluessel::kGeneration), QStringLiteral("0"));
  // Each step commits on its own, so a failed step leaves the ones before it in place and the
  // next open resumes at the failed one.
  while (version < schema::kVersion) {
    const std::int64_t ziel = version + 1;
    _atomar(db, [&db, ziel] {
      if (ziel < 1) {
        throw StateError(QStringLiteral("keine Migration nach Schema ") + QString::number(ziel));
      }
      schema::migrationNach(db, static_cast<int>(ziel));
      _metaSchreiben(db, QLatin1String(meta_schluessel::kSchemaVersion), QString::number(ziel));
    });
    version = ziel;
  }
  return _zahl(_metaLesen(db, QLatin1String(meta_schluessel::kGeneration)), meta_schluessel::kGeneration);
}

}  // namespace kelto
