// The relay's front door on a loopback listener and a manual clock: strict request reading,
// limits decided before a body is buffered, time limits on the server's clock, connection caps
// and WebSocket upgrades tied to their own connection.
#include "kern/grenzen.h"
#include "kern/zugang.h"
#include "relay_hilfe.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace kelto::relay::test {
namespace {

// A raw HTTP connection that keeps everything the server sent and notices when it closes.
class Roh {
 public:
  explicit Roh(quint16 port) {
    QObject::connect(&s, &QTcpSocket::readyRead, [this] { empfangen += s.readAll(); });
    QObject::connect(&s, &QTcpSocket::disconnected, [this] { zu = true; });
    s.connectToHost(QHostAddress::LocalHost, port);
  }
  void sende(const QByteArray& b) { s.write(b); }
  // Waits for the next complete answer and returns its status (0 when the connection closed
  // first); the answer is taken out of `empfangen`.
  int antwort() {
    int status = 0;
    warte([&] {
      const auto ende = empfangen.indexOf("\r\n\r\n");
      if (ende >= 0) {
        const QByteArray kopf = empfangen.left(ende);
        const auto von = kopf.toLower().indexOf("content-length: ");
        const qsizetype laenge = von < 0 ? 0 : kopf.mid(von + 16, kopf.indexOf('\r', von) - von - 16).toLongLong();
        if (empfangen.size() >= ende + 4 + laenge) {
          status = empfangen.mid(9, 3).toInt();
          letzterKopf = kopf;
          empfangen.remove(0, ende + 4 + laenge);
          return true;
        }
      }
      return zu;
    });
    return status;
  }
  bool wartetAufsEnde() {
    return warte([&] { return zu; });
  }

  QTcpSocket s;
  QByteArray empfangen;
  QByteArray letzterKopf;
  bool zu = false;
};

QByteArray laenge(qsizetype n) { return "Content-Length: " + QByteArray::number(n); }

QByteArray kopf(const QByteArray& anfrageZeile, const QList<QByteArray>& felder = {}) {
  QByteArray k = anfrageZeile + "\r\nHost: 127.0.0.1\r\n";
  for (const QByteArray& f : felder) k += f + "\r\n";
  return k + "\r\n";
}

class RelayTuerTest : public ::testing::Test, protected KernAufLoopback {
 protected:
  void SetUp() override {
    Optionen o;
    o.namen = {QStringLiteral("localhost")};
    ASSERT_TRUE(starteKern(o));
  }

  QByteArray challenge() const { return QByteArray(R"({"user_id":")") + ich.adresse.toLatin1() + "\"}"; }

