#pragma once

#include "core/store/sqlite_verbindung.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace kelto::relay {

// The server's durable state: one SQLite file without a key (it holds only public keys,
// ciphertext and signed lists), WAL with full syncs, or the same schema in memory.
class Speicher {
 public:
  // `pfad` empty: in memory.
  explicit Speicher(const QString& pfad);

  SqliteVerbindung& db() { return _db; }
  // BEGIN IMMEDIATE, body, COMMIT; ROLLBACK and rethrow on any error. Everything a body
  // writes is on disk when this returns.
  void transaktion(const std::function<void(SqliteVerbindung&)>& body);
  // A prepared statement for the hot paths, kept for reuse and reset before it is handed out.
  // `sql` must be a literal (its address is the key).
  SqliteAnweisung& anweisung(const char* sql);
  // Drops every row (a relay that lost its data).
  void leere();
  // For tests of rollback paths: runs inside every transaction right before its COMMIT; a
  // throw rolls the transaction back.
  std::function<void()> vorCommit;

 private:
  SqliteVerbindung _db;
  std::map<const char*, std::unique_ptr<SqliteAnweisung>> _anweisungen;
};

}  // namespace kelto::relay
