#pragma once

// The relay's queue table in SQLite as the relay keeps it (WAL, full syncs), with its insert and
// delete statements: the storage part of the relay benchmarks' floors.

#include "core/store/sqlite_verbindung.h"
#include "core/store/sqlite_zugang_native.h"

#include <QString>

namespace kelto::bench {

struct BodenSchlange {
  explicit BodenSchlange(const QString& pfad)
      : db(oeffne(pfad)),
        neu(db, "INSERT INTO warteschlange (adresse, geraet, von, von_geraet, ts, umschlag) VALUES (?, ?, ?, ?, ?, ?)"),
        weg(db, "DELETE FROM warteschlange WHERE q = ? AND adresse = ? AND geraet = ?") {}

  SqliteVerbindung db;
  SqliteAnweisung neu;
  SqliteAnweisung weg;

 private:
  static SqliteVerbindung oeffne(const QString& pfad) {
    SqliteVerbindung db = sqlite_zugang_native::oeffneDatei(pfad);
    db.fuehreAus("PRAGMA journal_mode = WAL");
    db.fuehreAus("PRAGMA synchronous = FULL");
    db.fuehreAus(
        "CREATE TABLE warteschlange (q INTEGER PRIMARY KEY AUTOINCREMENT, adresse TEXT NOT NULL, geraet INTEGER NOT "
        "NULL, von TEXT NOT NULL, von_geraet INTEGER NOT NULL, ts INTEGER NOT NULL, umschlag BLOB NOT NULL);"
        "CREATE INDEX warteschlange_ziel ON warteschlange (adresse, geraet, q);");
    return db;
  }
};

}  // namespace kelto::bench
