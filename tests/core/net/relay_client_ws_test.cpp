// The relay client's WebSocket line: two clients through kelto-relay's server on a loopback
// listener, and a scripted WebSocket server for what the relay never does. Time limits run on
// a manual clock.
#include "base/codec.h"
#include "base/secret.h"
#include "core/crypto/kelto_address.h"
#include "core/net/relay_client/relay_client.h"
#include "core/net/relay_client_hilfe.h"
#include "core/wire/etiketten.h"
#include "kern/kern.h"
#include "kern/zugang.h"
#include "support/run_task.h"
#include "tools/relay/relay_hilfe.h"

#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtEndian>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::grundVon;
using test::Mitschrift;
using test::runTask;
using test::waitUntil;

// Each test gets its own relay core on a loopback port and two identities, a and b, with one
// device numbered 1 for each. The clients speak to that relay over real sockets, so only time
// limits follow the manual clock.
class RelayClientLeitungTest : public ::testing::Test, protected relay::test::KernAufLoopback {
 protected:
  void SetUp() override {
    relay::Optionen o;
    o.namen = {QStringLiteral("127.0.0.1")};
    ASSERT_TRUE(starteKern(o));
  }

  // A registered client of device 1 with its device key.
  std::unique_ptr<RelayClient> angemeldet(const relay::test::Identitaet& wer, const relay::test::Geraet& g) {
    // No device id is handed to the constructor. The identity is cloned so that several clients
    // can log in as the same person, as cb and cb2 do.
    auto c = std::make_unique<RelayClient>(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)), std::nullopt,
                                           wer.id.clone());
    // The device key is a plain field set after construction, which lets a test swap it between
    // registration and login.
    c->geraeteSchluessel = g.schluessel.clone();
    return c;
  }
  // Publishes a list with device 1, signed with the device key and the identity, and then the key
  // bundle. Run it before connect(): without a list the relay closes the line during login. Each
  // step is awaited, so the list is in place when the registration starts.
  void registriere(RelayClient& c, const relay::test::Identitaet& wer, const relay::test::Geraet& g) {
    runTask(c.setzeGeraeteliste(Geraeteliste::unterschreibe(1, {{1, g.roh(), {}}}, g.schluessel, wer.id, 1)));
    runTask(c.registriere(relay::test::buendel(wer, std::nullopt, 1, 5, 1, 1)));
  }

  // The clock stands before the scope that installs it. Members are built in order and destroyed
  // in reverse, so the scope ends while its clock still exists.
  async::ManualClock uhr;
  const async::ScopedClock uhrGilt{uhr};
  relay::test::Identitaet a;
  relay::test::Identitaet b;
  relay::test::Geraet a1{1};
  relay::test::Geraet b1{1};
};

