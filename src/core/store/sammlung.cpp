// Group commit: the transactions of marked sections as savepoints of one open transaction.

#include "core/errors/fehler.h"
#include "core/store/encrypted_database.h"
#include "core/store/meta_schluessel.h"
#include "core/store/sqlite_api.h"

#include <utility>

namespace kelto {

SqliteVerbindung& EncryptedDatabase::fuerEinzelneAnweisung() {
  _pruefeOffen();
  if (_abschnitte == 0) {
    schliesseSammlung();
  } else {
    // The statement joins what is gathered, also as the first write of a section: by itself it
    // would commit, with a sync of its own.
    _beginneSammlung();
  }
  return _db;
}

void EncryptedDatabase::_pruefeSammlung() {
  if (!_gesammelt || sqlite3_get_autocommit(_db.roh()) == 0) return;
  // The transaction ended without this handle: SQLite rolled it back after an I/O error or a
  // full disk. A write now would commit by itself, outside what was gathered.
  _sammlungVerloren();
  throw StorageException(QStringLiteral("gesammelte Aenderungen verloren: ") + _pfad);
}

void EncryptedDatabase::_beginneSammlung() {
  _pruefeSammlung();
  if (_gesammelt) return;
  _db.fuehreAus("BEGIN IMMEDIATE");
  try {
    const std::int64_t gespeichert = _zahl(_metaLesen(_db, meta_schluessel::kGeneration), meta_schluessel::kGeneration);
    if (gespeichert != _generation) throw StaleStateException(_generation, gespeichert);
  } catch (...) {
    try {
      _db.fuehreAus("ROLLBACK");
    } catch (const SqliteException&) {
      // Nothing was written; the first error is the one to report.
    }
    throw;
  }
  _gesammelt = true;
  _generationVorher = _generation;
}

void EncryptedDatabase::_sammle(const Koerper& body) {
  _beginneSammlung();
  // Kept statements, not parsed anew: each gathered write runs two of them, and a text takes
  // several gathered writes on each side.
  SqliteAnweisung(_db, "SAVEPOINT sammlung").fuehreAus();
  try {
    body(_db);
    SqliteAnweisung(_db, "RELEASE sammlung").fuehreAus();
  } catch (...) {
    try {
      SqliteAnweisung(_db, "ROLLBACK TO sammlung").fuehreAus();
      SqliteAnweisung(_db, "RELEASE sammlung").fuehreAus();
    } catch (const SqliteException&) {
      // SQLite rolled the whole transaction back by itself (disk full, I/O error): everything
      // gathered is gone, not only this body.
      _sammlungVerloren();
    }
    throw;
  }
  ++_generation;
}

void EncryptedDatabase::_sammlungVerloren() {
  try {
    _db.fuehreAus("ROLLBACK");
  } catch (const SqliteException&) {
    // Already rolled back.
  }
  _gesammelt = false;
  _commitErwartet = false;
  _generation = _generationVorher;
  _nachDemCommit.clear();
  if (_haken.verloren) _haken.verloren();
}

void EncryptedDatabase::schliesseSammlung() {
  if (!_gesammelt) return;
  try {
    // Only into the open transaction: one SQLite rolled back would let the writes commit alone.
    if (_haken.vorDemCommit && sqlite3_get_autocommit(_db.roh()) == 0) _haken.vorDemCommit(_db);
    // The generation the gathered writes reached, written once for all of them: only a commit
    // shows it to another handle.
    if (_generation != _generationVorher && sqlite3_get_autocommit(_db.roh()) == 0) {
      _metaSchreiben(_db, meta_schluessel::kGeneration, QString::number(_generation));
    }
    _db.fuehreAus("COMMIT");
  } catch (...) {
    _sammlungVerloren();
    throw;
  }
  _gesammelt = false;
  _commitErwartet = false;
  std::vector<std::function<void()>> aktionen = std::exchange(_nachDemCommit, {});
  for (const std::function<void()>& aktion : aktionen) aktion();
}

void EncryptedDatabase::nachDemCommit(std::function<void()> aktion) {
  nachDemNaechstenCommit(std::move(aktion));
  erwarteCommit();
}

void EncryptedDatabase::nachDemNaechstenCommit(std::function<void()> aktion) {
  if (!_gesammelt) {
    aktion();
    return;
  }
  _nachDemCommit.push_back(std::move(aktion));
}

void EncryptedDatabase::erwarteCommit() {
  if (!_gesammelt || _commitErwartet) return;
  _commitErwartet = true;
  if (_haken.erwartet) _haken.erwartet();
}

}  // namespace kelto