  Identitaet ich;
};

TEST_F(RelayTuerTest, MalformedOversizedAndAmbiguousRequestsAreRefusedAndClosed) {
  const QByteArray json = "Content-Type: application/json";
  const QByteArray piece = "PUT /ablegen/" + QByteArray(52, 'a') + " HTTP/1.1";
  // koerperFolgt: a body announced and not sent; the connection ends once it came, or with the
  // grace.
  struct Fall {
    const char* name;
    QByteArray anfrage;
    int status;
    bool koerperFolgt = false;
  };
  const std::vector<Fall> faelle = {
      {"a length next to a transfer coding",
       kopf("POST /register/challenge HTTP/1.1", {json, "Content-Length: 5", "Transfer-Encoding: chunked"}) +
           "0\r\n\r\n",
       400},
      {"two lengths",
       kopf("POST /register/challenge HTTP/1.1", {json, "Content-Length: 2", "Content-Length: 2"}) + "{}", 400},
      {"a coding other than chunked", kopf("POST /register/challenge HTTP/1.1", {json, "Transfer-Encoding: gzip"}),
       501},
      {"a head over 16 KiB", kopf("GET /zustand HTTP/1.1", {"X-Lang: " + QByteArray(16 * 1024, 'x')}), 431},
      {"4 GB announced for a piece", kopf(piece, {"Content-Length: 4294967296", "X-Kelto-Size: 4294967296"}), 413,
       true},
      {"a piece one byte over", kopf(piece, {"Content-Length: 33554449"}), 413, true},
      {"a list body over 16 KiB", kopf("POST /geraeteliste HTTP/1.1", {json, "Content-Length: 16385"}), 413, true},
      {"a registration over 1 MiB", kopf("POST /register HTTP/1.1", {json, "Content-Length: 1048577"}), 413, true},
      {"a join request over 8 KiB", kopf("POST /geraeteliste/beitritt HTTP/1.1", {json, "Content-Length: 8193"}), 413,
       true},
      {"a body on a read route", kopf("GET /geraeteliste/x HTTP/1.1", {"Content-Length: 1025"}), 413, true},
      {"a chunked body growing past its limit",
       kopf("POST /register/challenge HTTP/1.1", {json, "Transfer-Encoding: chunked"}) + "200\r\n" +
           QByteArray(512, ' ') + "\r\n201\r\n",
       413},
      {"a body with a byte-order mark",
       kopf("POST /register/challenge HTTP/1.1", {json, laenge(3 + challenge().size())}) + "\xEF\xBB\xBF" + challenge(),
       400},
      {"another charset",
       kopf("POST /register/challenge HTTP/1.1", {json + "; charset=iso-8859-1", laenge(challenge().size())}) +
           challenge(),
       400},
      {"two media types",
       kopf("POST /register/challenge HTTP/1.1", {json, "Content-Type: text/plain", laenge(challenge().size())}) +
           challenge(),
       400},
      {"a piece with a wrong token, answered from its head",
       kopf(piece, {"Content-Length: 1000", "X-Kelto-Size: 1000", "X-Kelto-Expires: 99999999999", "X-Kelto-Token: x"}),
       403, true},
      {"a bare line feed", "GET /zustand HTTP/1.1\nHost: 127.0.0.1\n\n", 400},
      {"a folded header", "GET /zustand HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: b\r\n c\r\n\r\n", 400},
      {"a blank before the colon", "GET /zustand HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", 400},
      {"HTTP/1.1 without a host", "GET /zustand HTTP/1.1\r\n\r\n", 400},
      {"two hosts", kopf("GET /zustand HTTP/1.1", {"Host: 127.0.0.1"}), 400},
      {"a target that is not a path", kopf("GET http://x/zustand HTTP/1.1"), 400},
      {"HTTP/2.0", kopf("GET /zustand HTTP/2.0"), 505},
      {"an expectation other than 100-continue", kopf("GET /zustand HTTP/1.1", {"Expect: wunder"}), 417},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    Roh r(port);
    r.sende(f.anfrage);
    EXPECT_EQ(r.antwort(), f.status) << r.empfangen.toStdString();
    EXPECT_TRUE(r.letzterKopf.contains("Connection: close"));
    if (f.koerperFolgt) serverUhr.advance(grenzen::kSchlussGnade);
    EXPECT_TRUE(r.wartetAufsEnde());
  }

  // The same routes take what fits, also chunked and after 100-continue.
  Roh gut(port);
  const QByteArray c = challenge();
  gut.sende(kopf("POST /register/challenge HTTP/1.1", {json + "; charset=UTF-8", "Transfer-Encoding: chunked"}) +
            QByteArray::number(10, 16) + "\r\n" + c.left(10) + "\r\n" + QByteArray::number(c.size() - 10, 16) + "\r\n" +
            c.mid(10) + "\r\n0\r\nX-Anhang: 1\r\n\r\n");
  EXPECT_EQ(gut.antwort(), 200);
  gut.sende(kopf("POST /register/challenge HTTP/1.1", {json, "Expect: 100-continue", laenge(c.size())}));
  EXPECT_EQ(gut.antwort(), 100);
  gut.sende(c);
  EXPECT_EQ(gut.antwort(), 200);
  EXPECT_FALSE(gut.zu);
}

TEST_F(RelayTuerTest, ClosesAfterTheAnswerOnlyWhenTheRequestAsks) {
  const QByteArray pfad = "GET /geraeteliste/" + ich.adresse.toLatin1();
  struct Fall {
    const char* name;
    QByteArray anfrage;
    bool offen;
  };
  const std::vector<Fall> faelle = {
      {"HTTP/1.1", kopf(pfad + " HTTP/1.1"), true},
      {"HTTP/1.1 with Connection: close", kopf(pfad + " HTTP/1.1", {"Connection: close"}), false},
      {"HTTP/1.1 with close among other options", kopf(pfad + " HTTP/1.1", {"Connection: foo, Close"}), false},
      {"HTTP/1.0", pfad + " HTTP/1.0\r\n\r\n", false},
      {"HTTP/1.0 with keep-alive", pfad + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    Roh r(port);
    // Two requests at once: the second is answered only on a connection that stays open.
    r.sende(f.anfrage + f.anfrage);
    EXPECT_EQ(r.antwort(), 404);
    if (f.offen) {
      EXPECT_EQ(r.antwort(), 404);
      EXPECT_FALSE(r.zu);
    } else {
      EXPECT_TRUE(r.letzterKopf.contains("Connection: close"));
      EXPECT_TRUE(r.wartetAufsEnde());
      EXPECT_TRUE(r.empfangen.isEmpty());
    }
  }
}

// A peer that sends its requests and then closes its sending side still gets every answer, a
// backlog beyond one turn's share too, and the connection ends after the last of them.
TEST_F(RelayTuerTest, APeerThatClosesItsSendingSideGetsEveryAnswerAndThenTheEnd) {
  const QByteArray frage = kopf("GET /geraeteliste/" + ich.adresse.toLatin1() + " HTTP/1.1");
  for (const qsizetype n : {1, 3, 20}) {
    SCOPED_TRACE(n);
    Roh r(port);
    ASSERT_TRUE(warte([&] { return r.s.state() == QAbstractSocket::ConnectedState; }));
    r.sende(frage.repeated(n));
    ASSERT_TRUE(r.s.flush());
    ASSERT_EQ(::shutdown(static_cast<int>(r.s.socketDescriptor()), SHUT_WR), 0);
    for (qsizetype i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(r.antwort(), 404);
    }
    EXPECT_TRUE(r.wartetAufsEnde());
    EXPECT_TRUE(r.empfangen.isEmpty());
    EXPECT_TRUE(warte([&] { return zugang->verbindungen() == 0; }));
  }
}

// Heads and bodies that come too slowly, and idle connections, are closed when the server's
// clock passes their limit, not before, however the bytes trickle.
TEST_F(RelayTuerTest, SlowSendersAndIdleConnectionsAreClosedOnTheServerClock) {
  const QByteArray frage = kopf("GET /geraeteliste/" + ich.adresse.toLatin1() + " HTTP/1.1");
  Roh kopfLangsam(port);
  Roh koerperLangsam(port);
  Roh leer(port);
  kopfLangsam.sende("GET /zustand HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  koerperLangsam.sende(
      kopf("POST /register/challenge HTTP/1.1", {"Content-Type: application/json", "Content-Length: 100"}) +
      QByteArray(10, ' '));
  // Each answer on `leer` shows that the server has seen what was sent before it.
  const auto beantwortet = [&] {
    leer.sende(frage);
    return leer.antwort() == 404;
  };
  ASSERT_TRUE(beantwortet());

  serverUhr.advance(std::chrono::seconds(9));
  kopfLangsam.sende("X-Noch: 1\r\n");
  ASSERT_TRUE(beantwortet());
  EXPECT_FALSE(kopfLangsam.zu);

  serverUhr.advance(std::chrono::milliseconds(1500));
  EXPECT_TRUE(kopfLangsam.wartetAufsEnde());
  ASSERT_TRUE(beantwortet());
  EXPECT_FALSE(koerperLangsam.zu);

  // A body gets 30 s and one more second per KiB received.
  serverUhr.advance(std::chrono::seconds(15));
  koerperLangsam.sende(QByteArray(10, ' '));
  ASSERT_TRUE(beantwortet());
  EXPECT_FALSE(koerperLangsam.zu);
  serverUhr.advance(std::chrono::seconds(5));
  EXPECT_TRUE(koerperLangsam.wartetAufsEnde());
  ASSERT_TRUE(beantwortet());

  // Idle for just under 30 s after its last answer, then past it.
  serverUhr.advance(std::chrono::milliseconds(29900));
  ASSERT_TRUE(beantwortet());
  serverUhr.advance(std::chrono::milliseconds(30100));
  EXPECT_TRUE(leer.wartetAufsEnde());

  // A connection that never sends anything has the head's 10 s.
  Roh stumm(port);
  ASSERT_TRUE(warte([&] { return stumm.s.state() == QAbstractSocket::ConnectedState && zugang->verbindungen() == 1; }));
  serverUhr.advance(std::chrono::seconds(10));
  EXPECT_TRUE(stumm.wartetAufsEnde());
}

TEST_F(RelayTuerTest, ConnectionsPerClientAddressAreCapped) {
  const QByteArray frage = kopf("GET /geraeteliste/" + ich.adresse.toLatin1() + " HTTP/1.1");
  zugang->grenzen.loopbackFrei = false;
  std::vector<std::unique_ptr<Roh>> offen;
  for (int i = 0; i < 100; ++i) offen.push_back(std::make_unique<Roh>(port));
  ASSERT_TRUE(warte([&] { return zugang->verbindungen() == 100; }));
  Roh zuViel(port);
  EXPECT_TRUE(zuViel.wartetAufsEnde());
  EXPECT_TRUE(zuViel.empfangen.isEmpty());

  // A connection that ends frees its place.
  offen.front()->s.disconnectFromHost();
  ASSERT_TRUE(warte([&] { return zugang->verbindungen() == 99; }));
  Roh wieder(port);
  wieder.sende(frage);
  EXPECT_EQ(wieder.antwort(), 404);

  // Loopback peers in test mode are not counted.
  zugang->grenzen.loopbackFrei = true;
  Roh frei(port);
  frei.sende(frage);
  EXPECT_EQ(frei.antwort(), 404);
}

// A peer out of its budget of requests is read at the budget's rate, however many requests it
// keeps ready: its connections wait unread for the server's clock instead of being answered 429
// as fast as they ask, and a refusal costs the peer a request as well.
TEST_F(RelayTuerTest, APeerOutOfRequestsIsReadAtTheBudgetsRate) {
  constexpr int kRate = 2;
  constexpr int kSchub = 4;
  constexpr int kJeVerbindung = 20;
  Optionen o;
  o.namen = {QStringLiteral("localhost")};
  o.bremsen[QStringLiteral("http")] = Rate{kRate, kSchub};
  ASSERT_TRUE(starteKern(o, false));
  const QByteArray frage = kopf("GET /geraeteliste/" + ich.adresse.toLatin1() + " HTTP/1.1");
  std::array<std::unique_ptr<Roh>, 2> peer;
  for (auto& r : peer) {
    r = std::make_unique<Roh>(port);
    r->sende(frage.repeated(kJeVerbindung));
  }
  const auto antworten = [&](const char* status) {
    qsizetype n = 0;
    for (const auto& r : peer) n += r->empfangen.count(QByteArray("HTTP/1.1 ") + status);
    return n;
  };
  // Stands once both connections wait and the answers given reached their reader, or when all
  // are answered.
  const auto steht = [&](qsizetype beantwortet) {
    return warte([&] {
      return (zugang->wartenAufAnfragen() == peer.size() && antworten("") >= beantwortet) ||
             antworten("") == 2 * kJeVerbindung;
    });
  };

  ASSERT_TRUE(steht(kSchub));
  EXPECT_EQ(antworten(""), kSchub);
  EXPECT_EQ(antworten("404"), kSchub);

  // Each second of the clock reads its rate of requests, and answers none of them 429.
  for (int sekunde = 1; sekunde <= 3; ++sekunde) {
    SCOPED_TRACE(sekunde);
    serverUhr.advance(std::chrono::seconds(1));
    ASSERT_TRUE(steht(kSchub + sekunde * kRate));
    EXPECT_EQ(antworten(""), kSchub + sekunde * kRate);
    EXPECT_EQ(antworten("429"), 0);
  }

  // A request refused meanwhile on another path costs the peer a request of the next second.
  Anfrage direkt;
  direkt.methode = "GET";
  direkt.pfad = QStringLiteral("/geraeteliste/") + ich.adresse;
  direkt.gegenstelle = QHostAddress::LocalHost;
  EXPECT_EQ(kern->http(direkt).status, 429);
  serverUhr.advance(std::chrono::seconds(1));
  ASSERT_TRUE(steht(kSchub + 3 * kRate + kRate - 1));
  EXPECT_EQ(antworten(""), kSchub + 3 * kRate + kRate - 1);
  EXPECT_EQ(antworten("429"), 0);
}

// A peer that sends its requests in one go, with a small receive buffer, and reads the answers
// only when told to.
class Frager {
 public:
  Frager(quint16 port, QByteArray anfragen) : _fd(::socket(AF_INET, SOCK_STREAM, 0)), _rest(std::move(anfragen)) {
    const int puffer = 32 * 1024;
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &puffer, sizeof(puffer));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
  }
  ~Frager() { ::close(_fd); }
  Frager(const Frager&) = delete;
  Frager& operator=(const Frager&) = delete;

  // Sends on what the kernel takes; with `lesen` takes what arrived.
  void weiter(bool lesen) {
    while (!_rest.isEmpty()) {
      const auto n = ::send(_fd, _rest.constData(), _rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      _rest.remove(0, n);
    }
    std::array<char, 16 * 1024> puffer{};
    ssize_t n = 0;
    while (lesen && (n = ::recv(_fd, puffer.data(), puffer.size(), MSG_DONTWAIT)) > 0)
      empfangen.append(puffer.data(), n);
  }
  bool zurueckgesetzt() const {
    int fehler = 0;
    socklen_t laenge = sizeof(fehler);
    ::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &fehler, &laenge);
    return fehler != 0;
  }
  qsizetype antworten(const char* status) const { return empfangen.count(QByteArray("HTTP/1.1 ") + status); }

  QByteArray empfangen;

 private:
  int _fd;
  QByteArray _rest;
};

// Answers a peer leaves unread hold its next requests: a peer that asks for many in one go and
// reads none gets no more than the bound and its own receive buffer take, then waits unread; once
// it reads, the server's clock lets it on, and a peer that never reads is ended after the drain
// limit, like one whose output stalled in the front's own buffer.
TEST_F(RelayTuerTest, AnswersAPeerLeavesUnreadHoldItsNextRequests) {
  constexpr int kAnfragen = 4000;
  const QByteArray alle = kopf("GET /geraeteliste/" + ich.adresse.toLatin1() + " HTTP/1.1").repeated(kAnfragen);
  Frager liest(port, alle);
  ASSERT_TRUE(warte([&] {
    liest.weiter(false);
    return zugang->wartenAufsLesen() == 1;
  }));
  liest.weiter(true);
  // What it got: the bound, and what its receive buffer of 64 KiB took before that filled.
  EXPECT_GT(liest.antworten("404"), 0);
  EXPECT_LT(liest.empfangen.size(), grenzen::kAntwortenUngelesenMax + 2 * 64 * 1024);
  EXPECT_LT(liest.antworten("404"), kAnfragen / 2);
  ASSERT_TRUE(warte([&] {
    serverUhr.advance(grenzen::kUngelesenTakt);
    liest.weiter(true);
    return liest.antworten("") == kAnfragen;
  }));
  EXPECT_EQ(liest.antworten("404"), kAnfragen);
  EXPECT_FALSE(liest.zurueckgesetzt());

  Frager nie(port, alle);
  ASSERT_TRUE(warte([&] {
    nie.weiter(false);
    return zugang->wartenAufsLesen() == 1;
  }));
  serverUhr.advance(grenzen::kAbflussFrist - std::chrono::milliseconds(1));
  // What the clock posted runs; the connection is still held.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(zugang->wartenAufsLesen(), 1U);
  serverUhr.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(warte([&] { return zugang->wartenAufsLesen() == 0 && nie.zurueckgesetzt(); }));
}

// A peer that streams a body on after its answer, as a client does that sends a refused piece
// whole before it reads: it writes whenever its kernel takes more, collects what comes and never
// closes, so the end it sees is the server's reset.
class Stroemer {
 public:
  Stroemer(quint16 port, const QByteArray& anfang) : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake on loopback before the server accepts.
    EXPECT_EQ(::connect(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::send(_fd, anfang.constData(), anfang.size(), MSG_NOSIGNAL), anfang.size());
  }
  ~Stroemer() { ::close(_fd); }
  Stroemer(const Stroemer&) = delete;
  Stroemer& operator=(const Stroemer&) = delete;