// Follows messages from a to b through three states: b connected, b away, and b back with a new
// client. The final part asks the relay for a storage token.
TEST_F(RelayClientLeitungTest, NachrichtAnBQuittiertGepuffertUndInReihenfolge) {
  auto ca = angemeldet(a, a1);
  auto cb = angemeldet(b, b1);
  registriere(*ca, a, a1);
  registriere(*cb, b, b1);
  // grundVon runs the task and yields the reason of its failure, here that of a send before
  // connect().
  EXPECT_EQ(grundVon(ca->send(b.adresse, "x")), QStringLiteral("nicht verbunden"));
  runTask(ca->connect());
  runTask(cb->connect());
  EXPECT_TRUE(ca->isConnected());
  // A second connect() on an open line is refused and leaves the first one usable, as the sends
  // below show.
  EXPECT_EQ(grundVon(ca->connect()), QStringLiteral("bereits verbunden"));
  {
    // The recorder lives in its own block, so it is gone before cb is disposed of.
    Mitschrift mb(*cb);
    runTask(ca->send(b.adresse, "eins"));
    ASSERT_TRUE(waitUntil([&] { return !mb.von<RelayMessage>().empty(); }));
    const auto m = mb.von<RelayMessage>()[0];
    EXPECT_EQ(m->from, a.adresse);
    EXPECT_EQ(m->fromDevice, 1);
    EXPECT_EQ(m->umschlag, QByteArray("eins"));
    ASSERT_TRUE(m->q.has_value());
    // The queue number names the message to the relay. Without this acknowledgement "eins" would
    // stay queued and reach b's next client ahead of "zwei".
    cb->bestaetigeEmpfang(*m->q);
  }
  // b must be offline before the next sends, otherwise they would be delivered at once instead of
  // waiting in the queue.
  runTask(cb->dispose());
  EXPECT_FALSE(cb->isConnected());

  // Queued while b is away, delivered in order to b's next client.
  runTask(ca->send(b.adresse, "zwei"));
  // One message goes to the address and one to device 1 by number. Both must end up in the same
  // queue, in sending order.
  runTask(ca->sendeAnGeraet(b.adresse, 1, "drei"));
  auto cb2 = angemeldet(b, b1);
  // The recorder is attached before connect(), because queued messages may arrive as soon as the
  // login is through.
  Mitschrift mb2(*cb2);
  runTask(cb2->connect());
  ASSERT_TRUE(waitUntil([&] { return mb2.von<RelayMessage>().size() >= 2; }));
  const auto ms = mb2.von<RelayMessage>();
  // The wait above ends at two messages. If "eins" came again, it would show either as a third
  // entry here or as the first entry below.
  ASSERT_EQ(ms.size(), 2u) << "the acknowledged first message came again";
  EXPECT_EQ(ms[0]->umschlag, QByteArray("zwei"));
  EXPECT_EQ(ms[1]->umschlag, QByteArray("drei"));

  // A storage token for a valid id; a malformed id is refused here.
  const QString kennung = QString(52, QLatin1Char('a'));
  const Marke marke = runTask(ca->holeMarke(kennung, 1000));
  EXPECT_EQ(marke.kennung, kennung);
  EXPECT_EQ(marke.groesse, 1000);
  EXPECT_FALSE(marke.token.isEmpty());
  // This id also has 52 characters, so the length is right and the capital letter alone causes the
  // refusal.
  EXPECT_EQ(grundVon(ca->holeMarke(QStringLiteral("A") + QString(51, QLatin1Char('a')), 1)),
            QStringLiteral("Kennung ungueltig"));
  runTask(cb2->dispose());
  runTask(ca->dispose());
}

// Separates two refusals: a device that the relay has no list for, and a listed device whose login
// is signed with the wrong key.
TEST_F(RelayClientLeitungTest, UnbekanntesGeraetUndVerfaelschteSignatur) {
  // No device list yet: the relay closes with 4410 before the login.
  auto c = angemeldet(a, a1);
  try {
    runTask(c->connect());
    ADD_FAILURE() << "login went through";
  } catch (const RelayAbgemeldetFehler& e) {
    // The specific exception is caught first. Any other RelayException means that the login failed
    // for a different reason, which is then printed.
    EXPECT_EQ(e.reason(), QStringLiteral("dieses Geraet steht nicht in der Geraeteliste"));
  } catch (const RelayException& e) {
    ADD_FAILURE() << e.reason().toStdString();
  }
  runTask(c->dispose());
  // Registered, but the device key signing the login is not on the list: refused.
  auto c2 = angemeldet(a, a1);
  registriere(*c2, a, a1);
  // The relay's list still holds the key of a1, while the login now signs with a fresh one.
  // Identity and device number stay the same, so the key is the sole difference.
  c2->geraeteSchluessel = signalproto::PrivateKey::generate();
  EXPECT_THROW(runTask(c2->connect()), RelayException);
  runTask(c2->dispose());
}

// A WebSocket server whose frames the test writes by hand.
class SkriptLeitung : public QObject {
 public:
  // Port 0 lets the system choose a free port, which basis() then reads back. A new connection
  // replaces ws and pfad, while empfangen keeps growing across connections until a test clears it.
  SkriptLeitung() : server(QStringLiteral("skript"), QWebSocketServer::NonSecureMode) {
    server.listen(QHostAddress::LocalHost, 0);
    connect(&server, &QWebSocketServer::newConnection, this, [this] {
      ws = server.nextPendingConnection();
      // Moves the socket from the server to this object, which now owns it.
      ws->setParent(this);
      pfad = ws->requestUrl();
      connect(ws, &QWebSocket::textMessageReceived, this,
              [this](const QString& t) { empfangen.push_back(Json::parse(t.toStdString())); });
    });
  }
  // The base has a path of its own, so a test can check that the client appends to it: /relay/
  // becomes /relay/ws.
  QUrl basis() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/relay/").arg(server.serverPort())); }
  // Needs a connection: ws is null until the server has accepted one, which verbinde() waits for.
  void sende(const Json& j) { ws->sendTextMessage(QString::fromUtf8(json::compact(j))); }
  void challenge(const QByteArray& nonce, const Json& relay = Json()) {
    Json c{{"type", "challenge"}, {"nonce", nonce.toBase64().toStdString()}};
    // A null value leaves the field out altogether instead of sending "relay": null.
    if (!relay.is_null()) c["relay"] = relay;
    sende(c);
  }

