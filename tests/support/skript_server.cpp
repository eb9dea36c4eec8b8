/*
 * Answers HTTP requests on a loopback port from a script. Bytes gather per socket in _puffer until
 * lies has the header and the body it announces. The request is then recorded in anfragen, and
 * beantworter, if set, or else the front of antworten supplies the answer, so the script must be
 * in place before the request is complete.
 */
#include "support/skript_server.h"

#include <QTcpSocket>

namespace kelto::test {

QByteArray SkriptAnfrage::wert(QByteArrayView name) const {
  for (const QByteArray& zeile : kopf.split('\n')) {
    const qsizetype doppelpunkt = zeile.indexOf(':');
    // Splitting at \n leaves a \r on the line, which the trimming removes: "Content-Length: 12\r"
    // gives "12".
    if (doppelpunkt > 0 && zeile.left(doppelpunkt).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
      return zeile.mid(doppelpunkt + 1).trimmed();
    }
  }
  return {};
}

SkriptServer::SkriptServer() {
  connect(&_server, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* s = _server.nextPendingConnection()) {
      s->setParent(this);
      ++verbindungen;
      connect(s, &QTcpSocket::readyRead, this, [this, s] { lies(s); });
      connect(s, &QTcpSocket::disconnected, this, [this, s] {
        ++getrennt;
        _puffer.erase(s);
        s->deleteLater();
      });
    }
  });
  _server.listen(QHostAddress::LocalHost, 0);
}

QUrl SkriptServer::basis(const QString& pfad) const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()) + pfad);
}

void SkriptServer::lies(QTcpSocket* s) {
  // After its one answer a socket may stay open, stalled or silent; whatever still arrives is
  // dropped and not recorded.
  if (s->property("beantwortet").toBool()) {
    s->readAll();
    return;
  }
  QByteArray& puffer = _puffer[s];
  puffer += s->readAll();
  const qsizetype ende = puffer.indexOf("\r\n\r\n");
  if (ende < 0) return;
  SkriptAnfrage anfrage;
  // Keeping the last line's \r\n lets the request line be found even when no header follows it.
  anfrage.kopf = puffer.left(ende + 2);
  qsizetype laenge = anfrage.wert("Content-Length").toLongLong();
  if (puffer.size() < ende + 4 + laenge) return;
  anfrage.inhalt = puffer.mid(ende + 4, laenge);
  const QList<QByteArray> zeile = anfrage.kopf.left(anfrage.kopf.indexOf("\r\n")).split(' ');
  anfrage.methode = zeile.value(0);
  anfrage.pfad = zeile.value(1);
  anfragen.push_back(puffer.left(ende + 4 + laenge));
  // This ends the life of the reference puffer, so the request is copied out first.
  _puffer.erase(s);
  s->setProperty("beantwortet", true);

  SkriptAntwort antwort;
  if (beantworter) {
    antwort = beantworter(anfrage);
  } else if (!antworten.empty()) {
    antwort = std::move(antworten.front());
    antworten.pop_front();
  } else {
    antwort = SkriptAntwort{500, "leer"};
  }
  if (antwort.schweigen) return;
  if (antwort.trennen) {
    s->abort();
    return;
  }
  QByteArray bytes = "HTTP/1.1 " + QByteArray::number(antwort.status) + " X\r\n";
  for (const auto& [name, wert] : antwort.kopf) bytes += name + ": " + wert + "\r\n";
  bytes += "Content-Length: " + QByteArray::number(antwort.inhalt.size()) + "\r\nConnection: close\r\n\r\n";
  if (antwort.stocktNach) {
    // Content-Length already names the full body, so the client keeps waiting for the rest.
    s->write(bytes + antwort.inhalt.left(*antwort.stocktNach));
    return;
  }
  s->write(bytes + antwort.inhalt);
  s->disconnectFromHost();
}

}  // namespace kelto::test