  // Sends on while the kernel takes it, up to `bytes` in all, and reads what arrived.
  void pumpe(qint64 bytes) {
    static const QByteArray kTeil(64 * 1024, 'x');
    while (gesendet < bytes) {
      const auto n =
          ::send(_fd, kTeil.constData(), std::min<qint64>(kTeil.size(), bytes - gesendet), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) {
        _fehler = _fehler || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      gesendet += n;
    }
    std::array<char, 4096> puffer{};
    ssize_t n = 0;
    while ((n = ::recv(_fd, puffer.data(), puffer.size(), MSG_DONTWAIT)) > 0) empfangen.append(puffer.data(), n);
    endeGesehen = endeGesehen || n == 0;
    _fehler = _fehler || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  void endeSenden() { ::shutdown(_fd, SHUT_WR); }
  // Both sides ended, in order or not.
  bool beendet() const { return tcpZustand(_fd) == TCP_CLOSE; }
  // The connection broke (the server's reset) rather than ended in order.
  bool zurueckgesetzt() const {
    int fehler = 0;
    socklen_t laenge = sizeof(fehler);
    ::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &fehler, &laenge);
    return _fehler || fehler != 0;
  }

  QByteArray empfangen;
  qint64 gesendet = 0;
  bool endeGesehen = false;  // the end of the server's stream

 private:
  int _fd;
  bool _fehler = false;
};

// What peers send on after an answer that closed their connection (a refused body, say) is read
// and dropped within one budget of bytes for all of them, on the server's clock: past it their
// connections wait unread until it refilled, and the grace ends them. A peer that ends its side
// within the budget is let go at once, and past a cap of held connections the oldest is reset.
TEST_F(RelayTuerTest, InputAfterAClosingAnswerIsDroppedWithinOneBudgetOfBytes) {
  constexpr qint64 kRate = 256 * 1024;
  constexpr qint64 kSchub = 256 * 1024;
  constexpr qint64 kKoerper = 32 << 20;
  constexpr int kPeers = 3;
  Optionen o;
  o.namen = {QStringLiteral("localhost")};
  o.bremsen[QStringLiteral("nachlauf_bytes")] = Rate{kRate, kSchub};
  ASSERT_TRUE(starteKern(o));
  const auto stueck = [](qint64 groesse) {
    return kopf("PUT /ablegen/" + QByteArray(52, 'a') + " HTTP/1.1",
                {laenge(groesse), "X-Kelto-Size: " + QByteArray::number(groesse), "X-Kelto-Expires: 99999999999",
                 "X-Kelto-Token: x"});
  };
  const QByteArray piece = stueck(kKoerper);
  std::vector<std::unique_ptr<Stroemer>> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<Stroemer>(port, piece));
  const auto pumpe = [&] {
    for (auto& p : peers) p->pumpe(kKoerper);
  };

