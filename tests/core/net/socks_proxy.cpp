/*
 * Plays a SOCKS5 proxy on a free loopback port and departs from the protocol where its script says
 * so. Client bytes collect in a buffer per connection, and a phase number decides how they are
 * read: greeting, request, forwarding or discarding. One read can pass through several phases. The
 * signal handlers of a connection share this state, and what they see goes into a record that
 * tests can inspect.
 */
#include "socks_proxy.h"

#include <QPointer>
#include <QTcpSocket>

#include <memory>

namespace kelto::test {

SocksProxy::SocksProxy(SocksSkript s) : skript(std::move(s)) {
  _server.listen(QHostAddress::LocalHost, 0);
  connect(&_server, &QTcpServer::newConnection, this, &SocksProxy::neueVerbindung);
}

void SocksProxy::neueVerbindung() {
  while (QTcpSocket* client = _server.nextPendingConnection()) {
    client->setParent(this);
    // The handlers keep the index and not a reference, since the list may move its entries when
    // another connection is added.
    const qsizetype nr = _aufzeichnungen.size();
    _aufzeichnungen.append(SocksAufzeichnung{});
    struct Zustand {
      QByteArray puffer;
      int phase = 0;  // 0 greeting, 1 request, 2 relaying, 3 done
      QPointer<QTcpSocket> ziel;
    };
    auto zustand = std::make_shared<Zustand>();
    // A copy, so changing skript later affects new connections and not this one.
    const SocksSkript s = skript;
    // Writes `bytes`, or only the first `bis` of them and then closes.
    auto sende = [client](const QByteArray& bytes, std::optional<int> bis) {
      if (!bis) {
        client->write(bytes);
        return true;
      }
      client->write(bytes.left(*bis));
      client->flush();
      client->disconnectFromHost();
      return false;
    };
    connect(client, &QTcpSocket::disconnected, this, [this, nr, client, zustand] {
      _aufzeichnungen[nr].getrennt = true;
      if (zustand->ziel) zustand->ziel->disconnectFromHost();
      client->deleteLater();
    });
    connect(client, &QTcpSocket::readyRead, this, [this, nr, client, zustand, s, sende] {
      zustand->puffer.append(client->readAll());
      SocksAufzeichnung& a = _aufzeichnungen[nr];
      if (zustand->phase == 0) {
        if (zustand->puffer.size() < 3) return;
        a.gruss = zustand->puffer.left(3);
        zustand->puffer.remove(0, 3);
        if (s.schweigen) {
          zustand->phase = 3;
          return;
        }
        zustand->phase = sende(s.wahl, s.schliesseNachWahl) ? 1 : 3;
      }
      if (zustand->phase == 1) {
        const QByteArray& p = zustand->puffer;
        if (p.size() < 5) return;
        const int laenge = static_cast<std::uint8_t>(p[4]);
        // The fifth byte is the length of the host name, with two port bytes after the name. For
        // "localhost" that makes 5 + 9 + 2 = 16 bytes; until then the handler waits for more.
        if (p.size() < 5 + laenge + 2) return;
        a.anfrage = true;
        a.host = QString::fromLatin1(p.mid(5, laenge));
        // The high byte comes first: 01 BB is 443.
        a.port = (static_cast<std::uint8_t>(p[5 + laenge]) << 8) | static_cast<std::uint8_t>(p[6 + laenge]);
        zustand->puffer.remove(0, 5 + laenge + 2);
        if (!sende(s.antwort + s.danach, s.schliesseNachAntwort)) {
          zustand->phase = 3;
          return;
        }
        if (!s.weiterleiten) {
          zustand->phase = 3;
          return;
        }
        zustand->phase = 2;
        auto* ziel = new QTcpSocket(this);
        zustand->ziel = ziel;
        // Bytes that the client sent before the target was connected have waited in the buffer and
        // go out now.
        connect(ziel, &QTcpSocket::connected, this,
                [ziel, zustand] { ziel->write(std::exchange(zustand->puffer, QByteArray())); });
        // The client socket may be deleted before the target's signals arrive; the guarded pointer
        // is then null.
        QPointer<QTcpSocket> c(client);
        connect(ziel, &QTcpSocket::readyRead, this, [ziel, c] {
          if (c) c->write(ziel->readAll());
        });
        connect(ziel, &QTcpSocket::disconnected, this, [ziel, c] {
          if (c) c->disconnectFromHost();
          ziel->deleteLater();
        });
        connect(ziel, &QTcpSocket::errorOccurred, this, [c](QAbstractSocket::SocketError) {
          if (c) c->disconnectFromHost();
        });
        // The requested host is merely recorded. The connection goes to loopback whatever the name
        // was.
        ziel->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(a.port));
        return;
      }
      if (zustand->phase == 2 && zustand->ziel && zustand->ziel->state() == QAbstractSocket::ConnectedState) {
        zustand->ziel->write(std::exchange(zustand->puffer, QByteArray()));
      }
      if (zustand->phase == 3) zustand->puffer.clear();
    });
  }
}

}  // namespace kelto::test
