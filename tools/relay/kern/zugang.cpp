#include "zugang.h"

#include "kern.h"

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

namespace {

// The pending pause of an answer: a child of its socket, so a socket that goes cancels it.
class Pause : public QObject {
 public:
  explicit Pause(QTcpSocket* socket) : QObject(socket) {}
  async::TimerHandle handle;
};

void spaeter(QTcpSocket* socket, async::Clock& uhr, int ms, std::function<void(QTcpSocket*)> weiter) {
  auto* pause = new Pause(socket);
  pause->handle = uhr.after(std::chrono::milliseconds(ms), [pause, socket, weiter = std::move(weiter)] {
    // Fires only while the pause, and so its socket, lives.
    pause->deleteLater();
    weiter(socket);
  });
}

// Writes the body from `ab` on: `naechster` bytes now, then portions of `teil` after each pause.
void schreibeTeile(QTcpSocket* socket, const QByteArray& body, qsizetype ab, qsizetype naechster, qsizetype teil,
                   int pauseMs, async::Clock& uhr) {
  const qsizetype n = naechster <= 0 ? body.size() - ab : std::min(naechster, body.size() - ab);
  socket->write(body.constData() + ab, n);
  ab += n;
  if (ab >= body.size()) return;
  spaeter(socket, uhr, pauseMs,
          [body, ab, teil, pauseMs, &uhr](QTcpSocket* s) { schreibeTeile(s, body, ab, teil, teil, pauseMs, uhr); });
}

}  // namespace

void schreibeAntwort(QTcpSocket* socket, const Antwort& antwort, async::Clock& uhr) {
  if (antwort.verzoegerungMs > 0) {
    Antwort sofort = antwort;
    sofort.verzoegerungMs = 0;
    spaeter(socket, uhr, antwort.verzoegerungMs, [sofort, &uhr](QTcpSocket* s) { schreibeAntwort(s, sofort, uhr); });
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
  if (antwort.ersterTeil >= 0 || antwort.teil > 0) {
    const qsizetype erster = antwort.ersterTeil >= 0 ? antwort.ersterTeil : antwort.teil;
    // A first portion of 0 bytes still pauses before the body.
    if (erster == 0) {
      spaeter(socket, uhr, antwort.pauseMs, [antwort, &uhr](QTcpSocket* s) {
        schreibeTeile(s, antwort.body, 0, antwort.teil, antwort.teil, antwort.pauseMs, uhr);
      });
      return;
    }
    schreibeTeile(socket, antwort.body, 0, erster, antwort.teil, antwort.pauseMs, uhr);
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
    // Acks and receipts are small frames: Nagle's algorithm would hold them back.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    _upgrades.push_back(a);
    return true;
  }
  schreibeAntwort(socket, _kern.http(a, _lager), _kern.uhr());
  return true;
}

void Zugang::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  const auto it = _abgelehnt.find(socket);
  if (it != _abgelehnt.end()) {
    schreibeAntwort(socket, it->second, _kern.uhr());
    _abgelehnt.erase(it);
    return;
  }
  schreibeAntwort(socket, _kern.http(alsAnfrage(request, socket), _lager), _kern.uhr());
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
  schreibeAntwort(socket, _kern.steuerung(alsAnfrage(request, socket)), _kern.uhr());
  return true;
}

void SteuerZugang::missingHandler(const QHttpServerRequest&, QTcpSocket* socket) { socket->abort(); }

}  // namespace kelto::relay
