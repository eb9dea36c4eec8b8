/*
 * Opens TCP and TLS connections, directly or through a SOCKS5 proxy, and runs single requests and
 * WebSocket openings over them. httpClient() turns the current route into a Verbinder, which
 * netzAnfrage() and wsOeffnen() then use. On the proxy route, verbinde() connects to the proxy,
 * runs socksHandschlag() and only then starts TLS inside the tunnel. Netzweg's static settings are
 * shared by all of this: the proxy is copied when a client is made, while extra certificates and
 * certificate names are looked up at each connection.
 */
#include "core/net/netzweg.h"

#include "base/codec.h"
#include "base/errors.h"

#include <QNetworkProxy>
#include <QSslConfiguration>

namespace kelto {

namespace {

// The system certificates are loaded once, on the first call. zusatzCa is read on each call and
// appended to a copy, so a change applies from the next connection on and the static list stays as
// loaded.
QSslConfiguration tlsKonfiguration(bool mitZusatzCa = true) {
  static const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
  QSslConfiguration konfiguration = QSslConfiguration::defaultConfiguration();
  QList<QSslCertificate> vertraut = system;
  if (mitZusatzCa && Netzweg::zusatzCa) vertraut.append(*Netzweg::zusatzCa);
  konfiguration.setCaCertificates(vertraut);
  konfiguration.setPeerVerifyMode(QSslSocket::VerifyPeer);
  konfiguration.setProtocol(QSsl::SecureProtocols);
  return konfiguration;
}

// A QSslSocket serves plain connections too: it behaves like a TCP socket until encryption is
// started, which lets verbinde() speak SOCKS5 first and TLS afterwards on the same socket.
std::unique_ptr<QSslSocket> neuerSocket() {
  auto socket = std::make_unique<QSslSocket>();
  // Never through a proxy the environment names: the tunnel must be the only detour.
  socket->setProxy(QNetworkProxy::NoProxy);
  return socket;
}

QString dauerText(std::chrono::milliseconds dauer) { return QString::number(dauer.count()) + QStringLiteral(" ms"); }

// Reads the proxy's answers: a buffer of what has arrived, served in exact counts.
class RohLeser : public QObject {
 public:
  explicit RohLeser(QTcpSocket& roh) : _roh(roh) {
    connect(&roh, &QIODevice::readyRead, this, [this] {
      _puffer.append(_roh.readAll());
      bediene();
    });
    connect(&roh, &QIODevice::readChannelFinished, this, &RohLeser::zu);
    connect(&roh, &QAbstractSocket::disconnected, this, &RohLeser::zu);
    connect(&roh, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError fehler) {
      // A close by the proxy is not recorded as an error; zu() handles it, and the waiting read
      // fails with a SocksException instead. Only the first real error is kept, and it has to be
      // stored before zu() runs bediene().
      if (fehler != QAbstractSocket::RemoteHostClosedError && !_fehler) {
        _fehler = std::make_exception_ptr(SocketException(_roh.errorString(), _roh.peerName(), _roh.peerPort()));
      }
      zu();
    });
  }

  // Serves one read at a time, as there is a single _wunsch and a single _warter. `grenze` limits
  // this one read, `frist` the whole operation.
  QCoro::Task<QByteArray> lies(qsizetype anzahl, std::chrono::milliseconds grenze, Frist frist) {
    _wunsch = anzahl;
    _warter = async::Completer<QByteArray>();
    async::Completer<QByteArray> warter = _warter;
    // The wanted bytes may already be in _puffer, in which case no further readyRead needs to
    // come, so the buffer is tried before waiting.
    bediene();
    auto zuSpaet = std::make_exception_ptr(
        async::TimeoutException(QStringLiteral("keine Antwort vom Proxy innerhalb von ") + dauerText(grenze)));
    co_return co_await netz_detail::warte(warter, std::move(frist), grenze, zuSpaet);
  }

  // What arrived beyond the handshake.
  QByteArray rest() { return std::exchange(_puffer, QByteArray()) + _roh.readAll(); }

 private:
  void zu() {
    _zu = true;
    bediene();
  }

  // Buffered bytes come first, then the error, then the close: an answer that arrived just before
  // the proxy hung up is still delivered.
  void bediene() {
    if (_warter.isCompleted()) return;
    if (_puffer.size() >= _wunsch) {
      QByteArray teil = _puffer.first(_wunsch);
      _puffer.remove(0, _wunsch);
      _warter.complete(std::move(teil));
    } else if (_fehler) {
      _warter.fail(_fehler);
    } else if (_zu) {
      _warter.fail(std::make_exception_ptr(SocksException(QStringLiteral("Proxy hat die Verbindung geschlossen"))));
    }
  }

