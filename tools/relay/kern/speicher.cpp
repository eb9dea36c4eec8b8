/*
 * Opens the relay's SQLite database, creates its tables and answers lookups on lists,
 * registrations and one-time keys. Changes made here go through transaktion, which commits the
 * whole body or rolls it back. The helpers that take a connection open no transaction of their
 * own, so they can run inside a caller's body and see its uncommitted rows.
 */
#include "speicher.h"

#include "core/store/sqlite_zugang_native.h"

namespace kelto::relay {

namespace {

// Running this again on an existing file changes nothing: the tables and the index are created if
// absent, and the schema row is inserted if absent.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (schluessel TEXT PRIMARY KEY, wert TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS geraete (
  adresse TEXT NOT NULL, geraet INTEGER NOT NULL, registrierung_id INTEGER NOT NULL,
  spk_id INTEGER NOT NULL, spk TEXT NOT NULL, spk_sig TEXT NOT NULL, spk_geraete_sig TEXT,
  kyber_id INTEGER NOT NULL, kyber TEXT NOT NULL, kyber_sig TEXT NOT NULL, geraeteschluessel BLOB,
  ec_ausgegeben_bis INTEGER NOT NULL DEFAULT -1, kyber_ausgegeben_bis INTEGER NOT NULL DEFAULT -1,
  vorrat_knapp INTEGER NOT NULL DEFAULT 0, push_endpunkt TEXT, angemeldet_am INTEGER NOT NULL,
  PRIMARY KEY (adresse, geraet));
CREATE TABLE IF NOT EXISTS einmal_ec (
  adresse TEXT NOT NULL, geraet INTEGER NOT NULL, key_id INTEGER NOT NULL, public_key TEXT NOT NULL,
  PRIMARY KEY (adresse, geraet, key_id));
CREATE TABLE IF NOT EXISTS einmal_kyber (
  adresse TEXT NOT NULL, geraet INTEGER NOT NULL, key_id INTEGER NOT NULL, public_key TEXT NOT NULL,
  signatur TEXT NOT NULL, PRIMARY KEY (adresse, geraet, key_id));
CREATE TABLE IF NOT EXISTS listen (
  adresse TEXT PRIMARY KEY, epoche INTEGER NOT NULL, liste TEXT NOT NULL, sig_identitaet TEXT NOT NULL,
  sig_geraet TEXT NOT NULL, gespeichert_am INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS listen_eintraege (
  adresse TEXT NOT NULL, geraet INTEGER NOT NULL, schluessel BLOB NOT NULL, PRIMARY KEY (adresse, geraet));
CREATE TABLE IF NOT EXISTS beitritte (
  adresse TEXT NOT NULL, schluessel BLOB NOT NULL, geraet INTEGER NOT NULL, wire TEXT NOT NULL,
  eingang INTEGER NOT NULL, ablauf INTEGER NOT NULL, PRIMARY KEY (adresse, schluessel));
CREATE TABLE IF NOT EXISTS warteschlange (
  q INTEGER PRIMARY KEY AUTOINCREMENT, adresse TEXT NOT NULL, geraet INTEGER NOT NULL, von TEXT NOT NULL,
  von_geraet INTEGER NOT NULL, ts INTEGER NOT NULL, umschlag BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS warteschlange_ziel ON warteschlange (adresse, geraet, q);
CREATE TABLE IF NOT EXISTS lager (
  kennung TEXT PRIMARY KEY, groesse INTEGER NOT NULL, abgelegt_am INTEGER NOT NULL, ablauf INTEGER NOT NULL,
  geloescht_am INTEGER);
INSERT OR IGNORE INTO meta (schluessel, wert) VALUES ('schema', '1');
)sql";

}  // namespace

// An empty path opens a database in memory, which is gone when the connection closes.
Speicher::Speicher(const QString& pfad)
    : _db(sqlite_zugang_native::oeffneDatei(pfad.isEmpty() ? QStringLiteral(":memory:") : pfad)) {
  // With synchronous at FULL the write-ahead log is synced at each commit, so a committed step
  // survives a power loss. A database in memory has no file to sync and skips both settings.
  if (!pfad.isEmpty()) {
    _db.fuehreAus("PRAGMA journal_mode = WAL");
    _db.fuehreAus("PRAGMA synchronous = FULL");
  }
  // A lock held by another connection makes a statement fail at once instead of waiting.
  _db.fuehreAus("PRAGMA busy_timeout = 0");
  transaktion([](SqliteVerbindung& db) { db.fuehreAus(kSchema); });
}

void Speicher::transaktion(const std::function<void(SqliteVerbindung&)>& body) {
  // IMMEDIATE takes the write lock before the body runs, so a lock conflict shows up here, with
  // nothing to undo. SQLite does not nest BEGIN, so a body must not call transaktion again.
  _db.fuehreAus("BEGIN IMMEDIATE");
  try {
    body(_db);
    // The hook runs while the step can still be undone; if it throws, the body's changes are
    // rolled back too.
    if (vorCommit) vorCommit();
    _db.fuehreAus("COMMIT");
  } catch (...) {
    try {
      _db.fuehreAus("ROLLBACK");
    } catch (...) {
      // The original failure is the one to report.
    }
    throw;
  }
}

// Prepares a statement on first use and hands out the same one afterwards, reset for new bindings.
// Two users of the same `sql` share one cursor, so a caller must finish reading before the text is
// requested again.
SqliteAnweisung& Speicher::anweisung(const char* sql) {
  auto& a = _anweisungen[sql];
  if (!a) a = std::make_unique<SqliteAnweisung>(_db, sql);
  a->zuruecksetzen();
  return *a;
}

// The meta table keeps its schema row.
void Speicher::leere() {
  transaktion([](SqliteVerbindung& db) {
    db.fuehreAus(
        "DELETE FROM geraete; DELETE FROM einmal_ec; DELETE FROM einmal_kyber; DELETE FROM listen;"
        "DELETE FROM listen_eintraege; DELETE FROM beitritte; DELETE FROM warteschlange; DELETE FROM lager;");
  });
}

bool Speicher::hatListe(const QString& adresse) {
  SqliteAnweisung st(_db, "SELECT 1 FROM listen WHERE adresse = ?");
  st.binde(1, adresse);
  return st.schritt();
}

std::optional<QByteArray> Speicher::gelisteterSchluessel(const QString& adresse, std::int64_t geraet) {
  SqliteAnweisung st(_db, "SELECT schluessel FROM listen_eintraege WHERE adresse = ? AND geraet = ?");
  st.binde(1, adresse).binde(2, geraet);
  if (!st.schritt()) return std::nullopt;
  return st.bytes(0);
}

bool Speicher::registriert(const QString& adresse, std::int64_t geraet) {
  SqliteAnweisung& st = anweisung("SELECT 1 FROM geraete WHERE adresse = ? AND geraet = ?");
  st.binde(1, adresse).binde(2, geraet);
  const bool da = st.schritt();
  // The cached statement outlives this call, so it is reset here; left on its row, it would keep a
  // read open on the database.
  st.zuruecksetzen();
  return da;
}

std::optional<json::Json> Speicher::listenWire(SqliteVerbindung& db, const QString& adresse) {
  SqliteAnweisung st(db, "SELECT liste, sig_identitaet, sig_geraet FROM listen WHERE adresse = ?");
  st.binde(1, adresse);
  if (!st.schritt()) return std::nullopt;
  return json::Json{{"liste", st.text(0).toStdString()},
                    {"sig_identitaet", st.text(1).toStdString()},
                    {"sig_geraet", st.text(2).toStdString()}};
}

// Both counts come from one statement, whose numbered parameters ?1 and ?2 serve both subqueries.
// It yields one row even for an unknown device, with 0 and 0.
std::pair<std::int64_t, std::int64_t> Speicher::vorrat(SqliteVerbindung& db, const QString& adresse,
                                                       std::int64_t geraet) {
  SqliteAnweisung zaehle(db,
                         "SELECT (SELECT COUNT(*) FROM einmal_ec WHERE adresse = ?1 AND geraet = ?2), "
                         "(SELECT COUNT(*) FROM einmal_kyber WHERE adresse = ?1 AND geraet = ?2)");
  zaehle.binde(1, adresse).binde(2, geraet);
  zaehle.schritt();
  return {zaehle.ganzzahl(0), zaehle.ganzzahl(1)};
}

// Removes the registration and both kinds of one-time keys. Queued messages of the device stay,
// and the caller supplies the transaction that keeps the three deletes together.
void Speicher::loescheGeraet(SqliteVerbindung& db, const QString& adresse, std::int64_t geraet) {
  for (const char* sql : {"DELETE FROM geraete WHERE adresse = ? AND geraet = ?",
                          "DELETE FROM einmal_ec WHERE adresse = ? AND geraet = ?",
                          "DELETE FROM einmal_kyber WHERE adresse = ? AND geraet = ?"}) {
    SqliteAnweisung d(db, sql);
    d.binde(1, adresse).binde(2, geraet).fuehreAus();
  }
}

}  // namespace kelto::relay