  // Not read any more: every connection holds a full read buffer and the rest waits in the
  // kernel. The budget may be overdrawn by the one read that emptied it.
  const auto stehen = [&] {
    pumpe();
    const auto drinnen = zugang->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly);
    return drinnen.size() == kPeers && std::ranges::all_of(drinnen, [](const QTcpSocket* s) {
             return s->bytesAvailable() >= grenzen::kGehaltenLesepuffer;
           });
  };
  const auto hoechstens = [&](qint64 sekunden) { return kSchub + kRate * sekunden + grenzen::kHttpLesepuffer; };
  ASSERT_TRUE(warte([&] { return stehen() || zugang->verworfen() > hoechstens(0); }));
  EXPECT_TRUE(stehen());
  EXPECT_GE(zugang->verworfen(), kSchub);
  EXPECT_LE(zugang->verworfen(), hoechstens(0));
  for (auto& p : peers) EXPECT_TRUE(p->empfangen.startsWith("HTTP/1.1 403 ")) << p->empfangen.toStdString();

  // Each second of the clock lets about its rate through, and no more.
  for (qint64 sekunde = 1; sekunde <= 3; ++sekunde) {
    SCOPED_TRACE(sekunde);
    const qint64 vorher = zugang->verworfen();
    serverUhr.advance(std::chrono::seconds(1));
    ASSERT_TRUE(warte([&] {
      return (stehen() && zugang->verworfen() >= vorher + kRate - grenzen::kHttpLesepuffer) ||
             zugang->verworfen() > hoechstens(sekunde);
    }));
    EXPECT_LE(zugang->verworfen(), hoechstens(sekunde));
  }
  for (auto& p : peers) EXPECT_FALSE(p->zurueckgesetzt());

