/*
 * Turns Qt socket signals into coroutines that can be awaited and bounds them by a time limit
 * whose copies share one state. When a limit runs out, it calls its observers; those registered by
 * `warte` fail the completer being awaited. `RohSocket` works by wake and recheck: socket signals
 * call `wecke()`, which completes the waiting completers, and the resumed loops in `lies()`,
 * `flush()` and `close()` look at the socket again. Since a socket object can be dropped while
 * such a loop is suspended, code after a wait consults a liveness watch before it touches members.
 */
#include "core/net/roh_socket.h"

#include "core/net/netz_fehler.h"

#include <QSslError>
#include <QStringList>

namespace kelto {

// Timer closures refer to this state through weak pointers, because the state itself holds their
// handles; a strong pointer would form a cycle.
struct Frist::Zustand {
  QString text;
  bool abgelaufen = false;
  async::TimerHandle wecker;
  // A limit made by `hoechstens`: the watch on the limit it is bounded by.
  async::TimerHandle aussen;
  // Held weakly: the handle returned by `beiAblauf` owns the callback, so dropping that handle is
  // what unregisters it.
  std::vector<std::weak_ptr<std::function<void()>>> beobachter;

  // The flag is set before any callback runs, so a callback that asks sees the limit as run out,
  // and one that registers anew is called at once instead of joining the list.
  void laeuftAb() {
    abgelaufen = true;
    wecker.cancel();
    const auto alle = std::move(beobachter);
    beobachter.clear();
    for (const auto& b : alle) {
      // Locking here skips a callback whose handle an earlier one released, and keeps the running
      // one alive even if it releases its own handle.
      if (auto fire = b.lock()) (*fire)();
    }
  }
};

Frist Frist::in(std::chrono::milliseconds dauer, QString text) {
  Frist f;
  f._zustand = std::make_shared<Zustand>();
  f._zustand->text = std::move(text);
  std::function<void()> fire = [schwach = std::weak_ptr<Zustand>(f._zustand)] {
    if (auto z = schwach.lock()) z->laeuftAb();
  };
  f._zustand->wecker = async::systemClock().after(dauer, std::move(fire));
  return f;
}

Frist Frist::bisBeendet(QString text) {
  Frist f;
  f._zustand = std::make_shared<Zustand>();
  f._zustand->text = std::move(text);
  return f;
}

void Frist::beende() {
  if (_zustand && !_zustand->abgelaufen) _zustand->laeuftAb();
}

bool Frist::abgelaufen() const { return _zustand && _zustand->abgelaufen; }

void Frist::pruefe() const {
  if (abgelaufen()) throw async::TimeoutException(_zustand->text);
}

// The new limit has its own timer and also observes this one. With 5 s left here and `dauer` at 15
// s, it runs out after 5 s with this limit's text; with 30 s left, after 15 s with its own. If
// this limit has already run out, the result is run out on return.
Frist Frist::hoechstens(std::chrono::milliseconds dauer, QString text) const {
  Frist f = Frist::in(dauer, std::move(text));
  if (!_zustand) return f;
  std::function<void()> fire = [schwach = std::weak_ptr<Zustand>(f._zustand), aussenText = _zustand->text] {
    const std::shared_ptr<Zustand> z = schwach.lock();
    // When the inner time came first, its text must stand, so a later end of the outer limit
    // changes nothing.
    if (!z || z->abgelaufen) return;
    z->text = aussenText;
    z->laeuftAb();
  };
  f._zustand->aussen = beiAblauf(std::move(fire));
  return f;
}

QString Frist::text() const { return _zustand ? _zustand->text : QString(); }

async::TimerHandle Frist::beiAblauf(std::function<void()> fire) const {
  if (!_zustand) return {};
  if (_zustand->abgelaufen) {
    fire();
    return {};
  }
  // One long limit can see a registration per wait, for example through `warteAufEreignis()`;
  // clearing out dead entries keeps the list to the waits still pending.
  std::erase_if(_zustand->beobachter, [](const auto& b) { return b.expired(); });
  auto geteilt = std::make_shared<std::function<void()>>(std::move(fire));
  _zustand->beobachter.push_back(geteilt);
  return async::TimerHandle(std::move(geteilt));
}

namespace netz_detail {

QCoro::Task<> verbindeTcp(QTcpSocket& socket, QString host, quint16 port, std::chrono::milliseconds grenze,
                          Frist frist) {
  QObject kontext;  // ends the connections below with this wait
  async::Completer<> fertig;
  // The handlers are in place before `connectToHost`, so a result that comes early is not missed.
  QObject::connect(&socket, &QAbstractSocket::connected, &kontext, [fertig]() mutable { fertig.complete(); });
  QObject::connect(&socket, &QAbstractSocket::errorOccurred, &kontext,
                   [fertig, &socket, host, port](QAbstractSocket::SocketError) mutable {
                     fertig.fail(std::make_exception_ptr(SocketException(socket.errorString(), host, port)));
                   });
  socket.connectToHost(host, port);
  auto zuSpaet =
      std::make_exception_ptr(SocketException(QStringLiteral("Zeitueberschreitung beim Verbinden"), host, port));
  try {
    co_await warte(fertig, std::move(frist), grenze, zuSpaet);
  } catch (...) {
    // Without the abort, the socket could go on connecting after the caller was told of the
    // failure.
    socket.abort();
    throw;
  }
}

QCoro::Task<> warteAufTls(QSslSocket& socket, QString host, quint16 port, Frist frist) {
  QObject kontext;
  async::Completer<> fertig;
  // Encryption may be started on a socket that is already connected, which then emits no further
  // `connected`; the present state therefore sets the starting value.
  auto tcpSteht = std::make_shared<bool>(socket.state() == QAbstractSocket::ConnectedState);
  auto zertifikatsFehler = std::make_shared<QStringList>();
  QObject::connect(&socket, &QAbstractSocket::connected, &kontext, [tcpSteht] { *tcpSteht = true; });
  QObject::connect(&socket, &QSslSocket::encrypted, &kontext, [fertig]() mutable { fertig.complete(); });
  QObject::connect(&socket, &QSslSocket::sslErrors, &kontext, [zertifikatsFehler](const QList<QSslError>& errors) {
    for (const QSslError& e : errors) zertifikatsFehler->append(e.errorString());
  });
  // The most specific cause wins: collected certificate errors first, then a handshake failure if
  // TCP stood, otherwise a plain socket failure. The shared pointers let the copies of this
  // closure see what the other handlers recorded.
  auto scheitern = [fertig, &socket, host, port, tcpSteht, zertifikatsFehler]() mutable {
    if (!zertifikatsFehler->isEmpty()) {
      fertig.fail(std::make_exception_ptr(TlsHandshakeException(QStringLiteral("Zertifikat abgelehnt: ") +
                                                                zertifikatsFehler->join(QStringLiteral("; ")))));
    } else if (*tcpSteht) {
      fertig.fail(std::make_exception_ptr(TlsHandshakeException(socket.errorString())));
    } else {
      fertig.fail(std::make_exception_ptr(SocketException(socket.errorString(), host, port)));
    }
  };
  QObject::connect(&socket, &QAbstractSocket::errorOccurred, &kontext,
                   [scheitern](QAbstractSocket::SocketError) mutable { scheitern(); });
  QObject::connect(&socket, &QAbstractSocket::disconnected, &kontext, [scheitern]() mutable { scheitern(); });
  // If the handshake finished before the handlers were attached, `encrypted` will not come again.
  if (socket.isEncrypted()) fertig.complete();
  try {
    co_await warte(fertig, std::move(frist));
  } catch (...) {
    socket.abort();
    throw;
  }
}

}  // namespace netz_detail

RohSocket::RohSocket(std::unique_ptr<QTcpSocket> roh, QByteArray vorab)
    : _roh(std::move(roh)), _vorab(std::move(vorab)) {
  QTcpSocket* s = _roh.get();
  // Qt stops taking bytes from the network once this much waits unread: a peer that sends
  // faster than the reader works cannot fill memory.
  s->setReadBufferSize(kLesePuffer);
  // Frames to the relay are small and each waits for its answer (an ack, a receipt): Nagle's
  // algorithm would hold one back until the peer's delayed acknowledgement of the one before.
  s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  connect(s, &QIODevice::readyRead, this, &RohSocket::wecke);
  connect(s, &QIODevice::bytesWritten, this, &RohSocket::wecke);
  // With TLS, `bytesWritten` does not tell when the encrypted bytes have left; `flush()` waits for
  // those too and needs this wake-up.
  if (auto* ssl = qobject_cast<QSslSocket*>(s))
    connect(ssl, &QSslSocket::encryptedBytesWritten, this, &RohSocket::wecke);
  connect(s, &QIODevice::readChannelFinished, this, &RohSocket::endeLesen);
  connect(s, &QAbstractSocket::disconnected, this, &RohSocket::endeLesen);
  connect(s, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError fehler) {
    // The peer closing its side is the end of the stream, not a failure.
    if (fehler != QAbstractSocket::RemoteHostClosedError && !_fehler) {
      _fehler = std::make_exception_ptr(SocketException(_roh->errorString(), _roh->peerName(), _roh->peerPort()));
    }
    endeLesen();
  });
  // A socket that is already disconnected would send no signal, and a reader would wait without
  // end.
  if (s->state() != QAbstractSocket::ConnectedState) endeLesen();
}

