/*
 * Keeps short-lived files in a folder that only its owner can enter. standardOrdner works out the
 * path, privaterOrdner creates and checks the folder, and schreibeExklusiv goes through that check
 * before every write. leere applies the same test of type and owner but returns quietly where the
 * others throw DateiSystemFehler.
 */
#include "app_state/private_ablage.h"

#include "core/anhang/ruhe_datei.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kelto::app_state {

namespace {

[[noreturn]] void scheitert(const QString& was, const QString& pfad, int fehlernummer) {
  throw DateiSystemFehler(was + QStringLiteral(" ") + pfad + QStringLiteral(": ") +
                          QString::fromLocal8Bit(std::strerror(fehlernummer)));
}

}  // namespace

QString privaterOrdner(const QString& ordner) {
  // Cleaning also drops a trailing slash, which matters below: lstat on "x/" would follow a link
  // named x instead of reporting the link.
  const QString pfad = QDir::cleanPath(ordner);
  QDir().mkpath(QFileInfo(pfad).absolutePath());
  const QByteArray lokal = QFile::encodeName(pfad);
  // An existing entry is accepted for now; the lstat below decides whether it is a folder of ours.
  if (::mkdir(lokal.constData(), 0700) != 0 && errno != EEXIST) scheitert(QStringLiteral("mkdir"), pfad, errno);
  struct stat info {};
  if (::lstat(lokal.constData(), &info) != 0) scheitert(QStringLiteral("lstat"), pfad, errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw DateiSystemFehler(QStringLiteral("kein eigener Ordner: ") + pfad);
  }
  // Narrows a folder that already existed with wider rights, for example 0755.
  if ((info.st_mode & 0777) != 0700 && ::chmod(lokal.constData(), 0700) != 0) {
    scheitert(QStringLiteral("chmod"), pfad, errno);
  }
  return pfad;
}

QString schreibeExklusiv(const QString& ordner, const QString& name, const QByteArray& daten) {
  // A slash or ".." would lead out of the folder that has just been checked.
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QStringLiteral("..")) {
    throw DateiSystemFehler(QStringLiteral("ungueltiger Dateiname: ") + name);
  }
  const QString pfad = privaterOrdner(ordner) + QLatin1Char('/') + name;
  const QByteArray lokal = QFile::encodeName(pfad);
  const int fd = ::open(lokal.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) scheitert(QStringLiteral("open"), pfad, errno);
  qsizetype geschrieben = 0;
  int fehlernummer = 0;
  // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
  // remaining 6 from offset 4. Empty data skips the loop and leaves an empty file.
  while (geschrieben < daten.size()) {
    const ssize_t n = ::write(fd, daten.constData() + geschrieben, static_cast<size_t>(daten.size() - geschrieben));
    if (n < 0) {
      if (errno == EINTR) continue;
      fehlernummer = errno;
      break;
    }
    geschrieben += n;
  }
  if (fehlernummer == 0 && ::fsync(fd) != 0) fehlernummer = errno;
  // Closed in every case, but an earlier error number wins, as it names the first cause.
  if (::close(fd) != 0 && fehlernummer == 0) fehlernummer = errno;
  // The half-written file is removed, so no partial content stays and the name is free again. The
  // error number was saved because unlink may overwrite errno.
  if (fehlernummer != 0) {
    ::unlink(lokal.constData());
    scheitert(QStringLiteral("write"), pfad, fehlernummer);
  }
  return pfad;
}

void leere(const QString& ordner) {
  const QString pfad = QDir::cleanPath(ordner);
  struct stat info {};
  if (::lstat(QFile::encodeName(pfad).constData(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return;
  // Hidden adds names beginning with a dot, and System adds links whose target is missing.
  const QStringList namen = QDir(pfad).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QString& name : namen) {
    // unlink removes a link, never what it points to; folders are never made here.
    ::unlink(QFile::encodeName(pfad + QLatin1Char('/') + name).constData());
  }
}

QString standardOrdner(const QString& datenOrdner) {
  const QString daten = QDir::cleanPath(
      datenOrdner.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) : datenOrdner);
  const QString laufzeit = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (laufzeit.isEmpty()) return daten + QStringLiteral("/kurz");
  // Hashes the cleaned path, so "/a/b" and "/a/b/" share one folder while different data folders
  // get different names of 16 hex digits.
  const QString kennung = QString::fromLatin1(
      QCryptographicHash::hash(QFile::encodeName(daten), QCryptographicHash::Sha256).toHex().left(16));
  return laufzeit + QStringLiteral("/kelto/") + kennung + QStringLiteral("/kurz");
}

}  // namespace kelto::app_state
