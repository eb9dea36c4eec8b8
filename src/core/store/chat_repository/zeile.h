#pragma once

#include "core/store/sqlite_verbindung.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelto {

// Column access by name for the rows of one prepared statement. The names are looked up once
// per statement, so "SELECT *" reads stay independent of the column order of older files.
class Zeile {
 public:
  explicit Zeile(SqliteAnweisung& anweisung);

  SqliteAnweisung& anweisung() const noexcept { return _anweisung; }
  // The column's index; a column the statement does not yield is a programming error.
  int index(const char* name) const;

  QString text(const char* name) const;
  std::optional<QString> textOderNichts(const char* name) const;
  std::int64_t zahl(const char* name) const;
  std::optional<std::int64_t> zahlOderNichts(const char* name) const;
  // Nonzero is true; NULL is false.
  bool wahr(const char* name) const;

 private:
  SqliteAnweisung& _anweisung;
  std::vector<std::string> _spalten;  // names by index
};

}  // namespace kelto
