#include "core/store/encrypted_database.h"

#include "core/errors/fehler.h"
#include "core/store/meta_schluessel.h"
#if !defined(KELTO_SQLITE_OHNE_CIPHER)
#include "core/store/seiten_chiffre.h"
#endif
#include "core/store/sqlite_api.h"
#include "core/store/sqlite_zugang_native.h"

#include <utility>

namespace kelto {

namespace {

// The page size of the file format (the cipher's default); every database file this program
// writes is at least one page long.
constexpr qint64 kSeitengroesse = 4096;

void pruefeLaenge(const SecretBytes& key) {
  if (key.size() != EncryptedDatabase::kSchluesselLaenge) {
    throw ArgumentError(QStringLiteral("Datenbankschluessel muss 32 Bytes haben, hat ") + QString::number(key.size()));
  }
}

QString sqliteCode(const SqliteException& e) { return QString::number(e.code()); }

// Decimal with an optional minus sign and nothing else: no blanks, no plus, no exponent.
std::optional<std::int64_t> dezimal(const QString& text) {
  const qsizetype start = text.startsWith(QLatin1Char('-')) ? 1 : 0;
  if (text.size() == start) return std::nullopt;
  for (qsizetype i = start; i < text.size(); ++i) {
    if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9')) return std::nullopt;
  }
  bool ok = false;
  const qlonglong wert = text.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return wert;
}

}  // namespace

EncryptedDatabase::EncryptedDatabase(SqliteVerbindung db, QString pfad, std::int64_t generation)
    : _db(std::move(db)), _pfad(std::move(pfad)), _generation(generation) {}

EncryptedDatabase::~EncryptedDatabase() { close(); }

std::set<QString>& EncryptedDatabase::_offen() {
  static std::set<QString> offen;
  return offen;
}

void EncryptedDatabase::_schliesseAuf(SqliteVerbindung& db, const SecretBytes& key) {
  _entsperren(db, key);
  _pruefeVerschluesselung(db);
  _pruefeSchluessel(db);
}

std::unique_ptr<EncryptedDatabase> EncryptedDatabase::open(const QString& path, const SecretBytes& key) {
  pruefeLaenge(key);
  return _oeffne(path, [&key](SqliteVerbindung& db) { _schliesseAuf(db, key); });
}

bool EncryptedDatabase::oeffnetMit(const QString& path, const SecretBytes& key) {
  pruefeLaenge(key);
  const std::optional<qint64> groesse = sqlite_zugang_native::dateiGroesse(path);
  if (!groesse || *groesse < kSeitengroesse) return false;
  // A connection of its own, outside the one handle per file: it only reads the first page.
  SqliteVerbindung db = sqlite_zugang_native::oeffneVorhandene(path);
  try {
    _schliesseAuf(db, key);
  } catch (const DatabaseUnlockException&) {
    return false;
  }
  return true;
}

#if defined(KELTO_SQLITE_OHNE_CIPHER)
std::unique_ptr<EncryptedDatabase> EncryptedDatabase::_oeffneOhneCipher(const QString& path) {
  return _oeffne(path, [](SqliteVerbindung&) {});
}
#endif

std::unique_ptr<EncryptedDatabase> EncryptedDatabase::_oeffne(
    const QString& path, const std::function<void(SqliteVerbindung&)>& aufschliessen) {
  QString absolut = sqlite_zugang_native::absoluterPfad(path);
  if (!_offen().insert(absolut).second) {
    throw StateError(QStringLiteral("Datenbank ist in diesem Isolate bereits offen: ") + absolut);
  }
  const std::optional<qint64> groesse = sqlite_zugang_native::dateiGroesse(path);
  try {
    // The core opens the database only when the vault holds an identity, so a file that is
    // there is expected to hold it. The library would take an empty file, or one of a single
    // byte, for a new database and write a fresh one over it: a file shorter than one page
    // of this format is damaged, and stays as it is.
    if (groesse && *groesse < kSeitengroesse) {
      throw DatabaseUnlockException(
          QStringLiteral("falscher Schluessel oder beschaedigte Datei (SQLite-Code %1)").arg(SQLITE_NOTADB));
    }
    // On any failure below, the connection closes as it goes out of scope.
    SqliteVerbindung db = sqlite_zugang_native::oeffneDatei(path);
    aufschliessen(db);
    _grundeinstellungen(db);
    const std::int64_t generation = _schemaAnlegen(db);
    return std::unique_ptr<EncryptedDatabase>(new EncryptedDatabase(std::move(db), absolut, generation));
  } catch (...) {
    _offen().erase(absolut);
    // The library creates the file when it opens it; a new file that this failed open left
    // empty goes again, so that the next open meets a new file, not a damaged one.
    if (!groesse) sqlite_zugang_native::entferneLeereDatei(path);
    throw;
  }
}

void EncryptedDatabase::_entsperren(SqliteVerbindung& db, const SecretBytes& key) {
  // The raw-key form x'<64 hex digits>': the 32 bytes are the cipher key itself, with no key
  // derivation. It goes to the cipher directly, not as "PRAGMA key = ..." text: SQLite copies a
  // statement's text into buffers it frees without wiping and shows it to statement traces.
  // Only this buffer ever holds the hex form, and it wipes itself.
  static constexpr char kZiffern[] = "0123456789abcdef";
  SecretBytes rohSchluessel(2 * key.size() + 3);
  rohSchluessel[0] = 'x';
  rohSchluessel[1] = '\'';
  for (std::size_t i = 0; i < key.size(); ++i) {
    rohSchluessel[2 + 2 * i] = static_cast<std::uint8_t>(kZiffern[key[i] >> 4]);
    rohSchluessel[2 + 2 * i + 1] = static_cast<std::uint8_t>(kZiffern[key[i] & 0x0F]);
  }
  rohSchluessel[rohSchluessel.size() - 1] = '\'';
#if defined(KELTO_SQLITE_OHNE_CIPHER)
  // Plain SQLite has no key call; the cipher check right after refuses the connection.
  static_cast<void>(db);
  const int rc = SQLITE_OK;
#else
  // The connection takes the page functions registered when it is keyed.
  seiten_chiffre::einrichten();
  const int rc = sqlite3_key_v2(db.roh(), "main", rohSchluessel.data(), static_cast<int>(rohSchluessel.size()));
#endif
  if (rc != SQLITE_OK) {
    throw DatabaseUnlockException(QStringLiteral("Aufschliessen fehlgeschlagen (SQLite-Code ") +
                                  QString::number(rc & 0xFF) + QLatin1Char(')'));
  }
}

void EncryptedDatabase::_pruefeVerschluesselung(SqliteVerbindung& db) {
  // A library without the cipher extension ignores the unknown pragma: no row, no error.
  SqliteAnweisung abfrage(db, "PRAGMA cipher_version");
  if (!abfrage.schritt() || abfrage.text(0).isEmpty()) {
    throw DatabaseNotEncryptedException::instanz();
  }
}

void EncryptedDatabase::_pruefeSchluessel(SqliteVerbindung& db) {
  // The first statement that reads a page: a wrong key or a damaged file fails here.
  try {
    SqliteAnweisung abfrage(db, "SELECT count(*) FROM sqlite_master");
    abfrage.fuehreAus();
  } catch (const SqliteException& e) {
    throw DatabaseUnlockException(QStringLiteral("falscher Schluessel oder beschaedigte Datei (SQLite-Code ") +
                                  sqliteCode(e) + QLatin1Char(')'));
  }
}

void EncryptedDatabase::_grundeinstellungen(SqliteVerbindung& db) {
  // No busy timeout: a competing writer makes BEGIN IMMEDIATE fail at once.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA temp_store = MEMORY",
                             "PRAGMA secure_delete = ON", "PRAGMA foreign_keys = ON", "PRAGMA cache_size = -2000"}) {
    SqliteAnweisung(db, pragma).fuehreAus();
  }
}