  QTcpSocket& _roh;
  QByteArray _puffer;
  bool _zu = false;
  std::exception_ptr _fehler;
  qsizetype _wunsch = 0;
  // Starts out completed, meaning that nobody is waiting. Until the first lies(), arriving bytes
  // and errors are merely recorded.
  async::Completer<QByteArray> _warter = [] {
    async::Completer<QByteArray> c;
    c.complete();
    return c;
  }();
};

std::uint8_t byteAn(const QByteArray& bytes, qsizetype i) { return static_cast<std::uint8_t>(bytes[i]); }

// The SOCKS5 handshake on a connected socket (RFC 1928, no authentication, CONNECT by
// name); returns the bytes the target already sent after it.
QCoro::Task<QByteArray> socksHandschlag(QTcpSocket& roh, QString host, quint16 port, Frist frist) {
  const auto grenze = Netzweg::fristen.lesen;
  RohLeser leser(roh);
  // The length is given explicitly because the greeting contains a zero byte, at which a plain C
  // string would end. It offers one method, no authentication.
  roh.write(QByteArray::fromRawData("\x05\x01\x00", 3));
  const QByteArray wahl = co_await leser.lies(2, grenze, frist);
  // The proxy has to answer with version 5 and the offered method 0; any other choice ends the
  // handshake.
  if (byteAn(wahl, 0) != 5 || byteAn(wahl, 1) != 0) {
    throw SocksException(QStringLiteral("Proxy lehnt ab (Verfahren %1)").arg(byteAn(wahl, 1)));
  }
  // One byte per character: only ASCII names fit (callers pass the IDNA form).
  bool ascii = true;
  for (QChar c : host) ascii = ascii && c.unicode() < 0x80;
  // The request carries the length of the name in a single byte, hence the limit of 255.
  if (host.isEmpty() || host.size() > 255 || !ascii) throw SocksException(QStringLiteral("Hostname ungueltig"));
  QByteArray anfrage("\x05\x01\x00\x03", 4);
  anfrage.append(static_cast<char>(host.size()));
  anfrage.append(host.toLatin1());
  // The port goes out high byte first: 443 becomes 1 and 187, since 1 * 256 + 187 = 443.
  anfrage.append(static_cast<char>(port >> 8));
  anfrage.append(static_cast<char>(port & 0xFF));
  roh.write(anfrage);

  const QByteArray antwort = co_await leser.lies(4, grenze, frist);
  if (byteAn(antwort, 0) != 5) throw SocksException(QStringLiteral("keine SOCKS5-Antwort"));
  if (byteAn(antwort, 1) != 0) {
    throw SocksException(QStringLiteral("Verbindung abgelehnt (Code %1)").arg(byteAn(antwort, 1)));
  }
  // The rest of the reply is an address and two port bytes: 4 + 2 for IPv4, 16 + 2 for IPv6. A
  // name states its own length first, so a length of 9 leaves 11 bytes to read.
  qsizetype mehr = 0;
  switch (byteAn(antwort, 3)) {
    case 0x01:
      mehr = 6;
      break;
    case 0x04:
      mehr = 18;
      break;
    case 0x03: {
      const QByteArray laenge = co_await leser.lies(1, grenze, frist);
      mehr = byteAn(laenge, 0) + 2;
      break;
    }
    default:
      throw SocksException(QStringLiteral("unbekannte Adressart"));
  }
  // The address is not used but has to be consumed, or rest() would hand it on as data from the
  // target.
  co_await leser.lies(mehr, grenze, frist);
  co_return leser.rest();
}

QString fristText() { return QStringLiteral("keine Antwort innerhalb von ") + dauerText(Netzweg::fristen.anfrage); }

}  // namespace

std::unique_ptr<HttpClient> Netzweg::httpClient(std::optional<std::chrono::milliseconds> verbinden) {
  Verbinder verbinder;
  if (socksZiel) {
    // Copies the proxy's address, so a client keeps its route even if socksZiel changes later.
    verbinder = [ziel = *socksZiel](QString host, quint16 port, bool tls, Frist frist) {
      return Netzweg::verbinde(ziel, std::move(host), port, tls, std::move(frist));
    };
  } else {
    verbinder = [](QString host, quint16 port, bool tls, Frist frist) {
      return Netzweg::verbindeDirekt(std::move(host), port, tls, std::move(frist));
    };
  }
  if (verbinden) {
    // The tighter limit is passed to the connecting step alone; sendeUeber() sets its own,
    // unshortened frist on the socket for the exchange.
    verbinder = [innen = std::move(verbinder), grenze = *verbinden](QString host, quint16 port, bool tls, Frist frist) {
      return innen(std::move(host), port, tls,
                   frist.hoechstens(grenze, QStringLiteral("keine Verbindung innerhalb von ") + dauerText(grenze)));
    };
  }
  return std::make_unique<HttpClient>(std::move(verbinder));
}

