/*
 * Drives HTTP requests (netzAnfrage) and WebSocket lines (wsOeffnen) against servers on loopback,
 * directly or through a scripted SOCKS5 proxy, and checks answers, error texts and what the other
 * side saw. The network path is configured by static members of Netzweg, so a test sets them
 * before it starts a request, and the fixture resets them around each test. Waiting for real
 * sockets goes through waitUntil, while time limits run on a manual clock that a test advances
 * itself. Certificates come from one test CA made per suite.
 */
#include "core/net/netzweg.h"

#include "core/net/ws_rahmen.h"
#include "core/wallet/esplora.h"
#include "socks_proxy.h"
#include "support/run_task.h"
#include "support/test_ca.h"

#include <QCryptographicHash>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#if defined(Q_OS_LINUX)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace kelto {
namespace {

using namespace std::chrono_literals;
using test::fehlerTextVon;
using test::runTask;
using test::waitUntil;

// Asks Qt for its own wording of the mismatch, so the tests hold whatever text the Qt in use gives
// this error.
QString hostnameFalsch() { return QSslError(QSslError::HostNameMismatch).errorString(); }

// An HTTP server on loopback, with TLS when given a certificate.
class HttpTestServer {
 public:
  // Sets up the routes first and then listens on port 0, which lets the system pick a free port;
  // the tests read it from port. A null certificate gives plain HTTP.
  explicit HttpTestServer(const test::TestZertifikat* tls = nullptr) {
    // The answer's first line is the Content-Type the client sent, so one comparison covers both
    // header and body.
    _http.route("/echo", [](const QHttpServerRequest& r) {
      return QHttpServerResponse("application/json", r.value("Content-Type") + "\n" + r.body());
    });
    _http.route("/frage", [](const QHttpServerRequest& r) {
      // Whatever is not POST shows up as GET in the answer, DELETE included.
      const QByteArray methode = r.method() == QHttpServerRequest::Method::Post ? "POST" : "GET";
      // Fully encoded, so that %C3%A4 comes back as the client sent it and not as a decoded
      // letter.
      return QHttpServerResponse("text/plain", methode + " " + r.url().query(QUrl::FullyEncoded).toUtf8());
    });
    _http.route("/gruss", [] { return QHttpServerResponse("text/plain", QStringLiteral("grüße").toUtf8()); });
    // \xC3 opens a two-byte UTF-8 sequence, but \x28 cannot continue one, so this body is not
    // valid UTF-8.
    _http.route("/kaputt", [] { return QHttpServerResponse("text/plain", QByteArray("\xC3\x28")); });
    _http.route("/bom", [] { return QHttpServerResponse("application/json", QByteArray("\xEF\xBB\xBF{}")); });
    if (!tls) {
      port = _http.listen(QHostAddress::LocalHost, 0);
      return;
    }
    // Our own TLS server: the one listen() makes drops a handshake after Qt's 5 s default,
    // which a loaded machine running the sanitizer build can take.
    QSslConfiguration konfiguration = QSslConfiguration::defaultConfiguration();
    konfiguration.setLocalCertificate(tls->zertifikat);
    konfiguration.setPrivateKey(tls->schluessel);
    // As a child of _http the server is deleted together with it.
    auto* server = new QSslServer(&_http);
    server->setSslConfiguration(konfiguration);
    server->setHandshakeTimeout(static_cast<int>(test::kHangGuard.count()));
    server->listen(QHostAddress::LocalHost, 0);
    _http.bind(server);
    // The port is known only after listen(), since port 0 was asked for.
    port = server->serverPort();
  }
  quint16 port = 0;

 private:
  QHttpServer _http;
};

// A TLS WebSocket server on loopback that keeps its latest client for the test to drive.
class WsTestServer : public QObject {
 public:
  // Listens at once and wires up each client as it connects; the handlers copy what the client
  // does into the public fields, which the tests poll with waitUntil.
  explicit WsTestServer(const test::TestZertifikat& tls) {
    QSslConfiguration konfiguration = QSslConfiguration::defaultConfiguration();
    konfiguration.setLocalCertificate(tls.zertifikat);
    konfiguration.setPrivateKey(tls.schluessel);
    // The server asks the client for no certificate; the client still checks the server's.
    konfiguration.setPeerVerifyMode(QSslSocket::VerifyNone);
    _server.setSslConfiguration(konfiguration);
    _server.setHandshakeTimeout(test::kHangGuard);  // Qt's default drops slow handshakes
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QWebSocketServer::newConnection, this, [this] {
      QWebSocket* s = _server.nextPendingConnection();
      // Made a child of this object, so the socket lives until the test server goes, unless it is
      // deleted earlier.
      s->setParent(this);
      client = s;
      // The question mark is added even without a query: /ws alone would be recorded as "/ws?".
      pfad = s->requestUrl().path() + QLatin1Char('?') + s->requestUrl().query();
      connect(s, &QWebSocket::textMessageReceived, this, [this](const QString& t) { empfangen.append(t); });
      connect(s, &QWebSocket::pong, this, [this](quint64, const QByteArray& p) { pongs.append(p); });
      connect(s, &QWebSocket::disconnected, this, [this, s] {
        // The flag and the close code are set in one handler, so a test that has waited for
        // getrennt can read the code right away.
        getrennt = true;
        schlusscodeBeimServer = s->closeCode();
      });
    });
  }
  quint16 port() const { return _server.serverPort(); }

  // Null until the first client has connected, and null again if that socket is deleted.
  QPointer<QWebSocket> client;
  QString pfad;
  QStringList empfangen;
  QList<QByteArray> pongs;
  bool getrennt = false;
  // -1 is no WebSocket close code, so it means that no client has disconnected yet.
  int schlusscodeBeimServer = -1;

 private:
  QWebSocketServer _server{QStringLiteral("test"), QWebSocketServer::SecureMode};
};

