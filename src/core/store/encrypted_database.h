#pragma once

#include "base/secret.h"
#include "core/store/sqlite_verbindung.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace kelto {

// The one handle on the program's encrypted database file. Every write goes through
// `transaction`, which is guarded by the generation counter in the meta table: a handle that
// missed another writer's commit refuses to write instead of overwriting newer state.
// One handle per file and process; the whole class runs on the UI thread.
class EncryptedDatabase {
 public:
  static constexpr std::size_t kSchluesselLaenge = 32;
  using Koerper = std::function<void(SqliteVerbindung&)>;

  // Opens (creating it if needed), unlocks with the raw 32-byte database key, configures the
  // connection and brings the schema to the current version.
  static std::unique_ptr<EncryptedDatabase> open(const QString& path, const SecretBytes& key);

  ~EncryptedDatabase();
  EncryptedDatabase(const EncryptedDatabase&) = delete;
  EncryptedDatabase& operator=(const EncryptedDatabase&) = delete;

  // Runs `body` between BEGIN IMMEDIATE and COMMIT and counts the generation up by one; on any
  // error everything is rolled back and the error rethrown. The body never awaits and never
  // starts a transaction of its own.
  void transaction(const Koerper& body);
  // The text of one meta key; nothing when the key is absent.
  std::optional<QString> meta(const QString& key);
  // The connection for the repositories' plain queries outside any transaction (autocommit).
  // Writes go through `transaction` only.
  SqliteVerbindung& zumLesen();
  // Closes the connection and frees the path for a later open. Writes nothing.
  void close();

  bool isOpen() const noexcept { return _db.offen(); }
  const QString& pfad() const noexcept { return _pfad; }
  std::int64_t generation() const noexcept { return _generation; }

  static std::optional<QString> _metaLesen(SqliteVerbindung& db, const QString& key);
  static void _metaSchreiben(SqliteVerbindung& db, const QString& key, const QString& value);

  // The steps of open, on a connection that the caller owns.
  static void _entsperren(SqliteVerbindung& db, const SecretBytes& key);
  static void _pruefeVerschluesselung(SqliteVerbindung& db);
  static void _pruefeSchluessel(SqliteVerbindung& db);
  static void _grundeinstellungen(SqliteVerbindung& db);
  // Brings the schema to the current version and returns the stored generation (schema.cpp).
  static std::int64_t _schemaAnlegen(SqliteVerbindung& db);
  static void _spalteDazu(SqliteVerbindung& db, const char* table, const char* column, const char* definition);
  static void _schemaV9(SqliteVerbindung& db);

#if defined(KELTO_SQLITE_OHNE_CIPHER)
  // Only in binaries linked against plain SQLite, to measure what encryption costs: the same
  // handle with unlocking and the cipher check left out.
  static std::unique_ptr<EncryptedDatabase> _oeffneOhneCipher(const QString& path);
#endif

 private:
  EncryptedDatabase(SqliteVerbindung db, QString pfad, std::int64_t generation);

  static std::unique_ptr<EncryptedDatabase> _oeffne(const QString& path,
                                                    const std::function<void(SqliteVerbindung&)>& aufschliessen);
  // BEGIN IMMEDIATE, the steps, COMMIT; ROLLBACK and rethrow when anything fails.
  static void _atomar(SqliteVerbindung& db, const std::function<void()>& schritte);
  // A stored decimal counter; absent counts as 0.
  static std::int64_t _zahl(const std::optional<QString>& text, const char* key);
  static std::set<QString>& _offen();
  void _pruefeOffen() const;

  SqliteVerbindung _db;
  QString _pfad;
  std::int64_t _generation;
};

}  // namespace kelto
