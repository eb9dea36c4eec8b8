#pragma once

#include "base/async/stream.h"
#include "core/net/http_client.h"
#include "core/net/roh_socket.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace kelto {

// One item of a line's incoming stream: a text or binary message, or the failure that
// ends the line (the stream closes right after it).
struct WsNachricht {
  bool binaer = false;
  QString text;
  QByteArray daten;
  std::exception_ptr fehler;

  bool istFehler() const { return fehler != nullptr; }
};

// A WebSocket line (RFC 6455, client side).
class WsLeitung {
 public:
  virtual ~WsLeitung() = default;

  // Sends one text frame; fails with StateError once the line is no longer open.
  virtual void sende(const QString& text) = 0;
  // Closes the line without a close code; completes when it has ended.
  virtual QCoro::Task<> schliesse() = 0;
  // True from the handshake until either side starts closing or the connection drops.
  virtual bool offen() const = 0;
  // The close code the peer sent, none when it sent none (or no close frame at all).
  virtual std::optional<int> schlusscode() const = 0;
  // Incoming messages; closes when the line ends. Reading starts after the step that
  // first asks for the stream, so a listener added in that step misses nothing.
  virtual async::Stream<WsNachricht>& eingang() = 0;
};

// Opens a line to `adresse` (ws or wss) over a connection from `verbinder`: handshake
// with key check, then the line. The handshake must finish within `frist`. `schlussFrist`
// bounds the wait for the peer's side of a close.
QCoro::Task<std::unique_ptr<WsLeitung>> wsHandschlag(Verbinder verbinder, QUrl adresse, Frist frist,
                                                     std::chrono::milliseconds schlussFrist);

}  // namespace kelto
