#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <optional>

namespace kelto::test {

// What the scripted proxy does with each connection.
struct SocksSkript {
  QByteArray wahl = QByteArray("\x05\x00", 2);  // answer to the greeting
  std::optional<int> schliesseNachWahl;         // close after this many bytes of it
  bool schweigen = false;                       // never answer the greeting
  // Reply to CONNECT: success with an IPv4 address.
  QByteArray antwort = QByteArray("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10);
  std::optional<int> schliesseNachAntwort;  // close after this many bytes of the reply
  QByteArray danach;                        // sent in the same write right after the reply
  bool weiterleiten = true;                 // then relay to 127.0.0.1 at the requested port
};

// One connection as the proxy saw it.
struct SocksAufzeichnung {
  QByteArray gruss;
  bool anfrage = false;  // a CONNECT request arrived
  QString host;
  int port = 0;
  bool getrennt = false;  // the client side has gone
};

// A SOCKS5 proxy on loopback that follows a script, for driving the tunnel and its faults.
class SocksProxy : public QObject {
 public:
  explicit SocksProxy(SocksSkript skript = {});
  quint16 port() const { return _server.serverPort(); }
  SocksSkript skript;
  const QList<SocksAufzeichnung>& aufzeichnungen() const { return _aufzeichnungen; }

 private:
  void neueVerbindung();

  QTcpServer _server;
  QList<SocksAufzeichnung> _aufzeichnungen;
};

}  // namespace kelto::test
