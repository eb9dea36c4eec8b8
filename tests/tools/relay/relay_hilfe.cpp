/*
 * Plays the client's side of the relay protocol for tests and can start the relay's core in the
 * same process. One group of functions builds signed JSON bodies and requests from an identity and
 * its devices; a second writes WebSocket frames as raw bytes and parses them back, so tests can
 * send streams a library would refuse to produce. The test line instead runs on QWebSocket: its
 * signal handlers store frames and flags while a wait turns the event loop, and the waiting caller
 * then picks frames out of that store.
 */
#include "relay_hilfe.h"

#include "base/codec.h"
#include "kern/signiert.h"
#include "signal/records.h"
#include "support/warte_bis.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kelto::relay::test {

namespace {
QString b64(QByteArrayView b) { return codec::base64Encode(b); }
}  // namespace

// The signer is not added to the list by itself; `geraete` has to name it if it should appear
// there. The signing takes both the signer's device key and the identity.
Json Identitaet::liste(std::int64_t epoche, const std::vector<const Geraet*>& geraete,
                       const Geraet& unterzeichner) const {
  std::vector<GeraeteEintrag> e;
  for (const Geraet* g : geraete) e.push_back({g->id, g->roh(), {}});
  return Geraeteliste::unterschreibe(epoche, e, unterzeichner.schluessel, id, unterzeichner.id).alsJson();
}

// With ecVon 10 and ecAnzahl 3 the EC ids are 10, 11 and 12. Keys are generated anew on each call,
// so two bundles with equal ids still differ; a test that repeats a registration must keep its
// bundle.
RelayPreKeyBundle buendel(const Identitaet& ich, std::optional<std::int64_t> geraet, int ecVon, int ecAnzahl,
                          int kyberVon, int kyberAnzahl, std::uint32_t registrierung) {
  const auto& privat = ich.id.keyPair().privateKey();
  std::vector<signalproto::PreKeyRecord> ec;
  for (int i = 0; i < ecAnzahl; ++i)
    ec.push_back(signalproto::PreKeyRecord::generate(static_cast<std::uint32_t>(ecVon + i)));
  std::vector<signalproto::KyberPreKeyRecord> kyber;
  for (int i = 0; i < kyberAnzahl; ++i) {
    kyber.push_back(signalproto::KyberPreKeyRecord::generate(static_cast<std::uint32_t>(kyberVon + i), privat, 0));
  }
  const auto letzte = signalproto::KyberPreKeyRecord::generate(1000000, privat, 0);
  const auto spk = signalproto::SignedPreKeyRecord::generate(3, privat, 0);
  SignalIdentity mitId(ich.id.keyPair().clone(), registrierung);
  return PreKeyBundleBridge::toRelay(mitId, letzte, ec, spk, {.deviceId = geraet, .oneTimeKyberPreKeys = kyber});
}

// The identity signs name, nonce and canonical bundle bytes together, so changing one of them
// later invalidates the signature. The device signs a message derived from those same bytes, and
// separately the signed prekey bound to address and device id; a bundle without a device id counts
// as device 1 there.
Json registrierung(const Identitaet& ich, const Geraet* geraet, const RelayPreKeyBundle& b, const QByteArray& nonce,
                   const std::optional<QString>& name) {
  const QByteArray r = signiert::registrierung(name, nonce, b.canonicalBytes());
  Json body = Json::object();
  body["bundle"] = b.toJson();
  body["signature"] = b64(ich.id.keyPair().sign(r)).toStdString();
  if (name) body["relay"] = name->toStdString();
  if (geraet) {
    body["geraete_signatur"] = b64(geraet->schluessel.sign(signiert::geraeteMitzeichnung(r))).toStdString();
    body["spk_geraete_sig"] = b64(geraet->schluessel.sign(geraeteliste::spkNachricht(
                                      ich.adresse, b.deviceId.value_or(1), b.signedPrekeyId, b.signedPrekey)))
                                  .toStdString();
  }
  return body;
}

// Splits at the first question mark: "/a?x=1?y" gives path "/a" and query "x=1?y". "/a?" and "/a"
// both have an empty query and differ in `mitAbfrage` alone.
Anfrage anfrage(const char* methode, const QString& pfad, const std::optional<Json>& body, const QString& host) {
  Anfrage a;
  a.methode = methode;
  const auto frage = pfad.indexOf(QLatin1Char('?'));
  a.pfad = frage < 0 ? pfad : pfad.left(frage);
  a.mitAbfrage = frage >= 0;
  a.abfrage = frage < 0 ? QString() : pfad.mid(frage + 1);
  a.host = host;
  a.gegenstelle = QHostAddress::LocalHost;
  if (body) {
    a.body = json::compact(*body);
    a.kopf.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
  }
  return a;
}

