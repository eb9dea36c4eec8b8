#pragma once

#include "anfrage.h"
#include "base/async/clock.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QPointer>
#include <QTcpSocket>

#include <deque>
#include <functional>
#include <map>
#include <optional>

namespace kelto::relay {

class Kern;

// Reads a request of Qt's HTTP server into the server's own type.
Anfrage alsAnfrage(const QHttpServerRequest& request, QTcpSocket* socket);
// Writes an answer on the raw socket, late, cut short, in portions or not at all as it asks.
// Pauses run on `uhr`; they end with the socket.
void schreibeAntwort(QTcpSocket* socket, const Antwort& antwort, async::Clock& uhr);

// The HTTP front of one listener on Qt's HTTP server. Answers are written on the raw socket,
// so fault rules can delay, cut or drop them; WebSocket upgrades are checked before they
// become lines.
class Zugang : public QAbstractHttpServer {
  Q_OBJECT

 public:
  Zugang(Kern& kern, bool lagerListener);

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  void neueLeitungen();

  Kern& _kern;
  bool _lager;
  std::deque<Anfrage> _upgrades;              // accepted, waiting for their socket
  std::map<QTcpSocket*, Antwort> _abgelehnt;  // refused upgrades, written by missingHandler
};

// The control port: plain HTTP, loopback peers only.
class SteuerZugang : public QAbstractHttpServer {
  Q_OBJECT

 public:
  explicit SteuerZugang(Kern& kern) : _kern(kern) {}

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  Kern& _kern;
};

}  // namespace kelto::relay