  QWebSocketServer server;
  // Points to the latest connection. Set it back to null before opening another line, or a wait
  // for the new socket would end at once on the old one.
  QWebSocket* ws = nullptr;
  QUrl pfad;
  std::vector<Json> empfangen;
};

// Pairs a client with the scripted server. The clients get no device key, and the test decides
// when the server answers and when time passes.
class RelayClientSkriptTest : public ::testing::Test {
 protected:
  RelayClient client(std::optional<std::int64_t> geraet = std::nullopt) {
    return RelayClient(skript.basis(), geraet, ich.id.clone());
  }
  // Waits until the next timer on the manual clock is due in exactly s, for example 15,000,000
  // microseconds for 15 s. Advancing before the client has set its timer would let the time pass
  // unnoticed, and the timer would then never fall due.
  void warteAufPause(std::chrono::seconds s) {
    ASSERT_TRUE(waitUntil([&] {
      const auto due = uhr.nextDueMicros();
      return due && *due - uhr.nowMicros() == s.count() * 1'000'000;
    }));
  }
  // Opens the line and waits for the server's side.
  QCoro::Task<> verbinde(RelayClient& c) {
    // The task starts running when it is created and is returned unfinished, because the server
    // has not answered the login yet. The caller sends the answer first and waits for the task
    // afterwards.
    auto t = c.connect();
    EXPECT_TRUE(waitUntil([&] { return skript.ws != nullptr; }));
    return t;
  }
  // Opens the line and lets the scripted relay accept the login.
  void meldeAn(RelayClient& c) {
    auto t = verbinde(c);
    // The script accepts the login without a challenge. "fluechtig" announces that the relay takes
    // transient frames; without it sendeFluechtig() is refused.
    skript.sende({{"type", "auth_result"}, {"ok", true}, {"fluechtig", true}});
    runTask(std::move(t));
  }

  async::ManualClock uhr;
  const async::ScopedClock uhrGilt{uhr};
  SkriptLeitung skript;
  relay::test::Identitaet ich;
};

// The form of the signed bytes depends on the "relay" field of the challenge and on whether the
// client has a device id. The test rebuilds the bytes and checks the signature against the
// identity's public key.
TEST_F(RelayClientSkriptTest, SignierteBytesJeAnmeldeform) {
  const QByteArray nonce = randomBytes(32);
  struct Fall {
    std::optional<std::int64_t> geraet;
    Json relay;
    QByteArray signiert;
  };
  char id3[4];
  // The device id is signed as four bytes, most significant first: 3 becomes 00 00 00 03.
  qToBigEndian<quint32>(3, id3);
  // The named form binds the signature to the relay's host, the address and the device. It
  // contains a 1 although this client was created without a device id.
  const QByteArray benannt1 =
      etiketten::alsBytes(etiketten::kAnmeldung).toByteArray() + "127.0.0.1\n" + ich.adresse.toUtf8() + "\n1\n" + nonce;
  // A list that names another relay gives the bare nonce. The right name as a plain string instead
  // of a list does not count either, so the nonce is followed by the device id. The named form
  // needs a list that contains the host.
  const std::vector<Fall> faelle = {
      {std::nullopt, Json::array({"anderer"}), nonce},
      {3, "127.0.0.1", nonce + QByteArray(id3, 4)},
      {std::nullopt, Json::array({"127.0.0.1"}), benannt1},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(json::compact(f.relay).toStdString());
    skript.ws = nullptr;
    // Cleared so that empfangen[0] below is the answer of this client and not of the previous one.
    skript.empfangen.clear();
    RelayClient c = client(f.geraet);
    auto t = verbinde(c);
    EXPECT_EQ(skript.pfad.path(), QStringLiteral("/relay/ws"));
    EXPECT_EQ(skript.pfad.query(), QStringLiteral("user_id=") + ich.adresse +
                                       (f.geraet ? QStringLiteral("&device_id=%1").arg(*f.geraet) : QString()));
    skript.challenge(nonce, f.relay);
    ASSERT_TRUE(waitUntil([&] { return !skript.empfangen.empty(); }));
    const Json& antwort = skript.empfangen[0];
    EXPECT_TRUE(ich.id.keyPair().publicKey().verifySignature(
        f.signiert, codec::base64Decode(QString::fromStdString(antwort["signature"].get<std::string>()))));
    // The answer repeats the relay's name only when the signature covers it.
    EXPECT_EQ(antwort.contains("relay"), f.signiert == benannt1);
    EXPECT_EQ(antwort["empfangsnachweis"], true);
    EXPECT_FALSE(antwort.contains("geraete_signatur"));
    Mitschrift m(c);
    // The version comes with blanks around it, which the event no longer has. "fluechtig" is
    // missing on purpose, so the send below must be refused.
    skript.sende({{"type", "auth_result"}, {"ok", true}, {"neueste", " 2.10.3-beta "}});
    runTask(std::move(t));
    ASSERT_TRUE(waitUntil([&] { return !m.von<RelayNeuesteFassung>().empty(); }));
    EXPECT_EQ(m.von<RelayNeuesteFassung>()[0]->fassung, QStringLiteral("2.10.3-beta"));
    EXPECT_EQ(grundVon(c.sendeFluechtig(ich.adresse, std::nullopt, "x")),
              QStringLiteral("dieser Relay kennt keine fluechtigen Rahmen"));
    runTask(c.dispose());
  }
}