TestLeitung::TestLeitung(const QUrl& url, const QSslConfiguration* tls) {
  if (tls) ws.setSslConfiguration(*tls);
  connect(&ws, &QWebSocket::connected, this, [this] { offen = true; });
  connect(&ws, &QWebSocket::disconnected, this, [this] {
    zu = true;
    code = ws.closeCode();
  });
  connect(&ws, &QWebSocket::textMessageReceived, this, [this](const QString& t) {
    auto w = json::tryParse(t.toUtf8());
    // Text that does not parse is kept as a JSON string, so a test can still see it, while
    // `naechster` passes over it as a non-object.
    rahmen.push_back(w ? *w : Json(t.toStdString()));
  });
  ws.open(url);
}

// `ws` is declared before the flags and so destroyed after them; aborting here lets a disconnect
// handler run while the members it writes still exist.
TestLeitung::~TestLeitung() { ws.abort(); }

// The length takes its shortest form: 5 becomes 0x85, 300 becomes 0xfe 0x01 0x2c, and 70000
// becomes 0xff with eight bytes, highest first. `opcode` is not cut to four bits, so 0x41 yields a
// first byte of 0xc1 with a reserved bit set.
QByteArray clientRahmen(int opcode, const QByteArray& nutzlast, std::optional<quint64> laenge) {
  const quint64 n = laenge.value_or(static_cast<quint64>(nutzlast.size()));
  QByteArray r;
  r.append(static_cast<char>(0x80 | opcode));
  if (n < 126) {
    r.append(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    r.append(static_cast<char>(0x80 | 126));
    r.append(static_cast<char>(n >> 8));
    r.append(static_cast<char>(n & 0xff));
  } else {
    r.append(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) r.append(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  r.append(QByteArray(4, '\0'));
  return r + nutzlast;
}

QByteArray clientTeil(int opcode, const QByteArray& nutzlast) {
  QByteArray r = clientRahmen(opcode, nutzlast);
  r[0] = static_cast<char>(opcode);
  return r;
}

// The address goes into the query unescaped, so it must already be fit for a URL. The empty line
// ends the head, and frames can be appended directly behind it.
QByteArray upgradeAnfrage(const QString& adresse, std::optional<std::int64_t> geraet) {
  QByteArray pfad = "/ws?user_id=" + adresse.toUtf8();
  if (geraet) pfad += "&device_id=" + QByteArray::number(*geraet);
  return "GET " + pfad +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A buffer starting 0x81 0xfe 0x01 0x2c has a length marker of 126, so the real length, 300, is in
// the next two bytes; with the mask the head is 8 bytes, and nothing is taken until 308 have
// arrived. Each early return leaves `puffer` untouched, so the caller can append and try again.
std::optional<WsRahmen> wsRahmen(QByteArray& puffer) {
  if (puffer.size() < 2) return std::nullopt;
  WsRahmen r;
  r.opcode = static_cast<uchar>(puffer[0]) & 0x0f;
  r.letzter = (static_cast<uchar>(puffer[0]) & 0x80) != 0;
  r.maskiert = (static_cast<uchar>(puffer[1]) & 0x80) != 0;
  quint64 laenge = static_cast<uchar>(puffer[1]) & 0x7f;
  qsizetype kopf = 2;
  if (laenge >= 126) {
    kopf = laenge == 126 ? 4 : 10;
    if (puffer.size() < kopf) return std::nullopt;
    laenge = 0;
    for (qsizetype i = 2; i < kopf; ++i) laenge = (laenge << 8) | static_cast<uchar>(puffer[i]);
  }
  const qsizetype maske = kopf;
  if (r.maskiert) kopf += 4;
  // The first test keeps the subtraction from going negative before the cast. Comparing the rest
  // with `laenge`, instead of adding the head to it, avoids overflow on a huge announced length.
  if (puffer.size() < kopf || static_cast<quint64>(puffer.size() - kopf) < laenge) return std::nullopt;
  r.nutzlast = puffer.mid(kopf, static_cast<qsizetype>(laenge));
  if (r.maskiert) {
    for (qsizetype i = 0; i < r.nutzlast.size(); ++i)
      r.nutzlast[i] = static_cast<char>(r.nutzlast[i] ^ puffer[maske + i % 4]);
  }
  puffer.remove(0, kopf + static_cast<qsizetype>(laenge));
  return r;
}

// Opcode and last-frame bit are dropped, so a caller that must tell a close from a text needs
// `wsRahmen`.
std::optional<QByteArray> serverRahmen(QByteArray& puffer) {
  auto r = wsRahmen(puffer);
  if (!r) return std::nullopt;
  return std::move(r->nutzlast);
}

Json anmeldeAntwort(const Identitaet& ich, const Geraet& g, bool mitGeraetId, const QByteArray& nonce) {
  const QByteArray l = signiert::anmeldung(std::nullopt, ich.adresse, g.id, mitGeraetId, nonce);
  return Json{{"signature", b64(ich.id.keyPair().sign(l)).toStdString()},
              {"empfangsnachweis", true},
              {"geraete_signatur", b64(g.schluessel.sign(signiert::geraeteMitzeichnung(l))).toStdString()}};
}

int tcpZustand(int deskriptor) {
  tcp_info info{};
  socklen_t laenge = sizeof(info);
  if (deskriptor < 0 || ::getsockopt(deskriptor, IPPROTO_TCP, TCP_INFO, &info, &laenge) != 0) return -1;
  return info.tcpi_state;
}

// A failed query counts as ended, and so does a peer that closed just its own sending side.
bool beendet(const QAbstractSocket& s) {
  if (s.state() != QAbstractSocket::ConnectedState) return true;
  const int zustand = tcpZustand(static_cast<int>(s.socketDescriptor()));
  return zustand < 0 || zustand == TCP_CLOSE || zustand == TCP_CLOSE_WAIT;
}

bool warte(const std::function<bool()>& bedingung) { return kelto::test::warteBis(bedingung); }

// The qualified name is needed: the member hides the free function, and a plain call would recurse
// without end.
bool TestLeitung::warte(const std::function<bool()>& bedingung) { return test::warte(bedingung); }

// Frames of other types stay in place for later calls: from a, b, a, asking for b leaves a, a. The
// scan comes before the look at `zu`, so a frame that arrived ahead of the close is still found,
// and a closed line without one ends the wait at once with null.
Json TestLeitung::naechster(const char* typ) {
  Json gefunden;
  warte([&] {
    for (std::size_t i = gelesen; i < rahmen.size(); ++i) {
      if (rahmen[i].is_object() && rahmen[i].value("type", std::string()) == typ) {
        gefunden = rahmen[i];
        rahmen.erase(rahmen.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
    }
    return zu;
  });
  return gefunden;
}

void TestLeitung::sende(const Json& r) { ws.sendTextMessage(QString::fromUtf8(json::compact(r))); }
void TestLeitung::sendeText(const QString& text) { ws.sendTextMessage(text); }

// `geraetId` is what gets signed, independent of `geraet->id`, so a test can claim another
// device's id. A name is both signed and sent.
void TestLeitung::melde(const Identitaet& ich, const Geraet* geraet, std::int64_t geraetId, bool mitGeraetId,
                        const std::optional<QString>& name) {
  const Json c = naechster("challenge");
  const QByteArray nonce = codec::base64Decode(QString::fromStdString(c.value("nonce", std::string())));
  const QByteArray l = signiert::anmeldung(name, ich.adresse, geraetId, mitGeraetId, nonce);
  Json antwort{{"signature", b64(ich.id.keyPair().sign(l)).toStdString()}};
  if (name) antwort["relay"] = name->toStdString();
  antwort["empfangsnachweis"] = true;
  if (geraet)
    antwort["geraete_signatur"] = b64(geraet->schluessel.sign(signiert::geraeteMitzeichnung(l))).toStdString();
  sende(antwort);
}

// The clock is not reset on a restart and keeps the time a test gave it. The system picks a free
// port each time, so read `port` again afterwards.
bool KernAufLoopback::starteKern(Optionen o, bool testModus) {
  o.testModus = testModus;
  // A second start is a restart on the same data folder: the listener goes before its core.
  zugang.reset();
  kern.reset();
  log.setze(LogStufe::fehler, stderr);
  o.daten = ordner.filePath(QStringLiteral("relay"));
  kern = std::make_unique<Kern>(o, serverUhr, log);
  zugang = std::make_unique<Zugang>(*kern, false);
  port = zugang->listen(QHostAddress::LocalHost, 0);
  return port != 0;
}

}  // namespace kelto::relay::test
