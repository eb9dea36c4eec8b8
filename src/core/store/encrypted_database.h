#pragma once

#include "base/secret.h"
#include "core/store/sqlite_verbindung.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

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
  // Whether the file at `path` is there and opens with the raw 32-byte database key. Creates,
  // changes and holds nothing, so it may ask while this process has the file open.
  static bool oeffnetMit(const QString& path, const SecretBytes& key);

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
  // Closes the connection and frees the path for a later open. Writes nothing but what a group
  // commit gathered.
  void close();

  // Group commit. Inside a `Sammelabschnitt` a transaction does not commit by itself: its body
  // runs as a savepoint of one open transaction that `schliesseSammlung` commits, so that the
  // writes of several operations reach the disk with one sync. Any transaction outside a
  // section commits what was gathered first, and so does `close`. The actions handed to
  // `nachDemCommit` and `nachDemNaechstenCommit` (acknowledgements that may only leave once
  // their data is on disk) run after that commit in order, at once when nothing is gathered.
  // When the gathered writes are lost (a failed commit, or SQLite rolled the whole transaction
  // back) the actions are dropped and `verloren` runs: in-memory state that went with the
  // writes must be read back.
  class Sammelabschnitt {
   public:
    explicit Sammelabschnitt(EncryptedDatabase& db) : _db(&db) { _db->betreteAbschnitt(); }
    ~Sammelabschnitt() { ende(); }
    Sammelabschnitt(const Sammelabschnitt&) = delete;
    Sammelabschnitt& operator=(const Sammelabschnitt&) = delete;
    // Ends the section before its scope does (before an await).
    void ende() {
      if (_db) _db->verlasseAbschnitt();
      _db = nullptr;
    }

   private:
    EncryptedDatabase* _db;
  };
  void betreteAbschnitt() noexcept { ++_abschnitte; }
  void verlasseAbschnitt() noexcept { --_abschnitte; }
  struct SammelHaken {
    // The first action that waits for the commit (`nachDemCommit`, `erwarteCommit`): the owner
    // plans it, once per commit. Gathered writes that nothing waits for go with the next commit.
    std::function<void()> erwartet;
    std::function<void()> verloren;
    // Runs inside the gathered transaction right before its commit: writes that may wait for
    // the next commit rather than cause one.
    std::function<void(SqliteVerbindung&)> vorDemCommit;
  };
  void setzeSammelHaken(SammelHaken haken) { _haken = std::move(haken); }
  bool sammelt() const noexcept { return _gesammelt; }
  // The connection for one write statement outside `transaction` that leaves the generation
  // alone: inside a section it joins what is gathered, outside one what was gathered is
  // committed first, so that the statement commits by itself.
  SqliteVerbindung& fuerEinzelneAnweisung();
  void schliesseSammlung();
  // Runs `aktion` after the commit of what is gathered, which it asks for (`erwarteCommit`).
  void nachDemCommit(std::function<void()> aktion);
  // Runs `aktion` after the next commit without asking for one: it waits for a commit made
  // anyway, which the owner makes sure of (a commit planned on its clock, or `erwarteCommit`).
  void nachDemNaechstenCommit(std::function<void()> aktion);
  // Asks for the commit of what is gathered: `erwartet` runs, unless it ran for this commit.
  void erwarteCommit();

  bool isOpen() const noexcept { return _db.offen(); }
  const QString& pfad() const noexcept { return _pfad; }
  std::int64_t generation() const noexcept { return _generation; }

  static std::optional<QString> _metaLesen(SqliteVerbindung& db, const QString& key);
  static void _metaSchreiben(SqliteVerbindung& db, const QString& key, const QString& value);

  // The steps of open, on a connection that the caller owns.
  // Sets the key and checks that it reads the file; DatabaseUnlockException when not.
  static void _schliesseAuf(SqliteVerbindung& db, const SecretBytes& key);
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

  // Group commit (sammlung.cpp).
  void _sammle(const Koerper& body);
  // Opens the transaction that gathers, unless it is open.
  void _beginneSammlung();
  void _sammlungVerloren();
  // Throws when the open transaction of a group commit is gone.
  void _pruefeSammlung();
  int _abschnitte = 0;
  bool _gesammelt = false;
  // Whether `erwartet` ran since the transaction that gathers began.
  bool _commitErwartet = false;
  std::int64_t _generationVorher = 0;
  std::vector<std::function<void()>> _nachDemCommit;
  SammelHaken _haken;
};

}  // namespace kelto
