#pragma once

#include "base/secret.h"
#include "core/store/encrypted_database.h"
#include "core/store/sqlite_api.h"
#include "core/store/sqlite_verbindung.h"
#include "core/store/sqlite_zugang_native.h"
#include "support/fehler_text.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kelto::test {

// A 32-byte key whose bytes all differ, shifted by `salz` so that two keys never match.
inline SecretBytes datenbankSchluessel(std::uint8_t salz = 0) {
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + salz);
  return key;
}

inline QByteArray dateiInhalt(const QString& pfad) {
  QFile datei(pfad);
  if (!datei.open(QIODevice::ReadOnly)) return {};
  return datei.readAll();
}

// A connection unlocked with `key` and nothing else: no settings, no schema step. For building
// fixtures and looking at a file behind the handle's back.
inline SqliteVerbindung rohOeffnen(const QString& pfad, const SecretBytes& key) {
  SqliteVerbindung db = sqlite_zugang_native::oeffneDatei(pfad);
  EncryptedDatabase::_entsperren(db, key);
  return db;
}

// The single value of a one-row, one-column query; nothing when there is no row or it is NULL.
inline std::optional<QString> wert(SqliteVerbindung& db, const std::string& sql) {
  SqliteAnweisung abfrage(db, sql);
  if (!abfrage.schritt()) return std::nullopt;
  return abfrage.textOderNichts(0);
}

// Counts what reaches the database file through one connection: commits and changed rows.
class SchreibZaehler {
 public:
  explicit SchreibZaehler(EncryptedDatabase& db) : _roh(db.zumLesen().roh()), _zeilen(sqlite3_total_changes64(_roh)) {
    sqlite3_commit_hook(_roh, &SchreibZaehler::_beimCommit, this);
  }
  ~SchreibZaehler() { sqlite3_commit_hook(_roh, nullptr, nullptr); }
  SchreibZaehler(const SchreibZaehler&) = delete;
  SchreibZaehler& operator=(const SchreibZaehler&) = delete;

  int commits() const { return _commits; }
  std::int64_t zeilen() const { return sqlite3_total_changes64(_roh) - _zeilen; }

 private:
  static int _beimCommit(void* selbst) {
    ++static_cast<SchreibZaehler*>(selbst)->_commits;
    return 0;  // let the commit go ahead
  }

  sqlite3* _roh;
  std::int64_t _zeilen;
  int _commits = 0;
};

}  // namespace kelto::test