  // The grace ends them, counted from the answer.
  serverUhr.advance(std::chrono::seconds(grenzen::kSchlussGnade) - std::chrono::seconds(3));
  EXPECT_TRUE(warte([&] {
    pumpe();
    return std::ranges::all_of(peers, [](const auto& p) { return p->zurueckgesetzt(); });
  }));
  EXPECT_TRUE(warte([&] { return zugang->verbindungen() == 0; }));

  // A refused body that ends within the budget is read to its end. The relay's stream ends only
  // then, so that a peer still sending does not take the end for a cue to connect again, and
  // the connection goes, without a reset, once the peer ended its side.
  constexpr qint64 kKurz = 200 * 1024;
  Stroemer kurz(port, stueck(kKurz));
  const qint64 vorher = zugang->verworfen();
  ASSERT_TRUE(warte([&] {
    kurz.pumpe(kKurz / 2);
    return zugang->verworfen() >= vorher + kKurz / 2 && kurz.empfangen.contains("\r\n\r\n");
  }));
  kurz.pumpe(0);
  EXPECT_FALSE(kurz.endeGesehen);
  ASSERT_TRUE(warte([&] {
    kurz.pumpe(kKurz);
    return kurz.endeGesehen;
  }));
  kurz.endeSenden();
  EXPECT_TRUE(warte([&] { return zugang->verbindungen() == 0 && kurz.beendet(); }));
  EXPECT_FALSE(kurz.zurueckgesetzt());
  EXPECT_TRUE(kurz.empfangen.startsWith("HTTP/1.1 403 ")) << kurz.empfangen.toStdString();

