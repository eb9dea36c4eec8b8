// In-process: fsync and fdatasync defined here take the place of the C library's for every
// library of this program (SQLite among them), count the call by the file's path and go on to
// the C library's own.

#include "real_messenger_core/sync_zaehler.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace {

// Guards the map in jePfad(), which zaehle() writes on whichever thread syncs and unter() reads.
std::mutex& sperre() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::uint64_t>& jePfad() {
  static std::map<std::string, std::uint64_t> zahlen;
  return zahlen;
}

void zaehle(int fd) {
  char ziel[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), ziel, sizeof ziel - 1);
  // readlink() adds no terminating zero, so the length comes from its result. If it fails, the
  // sync is counted under an empty path, which no prefix in unter() matches.
  const std::string pfad = n > 0 ? std::string(ziel, static_cast<std::size_t>(n)) : std::string();
  const std::lock_guard<std::mutex> g(sperre());
  ++jePfad()[pfad];
}

template <typename F>
F echt(const char* name) {
  // RTLD_NEXT searches the libraries after this one; a plain lookup of the name could find the
  // function defined here and recurse without end.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The counter file the children add to: one 64-bit count.
struct KindDatei {
  QString pfad;
  std::atomic<std::uint64_t>* zahl = nullptr;

  KindDatei() {
    pfad = QDir::temp().filePath(QStringLiteral("kelto-syncs-%1.bin").arg(::getpid()));
    const int fd = ::open(QFile::encodeName(pfad).constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    // O_TRUNC left the file empty. Growing it to eight bytes fills it with zeros, so the count
    // starts at 0 and the mapping has bytes behind it.
    if (::ftruncate(fd, sizeof(std::uint64_t)) == 0) {
      void* p = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) zahl = static_cast<std::atomic<std::uint64_t>*>(p);
    }
    ::close(fd);
  }
  ~KindDatei() { QFile::remove(pfad); }
};

KindDatei& kindDatei() {
  static KindDatei datei;
  return datei;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  static const auto weiter = echt<int (*)(int)>("fsync");
  // Counted before the call goes on, so a sync that fails counts too.
  zaehle(fd);
  return weiter(fd);
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  static const auto weiter = echt<int (*)(int)>("fdatasync");
  zaehle(fd);
  return weiter(fd);
}

namespace kelto::bench::sync_zaehler {

std::uint64_t unter(const QString& ordner) {
  // The links in /proc show resolved paths, hence the canonical form. The closing slash keeps
  // neighbours apart: "/tmp/x/a/" matches "/tmp/x/a/kelto.db" but not "/tmp/x/ab/kelto.db". The
  // folder must exist, since canonicalPath() is empty otherwise.
  const std::string praefix = QFile::encodeName(QDir(ordner).canonicalPath()).toStdString() + "/";
  const std::lock_guard<std::mutex> g(sperre());
  std::uint64_t summe = 0;
  for (const auto& [pfad, zahl] : jePfad()) {
    if (pfad.starts_with(praefix)) summe += zahl;
  }
  return summe;
}

std::pair<QByteArray, QByteArray> kindVorladen() {
#if defined(KELTO_SYNC_VORLADEN)
  return {QByteArrayLiteral("LD_PRELOAD"), QByteArrayLiteral(KELTO_SYNC_VORLADEN)};
#else
  return {};
#endif
}

std::pair<QByteArray, QByteArray> kindZaehler() {
  // The first call creates the counter file, so it has to come before the child starts.
  return {QByteArrayLiteral("KELTO_SYNC_ZAEHLER"), QFile::encodeName(kindDatei().pfad)};
}

std::uint64_t kinder() {
  const std::atomic<std::uint64_t>* zahl = kindDatei().zahl;
  // 0 also stands for a counter file that could not be opened or mapped.
  return zahl ? zahl->load() : 0;
}

}  // namespace kelto::bench::sync_zaehler
