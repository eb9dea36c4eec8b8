#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTcpServer>
#include <QUrl>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class QTcpSocket;

namespace kelto::test {

// One scripted answer, and how the server misbehaves while giving it.
struct SkriptAntwort {
  SkriptAntwort() = default;
  SkriptAntwort(int s, QByteArray i, QList<QPair<QByteArray, QByteArray>> k = {})
      : status(s), inhalt(std::move(i)), kopf(std::move(k)) {}
  static SkriptAntwort trennend() {
    SkriptAntwort a;
    a.trennen = true;
    return a;
  }
  static SkriptAntwort schweigend() {
    SkriptAntwort a;
    a.schweigen = true;
    return a;
  }
  static SkriptAntwort stockend(int status, QByteArray inhalt, qsizetype nach) {
    SkriptAntwort a(status, std::move(inhalt));
    a.stocktNach = nach;
    return a;
  }

  int status = 200;
  QByteArray inhalt;
  QList<QPair<QByteArray, QByteArray>> kopf;  // besides Content-Length and Connection
  // Closes the connection at once without answering (after taking the request).
  bool trennen = false;
  // Takes the request and never answers.
  bool schweigen = false;
  // Sends the header and only this many body bytes, then keeps the connection open and
  // silent until the client goes.
  std::optional<qsizetype> stocktNach;
};

// One request as read from the wire.
struct SkriptAnfrage {
  QByteArray methode;
  QByteArray pfad;  // with the query, as sent
  QByteArray kopf;  // the whole request line and header
  QByteArray inhalt;
  QByteArray wert(QByteArrayView name) const;  // a header's value; empty when absent
};

// An HTTP/1.1 server on loopback that answers each request from a script: by default the
// next entry of `antworten` (500 "leer" once they run out), or what `beantworter` gives.
// Every answer closes its connection.
class SkriptServer : public QObject {
 public:
  SkriptServer();

  quint16 port() const { return _server.serverPort(); }
  // "http://127.0.0.1:<port>" followed by `pfad`.
  QUrl basis(const QString& pfad = QStringLiteral("/api/")) const;

  std::deque<SkriptAntwort> antworten;
  std::function<SkriptAntwort(const SkriptAnfrage&)> beantworter;
  // The raw requests (line, header and body) in the order they came.
  std::vector<QByteArray> anfragen;
  // Connections accepted, and those closed or dropped since.
  int verbindungen = 0;
  int getrennt = 0;

 private:
  void lies(QTcpSocket* s);

  QTcpServer _server;
  std::map<QTcpSocket*, QByteArray> _puffer;
};

}  // namespace kelto::test