// Goes through the ways a login can fail. In each block connect() must end with its own reason,
// and the client must still be disposable.
TEST_F(RelayClientSkriptTest, AnmeldungScheitert) {
  // A nonce of 31 bytes: protocol error, the login fails, the line is closed.
  {
    RelayClient c = client();
    Mitschrift m(c);
    auto t = verbinde(c);
    // One byte short of the 32 that the signing test uses. The failure surfaces twice with
    // different texts: as the reason of connect() and as a protocol error event.
    skript.challenge(randomBytes(31));
    EXPECT_EQ(grundVon(std::move(t)), QStringLiteral("der Server hat eine unzulaessige Challenge geschickt"));
    ASSERT_TRUE(waitUntil([&] { return !m.von<RelayProtocolError>().empty(); }));
    EXPECT_EQ(m.von<RelayProtocolError>()[0]->reason, QStringLiteral("Challenge mit unzulaessiger Nonce-Laenge"));
    EXPECT_FALSE(c.isConnected());
    runTask(c.dispose());
  }
  // "ok" as a text is a refusal.
  {
    skript.ws = nullptr;
    RelayClient c = client();
    auto t = verbinde(c);
    skript.sende({{"type", "auth_result"}, {"ok", "true"}});
    EXPECT_EQ(grundVon(std::move(t)), QStringLiteral("der Server hat die Anmeldung abgelehnt"));
    runTask(c.dispose());
  }
  // Close codes before the login.
  for (const auto& [code, grund] : std::vector<std::pair<int, QString>>{
           {4401, QStringLiteral("der Relay kennt dieses Geraet nicht")},
           {4410, QStringLiteral("dieses Geraet steht nicht in der Geraeteliste")},
           {4000, QStringLiteral("Verbindung vor der Anmeldung beendet (Code 4000)")}}) {
    // The first two codes have texts of their own; another code such as 4000 falls back to a
    // general text that quotes the number.
    skript.ws = nullptr;
    RelayClient c = client();
    auto t = verbinde(c);
    // The cast is needed because these application codes are not among the named values of Qt's
    // enum.
    skript.ws->close(static_cast<QWebSocketProtocol::CloseCode>(code));
    EXPECT_EQ(grundVon(std::move(t)), grund);
    runTask(c.dispose());
  }
  // A server that stays silent: the login time-out, then the line is closed.
  {
    skript.ws = nullptr;
    RelayClient c = client();
    auto t = verbinde(c);
    warteAufPause(15s);
    uhr.advance(15s);
    EXPECT_EQ(grundVon(std::move(t)), QStringLiteral("Anmeldung hat zu lange gedauert"));
    EXPECT_FALSE(c.isConnected());
    runTask(c.dispose());
  }
}