// A plain WebSocket server of raw bytes: it answers the handshake (correctly, or with a
// wrong key) and then sends what the test gives, in the same write.
class RohWsServer : public QObject {
 public:
  // Both lambdas copy the arguments, so they stay valid after the constructor returns. With
  // trennen the server hangs up right after its answer; with falscherSchluessel the accept value
  // does not match.
  RohWsServer(QByteArray nachHandschlag, bool trennen = false, bool falscherSchluessel = false) {
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, [=, this] {
      QTcpSocket* s = _server.nextPendingConnection();
      s->setParent(this);
      client = s;
      // Each connection has its own buffer. It sits behind a shared pointer because the handler
      // below holds const copies of what it captures, yet has to change the buffer between calls.
      auto kopf = std::make_shared<QByteArray>();
      connect(s, &QTcpSocket::disconnected, this, [this] { getrennt = true; });
      connect(s, &QTcpSocket::readyRead, this, [=, this] {
        // Once the handshake is answered, the buffer is set to just the blank line, which serves
        // as the mark for this state: later bytes are frames and go to empfangen. A deaf server
        // leaves them unread.
        if (kopf->endsWith("\r\n\r\n")) {
          if (!taub) empfangen.append(s->readAll());
          return;
        }
        kopf->append(s->readAll());
        // The request may come in several reads; nothing is answered until its header is complete.
        if (!kopf->contains("\r\n\r\n")) return;
        // 19 is the length of "Sec-WebSocket-Key: " with its blank, so a points at the first
        // character of the key, which runs to the next line end.
        const qsizetype a = kopf->indexOf("Sec-WebSocket-Key: ") + 19;
        const QByteArray schluessel = kopf->mid(a, kopf->indexOf("\r\n", a) - a);
        // The accept value of RFC 6455: the key as sent, followed by the protocol's fixed GUID,
        // hashed with SHA-1 and written in Base64.
        QByteArray accept =
            QCryptographicHash::hash(schluessel + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                .toBase64();
        // Swapping the first character for another Base64 letter keeps length and alphabet right,
        // so only the comparison with the key can reject it.
        if (falscherSchluessel) accept[0] = accept[0] == 'A' ? 'B' : 'A';
        s->write(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            accept + "\r\n\r\n" + nachHandschlag);
        // disconnectFromHost() sends what is still waiting to be written before it closes, so the
        // client gets the answer and the frames first.
        if (trennen) s->disconnectFromHost();
        // A deaf server takes no more bytes, so the client's send queue backs up.
        if (taub) s->setReadBufferSize(1);
        *kopf = "\r\n\r\n";
      });
    });
  }
  quint16 port() const { return _server.serverPort(); }
  QByteArray empfangen;  // what the client sent after the handshake
  bool getrennt = false;
  // Set it before the client connects: the tiny read buffer is put in place when the handshake is
  // answered.
  bool taub = false;  // reads nothing after the handshake
  QPointer<QTcpSocket> client;

 private:
  QTcpServer _server;
};

// Collects a line's incoming stream.
struct LeitungsMitschrift {
  // Both callbacks hold this, so the object must stay where it is while abo is subscribed. Errors
  // arrive as messages in nachrichten too; zu turns true when the stream ends.
  explicit LeitungsMitschrift(WsLeitung& leitung) {
    abo = leitung.eingang().listen([this](const WsNachricht& n) { nachrichten.push_back(n); }, [this] { zu = true; });
  }
  async::Subscription abo;
  std::vector<WsNachricht> nachrichten;
  bool zu = false;
};

// The first frame a client sent, unmasked.
WsRahmen ersterClientRahmen(const QByteArray& bytes) {
  // Reads only the short frame form: two bytes of header, four of mask, then fewer than 126 bytes
  // of payload. A close frame with code 1002 is 2 + 4 + 2 = 8 bytes.
  EXPECT_GE(bytes.size(), 6);
  // The top bit of the second byte is the mask flag; the lower seven are the length.
  const int n = bytes[1] & 0x7F;
  EXPECT_LT(n, 126);
  QByteArray nutzlast = bytes.mid(6, n);
  // The mask lies at bytes 2 to 5 and repeats every four bytes: payload byte 5 is combined with
  // mask byte 1, at index 3.
  for (int i = 0; i < n; ++i) nutzlast[i] = static_cast<char>(nutzlast[i] ^ bytes[2 + i % 4]);
  return WsRahmen{(bytes[0] & 0x80) != 0, static_cast<WsOpcode>(bytes[0] & 0x0F), nutzlast};
}

class NetzwegTest : public ::testing::Test {
 protected:
  // One CA and one localhost certificate serve the whole suite; the order matters because the CA
  // issues the certificate.
  static void SetUpTestSuite() {
    ca = std::make_unique<test::TestCa>();
    localhost = std::make_unique<test::TestZertifikat>(ca->stelleAus({QStringLiteral("localhost")}));
  }
  static void TearDownTestSuite() {
    // Released here and not when statics are destroyed after main, since these objects hold Qt TLS
    // types.
    localhost.reset();
    ca.reset();
  }
  void SetUp() override {
    // Reset before as well as after each test: the settings are static, so a value left by another
    // test in this process would otherwise still apply here.
    setzeZurueck();
    Netzweg::zusatzCa = ca->zertifikat();
  }
  void TearDown() override { setzeZurueck(); }
  static void setzeZurueck() {
    Netzweg::socksZiel.reset();
    Netzweg::zertifikatsName.clear();
    Netzweg::zusatzCa.reset();
    // Brings back the default limits, as several tests shorten one of them.
    Netzweg::fristen = NetzFristen{};
  }
  static void ueber(const test::SocksProxy& proxy) {
    // Only the setting changes, so this has to come before the request that should use the tunnel.
    Netzweg::socksZiel = SocksZiel{QStringLiteral("127.0.0.1"), proxy.port()};
  }

  // Every limit of the network path runs on this clock: none runs out unless a test
  // moves it, however slow the machine.
  async::ManualClock uhr;
  // Declared after uhr, so it is destroyed first and the clock outlives its use.
  const async::ScopedClock uhrGilt{uhr};

