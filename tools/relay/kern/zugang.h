#pragma once

#include "anfrage.h"
#include "base/async/clock.h"
#include "bremse.h"
#include "grenzen.h"
#include "http_lesen.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace kelto::relay {

class Kern;

// Writes an answer on the raw socket, late, cut short, in portions or not at all as it asks.
// Pauses run on `uhr`; they end with the socket. `fertig` runs once the whole answer was handed
// to the socket (never for an answer that closes the connection itself).
void schreibeAntwort(QTcpSocket* socket, const Antwort& antwort, async::Clock& uhr, std::function<void()> fertig = {});

// What waits to be written on a socket: over TLS also what was encrypted and waits in the
// connection below, where everything written ends up once it is encrypted, with or without a
// reader.
qint64 ausstehend(const QAbstractSocket* socket);

// Ends a connection at once: what waits to be written is dropped, in the kernel too, and the
// peer sees a reset, whether or not it reads.
void reisseAb(QAbstractSocket* socket);

// The limits at the front door; times on the server's clock.
struct Tuergrenzen {
  qsizetype kopfMax = 16 * 1024;  // request line and headers
  // For the whole head, from its first byte; on a new connection from its accept, so the TLS
  // handshake counts too.
  std::chrono::seconds kopfFrist{10};
  std::chrono::seconds leerlauf{30};  // between requests
  // For a body: this, plus its declared size (a chunked body: its route's limit) at this rate.
  std::chrono::seconds koerperFrist{30};
  std::int64_t koerperRate = grenzen::kKoerperRateMin;
  int jeGegenstelle = 100;   // open HTTP connections per client address
  bool loopbackFrei = true;  // loopback peers are not counted
};

// Which routes a listener serves.
enum class Rolle { relay, lager, steuerung };

// The HTTP front of one listener: reads requests strictly and within the limits above before
// any body is buffered, hands them to the core, writes the answers on the raw socket (so fault
// rules can delay, cut or drop them), and accepts checked WebSocket upgrades and hands their
// sockets to the core's lines together with their requests. Connections carry a number that is
// never used again.
class Zugang : public QObject {
  Q_OBJECT

 public:
  Zugang(Kern& kern, Rolle rolle);
  Zugang(Kern& kern, bool lagerListener) : Zugang(kern, lagerListener ? Rolle::lager : Rolle::relay) {}
  ~Zugang() override;

  void sslSetup(const QSslConfiguration& tls) { _tls = tls; }
  // The port bound, 0 when listening failed.
  quint16 listen(const QHostAddress& adresse, quint16 port);
  // Open HTTP connections (lines handed on are not counted).
  std::size_t verbindungen() const { return _verbindungen.size(); }
  // Bytes read and dropped after answers that closed their connections.
  std::int64_t verworfen() const { return _verworfen; }
  // Connections left unread until their peer holds a request of its budget again.
  std::size_t wartenAufAnfragen() const;
  // Connections left unread until their peer read the answers it left waiting.
  std::size_t wartenAufsLesen() const;
  // TLS connections whose handshake waits for its turn in their peer's budget.
  std::size_t wartenAufHandschlag() const;

  Tuergrenzen grenzen;

 private:
  struct Verbindung;
  class Lauscher;