RohSocket::~RohSocket() {
  // The token ends first, so waiters woken below find the object gone and leave without using its
  // members. Disconnecting before the abort keeps the abort's signals from calling back into this
  // half-destroyed object.
  _lebt.end();
  if (_roh) {
    disconnect(_roh.get(), nullptr, this, nullptr);
    _roh->abort();
  }
  _done.complete();
  wecke();
}

void RohSocket::wecke() {
  // The list is moved out because a resumed waiter may wait again and append to `_wartende` while
  // this loop runs.
  auto wartende = std::move(_wartende);
  _wartende.clear();
  for (auto& w : wartende) w.complete();
}

void RohSocket::endeLesen() {
  _leseEnde = true;
  _done.complete();
  wecke();
}

// Waits for the next socket event (or the frist); the caller checks again what it needs.
QCoro::Task<> RohSocket::warteAufEreignis() {
  // The watch lives in the coroutine frame, so it can still be read after the wait when the socket
  // object no longer exists.
  const auto lebt = _lebt.watch();
  async::Completer<> w;
  _wartende.push_back(w);
  try {
    co_await netz_detail::warte(w, _frist);
  } catch (const async::TimeoutException&) {
    // While the object lives, the timeout is swallowed here and thrown again by `pruefeFrist()`,
    // which drops the connection first.
    if (!lebt) throw;
  }
  if (!lebt) throw StateError(QStringLiteral("Socket wurde verworfen"));
  pruefeFrist();
}