  static inline std::unique_ptr<test::TestCa> ca;
  // Made in SetUpTestSuite: Qt's TLS types must not be built before the application object.
  static inline std::unique_ptr<test::TestZertifikat> localhost;
};

// Covers the direct way, without a proxy: request body, query, status and decoding of the answer,
// one route after the other.
TEST_F(NetzwegTest, DirectRequestSendsJsonAndReadsTheWholeAnswer) {
  HttpTestServer server(localhost.get());
  // Certificate names only matter through the tunnel.
  Netzweg::zertifikatsName.insert(QStringLiteral("localhost"), QStringLiteral("anderer.name"));
  const QString basis = QStringLiteral("https://localhost:%1").arg(server.port);

  const NetzAntwort echo =
      runTask(netzAnfrage(QStringLiteral("POST"), QUrl(basis + "/echo"), QStringLiteral(R"({"gruss":"grüße"})")));
  EXPECT_EQ(echo.status, 200);
  // The letters outside ASCII show that the body travels as UTF-8, just as the Content-Type line
  // claims.
  EXPECT_EQ(echo.body, QStringLiteral("application/json; charset=utf-8\n{\"gruss\":\"grüße\"}"));

  const NetzAntwort frage = runTask(netzAnfrage(QStringLiteral("DELETE"), QUrl(basis + "/frage?a=1&b=%C3%A4")));
  // The route names any method but POST as GET, so this shows that DELETE was not sent as POST and
  // that the query arrived with its escapes intact.
  EXPECT_EQ(frage.body, QStringLiteral("GET a=1&b=%C3%A4"));
  EXPECT_EQ(runTask(netzAnfrage(QStringLiteral("GET"), QUrl(basis + "/gruss"))).body, QStringLiteral("grüße"));
  // The byte order mark stays in the text as U+FEFF; decoding must not swallow it.
  EXPECT_EQ(runTask(netzAnfrage(QStringLiteral("GET"), QUrl(basis + "/bom"))).body, QStringLiteral("\uFEFF{}"));
  // An error status is an ordinary answer and throws nothing; invalid UTF-8 does throw, although
  // its status is fine.
  EXPECT_EQ(runTask(netzAnfrage(QStringLiteral("GET"), QUrl(basis + "/fehlt"))).status, 404);
  EXPECT_EQ(fehlerTextVon(netzAnfrage(QStringLiteral("GET"), QUrl(basis + "/kaputt"))),
            QStringLiteral("FormatError: Antwort ist kein gueltiges UTF-8"));
}

TEST_F(NetzwegTest, TheExtraCaVouchesForOurOwnServersOnlyNotForTheWalletsEsploraServer) {
  HttpTestServer server(localhost.get());
  const QString basis = QStringLiteral("https://localhost:%1").arg(server.port);
  // The relay and the storage server: trusted through the extra CA.
  EXPECT_EQ(runTask(netzAnfrage(QStringLiteral("GET"), QUrl(basis + "/gruss"))).body, QStringLiteral("grüße"));
  // Anyone else's server: the platform's store alone, whatever the extra CA signed.
  const QString fremd = fehlerTextVon(Netzweg::verbindeFremd(QStringLiteral("localhost"), server.port, true));
  // Only the start is compared, because the reason after it is worded by Qt.
  EXPECT_TRUE(fremd.startsWith(QStringLiteral("TlsHandshakeException: Zertifikat abgelehnt: "))) << fremd.toStdString();
  // The server has no /api route and needs none: the handshake fails before a request is sent.
  wallet::EsploraHttp esplora(basis + QStringLiteral("/api"), {});
  const QString beimWallet = fehlerTextVon(esplora.blockhoehe());
  EXPECT_TRUE(beimWallet.startsWith(QStringLiteral("TlsHandshakeException: Zertifikat abgelehnt: ")))
      << beimWallet.toStdString();
}

TEST_F(NetzwegTest, DirectTlsIsVerifiedAgainstTheDialledHost) {
  HttpTestServer server(localhost.get());
  // The certificate names localhost only.
  const QString ip = fehlerTextVon(
      netzAnfrage(QStringLiteral("GET"), QUrl(QStringLiteral("https://127.0.0.1:%1/gruss").arg(server.port))));
  // The CA is trusted here, so what remains to object to is the name; the next check makes sure
  // that this is the reason given.
  EXPECT_TRUE(ip.startsWith(QStringLiteral("TlsHandshakeException: Zertifikat abgelehnt: "))) << ip.toStdString();
  EXPECT_TRUE(ip.contains(hostnameFalsch())) << ip.toStdString();

  // Without the extra CA only the platform's store counts.
  Netzweg::zusatzCa.reset();
  const QString fremd = fehlerTextVon(
      netzAnfrage(QStringLiteral("GET"), QUrl(QStringLiteral("https://localhost:%1/gruss").arg(server.port))));
  EXPECT_TRUE(fremd.startsWith(QStringLiteral("TlsHandshakeException: Zertifikat abgelehnt: "))) << fremd.toStdString();
}

