#pragma once

#include "base/json.h"
#include "core/store/sqlite_verbindung.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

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

  // Reads of the durable state that routes and lines share.
  bool hatListe(const QString& adresse);
  // The key a stored list holds for the device.
  std::optional<QByteArray> gelisteterSchluessel(const QString& adresse, std::int64_t geraet);
  bool registriert(const QString& adresse, std::int64_t geraet);
  // The stored list of an address as its wire object, byte for byte as received.
  std::optional<json::Json> listenWire(const QString& adresse) { return listenWire(_db, adresse); }
  static std::optional<json::Json> listenWire(SqliteVerbindung& db, const QString& adresse);
  // The one-time key stock of a device: EC and Kyber counts.
  std::pair<std::int64_t, std::int64_t> vorrat(const QString& adresse, std::int64_t geraet) {
    return vorrat(_db, adresse, geraet);
  }
  static std::pair<std::int64_t, std::int64_t> vorrat(SqliteVerbindung& db, const QString& adresse,
                                                      std::int64_t geraet);
  // Inside a transaction: a device's registration and one-time keys.
  static void loescheGeraet(SqliteVerbindung& db, const QString& adresse, std::int64_t geraet);
  // For tests of rollback paths: runs inside every transaction right before its COMMIT; a
  // throw rolls the transaction back.
  std::function<void()> vorCommit;

 private:
  SqliteVerbindung _db;
  std::map<const char*, std::unique_ptr<SqliteAnweisung>> _anweisungen;
};

}  // namespace kelto::relay