void EncryptedDatabase::_pruefeOffen() const {
  if (!_db.offen()) throw StateError(QStringLiteral("Datenbank ist geschlossen: ") + _pfad);
}

void EncryptedDatabase::_atomar(SqliteVerbindung& db, const std::function<void()>& schritte) {
  // A BEGIN that fails has nothing to roll back and propagates as it is.
  db.fuehreAus("BEGIN IMMEDIATE");
  try {
    schritte();
    db.fuehreAus("COMMIT");
  } catch (...) {
    try {
      db.fuehreAus("ROLLBACK");
    } catch (const SqliteException&) {
      // SQLite may already have rolled back by itself; the first error is the one to report.
    }
    throw;
  }
}

void EncryptedDatabase::transaction(const Koerper& body) {
  _pruefeOffen();
  if (_abschnitte > 0) {
    _sammle(body);
    return;
  }
  schliesseSammlung();
  _atomar(_db, [this, &body] {
    const std::int64_t gespeichert = _zahl(_metaLesen(_db, meta_schluessel::kGeneration), meta_schluessel::kGeneration);
    if (gespeichert != _generation) throw StaleStateException(_generation, gespeichert);
    body(_db);
    _metaSchreiben(_db, meta_schluessel::kGeneration, QString::number(_generation + 1));
  });
  ++_generation;
}

std::optional<QString> EncryptedDatabase::meta(const QString& key) {
  _pruefeOffen();
  return _metaLesen(_db, key);
}

SqliteVerbindung& EncryptedDatabase::zumLesen() {
  _pruefeOffen();
  return _db;
}

void EncryptedDatabase::close() {
  if (!_db.offen()) return;
  try {
    schliesseSammlung();
  } catch (const SqliteException&) {
    // Lost: nothing gathered was acknowledged, so it comes again.
  }
  _db.schliesse();
  _offen().erase(_pfad);
}

std::optional<QString> EncryptedDatabase::_metaLesen(SqliteVerbindung& db, const QString& key) {
  SqliteAnweisung abfrage(db, "SELECT value FROM meta WHERE key = ?");
  abfrage.binde(1, key);
  if (!abfrage.schritt()) return std::nullopt;
  return abfrage.text(0);
}

void EncryptedDatabase::_metaSchreiben(SqliteVerbindung& db, const QString& key, const QString& value) {
  SqliteAnweisung(db,
                  "INSERT INTO meta (key, value) VALUES (?, ?) "
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
      .binde(1, key)
      .binde(2, value)
      .fuehreAus();
}

std::int64_t EncryptedDatabase::_zahl(const std::optional<QString>& text, const char* key) {
  if (!text) return 0;
  const std::optional<std::int64_t> wert = dezimal(*text);
  if (!wert) {
    throw FormatError(QStringLiteral("meta \"%1\" ist keine Dezimalzahl: \"%2\"").arg(QLatin1String(key), *text));
  }
  return *wert;
}

}  // namespace kelto