TEST_F(NetzwegTest, UnreachableHostAndSilentServer) {
  QTcpServer stumm;  // accepts and never answers
  stumm.listen(QHostAddress::LocalHost, 0);
  // Listening and closing again yields a port that nothing listens on, so the connection is
  // refused at once.
  QTcpServer zu;
  zu.listen(QHostAddress::LocalHost, 0);
  const quint16 freierPort = zu.serverPort();
  zu.close();

  const QString unerreichbar =
      fehlerTextVon(netzAnfrage(QStringLiteral("GET"), QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(freierPort))));
  EXPECT_TRUE(unerreichbar.startsWith(QStringLiteral("NetzNichtErreichbar: "))) << unerreichbar.toStdString();

  // The limit counts from the start of the request; nothing fails a moment before it.
  Netzweg::fristen.anfrage = 300ms;
  auto anfrage =
      netzAnfrage(QStringLiteral("GET"), QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(stumm.serverPort())));
  auto leitung = wsOeffnen(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(stumm.serverPort())));
  // Both clients are connected before the clock moves, so what runs out is the wait for an answer,
  // not the connecting.
  ASSERT_TRUE(waitUntil([&] {
    while (QTcpSocket* c = stumm.nextPendingConnection()) c->setParent(&stumm);
    return stumm.findChildren<QTcpSocket*>().size() == 2;
  }));
  uhr.advance(299ms);
  // Gives a limit that fired too early the chance to finish its task; otherwise the two checks
  // below could pass by accident.
  QCoreApplication::processEvents();
  EXPECT_FALSE(anfrage.isReady());
  EXPECT_FALSE(leitung.isReady());
  // 299 + 1 = 300 ms, exactly the limit.
  uhr.advance(1ms);
  EXPECT_EQ(fehlerTextVon(std::move(anfrage)), QStringLiteral("TimeoutException: keine Antwort innerhalb von 300 ms"));
  EXPECT_EQ(fehlerTextVon(std::move(leitung)), QStringLiteral("TimeoutException: keine Antwort innerhalb von 300 ms"));
}

// An onion host has a certificate for another name, so zertifikatsName maps the host to the name
// to check. Requests and lines are both tried without the entry and then with it.
TEST_F(NetzwegTest, TunnelToOnionVerifiesTheMappedCertificateName) {
  HttpTestServer https(localhost.get());
  WsTestServer wss(*localhost);
  test::SocksProxy proxy;
  ueber(proxy);
  const QUrl anfrage(QStringLiteral("https://x.onion:%1/gruss").arg(https.port));
  const QUrl leitung(QStringLiteral("wss://x.onion:%1/ws?user_id=a").arg(wss.port()));

  // With no entry the host itself counts, and the certificate names localhost, not x.onion.
  const QString ohneName = fehlerTextVon(netzAnfrage(QStringLiteral("GET"), anfrage));
  EXPECT_TRUE(ohneName.contains(hostnameFalsch())) << ohneName.toStdString();
  const QString wsOhneName = fehlerTextVon(wsOeffnen(leitung));
  EXPECT_TRUE(wsOhneName.contains(hostnameFalsch())) << wsOhneName.toStdString();

  Netzweg::zertifikatsName.insert(QStringLiteral("x.onion"), QStringLiteral("localhost"));
  EXPECT_EQ(runTask(netzAnfrage(QStringLiteral("GET"), anfrage)).body, QStringLiteral("grüße"));
  std::unique_ptr<WsLeitung> l = runTask(wsOeffnen(leitung));
  EXPECT_TRUE(l->offen());
  l->sende(QStringLiteral("durch den Tunnel"));
  ASSERT_TRUE(waitUntil([&] { return wss.empfangen.size() == 1; }));
  EXPECT_EQ(wss.empfangen[0], QStringLiteral("durch den Tunnel"));
  EXPECT_EQ(wss.pfad, QStringLiteral("/ws?user_id=a"));
  runTask(l->schliesse());

  // Each attempt made its own connection to the proxy: two were turned down for the name, and the
  // two with the entry follow at index 2 and 3.
  ASSERT_EQ(proxy.aufzeichnungen().size(), 4);
  for (const test::SocksAufzeichnung& a : proxy.aufzeichnungen()) {
    // Version 5, one method offered, method 0 for no authentication. The length is given because
    // the literal contains a zero byte.
    EXPECT_EQ(a.gruss, QByteArray("\x05\x01\x00", 3));
    // The proxy gets the host as a name; the client does not resolve it.
    EXPECT_EQ(a.host, QStringLiteral("x.onion"));
  }
  EXPECT_EQ(proxy.aufzeichnungen()[2].port, https.port);
  EXPECT_EQ(proxy.aufzeichnungen()[3].port, wss.port());
}

TEST_F(NetzwegTest, TunnelAcceptsOnlyTheMappedNameNeverTheProxysAddress) {
  // Names the onion host and the proxy's address, but not the mapped name.
  const test::TestZertifikat onion = ca->stelleAus({QStringLiteral("x.onion")}, {QStringLiteral("127.0.0.1")});
  HttpTestServer https(&onion);
  test::SocksProxy proxy;
  ueber(proxy);
  const QUrl anfrage(QStringLiteral("https://x.onion:%1/gruss").arg(https.port));
  // Without an entry the certificate's x.onion is accepted, which shows that the rows below fail
  // because of their entry or their server, not because of the CA.
  EXPECT_EQ(runTask(netzAnfrage(QStringLiteral("GET"), anfrage)).body, QStringLiteral("grüße"));

  struct Row {
    const char* name;
    QString eintrag;
  };
  // The first row is refused although the certificate names the dialled host: an entry replaces
  // the host and does not add to it.
  const Row rows[] = {
      {"mapped to a name the certificate lacks", QStringLiteral("localhost")},
      {"empty entry: the host counts, never the proxy's address", QString()},
  };
  // Valid for the proxy's address but not for x.onion. A check that fell back to the address of
  // the connected peer would let this one through.
  const test::TestZertifikat nurIp = ca->stelleAus({QStringLiteral("kein.name")}, {QStringLiteral("127.0.0.1")});
  HttpTestServer ipServer(&nurIp);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Netzweg::zertifikatsName.insert(QStringLiteral("x.onion"), row.eintrag);
    const QUrl ziel =
        row.eintrag.isEmpty() ? QUrl(QStringLiteral("https://x.onion:%1/gruss").arg(ipServer.port)) : anfrage;
    const QString text = fehlerTextVon(netzAnfrage(QStringLiteral("GET"), ziel));
    EXPECT_TRUE(text.contains(hostnameFalsch())) << text.toStdString();
  }
}