  void neueVerbindung(qintptr deskriptor);
  // Reads and answers the connection's requests, as many as its turn allows: one peer's pipelined
  // requests must not hold up the other peers and the deliveries. The rest waits for a later turn.
  void lies(std::uint64_t nummer);
  // Takes one request from the turn's allowance, false when the connection's or the front's is used up.
  bool nimmAnfrage(std::size_t& begonnen);
  // The peer closed its sending side: what it sent is answered, then the connection ends.
  void eingangZu(std::uint64_t nummer);
  void vertage(Verbindung& v);
  void planeRunde();
  // A new turn: a fresh allowance, and the connections that waited read on in their order.
  void naechsteRunde();
  bool liesKopf(Verbindung& v);
  bool liesKoerper(Verbindung& v);
  void beantworte(Verbindung& v);
  // Sends the answer to the request `v` read.
  void antworte(Verbindung& v, Antwort antwort);
  // Answers and ends the connection after the answer.
  void antworteZum(Verbindung& v, const Antwort& antwort);
  // Ends the connection once its output left; aborts it when that takes longer than the grace.
  void schliesse(Verbindung& v);
  void schliesseHalb(Verbindung& v);
  // Drops what the peer sent after its closing answer, within the budget "nachlauf_bytes";
  // past it the connection waits unread for the budget to refill.
  void verwirf(Verbindung& v);
  void planeNachlauf();
  // The budget refilled: connections that waited for it are read again, in their order.
  void nachlaufWeiter();
  // Whether the peer of `v` is out of requests ("http"): then `v` waits unread until its peer
  // holds one again, so that a peer that goes on after its refusals is read at the budget's rate.
  bool wartetAufAnfrage(Verbindung& v);
  void planeAnfragen();
  // Connections whose peers hold a request again are read on, in the order they waited.
  void anfragenWeiter();
  // The socket took output: the next portion of a piece, or reading again after a stall.
  void abfluss(std::uint64_t nummer);
  // Whether the answers `v`'s peer left unread hold its next request; then it is checked again
  // on the clock until they left.
  bool ungelesen(Verbindung& v);
  void planeUngelesen();
  void ungelesenWeiter();
  // Reads on the connections of `schlange` that `haeltNoch` no longer holds, clearing their flag
  // `wartet`, in the order they waited.
  void lassWeiter(std::deque<std::uint64_t>& schlange, bool Verbindung::*wartet,
                  const std::function<bool(Verbindung&)>& haeltNoch);
  // Begins the TLS handshake of `v` now, or at its turn in the budget "handschlaege" of its
  // peer: a handshake costs the loop about a millisecond, so a peer that keeps connecting again
  // is answered at the budget's rate. Until then the connection is not read.
  void beginneTls(Verbindung& v);
  void planeHandschlaege();
  void handschlaegeWeiter();
  void sendeDatei(Verbindung& v);
  void nachAntwort(std::uint64_t nummer, bool schliessen);
  void uebergib(Verbindung& v, const Anfrage& a);
  // Answers a refusal and closes the connection after it.
  void weiseAb(Verbindung& v, const Ablehnung& f);
  void setzeFrist(Verbindung& v, std::int64_t frist);
  void wecke(std::int64_t frist);
  void pruefeFristen();
  void entferne(std::uint64_t nummer);
  Verbindung* finde(std::uint64_t nummer);
  std::int64_t koerperGrenze(const Anfrage& a) const;

  Kern& _kern;
  Rolle _rolle;
  std::optional<QSslConfiguration> _tls;
  std::unique_ptr<Lauscher> _lauscher;
  std::uint64_t _naechsteNummer = 0;
  std::map<std::uint64_t, std::unique_ptr<Verbindung>> _verbindungen;
  std::vector<std::unique_ptr<Verbindung>> _weg;  // closed, freed on the next turn of the loop
  std::map<QString, int> _jeGegenstelle;
  async::TimerHandle _wecker;
  std::int64_t _weckerAuf = 0;
  // Requests the front still answers in this turn of the loop, and the connections with requests
  // left, in the order their turns ended.
  std::size_t _rundeRest = grenzen::kAnfragenJeRunde;
  bool _rundeGeplant = false;
  std::deque<std::uint64_t> _vertagt;
  Bremse& _nachlauf;
  std::deque<std::uint64_t> _nachlaufWartend;
  std::set<std::uint64_t> _gehalten;  // connections dropping input after their closing answer, by number
  async::TimerHandle _nachlaufWecker;
  Bremse& _anfragen;
  std::deque<std::uint64_t> _anfragenWartend;
  async::TimerHandle _anfragenWecker;
  std::deque<std::uint64_t> _ungelesenWartend;
  async::TimerHandle _ungelesenWecker;
  Bremse& _handschlaege;
  std::deque<std::uint64_t> _handschlagWartend;
  async::TimerHandle _handschlagWecker;
  std::int64_t _verworfen = 0;
};

// The control port: plain HTTP on loopback, loopback peers only.
class SteuerZugang : public Zugang {
  Q_OBJECT

 public:
  explicit SteuerZugang(Kern& kern) : Zugang(kern, Rolle::steuerung) {}
};

// The key by which connections of one client address are counted: IPv4 addresses alone, IPv6
// addresses by their /64.
QString gegenstellenSchluessel(const QHostAddress& adresse);

}  // namespace kelto::relay
