#pragma once

#include "base/async/clock.h"
#include "base/json.h"
#include "core/crypto/signal_identity_bridge.h"
#include "core/wire/geraeteliste.h"
#include "core/wire/prekey_bundle.h"
#include "kern/anfrage.h"
#include "kern/kern.h"
#include "kern/zugang.h"
#include "signal/curve.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QWebSocket>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The scripted client of the server's own tests: built from the protocol's rules, not from the
// messenger's relay client, so a server test never depends on that client being right.
namespace kelto::relay::test {

using json::Json;

struct Geraet {
  int id = 1;
  signalproto::PrivateKey schluessel = signalproto::PrivateKey::generate();
  QByteArray roh() const { return geraeteliste::rohOeffentlich(schluessel); }
};

struct Identitaet {
  SignalIdentity id{signalproto::IdentityKeyPair::generate(), 7};
  QString adresse = id.address();

  // A signed list of the given devices.
  Json liste(std::int64_t epoche, const std::vector<const Geraet*>& geraete, const Geraet& unterzeichner) const;
};

// A registration bundle: EC one-time ids [ecVon, ecVon + ecAnzahl), Kyber one-time ids likewise,
// the last-resort Kyber key under id 1000000.
RelayPreKeyBundle buendel(const Identitaet& ich, std::optional<std::int64_t> geraet, int ecVon, int ecAnzahl,
                          int kyberVon = 0, int kyberAnzahl = 0, std::uint32_t registrierung = 7);

// The body of POST /register as a correct client builds it for one nonce.
Json registrierung(const Identitaet& ich, const Geraet* geraet, const RelayPreKeyBundle& b, const QByteArray& nonce,
                   const std::optional<QString>& name = std::nullopt);

Anfrage anfrage(const char* methode, const QString& pfad, const std::optional<Json>& body = std::nullopt,
                const QString& host = QStringLiteral("127.0.0.1"));

// A masked client frame (the mask is zero, so the payload stays as it is) that announces
// `laenge` bytes; the payload follows when given.
QByteArray clientRahmen(int opcode, const QByteArray& nutzlast, std::optional<quint64> laenge = std::nullopt);

// A frame as it came on the wire: its kind, whether it was masked (a server's never are), and
// its payload unmasked.
struct WsRahmen {
  int opcode = 0;
  bool letzter = true;
  bool maskiert = false;
  QByteArray nutzlast;
};
// Takes the next whole frame off the front of `puffer`; nothing while it has not all arrived.
std::optional<WsRahmen> wsRahmen(QByteArray& puffer);
// The same for a frame the server sent: its payload.
std::optional<QByteArray> serverRahmen(QByteArray& puffer);
// A client frame of a message that more frames continue (FIN clear), masked as clientRahmen.
QByteArray clientTeil(int opcode, const QByteArray& nutzlast);
// The head of a WebSocket upgrade request for a line of `adresse` and, when given, its device.
QByteArray upgradeAnfrage(const QString& adresse, std::optional<std::int64_t> geraet = std::nullopt);

// The answer to a line's challenge `nonce` as the client gives it, signed by the identity and
// co-signed by its device `g`.
Json anmeldeAntwort(const Identitaet& ich, const Geraet& g, bool mitGeraetId, const QByteArray& nonce);

// The kernel's state of a connection: TCP_CLOSE_WAIT once the peer ended its side in order,
// TCP_CLOSE after a reset; -1 without one.
int tcpZustand(int deskriptor);
// Whether the connection has ended, as the kernel knows it: a socket that is not read would not
// learn of the peer's close or reset otherwise.
bool beendet(const QAbstractSocket& s);

// Runs the event loop until `bedingung` holds; false after a minute.
bool warte(const std::function<bool()>& bedingung);

// A WebSocket test line: collects every frame, and waits for events with a generous guard.
class TestLeitung : public QObject {
 public:
  explicit TestLeitung(const QUrl& url, const QSslConfiguration* tls = nullptr);
  ~TestLeitung() override;

  // Waits until `bedingung` holds; false after a minute.
  bool warte(const std::function<bool()>& bedingung);
  // Waits for the first unread frame of that type and returns it (null after a minute).
  Json naechster(const char* typ);
  void sende(const Json& rahmen);
  void sendeText(const QString& text);
  // Answers the challenge as the client does; `geraet` co-signs when given.
  void melde(const Identitaet& ich, const Geraet* geraet, std::int64_t geraetId, bool mitGeraetId,
             const std::optional<QString>& name = std::nullopt);

  QWebSocket ws;
  std::vector<Json> rahmen;
  std::size_t gelesen = 0;
  bool offen = false;
  bool zu = false;
  int code = -1;
};

// The server core in this process on a free loopback port, for tests of its clients: its own
// manual clock, an error-only log, a data folder and the listener. Test fixtures inherit it.
class KernAufLoopback {
 public:
  // Starts the core with `o` (its data folder is set here) and listens; false without a port.
  // Starting again restarts it on the same data folder. Outside test mode loopback peers pay
  // the limits keyed by the peer, as one peer.
  bool starteKern(Optionen o, bool testModus = true);

  async::ManualClock serverUhr;
  Log log;
  QTemporaryDir ordner;
  std::unique_ptr<Kern> kern;
  std::unique_ptr<Zugang> zugang;
  quint16 port = 0;
};

}  // namespace kelto::relay::test
