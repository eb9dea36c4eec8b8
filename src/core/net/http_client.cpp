/*
 * Builds HTTP/1.1 requests and exchanges them over sockets that a Verbinder opens. sende() writes
 * header and body in one go and reads the whole answer, while oeffne() sends just the header and
 * returns an HttpStrom for the body and the answer. Both check the address and build the header
 * before connecting, so a bad request fails without touching the network. Incoming bytes go to an
 * HttpAntwortLeser, and an empty read counts as the end of the connection.
 */
#include "core/net/http_client.h"

#include "base/errors.h"

#include <algorithm>

namespace kelto {

namespace {

// Header text must not be able to end its line and start another one.
void pruefeKopf(const QByteArray& name, const QByteArray& wert) {
  if (name.isEmpty()) throw argumentError("kopf", QStringLiteral("leerer Name"));
  for (char c : name) {
    if (!istTokenZeichen(c)) throw argumentError("kopf", QStringLiteral("ungueltiger Name"));
  }
  for (char c : wert) {
    if (c == '\r' || c == '\n' || c == '\0') throw argumentError("kopf", QStringLiteral("ungueltiger Wert"));
  }
}

// Takes its arguments by value, because a coroutine may still need them after the caller's own
// objects are gone. The same frist covers connecting and, through setzeFrist(), the exchange that
// follows.
QCoro::Task<HttpAntwort> sendeUeber(Verbinder verbinder, HttpAnfrage anfrage, Frist frist) {
  const NetzZiel ziel = NetzZiel::aus(anfrage.adresse);
  QByteArray bytes = httpKopf(anfrage);
  bytes.append(anfrage.inhalt);
  std::unique_ptr<RohSocket> socket = co_await verbinder(ziel.host, ziel.port, ziel.tls, frist);
  socket->setzeFrist(frist);
  socket->add(bytes);
  HttpAntwortLeser leser;
  co_await leseAntwort(*socket, leser);
  co_await socket->close();
  co_return leser.antwort();
}

}  // namespace

QCoro::Task<> leseAntwort(RohSocket& socket, HttpAntwortLeser& leser) {
  while (!leser.fertig()) {
    const QByteArray chunk = co_await socket.lies();
    if (chunk.isEmpty()) {
      // Either completes a body that runs to the end of the connection or throws, so returning
      // here means the answer is whole.
      leser.ende();
      co_return;
    }
    leser.fuettere(chunk);
  }
}

NetzZiel NetzZiel::aus(const QUrl& adresse) {
  const QString schema = adresse.scheme().toLower();
  bool tls = false;
  if (schema == QLatin1String("https") || schema == QLatin1String("wss")) {
    tls = true;
  } else if (schema != QLatin1String("http") && schema != QLatin1String("ws")) {
    throw argumentError("adresse", QStringLiteral("Schema nicht unterstuetzt: ") + schema);
  }
  // The fully encoded form is plain ASCII for international names too, which the SOCKS5 handshake
  // requires of its host.
  const QString host = adresse.host(QUrl::FullyEncoded);
  if (!adresse.isValid() || host.isEmpty()) throw argumentError("adresse", QStringLiteral("ohne Host"));
  const int port = adresse.port(tls ? 443 : 80);
  return NetzZiel{host, static_cast<quint16>(port), tls};
}

QByteArray httpKopf(const HttpAnfrage& anfrage) {
  const NetzZiel ziel = NetzZiel::aus(anfrage.adresse);
  for (char c : anfrage.methode) {
    if (!istTokenZeichen(c)) throw argumentError("methode", QStringLiteral("ungueltig"));
  }
  QByteArray pfad = anfrage.adresse.path(QUrl::FullyEncoded).toUtf8();
  if (pfad.isEmpty()) pfad = "/";
  if (anfrage.adresse.hasQuery()) pfad += '?' + anfrage.adresse.query(QUrl::FullyEncoded).toUtf8();
  QByteArray host = ziel.host.toUtf8();
  // A host with colons is an IPv6 address; without brackets its end could not be told from the
  // port.
  if (host.contains(':')) host = '[' + host + ']';
  // The port is named only when the address states one, so a default port stays out of the Host
  // line.
  if (anfrage.adresse.port() != -1) host += ':' + QByteArray::number(ziel.port);

  QByteArray out = anfrage.methode + ' ' + pfad + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [name, wert] : anfrage.kopf) {
    pruefeKopf(name, wert);
    out += name + ": " + wert + "\r\n";
  }
  const bool laengeGegeben = std::any_of(anfrage.kopf.begin(), anfrage.kopf.end(), [](const auto& k) {
    return k.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
  });
  // A POST without a body still announces "Content-Length: 0", so the server does not have to
  // guess whether one follows. A length the caller put into kopf, as oeffne() does, is not
  // repeated.
  if (!laengeGegeben && (!anfrage.inhalt.isEmpty() || anfrage.methode == "POST")) {
    out += "Content-Length: " + QByteArray::number(anfrage.inhalt.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

// `frist` limits the connecting alone; later steps are bound by what the caller sets with
// HttpStrom::setzeFrist(). Without `inhaltLaenge` a POST goes out with "Content-Length: 0",
// because httpKopf() sees an empty body.
QCoro::Task<std::unique_ptr<HttpStrom>> HttpClient::oeffne(HttpAnfrage anfrage, std::optional<qint64> inhaltLaenge,
                                                           Frist frist) {
  if (_geschlossen) throw StateError(QStringLiteral("HTTP-Client ist geschlossen"));
  if (!anfrage.inhalt.isEmpty()) throw argumentError("anfrage", QStringLiteral("der Inhalt folgt im Strom"));
  if (inhaltLaenge) anfrage.kopf.append({QByteArray("Content-Length"), QByteArray::number(*inhaltLaenge)});
  const NetzZiel ziel = NetzZiel::aus(anfrage.adresse);
  const QByteArray kopf = httpKopf(anfrage);
  std::unique_ptr<RohSocket> socket = co_await _verbinder(ziel.host, ziel.port, ziel.tls, frist);
  socket->add(kopf);
  co_return std::make_unique<HttpStrom>(std::move(socket));
}

QCoro::Task<> HttpStrom::_fuettere() {
  const QByteArray chunk = co_await _socket->lies();
  if (chunk.isEmpty()) {
    _leser.ende();
  } else {
    _leser.fuettere(chunk);
  }
}

QCoro::Task<HttpAntwort> HttpStrom::kopf() {
  while (!_leser.kopfDa()) co_await _fuettere();
  HttpAntwort antwort = _leser.antwort();
  // Clears only the copy. Body bytes that arrived along with the header stay in _leser for lies().
  antwort.inhalt.clear();
  co_return antwort;
}

QCoro::Task<QByteArray> HttpStrom::lies() {
  while (!_leser.kopfDa()) co_await _fuettere();
  while (true) {
    QByteArray teil = _leser.nimmInhaltHeraus();
    // The bytes are taken out before fertig() is asked, so the last piece is still delivered; the
    // call after it returns empty and thereby signals the end.
    if (!teil.isEmpty() || _leser.fertig()) co_return teil;
    co_await _fuettere();
  }
}

QCoro::Task<HttpAntwort> HttpClient::sende(HttpAnfrage anfrage, Frist frist) {
  // The flag is read once, at the start, which is why a request already running is not disturbed
  // by schliesse().
  if (_geschlossen) throw StateError(QStringLiteral("HTTP-Client ist geschlossen"));
  co_return co_await sendeUeber(_verbinder, std::move(anfrage), std::move(frist));
}

}  // namespace kelto
