#pragma once

#include "core/store/sqlite_verbindung.h"

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

// What touches the SQLite library and the file system directly.
namespace kelto::sqlite_zugang_native {

// Opens (or creates) the database file read-write through the library with the cipher
// extension. Throws SqliteException when the library cannot.
SqliteVerbindung oeffneDatei(const QString& pfad);
// Opens an existing database file read-write and never creates one.
SqliteVerbindung oeffneVorhandene(const QString& pfad);

// The size of the file at the path in bytes; nothing when there is no file.
std::optional<qint64> dateiGroesse(const QString& pfad);

// Deletes the file at the path if it is there and empty; nothing else.
void entferneLeereDatei(const QString& pfad);

// The path made absolute against the working directory and cleaned of "." and ".." parts and
// doubled separators, so that two spellings of one file name the same entry. Links are not
// resolved.
QString absoluterPfad(const QString& pfad);

// Deletes the database file and its "-wal" and "-shm" companions, each if present; a file that
// cannot be deleted does not stop the others. Callers close their handle first.
QCoro::Task<void> loescheDatenbank(QString pfad);

}  // namespace kelto::sqlite_zugang_native