QCoro::Task<std::unique_ptr<RohSocket>> Netzweg::verbinde(SocksZiel ziel, QString host, quint16 port, bool tls,
                                                          Frist frist) {
  std::unique_ptr<QSslSocket> roh = neuerSocket();
  co_await netz_detail::verbindeTcp(*roh, ziel.host, static_cast<quint16>(ziel.port), fristen.verbinden, frist);
  QByteArray rest;
  try {
    rest = co_await socksHandschlag(*roh, host, port, frist);
    // In TLS the client speaks first, so nothing may arrive from the target yet. These bytes have
    // also left the socket's buffer, and the TLS layer would not see them.
    if (tls && !rest.isEmpty()) throw SocksException(QStringLiteral("Daten nach dem Handschlag"));
  } catch (...) {
    roh->abort();
    throw;
  }
  // Without TLS, early bytes are legitimate and go along with the socket, or the start of the
  // stream would be missing.
  if (!tls) co_return std::make_unique<RohSocket>(std::move(roh), std::move(rest));
  // TLS on top of the tunnel, verified against the name the certificate must carry. An
  // empty name would make the socket verify the proxy's address instead: the host counts.
  const QString name = zertifikatsName.value(host);
  roh->setSslConfiguration(tlsKonfiguration());
  roh->setPeerVerifyName(name.isEmpty() ? host : name);
  roh->startClientEncryption();
  co_await netz_detail::warteAufTls(*roh, host, port, std::move(frist));
  co_return std::make_unique<RohSocket>(std::move(roh));
}

QCoro::Task<std::unique_ptr<RohSocket>> Netzweg::verbindeDirekt(QString host, quint16 port, bool tls, Frist frist) {
  return direkt(std::move(host), port, tls, std::move(frist), true);
}

// Differs from verbindeDirekt() in leaving out zusatzCa: only the system certificates count for
// these hosts.
QCoro::Task<std::unique_ptr<RohSocket>> Netzweg::verbindeFremd(QString host, quint16 port, bool tls, Frist frist) {
  return direkt(std::move(host), port, tls, std::move(frist), false);
}

QCoro::Task<std::unique_ptr<RohSocket>> Netzweg::direkt(QString host, quint16 port, bool tls, Frist frist,
                                                        bool mitZusatzCa) {
  std::unique_ptr<QSslSocket> roh = neuerSocket();
  if (tls) {
    roh->setSslConfiguration(tlsKonfiguration(mitZusatzCa));
    // Connects and starts the handshake by itself, so the wait below covers both. The certificate
    // is checked against `host`; zertifikatsName is not consulted on this route.
    roh->connectToHostEncrypted(host, port);
    co_await netz_detail::warteAufTls(*roh, host, port, std::move(frist));
  } else {
    co_await netz_detail::verbindeTcp(*roh, host, port, netz_detail::kOhneGrenze, std::move(frist));
  }
  co_return std::make_unique<RohSocket>(std::move(roh));
}

// Any method other than exactly "POST" is sent as GET. The status is not judged: a 404 comes back
// as a normal NetzAntwort, and only transport, format and encoding failures throw.
QCoro::Task<NetzAntwort> netzAnfrage(QString methode, QUrl adresse, std::optional<QString> body, Frist aussen) {
  std::unique_ptr<HttpClient> client = Netzweg::httpClient();
  HttpAnfrage anfrage;
  anfrage.methode = methode == QLatin1String("POST") ? QByteArray("POST") : QByteArray("GET");
  anfrage.adresse = std::move(adresse);
  if (body) {
    anfrage.kopf.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
    anfrage.inhalt = body->toUtf8();
  }
  HttpAntwort antwort;
  // The failure is held back so that the client is closed on both paths before it is rethrown.
  std::exception_ptr fehler;
  try {
    Frist frist = aussen.hoechstens(Netzweg::fristen.anfrage, fristText());
    antwort = co_await client->sende(std::move(anfrage), std::move(frist));
  } catch (const SocketException& e) {
    fehler = std::make_exception_ptr(NetzNichtErreichbar(e.message()));
  } catch (...) {
    fehler = std::current_exception();
  }
  client->schliesse();
  if (fehler) std::rethrow_exception(fehler);
  std::optional<QString> text = codec::strictUtf8(antwort.inhalt);
  if (!text) throw FormatError(QStringLiteral("Antwort ist kein gueltiges UTF-8"));
  co_return NetzAntwort{antwort.status, std::move(*text)};
}

QCoro::Task<std::unique_ptr<WsLeitung>> wsOeffnen(QUrl adresse) {
  std::unique_ptr<HttpClient> client = Netzweg::httpClient();
  // The client serves only to pick the route. Its Verbinder is copied, so closing the client and
  // letting it go does not affect the handshake.
  Verbinder verbinder = client->verbinder();
  client->schliesse();
  co_return co_await wsHandschlag(std::move(verbinder), std::move(adresse),
                                  Frist::in(Netzweg::fristen.anfrage, fristText()), Netzweg::fristen.schliessen);
}

}  // namespace kelto
