#pragma once

#include "base/errors.h"
#include "core/store/sqlite_anweisungs_cache.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kelto {

// An error reported by the SQLite library, with its extended result code.
class SqliteException : public KeltoException {
 public:
  SqliteException(int erweiterterCode, QString message);
  int erweiterterCode() const noexcept { return _erweiterterCode; }
  // The primary result code (SQLITE_BUSY, SQLITE_NOTADB, ...).
  int code() const noexcept { return _erweiterterCode & 0xFF; }

 private:
  int _erweiterterCode;
};

// Owns one open SQLite connection and closes it when destroyed. It keeps the statements that
// SqliteAnweisung prepared on it for reuse and finalises them when it closes.
class SqliteVerbindung {
 public:
  SqliteVerbindung() = default;
  explicit SqliteVerbindung(sqlite3* roh) noexcept : _roh(roh) {}
  ~SqliteVerbindung() { schliesse(); }
  SqliteVerbindung(SqliteVerbindung&& other) noexcept;
  SqliteVerbindung& operator=(SqliteVerbindung&& other) noexcept;
  SqliteVerbindung(const SqliteVerbindung&) = delete;
  SqliteVerbindung& operator=(const SqliteVerbindung&) = delete;

  sqlite3* roh() const noexcept { return _roh; }
  bool offen() const noexcept { return _roh != nullptr; }
  void schliesse() noexcept;

  // Runs one or more statements and drops any rows they yield.
  void fuehreAus(const char* sql);
  std::int64_t letzteZeilenId() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t geaendert() const;

  // The error of the last failed call on this connection, as an exception.
  SqliteException fehler() const;

 private:
  friend class SqliteAnweisung;

  sqlite3* _roh = nullptr;
  SqliteAnweisungsCache _anweisungen;
};

// One prepared statement, for the lifetime of this object. It comes from the connection's kept
// statements when one for the same text is idle, and goes back to them reset and unbound when
// destroyed; it is finalised instead when the connection closed in the meantime. The connection
// object must outlive it. Parameters and columns count as SQLite counts them: parameters from 1,
// columns from 0.
class SqliteAnweisung {
 public:
  SqliteAnweisung(SqliteVerbindung& verbindung, std::string_view sql);
  ~SqliteAnweisung();
  SqliteAnweisung(const SqliteAnweisung&) = delete;
  SqliteAnweisung& operator=(const SqliteAnweisung&) = delete;

  SqliteAnweisung& binde(int index, std::int64_t wert);
  SqliteAnweisung& binde(int index, const QString& wert);
  SqliteAnweisung& binde(int index, const std::optional<std::int64_t>& wert);
  SqliteAnweisung& binde(int index, const std::optional<QString>& wert);
  SqliteAnweisung& bindeBytes(int index, QByteArrayView wert);
  SqliteAnweisung& bindeNull(int index);

  // Advances to the next row: true while a row is there, false when the statement is done.
  bool schritt();
  // Runs the statement to its end.
  void fuehreAus();
  // Makes the statement ready to run again with new parameters.
  void zuruecksetzen();

  int spalten() const;
  std::string spaltenName(int spalte) const;  // UTF-8
  bool istNull(int spalte) const;
  // The storage class of the value: SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or
  // SQLITE_NULL.
  int typ(int spalte) const;
  std::int64_t ganzzahl(int spalte) const;
  std::optional<std::int64_t> ganzzahlOderNichts(int spalte) const;
  QString text(int spalte) const;
  std::optional<QString> textOderNichts(int spalte) const;
  QByteArray bytes(int spalte) const;

 private:
  SqliteVerbindung& _verbindung;
  SqliteAnweisungsCache::Leihe _leihe;
  sqlite3_stmt* _roh = nullptr;
};

}  // namespace kelto