  // Connections held past the cap: the oldest goes first.
  std::vector<std::unique_ptr<Stroemer>> viele;
  for (std::size_t i = 0; i <= grenzen::kGehaltenMax; ++i) {
    viele.push_back(std::make_unique<Stroemer>(port, piece));
    ASSERT_TRUE(warte([&] {
      viele.back()->pumpe(0);
      return viele.back()->empfangen.contains("\r\n\r\n");
    }));
  }
  EXPECT_TRUE(warte([&] { return viele.front()->zurueckgesetzt(); }));
  EXPECT_EQ(zugang->verbindungen(), grenzen::kGehaltenMax);
  EXPECT_FALSE(viele[1]->zurueckgesetzt());
}

// Pipelined requests are answered a few per turn of the event loop, so a connection with a long
// backlog does not keep the others waiting. `gelesen` notes, for each server-side connection,
// what its first read left behind: answers waiting to be written and requests not yet read.
class RelayTuerRundenTest : public RelayTuerTest {
 protected:
  struct ErsteRunde {
    qint64 antworten = -1;
    qint64 rest = -1;
  };

  // Opens `n` connections and hooks their server sides, after the front's own handling.
  std::vector<std::unique_ptr<Roh>> oeffne(std::size_t n) {
    std::vector<std::unique_ptr<Roh>> r;
    for (std::size_t i = 0; i < n; ++i) {
      r.push_back(std::make_unique<Roh>(port));
      EXPECT_TRUE(warte(
          [&] { return r.back()->s.state() == QAbstractSocket::ConnectedState && zugang->verbindungen() == i + 1; }));
      for (QTcpSocket* drinnen : zugang->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
        if (drinnen->peerPort() != r.back()->s.localPort()) continue;
        server.push_back(drinnen);
        erste.emplace_back();
        QObject::connect(drinnen, &QTcpSocket::readyRead, [this, drinnen, i] {
          if (erste[i].antworten < 0) erste[i] = {drinnen->bytesToWrite(), drinnen->bytesAvailable()};
        });
      }
    }
    EXPECT_EQ(server.size(), n);
    return r;
  }