// Queue numbers and device ids are truncated to integers; one that no 64-bit integer holds
// makes the frame unusable, and it is dropped like any other malformed message.
TEST_F(RelayClientSkriptTest, ZahlenDerNachrichtMuessenPassen) {
  RelayClient c = client();
  Mitschrift m(c);
  meldeAn(c);

  struct Fall {
    const char* name;
    const char* feld;
    Json wert;
    std::optional<std::int64_t> q;  // expected; with `geraet`, nullopt in both means dropped
    std::optional<std::int64_t> geraet;
  };
  // Fractions are cut towards zero: 7.9 gives 7 and -3.5 gives -3. 9223372036854775808.0 is 2^63,
  // one more than the largest signed 64-bit integer. Rows about "q" expect device 1, the value for
  // a frame without "from_device"; rows about the device expect no q.
  const std::vector<Fall> faelle = {
      {"q ganz", "q", 7, 7, 1},
      {"q Bruch", "q", 7.9, 7, 1},
      {"q negativer Bruch", "q", -3.5, -3, 1},
      {"q riesig", "q", 1e300, std::nullopt, std::nullopt},
      {"q riesig negativ", "q", -1e300, std::nullopt, std::nullopt},
      {"q knapp zu gross", "q", 9223372036854775808.0, std::nullopt, std::nullopt},
      {"q ohne Vorzeichen zu gross", "q", std::uint64_t{18446744073709551615u}, std::nullopt, std::nullopt},
      {"Geraet als Bruch", "from_device", 2.0, std::nullopt, 2},
      {"Geraet riesig", "from_device", 1e300, std::nullopt, std::nullopt},
      {"Geraet riesig negativ", "from_device", -1e300, std::nullopt, std::nullopt},
  };
  for (const Fall& f : faelle) {
    // The name of the case travels as the message content, so an arrival can be matched to its
    // row.
    Json rahmen = {{"type", "message"}, {"ciphertext", QByteArray(f.name).toBase64().toStdString()}};
    rahmen[f.feld] = f.wert;
    skript.sende(rahmen);
  }
  // The closing message marks the end. Frames are handled in order, so once it has arrived, a case
  // that is still missing was dropped and is not merely late.
  skript.sende({{"type", "message"}, {"ciphertext", QByteArray("ende").toBase64().toStdString()}});
  ASSERT_TRUE(waitUntil([&] {
    const auto alle = m.von<RelayMessage>();
    return !alle.empty() && alle.back()->umschlag == "ende";
  }));
  std::map<QByteArray, std::shared_ptr<const RelayMessage>> angekommen;
  for (const auto& n : m.von<RelayMessage>()) angekommen[n->umschlag] = n;
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const auto it = angekommen.find(QByteArray(f.name));
    if (!f.geraet) {
      EXPECT_EQ(it, angekommen.end());
      continue;
    }
    ASSERT_NE(it, angekommen.end());
    EXPECT_EQ(it->second->q, f.q);
    EXPECT_EQ(it->second->fromDevice, *f.geraet);
  }
  runTask(c.dispose());
}

