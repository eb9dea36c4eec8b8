#pragma once

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/async/liveness.h"
#include "base/async/spawn.h"

#include <QByteArray>
#include <QObject>
#include <QSslSocket>
#include <QString>
#include <QTcpSocket>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace kelto {

// The overall time limit of one operation (a request, the opening of a line) on
// systemClock(): one timer, armed when the limit is made and shared by every copy. Once it
// has run out, whatever waits within the limit fails with TimeoutException carrying
// `text()`, and so does every later step, also one whose bytes are already buffered: a
// peer that keeps sending cannot stretch it. A default Frist has no limit.
class Frist {
 public:
  Frist() = default;
  static Frist in(std::chrono::milliseconds dauer, QString text);
  // A limit without a time of its own: it runs out only when ended.
  static Frist bisBeendet(QString text);

  bool abgelaufen() const;
  // Throws TimeoutException(text()) once the limit has run out.
  void pruefe() const;
  // A limit that runs out after `dauer` with `text`, or earlier with this one and its text.
  Frist hoechstens(std::chrono::milliseconds dauer, QString text) const;
  QString text() const;
  // Runs the limit out now, as if its time had come; nothing for a default Frist.
  void beende();
  // Calls `fire` once when the limit runs out (at once when it already has), unless the
  // handle went first; never without a limit.
  async::TimerHandle beiAblauf(std::function<void()> fire) const;

 private:
  struct Zustand;
  std::shared_ptr<Zustand> _zustand;
};

namespace netz_detail {

inline constexpr std::chrono::milliseconds kOhneGrenze = std::chrono::milliseconds::max();

// Awaits `ergebnis`, for at most `grenze` (then it fails with `zuSpaet`) and within
// `frist` (then with TimeoutException(frist.text())), whichever ends first.
template <typename T>
QCoro::Task<T> warte(async::Completer<T> ergebnis, Frist frist, std::chrono::milliseconds grenze = kOhneGrenze,
                     std::exception_ptr zuSpaet = nullptr) {
  frist.pruefe();
  async::TimerHandle grenzWecker;
  if (grenze != kOhneGrenze) {
    std::function<void()> fire = [ergebnis, zuSpaet]() mutable { ergebnis.fail(zuSpaet); };
    grenzWecker = async::systemClock().after(grenze, std::move(fire));
  }
  const async::TimerHandle fristWecker = frist.beiAblauf([ergebnis, text = frist.text()]() mutable {
    ergebnis.fail(std::make_exception_ptr(async::TimeoutException(text)));
  });
  co_return co_await ergebnis;
}

// Connects `socket` to host:port. Fails with SocketException, also when `grenze` runs
// out, and with TimeoutException past the frist; the socket is aborted on failure.
QCoro::Task<> verbindeTcp(QTcpSocket& socket, QString host, quint16 port, std::chrono::milliseconds grenze,
                          Frist frist);

// Waits for the TLS client handshake started on `socket` (connectToHostEncrypted or
// startClientEncryption). A rejected certificate or a failed handshake fails with
// TlsHandshakeException, a socket failure before it with SocketException.
QCoro::Task<> warteAufTls(QSslSocket& socket, QString host, quint16 port, Frist frist);

}  // namespace netz_detail

// A connected socket (plain TCP, or TLS on top of it) as a byte stream in and a byte sink
// out; the HTTP and WebSocket clients run over it in both modes of the network path.
// Bytes already read from the raw socket (`vorab`) come first. Dropping the object
// aborts the connection.
class RohSocket : public QObject {
 public:
  // The most incoming bytes Qt holds before the reader takes them.
  static constexpr qint64 kLesePuffer = 1 << 20;

  explicit RohSocket(std::unique_ptr<QTcpSocket> roh, QByteArray vorab = {});
  ~RohSocket() override;
  RohSocket(const RohSocket&) = delete;
  RohSocket& operator=(const RohSocket&) = delete;

  // Reads and flushes fail with TimeoutException past this limit, also when their bytes
  // are already there, and the connection is dropped; none by default.
  void setzeFrist(Frist frist) { _frist = std::move(frist); }

  // The next chunk of incoming bytes; empty once the peer has finished sending (or the
  // socket was closed). Fails with SocketException on a socket error.
  QCoro::Task<QByteArray> lies();
  // Queues bytes for sending; the socket takes them as fast as the peer reads.
  void add(QByteArrayView bytes);
  // Completes when every queued byte has been handed to the network.
  QCoro::Task<> flush();
  // Bytes are queued that the network has not taken yet.
  bool hatUngesendetes() const;
  // Sends what is queued, then closes the connection; never fails.
  QCoro::Task<> close();
  // Drops the connection at once.
  void destroy();
  // Completed when the incoming side has ended, by the peer or by close() or destroy().
  async::Completer<> done() const { return _done; }

 private:
  void wecke();
  void endeLesen();
  // Past the frist: drops the connection and throws TimeoutException.
  void pruefeFrist();
  QCoro::Task<> warteAufEreignis();

  std::unique_ptr<QTcpSocket> _roh;
  QByteArray _vorab;
  std::vector<async::Completer<>> _wartende;
  bool _leseEnde = false;
  std::exception_ptr _fehler;
  async::Completer<> _done;
  Frist _frist;
  async::LivenessToken _lebt;
};

}  // namespace kelto
