#pragma once

#include "core/store/sqlite_verbindung.h"

#include <QString>

#include <functional>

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
  // Drops every row (a relay that lost its data).
  void leere();

 private:
  SqliteVerbindung _db;
};

}  // namespace kelto::relay