  static qsizetype beantwortet(const Roh& r) { return r.empfangen.count("HTTP/1.1 404 "); }

  const QByteArray frage = kopf("GET /x HTTP/1.1");
  static constexpr qsizetype kViele = 200;
  std::vector<QTcpSocket*> server;
  std::vector<ErsteRunde> erste;
};

TEST_F(RelayTuerRundenTest, ABacklogIsAnsweredAFewPerTurnWithOtherConnectionsInBetween) {
  auto r = oeffne(2);
  ASSERT_EQ(server.size(), 2u);
  Roh& flut = *r[0];
  Roh& andere = *r[1];
  // The other connection asks right after the backlog's first turn; when its answer arrives, the
  // backlog's requests still unread on the server and its answers received are noted.
  bool gefragt = false;
  QObject::connect(server[0], &QTcpSocket::readyRead, [&] {
    if (std::exchange(gefragt, true)) return;
    andere.sende(frage);
    andere.s.flush();
  });
  qint64 offenBeiAntwort = -1;
  qsizetype beantwortetBeiAntwort = -1;
  QObject::connect(&andere.s, &QTcpSocket::readyRead, [&] {
    if (offenBeiAntwort >= 0) return;
    offenBeiAntwort = server[0]->bytesAvailable();
    beantwortetBeiAntwort = beantwortet(flut);
  });
  flut.sende(frage.repeated(kViele));
  flut.s.flush();
  EXPECT_EQ(andere.antwort(), 404);

  // Every request of the backlog is answered in the end, on the open connection.
  EXPECT_TRUE(warte([&] { return beantwortet(flut) == kViele || flut.zu; }));
  EXPECT_EQ(beantwortet(flut), kViele);
  EXPECT_FALSE(flut.zu);
  const qsizetype groesse = flut.empfangen.size() / kViele;
  EXPECT_EQ(flut.empfangen.size(), groesse * kViele);

  // The first turn answered its share and left the rest unread.
  constexpr auto kJe = static_cast<qsizetype>(grenzen::kAnfragenJeVerbindung);
  EXPECT_EQ(erste[0].antworten, groesse * kJe);
  EXPECT_EQ(erste[0].rest, frage.size() * (kViele - kJe));
  // The other's answer came while most of the backlog still waited.
  EXPECT_GT(offenBeiAntwort, frage.size() * kViele / 2);
  EXPECT_LT(beantwortetBeiAntwort, kViele / 2);
}

// However many connections have a backlog, one turn answers a few requests in all, and the
// connections left without any in one turn are the first in the next.
TEST_F(RelayTuerRundenTest, ATurnAnswersAFewRequestsInAllAndEveryConnectionGetsItsTurn) {
  constexpr std::size_t kFluten = 4;
  static_assert(kFluten * grenzen::kAnfragenJeVerbindung > grenzen::kAnfragenJeRunde);
  auto r = oeffne(kFluten);
  ASSERT_EQ(server.size(), kFluten);
  for (auto& f : r) {
    f->sende(frage.repeated(kViele));
    f->s.flush();
  }
  ASSERT_TRUE(warte(
      [&] { return std::all_of(erste.begin(), erste.end(), [](const ErsteRunde& e) { return e.antworten >= 0; }); }));
  ASSERT_TRUE(warte([&] { return beantwortet(*r[0]) >= 1; }));
  const qsizetype groesse = r[0]->empfangen.indexOf("HTTP/1.1 404 ", 1);
  ASSERT_GT(groesse, 0);
  qint64 zuerst = 0;
  for (const ErsteRunde& e : erste) zuerst += e.antworten;
  EXPECT_EQ(zuerst, groesse * static_cast<qsizetype>(grenzen::kAnfragenJeRunde));

  // Connections take their turns in order: none waits until another is through.
  const auto fertig = [&](const std::unique_ptr<Roh>& f) { return beantwortet(*f) == kViele; };
  ASSERT_TRUE(warte([&] { return std::any_of(r.begin(), r.end(), fertig); }));
  for (const auto& f : r) EXPECT_GT(beantwortet(*f), kViele / 2);
  EXPECT_TRUE(warte([&] { return std::all_of(r.begin(), r.end(), fertig); }));
  for (const auto& f : r) EXPECT_FALSE(f->zu);
}