void RohSocket::pruefeFrist() {
  if (!_frist.abgelaufen()) return;
  destroy();
  _frist.pruefe();
}

QCoro::Task<QByteArray> RohSocket::lies() {
  while (true) {
    // Before every hand-over, also of bytes already buffered.
    pruefeFrist();
    // Data goes before errors and the end: if the peer sends 300 bytes and closes, one call
    // returns them and the next returns an empty array, as do later calls.
    if (!_vorab.isEmpty()) co_return std::exchange(_vorab, QByteArray());
    if (_roh && _roh->bytesAvailable() > 0) co_return _roh->readAll();
    if (_fehler) std::rethrow_exception(_fehler);
    if (_leseEnde) co_return QByteArray();
    co_await warteAufEreignis();
  }
}

void RohSocket::add(QByteArrayView bytes) {
  // Without a connection the bytes are discarded silently; the caller notices the end through
  // `lies()` or `done()`.
  if (_roh && _roh->state() == QAbstractSocket::ConnectedState) _roh->write(bytes.constData(), bytes.size());
}

bool RohSocket::hatUngesendetes() const {
  // A lost connection counts as nothing unsent, since its bytes can no longer leave; otherwise
  // `flush()` would wait forever.
  if (!_roh || _roh->state() != QAbstractSocket::ConnectedState) return false;
  if (_roh->bytesToWrite() > 0) return true;
  auto* ssl = qobject_cast<QSslSocket*>(_roh.get());
  // TLS has a second queue: `bytesToWrite()` may be 0 while encrypted bytes still wait for the
  // network.
  return ssl && ssl->encryptedBytesToWrite() > 0;
}

QCoro::Task<> RohSocket::flush() {
  pruefeFrist();
  while (hatUngesendetes()) {
    if (_fehler) std::rethrow_exception(_fehler);
    co_await warteAufEreignis();
  }
  // The loop also ends when the connection breaks, so the error has to be looked at once more
  // before success is reported.
  if (_fehler) std::rethrow_exception(_fehler);
}

QCoro::Task<> RohSocket::close() {
  const auto lebt = _lebt.watch();
  try {
    // A failed flush does not stop the closing; the liveness check that follows covers the case
    // where the object was dropped meanwhile.
    co_await flush();
  } catch (...) {
  }
  if (!lebt) co_return;
  // Qt has no half-close: the connection ends once the queue is written.
  if (_roh && _roh->state() != QAbstractSocket::UnconnectedState) _roh->disconnectFromHost();
  try {
    while (_roh && _roh->state() != QAbstractSocket::UnconnectedState) co_await warteAufEreignis();
  } catch (...) {
  }
  if (!lebt) co_return;
  endeLesen();
}

void RohSocket::destroy() {
  if (_roh) _roh->abort();
  endeLesen();
}

}  // namespace kelto