// Walks through the SOCKS handshake step by step, with one script per fault, and expects a fixed
// text for each and a closed connection to the proxy afterwards.
TEST_F(NetzwegTest, EveryMisbehavingProxyGivesItsText) {
  test::SocksProxy proxy;
  ueber(proxy);
  Netzweg::fristen.lesen = 200ms;
  using S = test::SocksSkript;
  struct Row {
    const char* name;
    S skript;
    const char* adresse;
    const char* text;
  };
  // Starts from the default script and changes only what the row is about, so the rest of the
  // handshake stays regular.
  auto mit = [](auto aendere) {
    S s;
    aendere(s);
    return s;
  };
  // wahl is the answer to the greeting, antwort the reply to the connect request. Cutting the
  // reply after 3 bytes ends it inside its four-byte head, after 7 bytes inside the address that
  // follows.
  const Row rows[] = {
      {"refuses the method", mit([](S& s) { s.wahl = QByteArray("\x05\xFF", 2); }), "https://x.onion/",
       "SocksException: Proxy lehnt ab (Verfahren 255)"},
      {"not version 5", mit([](S& s) { s.wahl = QByteArray("\x04\x00", 2); }), "https://x.onion/",
       "SocksException: Proxy lehnt ab (Verfahren 0)"},
      {"closes inside the method answer", mit([](S& s) { s.schliesseNachWahl = 1; }), "https://x.onion/",
       "SocksException: Proxy hat die Verbindung geschlossen"},
      {"reply not version 5", mit([](S& s) { s.antwort = QByteArray("\x04\x00\x00\x01", 4); }), "https://x.onion/",
       "SocksException: keine SOCKS5-Antwort"},
      {"connection refused", mit([](S& s) { s.antwort = QByteArray("\x05\x05\x00\x01", 4); }), "https://x.onion/",
       "SocksException: Verbindung abgelehnt (Code 5)"},
      {"unknown address type", mit([](S& s) { s.antwort = QByteArray("\x05\x00\x00\x02", 4); }), "https://x.onion/",
       "SocksException: unbekannte Adressart"},
      {"closes after 3 of 4 reply bytes", mit([](S& s) { s.schliesseNachAntwort = 3; }), "https://x.onion/",
       "SocksException: Proxy hat die Verbindung geschlossen"},
      {"closes inside the address", mit([](S& s) { s.schliesseNachAntwort = 7; }), "http://x.onion/",
       "SocksException: Proxy hat die Verbindung geschlossen"},
      {"bytes before TLS", mit([](S& s) {
         // These bytes come right behind the proxy's reply. Under TLS the client speaks first, so
         // anything that arrives before its hello is an error.
         s.danach = "HTTP/1.1";
         s.weiterleiten = false;
       }),
       "https://x.onion/", "SocksException: Daten nach dem Handschlag"},
      {"silent", mit([](S& s) { s.schweigen = true; }), "https://x.onion/",
       "TimeoutException: keine Antwort vom Proxy innerhalb von 200 ms"},
  };
  // A silent proxy has had the greeting; then its limit runs out.
  auto schweigtAus = [&](qsizetype nr) {
    // The clock may move only once the greeting has reached the proxy; by then the client is
    // waiting for the answer that this limit covers.
    ASSERT_TRUE(
        waitUntil([&] { return proxy.aufzeichnungen().size() > nr && !proxy.aufzeichnungen()[nr].gruss.isEmpty(); }));
    uhr.advance(Netzweg::fristen.lesen);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    proxy.skript = row.skript;
    // Taken before the request starts, this count is the index that the new connection's record
    // will get.
    const qsizetype nr = proxy.aufzeichnungen().size();
    auto anfrage = netzAnfrage(QStringLiteral("GET"), QUrl(QString::fromLatin1(row.adresse)));
    // The other rows fail through what the proxy sends or by its closing, with the clock standing
    // still.
    if (row.skript.schweigen) schweigtAus(nr);
    EXPECT_EQ(fehlerTextVon(std::move(anfrage)), QString::fromLatin1(row.text));
    // Every failure drops the connection to the proxy.
    EXPECT_TRUE(waitUntil([&] { return proxy.aufzeichnungen().size() > nr && proxy.aufzeichnungen()[nr].getrennt; }));
  }
  proxy.skript = S{};
  proxy.skript.schweigen = true;
  auto leitung = wsOeffnen(QUrl(QStringLiteral("wss://x.onion/")));
  // The line has its own way through the code but must give the same text when the proxy stays
  // silent.
  schweigtAus(proxy.aufzeichnungen().size());
  EXPECT_EQ(fehlerTextVon(std::move(leitung)),
            QStringLiteral("TimeoutException: keine Antwort vom Proxy innerhalb von 200 ms"));
}

TEST_F(NetzwegTest, UnreachableProxyIsASocketFailure) {
  QTcpServer zu;
  zu.listen(QHostAddress::LocalHost, 0);
  // The port is read before the listener closes, so afterwards nothing answers there.
  Netzweg::socksZiel = SocksZiel{QStringLiteral("127.0.0.1"), zu.serverPort()};
  zu.close();
  const QString anfrage = fehlerTextVon(netzAnfrage(QStringLiteral("GET"), QUrl(QStringLiteral("https://x.onion/"))));
  EXPECT_TRUE(anfrage.startsWith(QStringLiteral("NetzNichtErreichbar: "))) << anfrage.toStdString();
  // The same failure has another type on a line: SocketException here, NetzNichtErreichbar for a
  // request.
  const QString leitung = fehlerTextVon(wsOeffnen(QUrl(QStringLiteral("wss://x.onion/"))));
  EXPECT_TRUE(leitung.startsWith(QStringLiteral("SocketException: "))) << leitung.toStdString();
}

