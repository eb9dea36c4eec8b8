#include "zugang.h"

#include "kern.h"

#include <QTimer>
#include <QWebSocket>

namespace kelto::relay {

namespace {

QByteArray methodeText(QHttpServerRequest::Method m) {
  switch (m) {
    case QHttpServerRequest::Method::Get:
      return "GET";
    case QHttpServerRequest::Method::Put:
      return "PUT";
    case QHttpServerRequest::Method::Delete:
      return "DELETE";
    case QHttpServerRequest::Method::Post:
      return "POST";
    case QHttpServerRequest::Method::Head:
      return "HEAD";
    case QHttpServerRequest::Method::Options:
      return "OPTIONS";
    case QHttpServerRequest::Method::Patch:
      return "PATCH";
    default:
      return "OTHER";
  }
}

// The host of a Host header: lower case, without port, IPv6 without brackets.
QString hostOhnePort(const QByteArray& kopf) {
  QString h = QString::fromLatin1(kopf).trimmed().toLower();
  if (h.startsWith(QLatin1Char('['))) {
    const auto ende = h.indexOf(QLatin1Char(']'));
    return ende < 0 ? h : h.mid(1, ende - 1);
  }
  const auto doppelpunkt = h.lastIndexOf(QLatin1Char(':'));
  return doppelpunkt < 0 ? h : h.left(doppelpunkt);
}

bool istUpgrade(const Anfrage& a) {
  const auto u = a.kopfWert("upgrade");
  return u && u->trimmed().toLower() == "websocket";
}

}  // namespace

Anfrage alsAnfrage(const QHttpServerRequest& request, QTcpSocket* socket) {
  Anfrage a;
  a.methode = methodeText(request.method());
  a.pfad = request.url().path(QUrl::FullyDecoded);
  if (a.pfad.isEmpty()) a.pfad = QStringLiteral("/");
  a.mitAbfrage = request.url().hasQuery();
  a.abfrage = request.url().query(QUrl::FullyEncoded);
  a.kopf = request.headers();
  a.host = hostOhnePort(a.kopfWert("host").value_or(QByteArray()));
  a.body = request.body();
  a.gegenstelle = socket ? socket->peerAddress() : request.remoteAddress();
  return a;
}

void schreibeAntwort(QTcpSocket* socket, const Antwort& antwort) {
  if (antwort.verzoegerungMs > 0) {
    Antwort sofort = antwort;
    sofort.verzoegerungMs = 0;
    QPointer<QTcpSocket> s = socket;
    QTimer::singleShot(antwort.verzoegerungMs, socket, [s, sofort] {
      if (s) schreibeAntwort(s, sofort);
    });
    return;
  }
  if (antwort.abbrechen) {
    socket->abort();
    return;
  }
  QByteArray kopf = "HTTP/1.1 " + QByteArray::number(antwort.status) + ' ' + statusText(antwort.status) + "\r\n";
  kopf += "Content-Type: " + antwort.inhaltsArt + "\r\n";
  kopf += "Content-Length: " + QByteArray::number(antwort.body.size()) + "\r\n";
  for (const auto& [n, w] : antwort.kopf) kopf += n + ": " + w + "\r\n";
  kopf += "\r\n";
  socket->write(kopf);
  if (antwort.abbrechenNach >= 0) {
    socket->write(antwort.body.left(antwort.abbrechenNach));
    socket->disconnectFromHost();
    return;
  }
  socket->write(antwort.body);
}

Zugang::Zugang(Kern& kern, bool lagerListener) : _kern(kern), _lager(lagerListener) {
  if (!_lager) connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &Zugang::neueLeitungen);
}

bool Zugang::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  const Anfrage a = alsAnfrage(request, socket);
  if (istUpgrade(a)) {
    if (_lager) {
      _abgelehnt[socket] = Antwort::fehler(404, QStringLiteral("unbekannter Pfad"));
      return false;
    }
    auto refusal = _kern.pruefeUpgrade(a);
    if (refusal) {
      _abgelehnt[socket] = *refusal;
      return false;
    }
    _upgrades.push_back(a);
    return true;
  }
  schreibeAntwort(socket, _kern.http(a, _lager));
  return true;
}

void Zugang::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  const auto it = _abgelehnt.find(socket);
  if (it != _abgelehnt.end()) {
    schreibeAntwort(socket, it->second);
    _abgelehnt.erase(it);
    return;
  }
  schreibeAntwort(socket, _kern.http(alsAnfrage(request, socket), _lager));
}

void Zugang::neueLeitungen() {
  while (hasPendingWebSocketConnections()) {
    std::unique_ptr<QWebSocket> ws = nextPendingWebSocketConnection();
    if (!ws) continue;
    Anfrage a;
    if (!_upgrades.empty()) {
      a = std::move(_upgrades.front());
      _upgrades.pop_front();
    } else {
      a.pfad = ws->requestUrl().path();
      a.abfrage = ws->requestUrl().query(QUrl::FullyEncoded);
      a.mitAbfrage = ws->requestUrl().hasQuery();
      a.host = ws->requestUrl().host().toLower();
      a.gegenstelle = ws->peerAddress();
      if (_kern.pruefeUpgrade(a)) {
        ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Anfrage ungueltig"));
        ws.release()->deleteLater();
        continue;
      }
    }
    _kern.neueLeitung(std::move(ws), a);
  }
}

bool SteuerZugang::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  if (!socket->peerAddress().isLoopback()) {
    socket->abort();
    return true;
  }
  schreibeAntwort(socket, _kern.steuerung(alsAnfrage(request, socket)));
  return true;
}

void SteuerZugang::missingHandler(const QHttpServerRequest&, QTcpSocket* socket) { socket->abort(); }

}  // namespace kelto::relay
