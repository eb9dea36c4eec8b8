#include "core/store/sqlite_zugang_native.h"

#include "core/store/sqlite_api.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kelto::sqlite_zugang_native {

namespace {

SqliteVerbindung oeffne(const QString& pfad, int flaggen) {
  sqlite3* roh = nullptr;
  const int rc = sqlite3_open_v2(pfad.toUtf8().constData(), &roh, flaggen, nullptr);
  // Even a failed open usually hands back a connection, which carries the message.
  SqliteVerbindung verbindung(roh);
  if (rc != SQLITE_OK) {
    if (!verbindung.offen()) throw SqliteException(rc, QString::fromUtf8(sqlite3_errstr(rc)));
    throw verbindung.fehler();
  }
  sqlite3_extended_result_codes(roh, 1);
  return verbindung;
}

}  // namespace

SqliteVerbindung oeffneDatei(const QString& pfad) { return oeffne(pfad, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); }

SqliteVerbindung oeffneVorhandene(const QString& pfad) { return oeffne(pfad, SQLITE_OPEN_READWRITE); }

std::optional<qint64> dateiGroesse(const QString& pfad) {
  const QFileInfo info(pfad);
  if (!info.exists()) return std::nullopt;
  return info.size();
}

void entferneLeereDatei(const QString& pfad) {
  if (dateiGroesse(pfad) == 0) QFile::remove(pfad);
}

QString absoluterPfad(const QString& pfad) { return QDir::cleanPath(QDir::current().absoluteFilePath(pfad)); }

QCoro::Task<void> loescheDatenbank(QString pfad) {
  for (const char* endung : {"", "-wal", "-shm"}) {
    QFile datei(pfad + QLatin1String(endung));
    // A failure on one file must not keep the others; the caller cannot do better.
    if (datei.exists()) datei.remove();
  }
  co_return;
}

}  // namespace kelto::sqlite_zugang_native