TEST_F(NetzwegTest, HostNameLengthIsCheckedBeforeConnect) {
  test::SocksProxy proxy;
  proxy.skript.antwort = QByteArray("\x05\x04\x00\x01", 4);  // host unreachable: ends each attempt quickly
  ueber(proxy);
  // SOCKS5 sends the length of a name in one byte, so 255 is the most that fits and 256 has to be
  // refused.
  const QString lang(256, QLatin1Char('a'));
  const QString gerade(255, QLatin1Char('b'));

  auto langerWeg = Netzweg::verbinde(*Netzweg::socksZiel, lang, 443, true);
  EXPECT_EQ(fehlerTextVon(std::move(langerWeg)), QStringLiteral("SocksException: Hostname ungueltig"));
  auto geraderWeg = Netzweg::verbinde(*Netzweg::socksZiel, gerade, 443, true);
  EXPECT_EQ(fehlerTextVon(std::move(geraderWeg)), QStringLiteral("SocksException: Verbindung abgelehnt (Code 4)"));

  // A client may have its error before the proxy has noted everything, so the records are checked
  // only when the second one is complete.
  ASSERT_TRUE(waitUntil([&] { return proxy.aufzeichnungen().size() == 2 && proxy.aufzeichnungen()[1].anfrage; }));
  EXPECT_EQ(proxy.aufzeichnungen()[0].gruss, QByteArray("\x05\x01\x00", 3));
  // The greeting went out but no connect request followed: the length is checked between the two.
  EXPECT_FALSE(proxy.aufzeichnungen()[0].anfrage);
  EXPECT_TRUE(proxy.aufzeichnungen()[1].anfrage);
  EXPECT_EQ(proxy.aufzeichnungen()[1].host, gerade);
  EXPECT_EQ(proxy.aufzeichnungen()[1].port, 443);
}

TEST_F(NetzwegTest, ReplyAddressIsSkippedAndTheTargetsFirstBytesAreKept) {
  test::SocksProxy proxy;
  ueber(proxy);
  // The proxy answers for the target itself, right behind its reply.
  const QByteArray ziel =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nvorab\r\n6\r\n da!\xC3\xA4\r\n0\r\n\r\n";
  struct Row {
    const char* name;
    QByteArray antwort;
  };
  // After the four-byte head, IPv4 takes 4 + 2 more bytes, the name 1 + 7 + 2 and IPv6 16 + 2, the
  // last two being the port. Skipping one byte too few or too many would shift the status line
  // that follows, and the answer could not be read.
  const Row rows[] = {
      {"IPv4", QByteArray("\x05\x00\x00\x01\x0a\x00\x00\x01\x00\x50", 10)},
      {"name of length 7: 9 more bytes", QByteArray("\x05\x00\x00\x03\x07"
                                                    "abcdefg"
                                                    "\x00\x50",
                                                    14)},
      {"IPv6", QByteArray("\x05\x00\x00\x04", 4) + QByteArray(16, '\x01') + QByteArray("\x00\x50", 2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    proxy.skript.antwort = row.antwort;
    // Sent directly behind the reply, so these bytes may arrive in the same read and have to be
    // passed on to the HTTP reader.
    proxy.skript.danach = ziel;
    proxy.skript.weiterleiten = false;
    const NetzAntwort a = runTask(netzAnfrage(QStringLiteral("GET"), QUrl(QStringLiteral("http://x.onion/"))));
    EXPECT_EQ(a.status, 200);
    // The second chunk has size 6 for five characters, as its last letter takes two bytes.
    EXPECT_EQ(a.body, QStringLiteral("vorab da!ä"));
  }
}

TEST_F(NetzwegTest, TunnelDialsDefaultPorts) {
  test::SocksProxy proxy;
  // The refusal with code 1 ends each attempt after the proxy has noted the port, so no target
  // server is needed.
  proxy.skript.antwort = QByteArray("\x05\x01\x00\x01", 4);
  ueber(proxy);
  struct Row {
    const char* adresse;
    int port;
    bool leitung;
  };
  // Without a port in the address, https and wss dial 443, http and ws 80; a port that is given
  // wins.
  const Row rows[] = {{"https://x.onion/a", 443, false},
                      {"http://x.onion/a", 80, false},
                      {"wss://x.onion/ws", 443, true},
                      {"ws://x.onion/ws", 80, true},
                      {"https://x.onion:8443/a", 8443, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.adresse);
    const QUrl url(QString::fromLatin1(row.adresse));
    const QString text =
        row.leitung ? fehlerTextVon(wsOeffnen(url)) : fehlerTextVon(netzAnfrage(QStringLiteral("GET"), url));
    EXPECT_EQ(text, QStringLiteral("SocksException: Verbindung abgelehnt (Code 1)"));
    ASSERT_FALSE(proxy.aufzeichnungen().isEmpty());
    // Each row adds one connection, so the last record belongs to this row.
    EXPECT_EQ(proxy.aufzeichnungen().last().port, row.port);
  }
}

TEST_F(NetzwegTest, WebSocketTextFramesBothWays) {
  WsTestServer server(*localhost);
  std::unique_ptr<WsLeitung> l = runTask(wsOeffnen(QUrl(QStringLiteral("wss://localhost:%1/ws").arg(server.port()))));
  LeitungsMitschrift m(*l);
  // The client has finished the handshake, but the server's own signal may still be waiting in the
  // event loop.
  ASSERT_TRUE(waitUntil([&] { return server.client != nullptr; }));

  // 70000 letters and a two-byte one make 70002 bytes, more than the 65535 of the 16-bit length,
  // so this frame needs the 64-bit form.
  const QString gross = QString(70'000, QLatin1Char('g')) + QStringLiteral("ß");
  l->sende(QStringLiteral("hallo"));
  l->sende(gross);
  ASSERT_TRUE(waitUntil([&] { return server.empfangen.size() == 2; }));
  EXPECT_EQ(server.empfangen, QStringList({QStringLiteral("hallo"), gross}));

  // 5002 bytes in frames of 1000 give one text frame and five continuation frames, the last
  // holding only the two bytes of the final letter.
  const QString zerteilt = QString(5000, QLatin1Char('z')) + QStringLiteral("ü");
  const QString riesig(100'000, QLatin1Char('r'));
  server.client->sendTextMessage(QStringLiteral("erste"));
  server.client->setOutgoingFrameSize(1000);  // five continuation frames and more
  server.client->sendTextMessage(zerteilt);
  // Back to the largest frame size, so that riesig comes as one frame with a 64-bit length.
  server.client->setOutgoingFrameSize(QWebSocket::maxOutgoingFrameSize());
  server.client->sendTextMessage(riesig);
  // Binary data is handed over as bytes in daten and is not decoded; 0xFF would not be valid
  // UTF-8.
  server.client->sendBinaryMessage(QByteArray("\x00\xFF", 2));
  ASSERT_TRUE(waitUntil([&] { return m.nachrichten.size() == 4; }));
  EXPECT_EQ(m.nachrichten[0].text, QStringLiteral("erste"));
  EXPECT_EQ(m.nachrichten[1].text, zerteilt);
  EXPECT_EQ(m.nachrichten[2].text, riesig);
  EXPECT_TRUE(m.nachrichten[3].binaer);
  EXPECT_EQ(m.nachrichten[3].daten, QByteArray("\x00\xFF", 2));
  for (const WsNachricht& n : m.nachrichten) EXPECT_FALSE(n.istFehler());

  server.client->ping("abc");
  ASSERT_TRUE(waitUntil([&] { return server.pongs.size() == 1; }));
  // The line answers a ping by itself with the same payload, while the test does nothing for it.
  EXPECT_EQ(server.pongs[0], "abc");

  runTask(l->schliesse());
  EXPECT_FALSE(l->offen());
  ASSERT_TRUE(waitUntil([&] { return m.zu && server.getrennt; }));
  // Sending on a closed line throws instead of dropping the text silently.
  EXPECT_THROW(l->sende(QStringLiteral("zu spaet")), StateError);
}

#if defined(Q_OS_LINUX)
// TCP_NODELAY of this process's TCP socket bound to local `port`; none when there is no such socket.
std::optional<int> ohneVerzoegerung(quint16 port) {
  // Tries the process's descriptors one by one; getsockname fails for those that are closed or no
  // sockets, and they are skipped.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage adresse{};
    // getsockname overwrites the length, so it is set anew on each pass.
    socklen_t laenge = sizeof adresse;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&adresse), &laenge) != 0) continue;
    quint16 lokal = 0;
    // The port sits in a different structure for each family and in network byte order, hence
    // ntohs in both branches.
    if (adresse.ss_family == AF_INET) {
      lokal = ntohs(reinterpret_cast<const sockaddr_in*>(&adresse)->sin_port);
    } else if (adresse.ss_family == AF_INET6) {
      lokal = ntohs(reinterpret_cast<const sockaddr_in6*>(&adresse)->sin6_port);
    }
    if (lokal != port) continue;
    int wert = 0;
    socklen_t groesse = sizeof wert;
    // A socket with the same port that is not TCP fails this call, and the search goes on.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &wert, &groesse) == 0) return wert;
  }
  return std::nullopt;
}