TEST(RelayTuer, ClientAddressesAreCountedByHostAndIpv6By64) {
  struct Fall {
    const char* a;
    const char* b;
    bool gleich;
  };
  for (const Fall& f : std::vector<Fall>{
           {"192.0.2.7", "::ffff:192.0.2.7", true},
           {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
           {"192.0.2.7", "192.0.2.8", false},
           {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
       }) {
    EXPECT_EQ(gegenstellenSchluessel(QHostAddress(QString::fromLatin1(f.a))) ==
                  gegenstellenSchluessel(QHostAddress(QString::fromLatin1(f.b))),
              f.gleich)
        << f.a << " " << f.b;
  }
}

// An upgrade that the WebSocket server would refuse must not leave its request behind for the
// next line to take.
TEST_F(RelayTuerTest, EachLineGetsTheRequestOfItsOwnConnection) {
  Identitaet andere;
  Geraet g1{1};
  ASSERT_EQ(kern->http(anfrage("POST", QStringLiteral("/geraeteliste"), ich.liste(1, {&g1}, g1))).status, 200);
  const Json n = Json::parse(
      kern->http(anfrage("POST", QStringLiteral("/register/challenge"), Json{{"user_id", ich.adresse.toStdString()}}))
          .body.toStdString());
  const QByteArray nonce = QByteArray::fromBase64(QByteArray::fromStdString(n["nonce"].get<std::string>()));
  ASSERT_EQ(kern->http(anfrage("POST", QStringLiteral("/register"),
                               registrierung(ich, &g1, buendel(ich, std::nullopt, 1, 5, 1, 1), nonce)))
                .status,
            200);

  const QByteArray ws = "GET /ws?user_id=" + andere.adresse.toLatin1() + " HTTP/1.1";
  const QByteArray upgrade = "Upgrade: websocket";
  const QByteArray verbindung = "Connection: Upgrade";
  const QByteArray fassung = "Sec-WebSocket-Version: 13";
  for (const auto& [name, felder] : std::vector<std::pair<const char*, QList<QByteArray>>>{
           {"no key", {upgrade, verbindung, fassung}},
           {"a key of 15 bytes",
            {upgrade, verbindung, fassung, "Sec-WebSocket-Key: " + QByteArray(15, 'k').toBase64()}},
           {"another version",
            {upgrade, verbindung, "Sec-WebSocket-Version: 8", "Sec-WebSocket-Key: " + QByteArray(16, 'k').toBase64()}},
           {"no Connection: Upgrade", {upgrade, fassung, "Sec-WebSocket-Key: " + QByteArray(16, 'k').toBase64()}},
       }) {
    SCOPED_TRACE(name);
    Roh schlecht(port);
    schlecht.sende(kopf(ws, felder));
    EXPECT_EQ(schlecht.antwort(), 400);
    EXPECT_TRUE(schlecht.wartetAufsEnde());
  }

  TestLeitung l(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?user_id=%2").arg(port).arg(ich.adresse)));
  l.melde(ich, &g1, 1, false);
  EXPECT_EQ(l.naechster("auth_result").value("ok", Json()), true);
  EXPECT_FALSE(l.zu);
}

// Lines still in their handshake count against the limit of lines in all.
TEST_F(RelayTuerTest, LinesInTheirHandshakeCountAgainstTheLimit) {
  Optionen o;
  o.namen = {QStringLiteral("localhost")};
  o.leitungenMax = 1;
  ASSERT_TRUE(starteKern(o));
  Identitaet andere;
  const auto url = [&](const Identitaet& wer) {
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?user_id=%2").arg(port).arg(wer.adresse));
  };
  TestLeitung erste(url(ich));
  TestLeitung zweite(url(andere));
  ASSERT_TRUE(warte([&] { return (!erste.rahmen.empty() || erste.zu) && (!zweite.rahmen.empty() || zweite.zu); }));
  EXPECT_NE(erste.zu, zweite.zu);
  EXPECT_EQ(kern->leitungen(), 1u);
}

}  // namespace
}  // namespace kelto::relay::test
