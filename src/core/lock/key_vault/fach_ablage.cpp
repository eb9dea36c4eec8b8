/*
 * Reads, deletes and replaces a single file on a POSIX system. Reading goes through QFile, while
 * writing uses raw descriptors so that the data can be forced to disk with fsync. The target path
 * changes only after the complete text is flushed and closed under a second name, so a write that
 * fails before the rename leaves the old file in place.
 */
#include "core/lock/key_vault/fach_ablage.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelto {

namespace {

[[noreturn]] void scheitern(const QString& was, const QString& pfad) {
  throw FachDateiException(QStringLiteral("%1 (%2): %3").arg(was, pfad, QString::fromLocal8Bit(std::strerror(errno))));
}

void syncOrdner(const QString& ordner) {
  const int fd = ::open(QFile::encodeName(ordner).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) scheitern(QStringLiteral("Ordner nicht zu oeffnen"), ordner);
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) scheitern(QStringLiteral("Ordner nicht zu sichern"), ordner);
}

}  // namespace

QByteArray DateiFachAblage::lies() {
  QFile datei(_pfad);
  if (!datei.open(QIODevice::ReadOnly)) {
    throw FachDateiException(QStringLiteral("nicht lesbar (%1): %2").arg(_pfad, datei.errorString()));
  }
  QByteArray text = datei.readAll();
  // readAll reports no failure itself, so without this check a partly read file would pass for the
  // whole text.
  if (datei.error() != QFileDevice::NoError) {
    throw FachDateiException(QStringLiteral("nicht lesbar (%1): %2").arg(_pfad, datei.errorString()));
  }
  return text;
}

bool DateiFachAblage::existiert() { return QFileInfo::exists(_pfad); }

void DateiFachAblage::loesche() {
  if (QFileInfo::exists(_pfad)) QFile::remove(_pfad);
}

QCoro::Task<> DateiFachAblage::schreibe(QByteArray text) {
  const QString neu = _pfad + QStringLiteral(".neu");
  const QByteArray neuName = QFile::encodeName(neu);
  const int fd = ::open(neuName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) scheitern(QStringLiteral("nicht beschreibbar"), neu);
  const char* p = text.constData();
  qsizetype rest = text.size();
  // write may take fewer bytes than offered: 4096 of 10000 leaves rest at 5904. Empty text skips
  // the loop.
  while (rest > 0) {
    const ssize_t n = ::write(fd, p, static_cast<std::size_t>(rest));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may change errno, which scheitern reads for its message.
      const int fehler = errno;
      ::close(fd);
      errno = fehler;
      scheitern(QStringLiteral("nicht beschreibbar"), neu);
    }
    p += n;
    rest -= n;
  }
  if (::fsync(fd) != 0) {
    const int fehler = errno;
    ::close(fd);
    errno = fehler;
    scheitern(QStringLiteral("nicht zu sichern"), neu);
  }
  if (::close(fd) != 0) scheitern(QStringLiteral("nicht zu schliessen"), neu);
  // rename(2) replaces the old file in one step.
  if (std::rename(neuName.constData(), QFile::encodeName(_pfad).constData()) != 0) {
    scheitern(QStringLiteral("nicht umzubenennen"), neu);
  }
  // A failure here throws although the new text already stands at the path.
  syncOrdner(QFileInfo(_pfad).absolutePath());
  co_return;
}

}  // namespace kelto