// A line's frames are small and each waits for an answer: with Nagle's algorithm on, a frame
// written while the one before is unacknowledged waits for the peer's delayed acknowledgement
// (tens of milliseconds per text).
TEST_F(NetzwegTest, ALineSendsSmallFramesAtOnceWithoutNaglesAlgorithm) {
  WsTestServer server(*localhost);
  std::unique_ptr<WsLeitung> l = runTask(wsOeffnen(QUrl(QStringLiteral("wss://localhost:%1/ws").arg(server.port()))));
  ASSERT_TRUE(waitUntil([&] { return server.client != nullptr; }));
  // The peer's port as the server sees it is the local port of the client's socket, and both ends
  // live in this process. If no socket is found, the empty optional differs from 1 and the check
  // fails as well.
  EXPECT_EQ(ohneVerzoegerung(server.client->peerPort()), 1);
  runTask(l->schliesse());
}
#endif

TEST_F(NetzwegTest, PeerCloseCodeIsReported) {
  WsTestServer server(*localhost);
  std::unique_ptr<WsLeitung> l = runTask(wsOeffnen(QUrl(QStringLiteral("wss://localhost:%1/ws").arg(server.port()))));
  LeitungsMitschrift m(*l);
  ASSERT_TRUE(waitUntil([&] { return server.client != nullptr; }));
  // 4410 lies in the range left to applications, 4000 to 4999, and has no enumerator in Qt, hence
  // the cast.
  server.client->close(static_cast<QWebSocketProtocol::CloseCode>(4410), QStringLiteral("abgemeldet"));
  ASSERT_TRUE(waitUntil([&] { return m.zu; }));
  EXPECT_EQ(l->schlusscode(), 4410);
  EXPECT_FALSE(l->offen());
  // A regular close is reported through the end of the stream and schlusscode(), not as a message.
  EXPECT_TRUE(m.nachrichten.empty());
  // We answered with the same code, so the server's close completed cleanly.
  ASSERT_TRUE(waitUntil([&] { return server.getrennt; }));
  EXPECT_EQ(server.schlusscodeBeimServer, 4410);
  runTask(l->schliesse());  // already ended: completes at once
}