// The number of recorded frames runs on through the whole test: 1, 2, 3, 4, then 34 and 35. A new
// step that sends something shifts the counts after it.
TEST_F(RelayClientSkriptTest, QuittungenFehlerUndMarken) {
  RelayClient c = client();
  Mitschrift m(c);
  meldeAn(c);

  // An error frame with the message's id fails it with the relay's reason.
  auto s1 = c.send(ich.adresse, "a");
  ASSERT_TRUE(waitUntil([&] { return !skript.empfangen.empty(); }));
  // The client chooses the id, so the script has to read it before it can answer. This is a copy,
  // since a reference would dangle when the vector grows.
  const Json f1 = skript.empfangen.back();
  EXPECT_EQ(f1["type"], "message");
  EXPECT_FALSE(f1.contains("to_device"));
  skript.sende({{"type", "error"}, {"id", f1["id"]}, {"reason", "zu gross"}});
  EXPECT_EQ(grundVon(std::move(s1)), QStringLiteral("zu gross"));

  // No ack: the waiter runs into its time-out.
  auto s2 = c.sendeFluechtig(ich.adresse, 2, "b");
  ASSERT_TRUE(waitUntil([&] { return skript.empfangen.size() == 2; }));
  EXPECT_EQ(skript.empfangen.back()["fluechtig"], true);
  EXPECT_EQ(skript.empfangen.back()["to_device"], 2);
  warteAufPause(20s);
  uhr.advance(20s);
  EXPECT_EQ(grundVon(std::move(s2)), QStringLiteral("keine Bestaetigung vom Server"));

  // Unknown ids: an ack is ignored, an error becomes a protocol error; unknown types too.
  skript.sende({{"type", "ack"}, {"id", "99-1"}});
  skript.sende({{"type", "error"}, {"id", "99-2"}, {"reason", "wer?"}});
  skript.sende({{"type", "seltsam"}});
  skript.sende({{"nix", 1}});
  skript.ws->sendTextMessage(QStringLiteral("[1]"));
  // Five frames give four errors, because the unknown ack is silent. An object without "type" is
  // reported as type null, while [1] is valid JSON but not an object and counts as unreadable.
  ASSERT_TRUE(waitUntil([&] { return m.von<RelayProtocolError>().size() == 4; }));
  const auto p = m.von<RelayProtocolError>();
  EXPECT_EQ(p[0]->reason, QStringLiteral("wer?"));
  EXPECT_EQ(p[1]->reason, QStringLiteral("unbekannte Nachrichtenart: seltsam"));
  EXPECT_EQ(p[2]->reason, QStringLiteral("unbekannte Nachrichtenart: null"));
  EXPECT_EQ(p[3]->reason, QStringLiteral("unlesbare Antwort"));

  // A message frame without "from", "q" and "from_device".
  skript.sende({{"type", "message"}, {"ciphertext", QByteArray("u").toBase64().toStdString()}});
  ASSERT_TRUE(waitUntil([&] { return !m.von<RelayMessage>().empty(); }));
  EXPECT_EQ(m.von<RelayMessage>()[0]->from, QString());
  EXPECT_EQ(m.von<RelayMessage>()[0]->fromDevice, 1);
  EXPECT_FALSE(m.von<RelayMessage>()[0]->q.has_value());

  // A second token request for the same id replaces the first: the first runs into its
  // time-out, the second gets the token.
  const QString kennung = QString(52, QLatin1Char('b'));
  auto m1 = c.holeMarke(kennung, 5);
  ASSERT_TRUE(waitUntil([&] { return skript.empfangen.size() == 3; }));
  uhr.advance(10s);
  auto m2 = c.holeMarke(kennung, 5);
  ASSERT_TRUE(waitUntil([&] { return skript.empfangen.size() == 4; }));
  // By now the first request has waited 20 s and the second 10 s, so the time-out hits the first
  // alone.
  uhr.advance(10s);
  EXPECT_EQ(grundVon(std::move(m1)), QStringLiteral("keine Erlaubnis vom Server"));
  // The answer has no request id; "kennung" is what links it to the waiting request.
  skript.sende(
      {{"type", "blob_marke_ok"}, {"kennung", kennung.toStdString()}, {"groesse", 5}, {"ablauf", 77}, {"marke", "m"}});
  const Marke bm = runTask(std::move(m2));
  EXPECT_EQ(bm.ablauf, 77);

  // Cover traffic: sizes in three bands.
  for (int i = 0; i < 30; ++i) c.sendeGeraeusch();
  ASSERT_TRUE(waitUntil([&] { return skript.empfangen.size() == 34; }));
  for (std::size_t i = 4; i < 34; ++i) {
    const Json& g = skript.empfangen[i];
    EXPECT_EQ(g["type"], "geraeus");
    EXPECT_EQ(g["to"].get<std::string>().size(), 56u);
    const auto n = codec::base64Decode(QString::fromStdString(g["ciphertext"].get<std::string>())).size();
    // The bands are 40 values wide and start 256 bytes apart, at 316, 572 and 828. Sizes vary
    // within them, so the test checks membership and not exact values.
    EXPECT_TRUE((n >= 316 && n <= 355) || (n >= 572 && n <= 611) || (n >= 828 && n <= 867)) << n;
  }

  // The line ends: waiting messages fail, a disconnect event follows.
  auto s3 = c.send(ich.adresse, "c");
  // Once the frame has reached the server, the send is waiting for its acknowledgement, and
  // closing the line has something to fail.
  ASSERT_TRUE(waitUntil([&] { return skript.empfangen.size() == 35; }));
  skript.ws->close();
  EXPECT_EQ(grundVon(std::move(s3)), QStringLiteral("Verbindung beendet"));
  ASSERT_TRUE(waitUntil([&] { return !m.von<RelayDisconnected>().empty(); }));
  runTask(c.dispose());
}

}  // namespace
}  // namespace kelto
