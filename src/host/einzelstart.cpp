#include "host/einzelstart.h"

#include "base/errors.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kelto::host {

namespace {

const QString kPfad = QStringLiteral("/fenster");
const QString kSchnittstelle = QStringLiteral("com.kelto.Fenster");
const QString kZeige = QStringLiteral("Zeige");

[[noreturn]] void scheitert(const char* was, int fehlernummer) {
  throw OrdnerFehler(
      OrdnerFehler::Grund::system, fehlernummer,
      QString::fromLatin1(was) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(fehlernummer)));
}

// Closes a descriptor when it goes out of scope.
struct Deskriptor {
  int fd;
  ~Deskriptor() {
    if (fd >= 0) ::close(fd);
  }
  int gib() { return std::exchange(fd, -1); }
};

}  // namespace

OrdnerFehler::OrdnerFehler(Grund grund, int fehlernummer, QString message)
    : StateError(QStringLiteral("OrdnerFehler"), std::move(message)), _grund(grund), _fehlernummer(fehlernummer) {}

std::optional<OrdnerSperre> OrdnerSperre::nimm(const QString& ordner) {
  // The folder is opened once and everything below goes through that descriptor, so that
  // what was checked is what gets changed. A folder reached through a link of the user's own
  // (a data folder moved to another disk) is fine; its owner decides.
  Deskriptor ordnerFd{::open(QFile::encodeName(ordner).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (ordnerFd.fd < 0) scheitert("Datenordner", errno);
  struct stat info {};
  if (::fstat(ordnerFd.fd, &info) != 0) scheitert("Datenordner", errno);
  if (info.st_uid != ::geteuid()) {
    throw OrdnerFehler(OrdnerFehler::Grund::fremderBesitzer, 0,
                       QStringLiteral("Datenordner gehoert Benutzer %1").arg(info.st_uid));
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(ordnerFd.fd, 0700) != 0) scheitert("Datenordner", errno);
  Deskriptor fd{::openat(ordnerFd.fd, kDatei, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (fd.fd < 0) {
    if (errno == ELOOP) {
      throw OrdnerFehler(OrdnerFehler::Grund::sperreIstVerweis, ELOOP, QStringLiteral("Sperrdatei ist ein Verweis"));
    }
    scheitert("Sperrdatei", errno);
  }
  int ergebnis = 0;
  do {
    ergebnis = ::flock(fd.fd, LOCK_EX | LOCK_NB);
  } while (ergebnis != 0 && errno == EINTR);
  if (ergebnis == 0) return OrdnerSperre(fd.gib());
  if (errno == EWOULDBLOCK) return std::nullopt;
  scheitert("Sperrdatei", errno);
}

OrdnerSperre::OrdnerSperre(OrdnerSperre&& andere) noexcept : _fd(andere._fd) { andere._fd = -1; }

OrdnerSperre& OrdnerSperre::operator=(OrdnerSperre&& andere) noexcept {
  std::swap(_fd, andere._fd);
  return *this;
}

OrdnerSperre::~OrdnerSperre() {
  if (_fd >= 0) ::close(_fd);
}

// Answers "Zeige" on the folder's path; everything else is left to the bus's own error.
class FensterRuf::Objekt final : public QDBusVirtualObject {
 public:
  explicit Objekt(std::function<void()> zeige) : _zeige(std::move(zeige)) {}

  QString introspect(const QString&) const override {
    return QStringLiteral("<interface name=\"%1\"><method name=\"%2\"/></interface>").arg(kSchnittstelle, kZeige);
  }
  bool handleMessage(const QDBusMessage& nachricht, const QDBusConnection& bus) override {
    if (nachricht.interface() != kSchnittstelle || nachricht.member() != kZeige) return false;
    _zeige();
    bus.send(nachricht.createReply());
    return true;
  }

 private:
  std::function<void()> _zeige;
};

QString FensterRuf::busName(const QString& ordner) {
  const QString echt = QFileInfo(ordner).canonicalFilePath();
  const QByteArray hash =
      QCryptographicHash::hash((echt.isEmpty() ? ordner : echt).toUtf8(), QCryptographicHash::Sha256).toHex();
  return QStringLiteral("com.kelto.Kelto.o") + QString::fromLatin1(hash.left(32));
}

FensterRuf::FensterRuf(const QString& ordner, std::function<void()> zeige)
    : _name(busName(ordner)), _objekt(std::make_unique<Objekt>(std::move(zeige))) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  if (!bus.registerVirtualObject(kPfad, _objekt.get())) return;
  if (!bus.registerService(_name)) {
    bus.unregisterObject(kPfad);
    return;
  }
  _aktiv = true;
}

FensterRuf::~FensterRuf() {
  if (!_aktiv) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterService(_name);
  bus.unregisterObject(kPfad);
}

bool FensterRuf::holeNachVorn(const QString& ordner) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  const QDBusMessage ruf = QDBusMessage::createMethodCall(busName(ordner), kPfad, kSchnittstelle, kZeige);
  // Called once at start-up, before the program's own loop runs; a process that hangs is
  // given the bus's usual time-out.
  const QDBusMessage antwort = bus.call(ruf, QDBus::Block);
  return antwort.type() == QDBusMessage::ReplyMessage;
}

}  // namespace kelto::host