TEST_F(NetzwegTest, LineReportsHandshakeFaultsAndProtocolBreaches) {
  HttpTestServer https(localhost.get());
  // This server has no /ws route and answers 404, so the upgrade is refused and the status appears
  // in the text.
  EXPECT_EQ(fehlerTextVon(wsOeffnen(QUrl(QStringLiteral("wss://localhost:%1/ws").arg(https.port)))),
            QStringLiteral("WsException: Verbindung wurde nicht auf WebSocket umgestellt (HTTP 404)"));
  RohWsServer falsch({}, false, true);
  EXPECT_EQ(fehlerTextVon(wsOeffnen(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(falsch.port())))),
            QStringLiteral("WsException: Sec-WebSocket-Accept passt nicht zum Schluessel"));

  // Frames in the same packet as the handshake answer are not lost; a masked frame
  // from the server ends the line with an error and our close code 1002.
  RohWsServer verstoss(wsRahmen(WsRahmen{true, WsOpcode::Text, "frueh"}) +
                       wsRahmen(WsRahmen{true, WsOpcode::Text, "x"}, QByteArray(4, '\x01')));
  // A masked frame is a breach because only clients may mask. The stream has to deliver "frueh"
  // first, then the error as its last message, and then end.
  std::unique_ptr<WsLeitung> l = runTask(wsOeffnen(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(verstoss.port()))));
  LeitungsMitschrift m(*l);
  ASSERT_TRUE(waitUntil([&] { return m.zu; }));
  ASSERT_EQ(m.nachrichten.size(), 2u);
  EXPECT_EQ(m.nachrichten[0].text, QStringLiteral("frueh"));
  ASSERT_TRUE(m.nachrichten[1].istFehler());
  try {
    // The error travels as an exception pointer, so its type and text can be read only by throwing
    // it again.
    std::rethrow_exception(m.nachrichten[1].fehler);
  } catch (const WsException& e) {
    EXPECT_EQ(e.text(), QStringLiteral("WsException: maskierter Rahmen vom Server"));
  }
  EXPECT_FALSE(l->offen());
  ASSERT_TRUE(waitUntil([&] { return verstoss.getrennt; }));
  // The close frame tells the server the reason: 1002 is the code for a protocol error.
  EXPECT_EQ(ersterClientRahmen(verstoss.empfangen), (WsRahmen{true, WsOpcode::Schluss, wsSchlussNutzlast(1002)}));

  // A connection that just drops ends the line without a code and without an error.
  RohWsServer abbruch(wsRahmen(WsRahmen{true, WsOpcode::Text, "letzte"}), true);
  std::unique_ptr<WsLeitung> l2 = runTask(wsOeffnen(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(abbruch.port()))));
  LeitungsMitschrift m2(*l2);
  ASSERT_TRUE(waitUntil([&] { return m2.zu; }));
  ASSERT_EQ(m2.nachrichten.size(), 1u);
  EXPECT_EQ(m2.nachrichten[0].text, QStringLiteral("letzte"));
  // No close frame arrived, so there is no code, unlike a peer that closes with one.
  EXPECT_FALSE(l2->schlusscode().has_value());
  EXPECT_FALSE(l2->offen());

  // Our close carries no code; a peer that never answers it is cut off after the limit.
  Netzweg::fristen.schliessen = 200ms;
  RohWsServer taub({});
  std::unique_ptr<WsLeitung> l3 = runTask(wsOeffnen(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(taub.port()))));
  auto schluss = l3->schliesse();
  // An empty close frame from a client is 2 bytes of header and 4 of mask, so six bytes mean that
  // it has arrived whole.
  ASSERT_TRUE(waitUntil([&] { return taub.empfangen.size() >= 6; }));
  QCoreApplication::processEvents();
  // The close has been sent, but schliesse() goes on waiting for the peer's answer until the
  // limit.
  EXPECT_FALSE(schluss.isReady());
  uhr.advance(200ms);
  runTask(std::move(schluss));
  EXPECT_FALSE(l3->offen());
  EXPECT_FALSE(l3->schlusscode().has_value());
  ASSERT_TRUE(waitUntil([&] { return taub.getrennt; }));
  EXPECT_EQ(ersterClientRahmen(taub.empfangen), (WsRahmen{true, WsOpcode::Schluss, {}}));
}

TEST_F(NetzwegTest, BreachByAPeerThatStopsReadingEndsTheLineInTime) {
  Netzweg::fristen.schliessen = 200ms;
  RohWsServer server({});
  server.taub = true;
  std::unique_ptr<WsLeitung> l = runTask(wsOeffnen(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.port()))));
  LeitungsMitschrift m(*l);
  ASSERT_TRUE(waitUntil([&] { return server.client != nullptr; }));
  // Far more than the kernel's buffers hold: our close frame queues up behind it.
  const QString viel(1 << 20, QLatin1Char('v'));
  // 24 texts of 1 MiB each. sende() queues and returns, so the loop ends although the server reads
  // none of it.
  for (int i = 0; i < 24; ++i) l->sende(viel);
  // Only the direction to the server is blocked, so the client still receives this masked frame
  // and notices the breach.
  server.client->write(wsRahmen(WsRahmen{true, WsOpcode::Text, "x"}, QByteArray(4, '\x01')));

  // Once our close frame is queued, no data frame may follow it.
  ASSERT_TRUE(waitUntil([&] { return !l->offen(); }));
  EXPECT_THROW(l->sende(QStringLiteral("nach dem Schluss")), StateError);
  QCoreApplication::processEvents();
  EXPECT_FALSE(m.zu);  // the deaf peer holds the close until the limit
  uhr.advance(200ms);
  ASSERT_TRUE(waitUntil([&] { return m.zu; }));
  // The error is the only message, even though the close had to be cut off by the limit.
  ASSERT_EQ(m.nachrichten.size(), 1u);
  EXPECT_TRUE(m.nachrichten[0].istFehler());
  // The line has ended already, so this completes without moving the clock again.
  runTask(l->schliesse());
}

TEST_F(NetzwegTest, DroppingALineWhileItReadsIsSafe) {
  WsTestServer server(*localhost);
  std::unique_ptr<WsLeitung> l = runTask(wsOeffnen(QUrl(QStringLiteral("wss://localhost:%1/ws").arg(server.port()))));
  bool zu = false;
  // Refers to the local zu, which is declared earlier and so outlives the subscription.
  auto abo = l->eingang().listen([](const WsNachricht&) {}, [&zu] { zu = true; });
  ASSERT_TRUE(waitUntil([&] { return server.client != nullptr; }));
  QCoreApplication::processEvents();  // the reader starts and waits for bytes
  l.reset();
  // Destroying the line must still end the stream for its listener and drop the connection to the
  // server.
  EXPECT_TRUE(waitUntil([&] { return zu && server.getrennt; }));
}

}  // namespace
}  // namespace kelto
