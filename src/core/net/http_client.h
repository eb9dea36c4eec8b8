#pragma once

#include "core/net/http_antwort.h"
#include "core/net/roh_socket.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace kelto {

struct HttpAnfrage {
  QByteArray methode = "GET";
  QUrl adresse;
  QList<QPair<QByteArray, QByteArray>> kopf;  // besides Host, Content-Length and Connection
  QByteArray inhalt;
};

// Where a connection goes: host, port and whether TLS runs on it. An address without
// port means 443 for https and wss, 80 for http and ws; other schemes are refused.
struct NetzZiel {
  QString host;
  quint16 port = 0;
  bool tls = false;

  static NetzZiel aus(const QUrl& adresse);
};

// Opens the connection for one request or line: a connected socket to host:port, with
// the TLS handshake done when tls is set.
using Verbinder =
    std::function<QCoro::Task<std::unique_ptr<RohSocket>>(QString host, quint16 port, bool tls, Frist frist)>;

// One request whose body goes out in slices and whose answer body comes in chunks, for
// transfers too large to hold twice in memory. Dropping it aborts the connection.
class HttpStrom {
 public:
  explicit HttpStrom(std::unique_ptr<RohSocket> socket) : _socket(std::move(socket)) {}

  // Every following step fails with TimeoutException(frist.text()) once `frist` has run
  // out; a new frist replaces the one before.
  void setzeFrist(Frist frist) { _socket->setzeFrist(std::move(frist)); }
  // Queues body bytes; flush() completes when the network has taken them.
  void schreibe(QByteArrayView bytes) { _socket->add(bytes); }
  QCoro::Task<> flush() { return _socket->flush(); }
  // Reads until the final answer's status line and header are there; the answer comes
  // without body.
  QCoro::Task<HttpAntwort> kopf();
  // The next chunk of the answer body; empty once the body is complete. HttpException when
  // the connection ends before.
  QCoro::Task<QByteArray> lies();
  // Drops the connection: waiting and later steps end.
  void abbrechen() { _socket->destroy(); }

 private:
  QCoro::Task<> _fuettere();

  std::unique_ptr<RohSocket> _socket;
  HttpAntwortLeser _leser;
};

// A small HTTP/1.1 client: one new connection per request, "Connection: close", the whole
// answer read into memory. It runs over whatever connections its Verbinder makes.
class HttpClient {
 public:
  explicit HttpClient(Verbinder verbinder) : _verbinder(std::move(verbinder)) {}

  // Sends the request and reads the whole answer. Socket failures are SocketException,
  // an unreadable answer HttpException, the frist running out TimeoutException.
  QCoro::Task<HttpAntwort> sende(HttpAnfrage anfrage, Frist frist = {});
  // Connects within `frist` and sends the request line and header of `anfrage`, whose
  // inhalt must be empty; `inhaltLaenge` body bytes are announced and follow through the
  // stream.
  QCoro::Task<std::unique_ptr<HttpStrom>> oeffne(HttpAnfrage anfrage, std::optional<qint64> inhaltLaenge,
                                                 Frist frist = {});
  const Verbinder& verbinder() const { return _verbinder; }
  // Refuses further requests; requests already running finish.
  void schliesse() { _geschlossen = true; }

 private:
  Verbinder _verbinder;
  bool _geschlossen = false;
};

// The bytes of the request line and header for `anfrage` (no body).
QByteArray httpKopf(const HttpAnfrage& anfrage);

// Feeds what `socket` delivers into `leser` until the answer is complete or the peer
// closes; used by requests and by the WebSocket opening handshake.
QCoro::Task<> leseAntwort(RohSocket& socket, HttpAntwortLeser& leser);

}  // namespace kelto
