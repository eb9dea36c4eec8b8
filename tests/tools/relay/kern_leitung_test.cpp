// The relay's WebSocket lines and the storage routes, in-process on a loopback listener and a
// manual clock.
#include "base/codec.h"
#include "core/store/sqlite_zugang_native.h"
#include "kern/kern.h"
#include "kern/leitung.h"
#include "kern/post.h"
#include "kern/sqlite_speicher.h"
#include "kern/zugang.h"
#include "relay_hilfe.h"
#include "support/test_ca.h"
#include "support/test_random.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <array>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>

namespace kelto::relay::test {
namespace {

// A line of raw frames from the loopback peer; what the relay sends is collected as it comes.
struct Rahmenleitung {
  explicit Rahmenleitung(quint16 port) {
    QObject::connect(&s, &QIODevice::readyRead, [this] { ein += s.readAll(); });
    s.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(warte([&] { return s.state() == QAbstractSocket::ConnectedState; }));
  }
  // The upgrade to a line of `adresse`: the status of the relay's answer; `detail` gets its body.
  // `mitAnfrage` goes out in the same write as the request.
  int oeffne(const QString& adresse, QByteArray* detail = nullptr, const QByteArray& mitAnfrage = {}) {
    s.write(upgradeAnfrage(adresse) + mitAnfrage);
    if (!warte([&] { return ein.contains("\r\n\r\n") || beendet(s); })) return 0;
    const qsizetype ende = ein.indexOf("\r\n\r\n");
    if (ende < 0) return 0;
    const int status = ein.mid(9, 3).toInt();
    ein.remove(0, ende + 4);
    if (detail && status != 101) {
      warte([&] { return beendet(s) || json::tryParse(ein).has_value(); });
      *detail = ein;
    }
    return status;
  }
  // The next frame the relay sent; nothing once the connection ended without one.
  std::optional<WsRahmen> rahmen() {
    std::optional<WsRahmen> r;
    warte([&] {
      r = wsRahmen(ein);
      return r || beendet(s);
    });
    return r;
  }
  // Waits until the relay has read all that was sent: the answer to a ping comes back after it.
  bool gelesen() {
    s.write(clientRahmen(9, "da?"));
    for (auto r = rahmen(); r; r = rahmen()) {
      if (r->opcode == 10) return r->nutzlast == "da?";
    }
    return false;
  }

  QTcpSocket s;
  QByteArray ein;
};

class RelayLeitungTest : public ::testing::Test, protected KernAufLoopback {
 protected:
  async::ManualClock& uhr = serverUhr;
  Identitaet ich;
  Geraet g1{1};
  Geraet g2{2};
  Geraet g3{3};

  void SetUp() override { starte({}); }

  void starte(Optionen o, bool testModus = true) {
    if (o.namen.isEmpty()) o.namen = {QStringLiteral("localhost")};
    ASSERT_TRUE(starteKern(std::move(o), testModus));
  }

  Antwort post(const QString& pfad, const Json& body) { return kern->http(anfrage("POST", pfad, body)); }

  void registriere(const Geraet& g, const Identitaet& wer) {
    const std::optional<std::int64_t> id = g.id == 1 ? std::nullopt : std::optional<std::int64_t>(g.id);
    Json c{{"user_id", wer.adresse.toStdString()}};
    if (id) c["device_id"] = *id;
    const Antwort n = post(QStringLiteral("/register/challenge"), c);
    const QByteArray nonce =
        codec::base64Decode(QString::fromStdString(Json::parse(n.body.toStdString())["nonce"].get<std::string>()));
    const Antwort a = post(QStringLiteral("/register"), registrierung(wer, &g, buendel(wer, id, 1, 30, 1, 6), nonce));
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
  }

  void einrichten(const std::vector<const Geraet*>& geraete, const Identitaet& wer) {
    ASSERT_EQ(post(QStringLiteral("/geraeteliste"), wer.liste(1, geraete, *geraete.front())).status, 200);
    for (const Geraet* g : geraete) registriere(*g, wer);
  }

  QUrl url(const QString& adresse, std::optional<std::int64_t> geraet,
           const QString& host = QStringLiteral("127.0.0.1")) {
    QUrl u(QStringLiteral("ws://%1:%2/ws?user_id=%3").arg(host).arg(port).arg(adresse));
    if (geraet) u.setQuery(u.query() + QStringLiteral("&device_id=") + QString::number(*geraet));
    return u;
  }

  // A logged-in line of a device.
  std::unique_ptr<TestLeitung> angemeldet(const Identitaet& wer, const Geraet& g) {
    auto l =
        std::make_unique<TestLeitung>(url(wer.adresse, g.id == 1 ? std::nullopt : std::optional<std::int64_t>(g.id)));
    l->melde(wer, &g, g.id, g.id != 1);
    const Json r = l->naechster("auth_result");
    EXPECT_EQ(r.value("ok", Json()), true) << r.dump();
    return l;
  }

  // Each identity with device 1 on a list of its own; logged-in lines of device 1 of the last
  // `anzahl` of them, in their order.
  std::vector<std::unique_ptr<TestLeitung>> mitLeitungen(const std::vector<const Identitaet*>& wer,
                                                         std::size_t anzahl) {
    for (const Identitaet* w : wer) einrichten({&g1}, *w);
    std::vector<std::unique_ptr<TestLeitung>> leitungen;
    for (std::size_t i = wer.size() - anzahl; i < wer.size(); ++i) leitungen.push_back(angemeldet(*wer[i], g1));
    return leitungen;
  }

  Antwort ablegen(const QString& k, const QByteArray& body, const QByteArray& marke, qint64 ablauf, qint64 groesse) {
    Anfrage a = anfrage("PUT", QStringLiteral("/ablegen/") + k);
    a.body = body;
    a.kopf = {qMakePair(QByteArray("Content-Length"), QByteArray::number(body.size())),
              qMakePair(QByteArray("X-Kelto-Size"), QByteArray::number(groesse)),
              qMakePair(QByteArray("X-Kelto-Expires"), QByteArray::number(ablauf)),
              qMakePair(QByteArray("X-Kelto-Token"), marke)};
    return kern->http(a);
  }

  // Asks for a token on a logged-in line and stores the piece with it.
  Antwort legeAbMitMarke(TestLeitung& l, const QString& kennung, const QByteArray& stueck) {
    l.sende(Json{{"type", "blob_marke"}, {"kennung", kennung.toStdString()}, {"groesse", stueck.size()}});
    const Json m = l.naechster("blob_marke_ok");
    if (m.is_null()) return Antwort::fehler(0, QStringLiteral("keine Marke"));
    return ablegen(kennung, stueck, QByteArray::fromStdString(m["marke"].get<std::string>()), m["ablauf"].get<qint64>(),
                   stueck.size());
  }
  void legeAb(TestLeitung& l, const QString& kennung, const QByteArray& stueck) {
    ASSERT_EQ(legeAbMitMarke(l, kennung, stueck).status, 200);
  }

  // Returns once the relay answered a ping on `l`, sent after everything `l` sent before.
  static void abgearbeitet(TestLeitung& l) {
    int pongs = 0;
    const auto verbindung = QObject::connect(&l.ws, &QWebSocket::pong, [&] { ++pongs; });
    l.ws.ping();
    EXPECT_TRUE(l.warte([&] { return pongs > 0; }));
    QObject::disconnect(verbindung);
  }

  // Makes the next `n` commits of the store fail after their body ran.
  void scheitereBeimCommit(int n) {
    _commitFehler = n;
    kern->speicher().vorCommit = [this] {
      if (_commitFehler <= 0) return;
      --_commitFehler;
      throw std::runtime_error("Commit scheitert (Test)");
    };
  }
  int _commitFehler = 0;

  // Serves TLS from here on, with a certificate of a test CA; returns a client configuration
  // that trusts it.
  QSslConfiguration tlsEin() {
    const kelto::test::TestZertifikat z = _ca.stelleAus({QStringLiteral("localhost")}, {QStringLiteral("127.0.0.1")});
    QSslConfiguration server = QSslConfiguration::defaultConfiguration();
    server.setLocalCertificate(z.zertifikat);
    server.setPrivateKey(z.schluessel);
    server.setPeerVerifyMode(QSslSocket::VerifyNone);
    zugang->sslSetup(server);
    QSslConfiguration client = QSslConfiguration::defaultConfiguration();
    client.addCaCertificate(_ca.zertifikat());
    return client;
  }
  const kelto::test::TestCa _ca;

  static Json nachricht(const QString& id, const QString& an, std::int64_t geraet, const QByteArray& inhalt) {
    return Json{{"type", "message"},
                {"id", id.toStdString()},
                {"to", an.toStdString()},
                {"to_device", geraet},
                {"ciphertext", codec::base64Encode(inhalt).toStdString()}};
  }
};

TEST_F(RelayLeitungTest, LoginVariants) {
  einrichten({&g1, &g2}, ich);
  Geraet unregistriert{3};
  ASSERT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(2, {&g1, &g2, &unregistriert}, g1)).status, 200);
  struct Fall {
    const char* name;
    const Geraet* geraet;          // device of the line
    bool mitGeraetId;              // the URL names the device
    std::optional<QString> name_;  // relay name signed
    QString host;
    const Geraet* mitzeichner;  // co-signing key
    bool identitaetFalsch;
    const char* ergebnis;  // "ok", "abgelehnt", or a close code
  };
  Identitaet fremd;
  const QString lo = QStringLiteral("127.0.0.1");
  const QString named = QStringLiteral("localhost");
  const std::vector<Fall> faelle = {
      {"unnamed, device 1 without device_id", &g1, false, std::nullopt, lo, &g1, false, "ok"},
      {"unnamed, device 1 with device_id", &g1, true, std::nullopt, lo, &g1, false, "ok"},
      {"unnamed, device 2", &g2, true, std::nullopt, lo, &g2, false, "ok"},
      {"named, device 2", &g2, true, named, named, &g2, false, "ok"},
      {"named, device 1 without device_id", &g1, false, named, named, &g1, false, "ok"},
      {"nameless while the host is announced", &g2, true, std::nullopt, named, &g2, false, "abgelehnt"},
      {"a name for another host", &g2, true, named, lo, &g2, false, "abgelehnt"},
      {"signed by another identity", &g2, true, std::nullopt, lo, &g2, true, "abgelehnt"},
      {"co-signed by another device", &g2, true, std::nullopt, lo, &g1, false, "4410"},
      {"no co-signature", &g2, true, std::nullopt, lo, nullptr, false, "4410"},
      {"listed but not registered", &unregistriert, true, std::nullopt, lo, &unregistriert, false, "4401"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    TestLeitung l(url(ich.adresse, f.mitGeraetId ? std::optional<std::int64_t>(f.geraet->id) : std::nullopt, f.host));
    l.melde(f.identitaetFalsch ? fremd : ich, f.mitzeichner, f.geraet->id, f.mitGeraetId, f.name_);
    const std::string erwartet = f.ergebnis;
    if (erwartet == "ok" || erwartet == "abgelehnt") {
      const Json r = l.naechster("auth_result");
      EXPECT_EQ(r.value("ok", Json()), erwartet == "ok") << r.dump();
      if (erwartet == "ok") {
        EXPECT_EQ(r.value("fluechtig", Json()), true);
      } else {
        ASSERT_TRUE(l.warte([&] { return l.zu; }));
        EXPECT_EQ(l.code, 1008);
      }
    } else {
      ASSERT_TRUE(l.warte([&] { return l.zu; }));
      EXPECT_EQ(std::to_string(l.code), erwartet);
      EXPECT_TRUE(std::none_of(l.rahmen.begin(), l.rahmen.end(),
                               [](const Json& r) { return r.value("type", std::string()) == "auth_result"; }));
    }
  }
}

TEST_F(RelayLeitungTest, UpgradeRefusalsAndFramesBeforeLogin) {
  einrichten({&g1, &g2}, ich);
  QNetworkAccessManager netz;
  for (const auto& [abfrage, status] : std::vector<std::pair<QString, int>>{
           {QStringLiteral("user_id=") + ich.adresse + QStringLiteral("&device_id=0"), 400},
           {QStringLiteral("user_id=") + ich.adresse + QStringLiteral("&device_id=02"), 400},
           {QStringLiteral("user_id=") + ich.adresse.toUpper(), 400},
           {QStringLiteral("user_id=") + ich.adresse + QStringLiteral("&x=1"), 400},
       }) {
    SCOPED_TRACE(abfrage.toStdString());
    TestLeitung l(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?%2").arg(port).arg(abfrage)));
    ASSERT_TRUE(l.warte([&] { return l.zu; }));
    EXPECT_TRUE(l.rahmen.empty());
  }

  // A frame racing the login is refused with its id; the login still succeeds.
  TestLeitung l(url(ich.adresse, 2));
  ASSERT_TRUE(l.warte([&] { return !l.rahmen.empty(); }));
  l.sende(nachricht(QStringLiteral("m1"), ich.adresse, 1, "x"));
  const Json fehler = l.naechster("error");
  EXPECT_EQ(fehler, (Json{{"type", "error"}, {"id", "m1"}, {"reason", "erst anmelden"}}));
  l.melde(ich, &g2, 2, true);
  EXPECT_EQ(l.naechster("auth_result").value("ok", Json()), true);

  // 21 such frames close the line.
  TestLeitung zuViele(url(ich.adresse, 2));
  ASSERT_TRUE(zuViele.warte([&] { return !zuViele.rahmen.empty(); }));
  for (int i = 0; i < 21; ++i) zuViele.sende(Json{{"type", "empfangen"}, {"ids", {1}}});
  ASSERT_TRUE(zuViele.warte([&] { return zuViele.zu; }));
  EXPECT_EQ(zuViele.code, 1008);

  // No answer within 30 s.
  TestLeitung stumm(url(ich.adresse, 2));
  ASSERT_TRUE(stumm.warte([&] { return !stumm.rahmen.empty(); }));
  uhr.advance(std::chrono::seconds(31));
  ASSERT_TRUE(stumm.warte([&] { return stumm.zu; }));
  EXPECT_EQ(stumm.code, 1008);

  // The limit is on the server's clock: held by the control port, it passes only when the clock
  // is moved, however long the machine takes meanwhile.
  TestLeitung gehalten(url(ich.adresse, 2));
  ASSERT_TRUE(gehalten.warte([&] { return !gehalten.rahmen.empty(); }));
  ASSERT_EQ(kern->steuerung(anfrage("POST", QStringLiteral("/uhr"), Json{{"halten", true}})).status, 200);
  uhr.advance(std::chrono::seconds(61));
  abgearbeitet(gehalten);
  EXPECT_FALSE(gehalten.zu);
  ASSERT_EQ(kern->steuerung(anfrage("POST", QStringLiteral("/uhr"), Json{{"vor", 31}})).status, 200);
  ASSERT_TRUE(gehalten.warte([&] { return gehalten.zu; }));
  EXPECT_EQ(gehalten.code, 1008);
  EXPECT_EQ(kern->steuerung(anfrage("POST", QStringLiteral("/uhr"), Json{{"halten", false}})).status, 200);
}

// Lines that have not logged in are bounded in sum, over every peer: a new one resets the line
// that read nothing for the longest time; logged-in lines do not count.
TEST_F(RelayLeitungTest, LinesBeforeLoginAreBoundedInSumAndTheLongestIdleGoesFirst) {
  Optionen o;
  o.unangemeldetMax = 4;
  starte(o);
  einrichten({&g1}, ich);
  const std::unique_ptr<TestLeitung> drin = angemeldet(ich, g1);
  std::vector<std::unique_ptr<Rahmenleitung>> vorher;
  for (int i = 0; i < 4; ++i) {
    vorher.push_back(std::make_unique<Rahmenleitung>(port));
    ASSERT_EQ(vorher.back()->oeffne(Identitaet().adresse), 101);
    ASSERT_TRUE(vorher.back()->rahmen().has_value());  // the challenge
    uhr.advance(std::chrono::seconds(1));
  }
  // The second line sends something: the first and then the third are idle longest.
  ASSERT_TRUE(vorher[1]->gelesen());
  std::vector<std::unique_ptr<Rahmenleitung>> neue;
  for (const std::size_t weg : {0U, 2U}) {
    SCOPED_TRACE(weg);
    neue.push_back(std::make_unique<Rahmenleitung>(port));
    ASSERT_EQ(neue.back()->oeffne(Identitaet().adresse), 101);
    ASSERT_TRUE(neue.back()->rahmen().has_value());
    EXPECT_TRUE(warte([&] { return beendet(vorher[weg]->s); }));
    uhr.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(kern->leitungen(), 5U);
  for (Rahmenleitung* bleibt : {vorher[1].get(), vorher[3].get(), neue[0].get(), neue[1].get()})
    EXPECT_TRUE(bleibt->gelesen());
  abgearbeitet(*drin);
  EXPECT_FALSE(drin->zu);
}

TEST_F(RelayLeitungTest, MessagesAreAckedQueuedAndDeliveredInOrder) {
  einrichten({&g1, &g2}, ich);
  Identitaet du;
  Geraet d1{1};
  einrichten({&d1}, du);
  auto sender = angemeldet(ich, g1);
  // Offline backlog: delivered in q order after login, from the authenticated sender.
  for (int i = 0; i < 5; ++i) {
    sender->sende(nachricht(QStringLiteral("n%1").arg(i), du.adresse, 1, QByteArray(10 + i, 'a')));
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sender->naechster("ack")["id"], QStringLiteral("n%1").arg(i).toStdString());
  // The control port counts the queue of that device alone.
  const Json zustand = Json::parse(kern->steuerung(anfrage("GET", QStringLiteral("/zustand"))).body.toStdString());
  EXPECT_EQ(zustand["warteschlangen"], (Json{{du.adresse.toStdString() + ":1", 5}}));
  auto empfaenger = angemeldet(du, d1);
  std::vector<std::int64_t> qs;
  for (int i = 0; i < 5; ++i) {
    const Json m = empfaenger->naechster("message");
    EXPECT_EQ(m["from"], ich.adresse.toStdString());
    EXPECT_EQ(m["from_device"], 1);
    EXPECT_EQ(codec::base64Decode(QString::fromStdString(m["ciphertext"].get<std::string>())).size(), 10 + i);
    qs.push_back(m["q"].get<std::int64_t>());
  }
  EXPECT_TRUE(std::is_sorted(qs.begin(), qs.end()));
  // Confirm two; the other three come again on the next line.
  empfaenger->sende(Json{{"type", "empfangen"}, {"ids", {qs[0], qs[1], 999999}}});
  // Frames are handled in order: once this is answered, the receipt was handled too.
  empfaenger->sende(Json{{"type", "push_endpoint"}, {"endpoint", ""}});
  ASSERT_FALSE(empfaenger->naechster("push_ok").is_null());
  empfaenger.reset();
  auto wieder = angemeldet(du, d1);
  std::vector<std::int64_t> nochmal;
  for (int i = 0; i < 3; ++i) nochmal.push_back(wieder->naechster("message")["q"].get<std::int64_t>());
  EXPECT_EQ(nochmal, (std::vector<std::int64_t>{qs[2], qs[3], qs[4]}));
  // A second login of the same device replaces the first with 4000, and the unconfirmed come again.
  auto dritte = angemeldet(du, d1);
  ASSERT_TRUE(wieder->warte([&] { return wieder->zu; }));
  EXPECT_EQ(wieder->code, 4000);
  EXPECT_EQ(dritte->naechster("message")["q"], qs[2]);
  // Live delivery.
  sender->sende(nachricht(QStringLiteral("live"), du.adresse, 1, "jetzt"));
  EXPECT_EQ(sender->naechster("ack")["id"], "live");
  Json live;
  ASSERT_TRUE(dritte->warte([&] {
    for (const Json& r : dritte->rahmen) {
      if (r.value("type", std::string()) == "message" && r["ciphertext"] == codec::base64Encode("jetzt").toStdString())
        live = r;
    }
    return !live.is_null();
  }));
  // Ephemeral frames reach an online device without "q".
  Json fluechtig = nachricht(QStringLiteral("f"), du.adresse, 1, "tippt");
  fluechtig["fluechtig"] = true;
  sender->sende(fluechtig);
  EXPECT_EQ(sender->naechster("ack")["id"], "f");
  bool ohneQ = false;
  ASSERT_TRUE(dritte->warte([&] {
    for (const Json& r : dritte->rahmen) ohneQ |= r.value("type", std::string()) == "message" && !r.contains("q");
    return ohneQ;
  }));
  // Without "to_device" an ephemeral frame goes to device 1, as clients send typing notices.
  Json ohneGeraet = nachricht(QStringLiteral("f1"), du.adresse, 1, "tippt ohne Geraet");
  ohneGeraet.erase("to_device");
  ohneGeraet["fluechtig"] = true;
  sender->sende(ohneGeraet);
  EXPECT_EQ(sender->naechster("ack")["id"], "f1");
  const std::string erwartet = codec::base64Encode("tippt ohne Geraet").toStdString();
  ASSERT_TRUE(dritte->warte([&] {
    return std::any_of(dritte->rahmen.begin(), dritte->rahmen.end(), [&](const Json& r) {
      return r.value("type", std::string()) == "message" && r.value("ciphertext", std::string()) == erwartet;
    });
  }));
}

// The deliveries a commit releases are handed to the socket by the call that released them, not
// left in its buffer to leave a block per turn of the event loop: a relay busy taking messages in
// would then deliver slower than it accepts, until the receiver's queue is full.
TEST_F(RelayLeitungTest, DeliveriesLeaveWithTheCommitThatReleasedThem) {
  einrichten({&g1, &g2}, ich);
  auto empfaenger = angemeldet(ich, g2);
  for (const int groesse : {10, 1000, 4000}) {
    const QString id = QStringLiteral("n%1").arg(groesse);
    // Taken in, committed and delivered within this one call.
    kern->rahmenOhneSocket(ich.adresse, 1, true,
                           QString::fromUtf8(json::compact(nachricht(id, ich.adresse, 2, QByteArray(groesse, 'z')))));
    EXPECT_EQ(kern->netz().ungeschrieben(ich.adresse, 2), 0) << groesse;
    const Json m = empfaenger->naechster("message");
    ASSERT_FALSE(m.is_null()) << groesse;
    EXPECT_EQ(codec::base64Decode(QString::fromStdString(m["ciphertext"].get<std::string>())).size(), groesse);
  }
}

// A sender waits for its acknowledgements before it sends more: they go to the kernel with the
// commit that made them, ahead of the deliveries it released, not from the socket's buffer on a
// later turn of the event loop. Checked before every event the loop hands out.
TEST_F(RelayLeitungTest, AcksLeaveWithTheCommitAheadOfItsDeliveries) {
  einrichten({&g1, &g2}, ich);
  auto sender = angemeldet(ich, g1);
  auto empfaenger = angemeldet(ich, g2);
  struct VorJedemEreignis : QObject {
    std::function<void()> pruefe;
    bool eventFilter(QObject* /*ziel*/, QEvent* /*ereignis*/) override {
      pruefe();
      return false;
    }
  } beobachter;
  int zustellungenVorAck = 0;
  beobachter.pruefe = [&] {
    bool geliefert = false;
    for (std::int64_t q = 1; q <= 4; ++q) geliefert = geliefert || kern->netz().unterwegs(ich.adresse, 2, q);
    if (geliefert && kern->netz().ungeschrieben(ich.adresse, 1) > 0) ++zustellungenVorAck;
  };
  QCoreApplication::instance()->installEventFilter(&beobachter);
  sender->sende(nachricht(QStringLiteral("a"), ich.adresse, 2, "eins"));
  const Json ack = sender->naechster("ack");
  const Json m = empfaenger->naechster("message");
  QCoreApplication::instance()->removeEventFilter(&beobachter);
  EXPECT_EQ(ack.value("id", Json()), "a");
  EXPECT_EQ(m.value("ciphertext", Json()), codec::base64Encode("eins").toStdString());
  EXPECT_EQ(zustellungenVorAck, 0);
}

// A backlog of several times the output bound, to a device that logs in over TLS and reads all
// of it. Deliveries resume from the socket's own report of written bytes, and a flush made there
// writes without reporting again: each time the output passes its bound it must still be seen
// to drain, or the line would neither deliver nor read until its drain limit.
TEST_F(RelayLeitungTest, ABacklogAboveTheOutputBoundDrainsOverTls) {
  const QSslConfiguration client = tlsEin();
  einrichten({&g1, &g2}, ich);
  // 48 envelopes of 64 KiB: about four times the bound in delivery frames.
  constexpr int kAnzahl = 48;
  for (int i = 0; i < kAnzahl; ++i) {
    QByteArray umschlag = QByteArray::number(i) + ':' + QByteArray(64 * 1024, static_cast<char>('a' + i % 26));
    kern->rahmenOhneSocket(
        ich.adresse, 1, true,
        QString::fromUtf8(json::compact(nachricht(QStringLiteral("n%1").arg(i), ich.adresse, 2, umschlag))));
  }
  QUrl wss = url(ich.adresse, 2);
  wss.setScheme(QStringLiteral("wss"));
  TestLeitung empfaenger(wss, &client);
  empfaenger.melde(ich, &g2, 2, true);
  ASSERT_EQ(empfaenger.naechster("auth_result").value("ok", Json()), true);
  std::vector<int> inhalte;
  const bool alle = empfaenger.warte([&] {
    for (; empfaenger.gelesen < empfaenger.rahmen.size(); ++empfaenger.gelesen) {
      const Json& m = empfaenger.rahmen[empfaenger.gelesen];
      if (m.value("type", std::string()) != "message") continue;
      const QByteArray umschlag = codec::base64Decode(QString::fromStdString(m["ciphertext"].get<std::string>()));
      inhalte.push_back(umschlag.left(umschlag.indexOf(':')).toInt());
    }
    return inhalte.size() >= kAnzahl || empfaenger.zu;
  });
  ASSERT_TRUE(alle) << "delivered " << inhalte.size() << " of " << kAnzahl;
  EXPECT_FALSE(empfaenger.zu);
  std::vector<int> erwartet(kAnzahl);
  std::iota(erwartet.begin(), erwartet.end(), 0);
  EXPECT_EQ(inhalte, erwartet);
  // The line reads again.
  empfaenger.sende(Json{{"type", "push_endpoint"}, {"endpoint", ""}});
  EXPECT_FALSE(empfaenger.naechster("push_ok").is_null());
}

// Frames a client writes one behind the other are handled in that order, also over TLS when
// the relay writes to the same line meanwhile (the acknowledgements of a full batch, committed
// in the middle of a read): a socket that writes may take in more and report it at once, and
// that must not be handled ahead of the frames already read. The acknowledgements leave in the
// order the messages were taken in.
TEST_F(RelayLeitungTest, PipelinedFramesOverTlsAreTakenInTheOrderTheyCame) {
  const QSslConfiguration client = tlsEin();
  einrichten({&g1, &g2}, ich);
  QUrl wss = url(ich.adresse, std::nullopt);
  wss.setScheme(QStringLiteral("wss"));
  TestLeitung sender(wss, &client);
  sender.melde(ich, &g1, 1, false);
  ASSERT_EQ(sender.naechster("auth_result").value("ok", Json()), true);
  constexpr int kAnzahl = 1500;
  for (int i = 0; i < kAnzahl; ++i) {
    sender.sende(
        nachricht(QStringLiteral("n%1").arg(i), ich.adresse, 2, QByteArray(700, static_cast<char>('a' + i % 26))));
  }
  std::vector<int> quittiert;
  const bool alle = sender.warte([&] {
    for (; sender.gelesen < sender.rahmen.size(); ++sender.gelesen) {
      const Json& m = sender.rahmen[sender.gelesen];
      if (m.value("type", std::string()) == "ack")
        quittiert.push_back(QString::fromStdString(m["id"].get<std::string>()).mid(1).toInt());
    }
    return quittiert.size() >= kAnzahl || sender.zu;
  });
  ASSERT_TRUE(alle) << "acknowledged " << quittiert.size() << " of " << kAnzahl;
  std::vector<int> erwartet(kAnzahl);
  std::iota(erwartet.begin(), erwartet.end(), 0);
  EXPECT_EQ(quittiert, erwartet);
}

// A peer's TLS handshakes past its budget wait for their turn on the server's clock, unread and
// without a handshake; their time limit for the handshake and the head runs from their turn, a
// waiting connection its peer closes goes, and one whose turn came serves its requests.
TEST_F(RelayLeitungTest, HandshakesPastAPeersBudgetWaitForTheirTurn) {
  Optionen o;
  // Two at once, then one every 20 s: the third's turn lies past the limit for a head.
  o.bremsen[QStringLiteral("handschlaege")] = Rate{0.05, 2};
  starte(o, false);
  const QSslConfiguration tls = tlsEin();
  std::array<std::unique_ptr<QSslSocket>, 4> c;
  std::array<bool, 4> verschluesselt{};
  for (std::size_t i = 0; i < c.size(); ++i) {
    c[i] = std::make_unique<QSslSocket>();
    c[i]->setSslConfiguration(tls);
    QObject::connect(c[i].get(), &QSslSocket::encrypted, [&verschluesselt, i] { verschluesselt[i] = true; });
    c[i]->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
  }
  const auto stand = [&](std::array<bool, 4> erwartet, std::size_t wartend) {
    return warte([&] { return verschluesselt == erwartet && zugang->wartenAufHandschlag() == wartend; });
  };
  ASSERT_TRUE(stand({true, true, false, false}, 2));

  uhr.advance(std::chrono::seconds(15));
  ASSERT_TRUE(stand({true, true, false, false}, 2));
  EXPECT_EQ(c[2]->state(), QAbstractSocket::ConnectedState);
  uhr.advance(std::chrono::seconds(5));
  ASSERT_TRUE(stand({true, true, true, false}, 1));

  const std::size_t vorher = zugang->verbindungen();
  c[3]->abort();
  ASSERT_TRUE(warte([&] { return zugang->wartenAufHandschlag() == 0 && zugang->verbindungen() < vorher; }));

  QByteArray antwort;
  QObject::connect(c[2].get(), &QSslSocket::readyRead, [&] { antwort += c[2]->readAll(); });
  c[2]->write("GET /zustand HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(warte([&] { return antwort.contains("\r\n\r\n"); }));
  EXPECT_TRUE(antwort.startsWith("HTTP/1.1 ")) << antwort.left(80).toStdString();
}

// Pieces many times the output bound, fetched over TLS by a client that reads slower than the
// relay could encrypt: a piece goes out a part at a time as the socket drains, counting what
// waits encrypted as well, and each part follows the last without waiting for the drain limit
// (which never comes here: the server's clock stands).
TEST_F(RelayLeitungTest, PiecesAboveTheOutputBoundStreamWholeOverTls) {
  einrichten({&g1}, ich);
  auto l = angemeldet(ich, g1);
  const QString erste = QString(52, QLatin1Char('s'));
  const QString zweite = QString(52, QLatin1Char('t'));
  const QByteArray stueck1 = kelto::test::randomTestBytes(24 * 1024 * 1024 + 17);
  const QByteArray stueck2 = kelto::test::randomTestBytes(3 * 1024 * 1024 + 5);
  legeAb(*l, erste, stueck1);
  legeAb(*l, zweite, stueck2);
  const QSslConfiguration client = tlsEin();

  QSslSocket roh;
  roh.setSslConfiguration(client);
  // Takes a little per turn, so that the kernel's buffers fill long before a piece is sent.
  roh.setReadBufferSize(16 * 1024);
  QByteArray empfangen;
  qint64 spitze = 0;  // the most the relay held unsent, seen whenever the client read
  QObject::connect(&roh, &QTcpSocket::readyRead, [&] {
    empfangen += roh.readAll();
    for (const QSslSocket* s : zugang->findChildren<QSslSocket*>())
      spitze = std::max(spitze, s->bytesToWrite() + s->encryptedBytesToWrite());
  });
  bool zu = false;
  QObject::connect(&roh, &QTcpSocket::disconnected, [&] { zu = true; });
  roh.connectToHostEncrypted(QStringLiteral("localhost"), port);
  // Two pipelined requests: the second is answered only once the first piece went out whole.
  roh.write("GET /blob/" + erste.toUtf8() + " HTTP/1.1\r\nHost: localhost\r\n\r\nGET /blob/" + zweite.toUtf8() +
            " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The two answers, split at their heads.
  const auto antworten = [&] {
    std::vector<QByteArray> koerper;
    qsizetype von = 0;
    while (true) {
      const qsizetype ende = empfangen.indexOf("\r\n\r\n", von);
      if (ende < 0) break;
      const QByteArray kopf = empfangen.mid(von, ende - von);
      const QByteArray name = "Content-Length: ";
      const qsizetype wo = kopf.indexOf(name);
      if (wo < 0) break;
      const qsizetype laenge = kopf.mid(wo + name.size(), kopf.indexOf('\r', wo) - wo - name.size()).toLongLong();
      if (empfangen.size() < ende + 4 + laenge) break;
      koerper.push_back(empfangen.mid(ende + 4, laenge));
      von = ende + 4 + laenge;
    }
    return koerper;
  };
  // The second request waits until the client read what the kernel holds of the first piece,
  // which the front checks on the server's clock.
  const bool ganz = warte([&] {
    if (zugang->wartenAufsLesen() > 0) serverUhr.advance(grenzen::kUngelesenTakt);
    return antworten().size() == 2 || zu;
  });
  ASSERT_TRUE(ganz) << "received " << empfangen.size() << " bytes of " << stueck1.size() + stueck2.size();
  EXPECT_FALSE(zu);
  const std::vector<QByteArray> koerper = antworten();
  ASSERT_EQ(koerper.size(), 2u);
  EXPECT_TRUE(koerper[0] == stueck1);
  EXPECT_TRUE(koerper[1] == stueck2);
  EXPECT_GT(spitze, 0);
  EXPECT_LE(spitze, grenzen::kAusgabeMax);
}

// A reader that takes nothing of its piece: the relay hands the kernel no more of it than the
// reader's window and about a portion besides, where a socket's own buffer would take megabytes
// of every such reader, and holds no more than a portion or two itself; the rest waits in the file.
TEST_F(RelayLeitungTest, APieceForAReaderThatTakesNothingWaitsInItsFile) {
  einrichten({&g1}, ich);
  auto l = angemeldet(ich, g1);
  const QString kennung(52, QLatin1Char('u'));
  legeAb(*l, kennung, QByteArray(16 * 1024 * 1024, 'u'));
  QTcpSocket leser;
  leser.setReadBufferSize(1024);  // the socket takes the head and no more from the kernel
  leser.connectToHost(QHostAddress::LocalHost, port);
  ASSERT_TRUE(warte([&] { return leser.state() == QAbstractSocket::ConnectedState; }));
  leser.write("GET /blob/" + kennung.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto beimRelay = [&]() -> QTcpSocket* {
    for (QTcpSocket* s : zugang->findChildren<QTcpSocket*>()) {
      if (s->peerPort() == leser.localPort()) return s;
    }
    return nullptr;
  };
  // Until the relay has output the kernel does not take.
  ASSERT_TRUE(warte([&] {
    QTcpSocket* s = beimRelay();
    if (!s || s->bytesToWrite() == 0) return false;
    pollfd p{static_cast<int>(s->socketDescriptor()), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  }));
  QTcpSocket* s = beimRelay();
  int imKernel = 0;
  int beimLeser = 0;
  ASSERT_EQ(::ioctl(static_cast<int>(s->socketDescriptor()), SIOCOUTQ, &imKernel), 0);
  ASSERT_EQ(::ioctl(static_cast<int>(leser.socketDescriptor()), FIONREAD, &beimLeser), 0);
  EXPECT_LE(imKernel + beimLeser, 1024 * 1024) << imKernel << " unsent or unacknowledged, " << beimLeser << " unread";
  EXPECT_LE(s->bytesToWrite(), 2 * grenzen::kStromTeil);
}

// A client over TLS that never reads, flooding pings before its login: the pongs are encrypted
// at once and wait below the WebSocket, where they count toward the line's output bound as
// well. The relay stops reading from it near the bound, and ends it once the output has not
// drained within its limit.
TEST_F(RelayLeitungTest, APingFloodOverTlsFromAClientThatNeverReadsStaysWithinTheOutputBound) {
  const QSslConfiguration client = tlsEin();
  QSslSocket roh;
  roh.setSslConfiguration(client);
  QByteArray empfangen;
  bool liest = true;
  QObject::connect(&roh, &QIODevice::readyRead, [&] {
    if (liest) empfangen += roh.readAll();
  });
  roh.connectToHostEncrypted(QStringLiteral("localhost"), port);
  // The relay's end of the connection, followed into the line it becomes.
  QPointer<QSslSocket> relaySeite;
  ASSERT_TRUE(warte([&] {
    const auto sockets = zugang->findChildren<QSslSocket*>(QString(), Qt::FindDirectChildrenOnly);
    if (!sockets.isEmpty()) relaySeite = sockets.front();
    return relaySeite && roh.isEncrypted();
  }));
  roh.write("GET /ws?user_id=" + ich.adresse.toUtf8() +
            " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_TRUE(warte([&] { return empfangen.contains("\r\n\r\n"); }));
  ASSERT_TRUE(empfangen.startsWith("HTTP/1.1 101")) << empfangen.toStdString();
  // From here on the client holds what its small buffer takes; the rest waits in the kernel,
  // whose buffers on both ends stay at a fixed small size: what they take after the relay stopped
  // reading is far less than would let its output fall to where it reads again.
  liest = false;
  roh.setReadBufferSize(16 * 1024);
  roh.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
  relaySeite->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 64 * 1024);

  QByteArray pings;
  for (int i = 0; i < 512; ++i) pings += clientRahmen(9, QByteArray(125, 'p'));
  // Several times what the kernel's buffers on both ends hold.
  constexpr qint64 kFlut = 16 * 1024 * 1024;
  qint64 geschrieben = 0;
  qint64 spitze = 0;  // the most the relay held unsent, seen after each turn of the event loop
  const bool fertig = warte([&] {
    if (relaySeite) spitze = std::max(spitze, relaySeite->bytesToWrite() + relaySeite->encryptedBytesToWrite());
    while (geschrieben < kFlut && roh.bytesToWrite() + roh.encryptedBytesToWrite() < 1024 * 1024) {
      roh.write(pings);
      geschrieben += pings.size();
    }
    const bool allesWeg = geschrieben >= kFlut && roh.bytesToWrite() + roh.encryptedBytesToWrite() == 0;
    return kern->netz().gestaute() > 0 || allesWeg || !relaySeite;
  });
  ASSERT_TRUE(fertig);
  ASSERT_TRUE(relaySeite);
  spitze = std::max(spitze, relaySeite->bytesToWrite() + relaySeite->encryptedBytesToWrite());
  std::fprintf(stderr, "[ Messung ] Pings ungelesen ueber TLS: Spitze %lld KiB nach %lld KiB Pings\n",
               static_cast<long long>(spitze / 1024), static_cast<long long>(geschrieben / 1024));
  // Beyond the bound comes at most the answer to what one read took in.
  EXPECT_LE(spitze, grenzen::kAusgabeMax + grenzen::kLeitungLesepuffer);
  EXPECT_EQ(kern->netz().gestaute(), 1u);

  // The login limit runs out with the drain limit here and closes the line first; a close its
  // peer cannot take in ends after its grace time all the same.
  uhr.advance(grenzen::kAbflussFrist + grenzen::kSchlussGnade + std::chrono::seconds(1));
  EXPECT_TRUE(warte([&] { return kern->leitungen() == 0; }));
}

// A device that sends large frames beyond its budget of bytes is no longer read: the relay takes
// its burst and what one read brought in, then nothing more while the server's clock stands, and
// more as the clock moves on. Another line is served meanwhile, and nothing is refused.
TEST_F(RelayLeitungTest, ALineBeyondItsBudgetOfBytesWaitsUnreadUntilTheClockRefillsIt) {
  constexpr double kRate = 100'000;
  constexpr double kSchub = 400'000;
  Optionen o;
  o.bremsen[QStringLiteral("nachrichten_bytes")] = Rate{kRate, kSchub};
  starte(o);
  einrichten({&g1, &g2, &g3}, ich);
  auto sender = angemeldet(ich, g1);
  auto andere = angemeldet(ich, g3);
  constexpr int kRahmen = 30;
  const QByteArray inhalt(75'000, 'b');
  std::vector<QString> texte;
  for (int i = 0; i < kRahmen; ++i) {
    texte.push_back(QString::fromUtf8(
        json::compact(nachricht(QStringLiteral("b%1").arg(i, 2, 10, QLatin1Char('0')), ich.adresse, 2, inhalt))));
  }
  const auto laenge = static_cast<double>(texte.front().size());
  for (const QString& t : texte) sender->sendeText(t);
  const auto zaehle = [&](const char* typ) {
    return std::count_if(sender->rahmen.begin(), sender->rahmen.end(),
                         [&](const Json& r) { return r.value("type", std::string()) == typ; });
  };
  // Bytes the relay can take beyond the budget: the frame that spent it, a read buffer of more
  // frames, and the part of one frame the WebSocket layer holds.
  const double ueber = 2 * laenge + static_cast<double>(grenzen::kLeitungLesepuffer);
  ASSERT_TRUE(warte([&] { return kern->netz().gedrosselte() == 1; }));

  // Another line's message is taken and acknowledged while the sender waits.
  andere->sende(nachricht(QStringLiteral("klein"), ich.adresse, 2, QByteArray(100, 'k')));
  EXPECT_EQ(andere->naechster("ack").value("id", Json()), "klein");
  const auto genommen = zaehle("ack");
  EXPECT_LE(static_cast<double>(genommen) * laenge, kSchub + ueber);
  EXPECT_EQ(kern->netz().gedrosselte(), 1u);

  // As the clock moves on, the sender is read again: it gets more acks than the standing clock
  // allowed, and in time every frame is taken, none refused; never more than the budget grants.
  const auto stillstand = static_cast<std::int64_t>((kSchub + ueber) / laenge);
  ASSERT_LT(stillstand, kRahmen);
  std::int64_t sekunden = 0;
  const auto bisher = [&] { return kSchub + kRate * static_cast<double>(sekunden) + ueber; };
  ASSERT_TRUE(sender->warte([&] {
    EXPECT_LE(static_cast<double>(zaehle("ack")) * laenge, bisher());
    if (zaehle("ack") + zaehle("error") < kRahmen && kern->netz().gedrosselte() == 1) {
      uhr.advance(std::chrono::seconds(1));
      ++sekunden;
    }
    return zaehle("ack") + zaehle("error") == kRahmen;
  }));
  EXPECT_EQ(zaehle("error"), 0);
  EXPECT_GT(sekunden, 0);
}

TEST_F(RelayLeitungTest, MessageRefusals) {
  Optionen o;
  o.bremsen[QStringLiteral("nachrichten")] = Rate{0, 3};
  starte(o);
  einrichten({&g1, &g2}, ich);
  auto l = angemeldet(ich, g1);
  struct Fall {
    const char* name;
    Json rahmen;
    std::optional<std::string> id;
    const char* grund;
  };
  const std::string a = ich.adresse.toStdString();
  const std::string inhalt = codec::base64Encode("x").toStdString();
  const std::vector<Fall> faelle = {
      {"no id", Json{{"type", "message"}, {"to", a}, {"ciphertext", inhalt}}, std::nullopt,
       "id fehlt oder hat den falschen Typ"},
      {"id of 65 characters",
       Json{{"type", "message"}, {"id", std::string(65, 'x')}, {"to", a}, {"ciphertext", inhalt}}, std::nullopt,
       "id fehlt oder hat den falschen Typ"},
      {"a misspelt key", Json{{"type", "message"}, {"id", "1"}, {"to", a}, {"to_devcie", 2}, {"ciphertext", inhalt}},
       "1", "unbekannter Schluessel: to_devcie"},
      {"upper-case address",
       Json{{"type", "message"}, {"id", "2"}, {"to", ich.adresse.toUpper().toStdString()}, {"ciphertext", inhalt}}, "2",
       "Empfaenger ungueltig"},
      {"device 128", Json{{"type", "message"}, {"id", "3"}, {"to", a}, {"to_device", 128}, {"ciphertext", inhalt}}, "3",
       "Geraetenummer ungueltig"},
      {"URL-safe base64", Json{{"type", "message"}, {"id", "4"}, {"to", a}, {"to_device", 2}, {"ciphertext", "-_8"}},
       "4", "Inhalt ungueltig"},
      {"262145 bytes",
       Json{{"type", "message"},
            {"id", "5"},
            {"to", a},
            {"to_device", 2},
            {"ciphertext", codec::base64Encode(QByteArray(262145, 'x')).toStdString()}},
       "5", "Nachricht zu gross"},
      {"to itself", Json{{"type", "message"}, {"id", "6"}, {"to", a}, {"ciphertext", inhalt}}, "6",
       "Ziel ist der Absender"},
      {"an unknown device", Json{{"type", "message"}, {"id", "7"}, {"to", a}, {"to_device", 9}, {"ciphertext", inhalt}},
       "7", "Zielgeraet unbekannt"},
      {"fluechtig false",
       Json{
           {"type", "message"}, {"id", "8"}, {"to", a}, {"to_device", 2}, {"ciphertext", inhalt}, {"fluechtig", false}},
       "8", "fluechtig ungueltig"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    l->sende(f.rahmen);
    Json erwartet{{"type", "error"}};
    if (f.id) erwartet["id"] = *f.id;
    erwartet["reason"] = f.grund;
    EXPECT_EQ(l->naechster("error"), erwartet);
  }
  // The sender's rate: three pass, the fourth is told to back off.
  for (int i = 0; i < 3; ++i) {
    l->sende(nachricht(QStringLiteral("r%1").arg(i), ich.adresse, 2, "x"));
    EXPECT_EQ(l->naechster("ack")["id"], QStringLiteral("r%1").arg(i).toStdString());
  }
  l->sende(nachricht(QStringLiteral("r3"), ich.adresse, 2, "x"));
  EXPECT_EQ(l->naechster("error"), (Json{{"type", "error"}, {"id", "r3"}, {"reason", "zu viele Nachrichten"}}));
  l->sende(Json{{"type", "gibtsnicht"}});
  EXPECT_EQ(l->naechster("error"), (Json{{"type", "error"}, {"reason", "unbekannte Nachrichtenart"}}));
  l->sendeText(QStringLiteral("kein json"));
  EXPECT_EQ(l->naechster("error"), (Json{{"type", "error"}, {"reason", "unlesbarer Rahmen"}}));
  // A repeated key, also deep inside, makes a frame unreadable rather than read one way or other.
  for (const char* doppelt :
       {R"({"type":"message","type":"empfangen","ids":[1]})", R"({"type":"empfangen","ids":[{"a":1,"a":2}]})"}) {
    l->sendeText(QString::fromLatin1(doppelt));
    EXPECT_EQ(l->naechster("error"), (Json{{"type", "error"}, {"reason", "unlesbarer Rahmen"}})) << doppelt;
  }
}

// Undelivered bytes are bounded per sending account, per peer (here every loopback client is one
// peer, as outside test mode) and over all queues: past a bound the sender hears the relay's
// "full" answer, a sender within its own bounds still gets through, and deliveries the receiver
// confirmed make room again.
TEST_F(RelayLeitungTest, UndeliveredBytesAreBoundPerSendingAccountPeerAndInAll) {
  struct Fall {
    const char* name;
    std::int64_t jeKonto, jePeer, gesamt;
    bool andererDurch;  // a second sending account of the same peer gets through
  };
  constexpr std::int64_t kViel = 1 << 20;
  const std::vector<Fall> faelle = {{"per sending account", 3000, kViel, kViel, true},
                                    {"per peer", kViel, 3000, kViel, false},
                                    {"over all queues", kViel, kViel, 3000, false}};
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    Optionen o;
    o.schlangeJeKonto = f.jeKonto;
    o.schlangeJePeer = f.jePeer;
    o.schlangenGesamt = f.gesamt;
    starte(o, false);
    Identitaet an;
    Identitaet a;
    Identitaet b;
    auto leitungen = mitLeitungen({&an, &a, &b}, 2);
    auto& la = leitungen[0];
    auto& lb = leitungen[1];
    // Three messages of 1000 bytes fill the bound; one byte more is refused.
    for (int i = 0; i < 3; ++i) {
      la->sende(nachricht(QStringLiteral("a%1").arg(i), an.adresse, 1, QByteArray(1000, 'a')));
      EXPECT_EQ(la->naechster("ack")["id"], QStringLiteral("a%1").arg(i).toStdString());
    }
    la->sende(nachricht(QStringLiteral("a3"), an.adresse, 1, QByteArray(1, 'a')));
    EXPECT_EQ(la->naechster("error"), (Json{{"type", "error"}, {"id", "a3"}, {"reason", "zu viele Nachrichten"}}));
    lb->sende(nachricht(QStringLiteral("b0"), an.adresse, 1, QByteArray(1000, 'b')));
    if (f.andererDurch) {
      EXPECT_EQ(lb->naechster("ack")["id"], "b0");
    } else {
      EXPECT_EQ(lb->naechster("error"), (Json{{"type", "error"}, {"id", "b0"}, {"reason", "zu viele Nachrichten"}}));
    }
    // The receiver takes and confirms what came; once that is committed the sender is back
    // within its bound.
    auto empfaenger = angemeldet(an, g1);
    std::vector<std::int64_t> qs;
    for (std::size_t i = 0; i < (f.andererDurch ? 4U : 3U); ++i)
      qs.push_back(empfaenger->naechster("message")["q"].get<std::int64_t>());
    empfaenger->sende(Json{{"type", "empfangen"}, {"ids", qs}});
    abgearbeitet(*empfaenger);
    kern->schreibeStapel();
    la->sende(nachricht(QStringLiteral("a4"), an.adresse, 1, QByteArray(1000, 'a')));
    EXPECT_EQ(la->naechster("ack")["id"], "a4");
    // The next case starts on the same data folder with nothing undelivered.
    const Json letzte = empfaenger->naechster("message");
    ASSERT_TRUE(letzte.contains("q"));
    empfaenger->sende(Json{{"type", "empfangen"}, {"ids", {letzte["q"]}}});
    abgearbeitet(*empfaenger);
    kern->schreibeStapel();
  }
}

// Large frames are taken in a share a turn of the loop: the lines of one peer (a spared loopback
// line alone) read at most 128 KiB a turn and read on in later turns, after the others. A line
// with a small message is read meanwhile, and every message arrives whole and in its sender's
// order. Once with every loopback line a peer of its own, once with all of them one peer.
TEST_F(RelayLeitungTest, LargeFramesAreTakenInAShareATurnAndOtherLinesAreReadMeanwhile) {
  constexpr int kGrosse = 4;
  constexpr std::int64_t kAnteil = 128 * 1024;
  for (const bool getrennt : {true, false}) {
    SCOPED_TRACE(getrennt ? "a peer a line" : "one peer");
    Optionen o;
    o.ohneBremse = true;
    starte(o, getrennt);
    Identitaet an;
    Identitaet a1;
    Identitaet a2;
    Identitaet a3;
    Identitaet opfer;
    auto leitungen = mitLeitungen({&an, &a1, &a2, &a3, &opfer}, 4);
    // Three lines send four messages of 192 KiB (256 KiB in base64) each, all at once; a fourth
    // sends a small one right behind them.
    for (int i = 0; i < kGrosse; ++i) {
      for (int k = 0; k < 3; ++k) {
        QByteArray inhalt(192 * 1024, static_cast<char>('a' + k));
        inhalt[0] = static_cast<char>('0' + i);
        leitungen[k]->sende(nachricht(QStringLiteral("%1-%2").arg(k).arg(i), an.adresse, 1, inhalt));
      }
    }
    leitungen[3]->sende(nachricht(QStringLiteral("klein"), an.adresse, 1, QByteArrayLiteral("klein")));
    EXPECT_EQ(leitungen[3]->naechster("ack")["id"], "klein");
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < kGrosse; ++i) {
        EXPECT_EQ(leitungen[k]->naechster("ack")["id"], QStringLiteral("%1-%2").arg(k).arg(i).toStdString());
      }
    }
    Json z = Json::object();
    kern->netz().zaehler(z);
    EXPECT_LE(z["lesen"]["runde_max"].get<std::int64_t>(), kAnteil);
    EXPECT_GT(z["lesen"]["vertagt"].get<std::int64_t>(), 0);

    // The receiver gets them all, whole, each sender's in its order; the small one did not wait
    // for all the large ones.
    auto empfaenger = angemeldet(an, g1);
    std::array<int, 3> naechste{};
    int kleinBei = -1;
    std::vector<std::int64_t> qs;
    for (int n = 0; n < 3 * kGrosse + 1; ++n) {
      const Json m = empfaenger->naechster("message");
      ASSERT_TRUE(m.contains("ciphertext")) << n;
      qs.push_back(m["q"].get<std::int64_t>());
      const QByteArray inhalt = codec::base64Decode(QString::fromStdString(m["ciphertext"].get<std::string>()));
      if (inhalt == "klein") {
        kleinBei = n;
        continue;
      }
      ASSERT_EQ(inhalt.size(), 192 * 1024);
      const int k = inhalt.back() - 'a';
      ASSERT_TRUE(k >= 0 && k < 3);
      EXPECT_EQ(inhalt[0], '0' + naechste[static_cast<std::size_t>(k)]++);
      EXPECT_EQ(inhalt.count(static_cast<char>('a' + k)), inhalt.size() - 1);
    }
    EXPECT_GE(kleinBei, 0);
    EXPECT_LT(kleinBei, 3 * kGrosse);
    empfaenger->sende(Json{{"type", "empfangen"}, {"ids", qs}});
    abgearbeitet(*empfaenger);
  }
}

// One account and one peer hold at most their share of the space the others leave free: past it
// an upload is refused with 507 while another account or peer still stores; a deleted or expired
// piece gives its room back. The daily quota of tokens is the relay's option.
TEST_F(RelayLeitungTest, StoredPiecesAreBoundPerAccountAndPeerByTheirShare) {
  Optionen o;
  o.lagerMax = 10000;
  o.lagerAnteil = 25;  // 2500 bytes of an empty store
  o.tagesmenge = 5000;
  starte(o);
  Identitaet a;
  Identitaet b;
  Identitaet c;
  auto leitungen = mitLeitungen({&a, &b, &c}, 3);
  auto& la = leitungen[0];
  auto& lb = leitungen[1];
  auto& lc = leitungen[2];
  int n = 0;
  // An upload of 1000 bytes with a token of `l`'s account, from `peer` (empty: loopback, spared).
  const auto lege = [&](TestLeitung& l, const char* peer, QString* kennungRaus = nullptr) {
    const QString kennung = QString(51, QLatin1Char('a')) + QLatin1Char("abcdefghijklmnopqrstuvwxyz"[n++ % 26]);
    l.sende(Json{{"type", "blob_marke"}, {"kennung", kennung.toStdString()}, {"groesse", 1000}});
    const Json m = l.naechster("blob_marke_ok");
    if (!m.contains("marke")) return 0;
    Anfrage x = anfrage("PUT", QStringLiteral("/ablegen/") + kennung);
    x.body = QByteArray(1000, 's');
    x.kopf = {qMakePair(QByteArray("Content-Length"), QByteArray("1000")),
              qMakePair(QByteArray("X-Kelto-Size"), QByteArray("1000")),
              qMakePair(QByteArray("X-Kelto-Expires"), QByteArray::number(m["ablauf"].get<qint64>())),
              qMakePair(QByteArray("X-Kelto-Token"), QByteArray::fromStdString(m["marke"].get<std::string>()))};
    if (*peer) x.gegenstelle = QHostAddress(QString::fromLatin1(peer));
    if (kennungRaus) *kennungRaus = kennung;
    return kern->http(x).status;
  };
  // Account A fills its share from loopback; B still stores.
  QString erstes;
  EXPECT_EQ(lege(*la, "", &erstes), 200);
  EXPECT_EQ(lege(*la, ""), 200);
  EXPECT_EQ(lege(*la, ""), 507);
  EXPECT_EQ(lege(*lb, ""), 200);
  // A piece deleted gives A's room back.
  EXPECT_EQ(kern->http(anfrage("DELETE", QStringLiteral("/wegwerfen/") + erstes)).status, 200);
  EXPECT_EQ(lege(*la, ""), 200);
  // Peer P stores with the tokens of B and C until its share of what is left (7000 free) is
  // full; C from another peer still stores.
  EXPECT_EQ(lege(*lb, "192.0.2.7"), 200);
  EXPECT_EQ(lege(*lc, "192.0.2.7"), 507);
  EXPECT_EQ(lege(*lc, "192.0.2.8"), 200);
  // The daily quota of tokens: A was granted 4000 bytes today, B less.
  const auto marke = [](TestLeitung& l, char k) {
    l.sende(Json{{"type", "blob_marke"}, {"kennung", std::string(52, k)}, {"groesse", 1000}});
  };
  marke(*la, 'y');
  EXPECT_FALSE(la->naechster("blob_marke_ok").is_null());
  marke(*la, 'z');
  EXPECT_EQ(la->naechster("error"),
            (Json{{"type", "error"}, {"kennung", std::string(52, 'z')}, {"reason", "Tagesmenge erreicht"}}));
  marke(*lb, 'z');
  EXPECT_FALSE(lb->naechster("blob_marke_ok").is_null());
  // Expired pieces give their room back.
  kern->stelleVor(o.lagerFrist);
  EXPECT_EQ(lege(*lc, "192.0.2.7"), 200);
  EXPECT_EQ(lege(*la, ""), 200);
}

// A device that never logged in goes after the stated time, with its queue, while one that logged
// in stays; and one peer registers a bounded number of new devices a day, while another peer
// still registers.
TEST_F(RelayLeitungTest, UnusedDevicesExpireAndNewDevicesPerPeerAreBoundADay) {
  Optionen o;
  o.ungenutztFrist = 100;
  o.geraeteJeTag = 2;
  starte(o);
  einrichten({&g1, &g2}, ich);
  {
    auto l = angemeldet(ich, g1);
    l->sende(nachricht(QStringLiteral("n1"), ich.adresse, 2, "x"));
    EXPECT_EQ(l->naechster("ack")["id"], "n1");
  }
  const auto geraete = [&](const Identitaet& wer) {
    const Antwort a =
        kern->http(anfrage("GET", QStringLiteral("/prekey/") + wer.adresse + QStringLiteral("?nur_geraete=1")));
    return a.status == 200 ? Json::parse(a.body.toStdString()).value("geraete", Json()) : Json(a.status);
  };
  kern->stelleVor(99);
  EXPECT_EQ(geraete(ich), (Json{{{"device_id", 1}}, {{"device_id", 2}}}));
  kern->stelleVor(1);
  EXPECT_EQ(geraete(ich), (Json{{{"device_id", 1}}}));
  const Json zustand = Json::parse(kern->steuerung(anfrage("GET", QStringLiteral("/zustand"))).body.toStdString());
  EXPECT_EQ(zustand["warteschlangen"], Json::object());
  auto wieder = angemeldet(ich, g1);  // still registered, and still after the time
  kern->stelleVor(1000);
  EXPECT_EQ(geraete(ich), (Json{{{"device_id", 1}}}));

  // New devices from one peer.
  const auto registriereVon = [&](const char* ip, const Identitaet& wer, bool mitListe = true, int ecVon = 1) {
    if (mitListe) {
      EXPECT_EQ(post(QStringLiteral("/geraeteliste"), wer.liste(1, {&g1}, g1)).status, 200);
    }
    Anfrage c = anfrage("POST", QStringLiteral("/register/challenge"), Json{{"user_id", wer.adresse.toStdString()}});
    c.gegenstelle = QHostAddress(QString::fromLatin1(ip));
    const Antwort n = kern->http(c);
    const QByteArray nonce =
        codec::base64Decode(QString::fromStdString(Json::parse(n.body.toStdString())["nonce"].get<std::string>()));
    Anfrage r = anfrage("POST", QStringLiteral("/register"),
                        registrierung(wer, &g1, buendel(wer, std::nullopt, ecVon, 5), nonce));
    r.gegenstelle = c.gegenstelle;
    return kern->http(r).status;
  };
  std::vector<Identitaet> neue(5);
  EXPECT_EQ(registriereVon("192.0.2.9", neue[0]), 200);
  EXPECT_EQ(registriereVon("192.0.2.9", neue[1]), 200);
  EXPECT_EQ(registriereVon("192.0.2.9", neue[2]), 429);
  EXPECT_EQ(registriereVon("192.0.2.10", neue[3]), 200);
  // Registering an existing device again is no new one.
  EXPECT_EQ(registriereVon("192.0.2.9", neue[0], false, 100), 200);
  kern->stelleVor(grenzen::kTagesFenster);
  EXPECT_EQ(registriereVon("192.0.2.9", neue[4]), 200);
}

TEST_F(RelayLeitungTest, ListChangeNotifiesAndDropsAfterTheGracePeriod) {
  einrichten({&g1, &g2}, ich);
  Identitaet du;
  Geraet d1{1};
  einrichten({&d1}, du);
  auto eins = angemeldet(ich, g1);
  auto zwei = angemeldet(ich, g2);
  auto fremd = angemeldet(du, d1);
  // Device 1 removes device 2.
  ASSERT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(2, {&g1}, g1)).status, 200);
  EXPECT_EQ(eins->naechster("geraeteliste"), (Json{{"type", "geraeteliste"}, {"epoche", 2}}));
  // During the grace period messages to it from its own identity are still queued and delivered;
  // another identity is told at once, since the queue goes with the grace period.
  eins->sende(nachricht(QStringLiteral("g"), ich.adresse, 2, "noch"));
  EXPECT_EQ(eins->naechster("ack")["id"], "g");
  EXPECT_EQ(zwei->naechster("message")["ciphertext"], codec::base64Encode("noch").toStdString());
  fremd->sende(nachricht(QStringLiteral("f"), ich.adresse, 2, "verloren"));
  EXPECT_EQ(fremd->naechster("error"), (Json{{"type", "error"}, {"id", "f"}, {"reason", "Zielgeraet unbekannt"}}));
  uhr.advance(std::chrono::seconds(61));
  EXPECT_EQ(zwei->naechster("abgemeldet"), (Json{{"type", "abgemeldet"}, {"epoche", 2}}));
  ASSERT_TRUE(zwei->warte([&] { return zwei->zu; }));
  EXPECT_EQ(zwei->code, 4410);
  fremd->sende(nachricht(QStringLiteral("h"), ich.adresse, 2, "zu spaet"));
  EXPECT_EQ(fremd->naechster("error"), (Json{{"type", "error"}, {"id", "h"}, {"reason", "Zielgeraet unbekannt"}}));

  // A join request tells every line of the identity.
  Geraet neu{5};
  ASSERT_EQ(post(QStringLiteral("/geraeteliste/beitritt"),
                 Beitrittsanfrage::unterschreibe(Beitrittscode::neu(), 5, neu.schluessel, ich.id, {}).alsJson())
                .status,
            200);
  EXPECT_EQ(eins->naechster("beitritt"), (Json{{"type", "beitritt"}}));
}

TEST_F(RelayLeitungTest, PreKeysLowOncePerCrossingAlsoAfterLogin) {
  einrichten({&g1, &g2}, ich);
  // 30 EC and 6 Kyber keys: the second fetch leaves 4 Kyber keys, below the threshold of 5.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(kern->http(anfrage("GET", QStringLiteral("/prekey/") + ich.adresse)).status, 200);
  auto l = angemeldet(ich, g1);
  EXPECT_EQ(l->naechster("prekeys_low"), (Json{{"type", "prekeys_low"}, {"remaining", 27}}));
  ASSERT_EQ(kern->http(anfrage("GET", QStringLiteral("/prekey/") + ich.adresse)).status, 200);
  // Once per crossing: no second notice.
  l->sende(Json{{"type", "push_endpoint"}, {"endpoint", ""}});
  EXPECT_EQ(l->naechster("push_ok"), (Json{{"type", "push_ok"}}));
  EXPECT_TRUE(std::none_of(l->rahmen.begin(), l->rahmen.end(),
                           [](const Json& r) { return r.value("type", std::string()) == "prekeys_low"; }));
}

TEST_F(RelayLeitungTest, StorageTokensAndPieces) {
  Optionen o;
  o.lagerFrist = 7200;
  starte(o);
  einrichten({&g1}, ich);
  auto l = angemeldet(ich, g1);
  const QString kennung = QString(52, QLatin1Char('a'));
  const QByteArray stueck = kelto::test::randomTestBytes(1000);
  l->sende(Json{{"type", "blob_marke"}, {"kennung", kennung.toStdString()}, {"groesse", stueck.size()}});
  const Json m = l->naechster("blob_marke_ok");
  ASSERT_EQ(m.value("marke", std::string()).size(), 43u) << m.dump();
  l->sende(Json{{"type", "blob_marke"}, {"kennung", "kurz"}, {"groesse", 5}});
  EXPECT_EQ(l->naechster("error"), (Json{{"type", "error"}, {"kennung", "kurz"}, {"reason", "Kennung ungueltig"}}));

  const QByteArray marke = QByteArray::fromStdString(m["marke"].get<std::string>());
  const qint64 ablauf = m["ablauf"].get<qint64>();
  QByteArray falsch = marke;
  falsch[0] = falsch[0] == 'A' ? 'B' : 'A';
  struct Fall {
    const char* name;
    QString kennung;
    QByteArray body;
    QByteArray marke;
    qint64 ablauf;
    qint64 groesse;
    int status;
    const char* detail;
  };
  const std::vector<Fall> faelle = {
      {"malformed id", QStringLiteral("A") + kennung.mid(1), stueck, marke, ablauf, stueck.size(), 400,
       "Kennung ungueltig"},
      {"size not the length", kennung, stueck, marke, ablauf, stueck.size() + 1, 400, "Groesse passt nicht zur Laenge"},
      {"a forged token", kennung, stueck, falsch, ablauf, stueck.size(), 403, "Marke ungueltig"},
      {"another expiry", kennung, stueck, marke, ablauf + 1, stueck.size(), 403, "Marke ungueltig"},
      {"stored", kennung, stueck, marke, ablauf, stueck.size(), 200, ""},
      {"write-once", kennung, stueck, marke, ablauf, stueck.size(), 409, "Kennung schon belegt"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const Antwort a = ablegen(f.kennung, f.body, f.marke, f.ablauf, f.groesse);
    EXPECT_EQ(a.status, f.status);
    EXPECT_EQ(a.detail(), QString::fromLatin1(f.detail));
  }
  const Antwort geholt = kern->http(anfrage("GET", QStringLiteral("/blob/") + kennung));
  EXPECT_EQ(geholt.status, 200);
  EXPECT_EQ(geholt.body, stueck);
  EXPECT_EQ(geholt.inhaltsArt, QByteArray("application/octet-stream"));
  EXPECT_EQ(
      kern->http(anfrage("GET", QStringLiteral("/blob/") + kennung, std::nullopt, QStringLiteral("relay.x"))).status,
      421);
  EXPECT_EQ(kern->http(anfrage("DELETE", QStringLiteral("/wegwerfen/") + kennung)).status, 200);
  EXPECT_EQ(kern->http(anfrage("GET", QStringLiteral("/blob/") + kennung)).status, 404);
  // The tombstone keeps a still valid token from storing the id again.
  EXPECT_EQ(ablegen(kennung, stueck, marke, ablauf, stueck.size()).status, 409);

  // An expired token; a piece past its lifetime. (Moving the clock this far also ends the line,
  // which answers no pings on a manual clock.)
  const QString zweite = QString(52, QLatin1Char('b'));
  const QString dritte = QString(52, QLatin1Char('c'));
  l->sende(Json{{"type", "blob_marke"}, {"kennung", zweite.toStdString()}, {"groesse", 3}});
  const Json m2 = l->naechster("blob_marke_ok");
  l->sende(Json{{"type", "blob_marke"}, {"kennung", dritte.toStdString()}, {"groesse", 3}});
  const Json m3 = l->naechster("blob_marke_ok");
  ASSERT_FALSE(m2.is_null() || m3.is_null());
  ASSERT_EQ(
      ablegen(zweite, "abc", QByteArray::fromStdString(m2["marke"].get<std::string>()), m2["ablauf"].get<qint64>(), 3)
          .status,
      200);
  uhr.advance(std::chrono::seconds(3601));
  EXPECT_EQ(
      ablegen(dritte, "abc", QByteArray::fromStdString(m3["marke"].get<std::string>()), m3["ablauf"].get<qint64>(), 3)
          .detail(),
      QStringLiteral("Marke abgelaufen"));
  EXPECT_EQ(kern->http(anfrage("GET", QStringLiteral("/blob/") + zweite)).status, 200);
  uhr.advance(std::chrono::seconds(3600));
  EXPECT_EQ(kern->http(anfrage("GET", QStringLiteral("/blob/") + zweite)).status, 404);
}

}  // namespace
}  // namespace kelto::relay::test

namespace kelto::relay::test {
namespace {

Json steuere(Kern& kern, const char* methode, const QString& pfad, const std::optional<Json>& body = std::nullopt) {
  const Antwort a = kern.steuerung(anfrage(methode, pfad, body));
  EXPECT_LT(a.status, 300) << a.body.toStdString();
  return Json::parse(a.body.toStdString());
}

TEST_F(RelayLeitungTest, FaultRulesFireAsOftenAsToldAndOnlyForTheirFilter) {
  einrichten({&g1, &g2}, ich);
  // The second ack is left out, once.
  steuere(*kern, "POST", QStringLiteral("/stoerungen"),
          Json{{"ort", "ws.ack"}, {"art", "weglassen"}, {"mal", 1}, {"nach", 1}});
  // Deliveries to device 2 come twice, always.
  steuere(*kern, "POST", QStringLiteral("/stoerungen"),
          Json{{"ort", "ws.zustellung"}, {"art", "doppelt"}, {"mal", 0}, {"filter", {{"geraet", 2}}}});
  // Only the device-id query answers 404.
  steuere(*kern, "POST", QStringLiteral("/stoerungen"),
          Json{{"ort", "http"},
               {"art", "status"},
               {"filter", {{"route", "prekey_geraete"}}},
               {"wert", {{"status", 404}, {"detail", "weg"}}}});
  EXPECT_EQ(kern->steuerung(anfrage("POST", QStringLiteral("/stoerungen"), Json{{"ort", "ws.ack"}, {"art", "zaubern"}}))
                .status,
            400);

  auto eins = angemeldet(ich, g1);
  auto zwei = angemeldet(ich, g2);
  for (int i = 0; i < 3; ++i) eins->sende(nachricht(QString::number(i), ich.adresse, 2, "x"));
  ASSERT_TRUE(zwei->warte([&] {
    return std::count_if(zwei->rahmen.begin(), zwei->rahmen.end(),
                         [](const Json& r) { return r.value("type", std::string()) == "message"; }) == 6;
  }));
  eins->sende(Json{{"type", "push_endpoint"}, {"endpoint", ""}});
  ASSERT_FALSE(eins->naechster("push_ok").is_null());
  std::vector<std::string> acks;
  for (const Json& r : eins->rahmen) {
    if (r.value("type", std::string()) == "ack") acks.push_back(r["id"].get<std::string>());
  }
  EXPECT_EQ(acks, (std::vector<std::string>{"0", "2"}));
  // Device 1 gets its delivery once: the rule is for device 2.
  zwei->sende(nachricht(QStringLiteral("z"), ich.adresse, 1, "y"));
  EXPECT_FALSE(eins->naechster("message").is_null());
  eins->sende(Json{{"type", "push_endpoint"}, {"endpoint", ""}});
  ASSERT_FALSE(eins->naechster("push_ok").is_null());
  EXPECT_TRUE(std::none_of(eins->rahmen.begin(), eins->rahmen.end(),
                           [](const Json& r) { return r.value("type", std::string()) == "message"; }));

  EXPECT_EQ(
      kern->http(anfrage("GET", QStringLiteral("/prekey/") + ich.adresse + QStringLiteral("?nur_geraete=1"))).detail(),
      QStringLiteral("weg"));
  EXPECT_EQ(kern->http(anfrage("GET", QStringLiteral("/geraeteliste/") + ich.adresse)).status, 200);
  const Json regeln = steuere(*kern, "GET", QStringLiteral("/stoerungen"));
  ASSERT_EQ(regeln.size(), 3u);
  EXPECT_EQ(regeln[0]["treffer"], 1);
  EXPECT_EQ(regeln[0]["rest"], 0);
  EXPECT_EQ(regeln[1]["treffer"], 3);
  EXPECT_EQ(regeln[2]["treffer"], 1);

  // The login answer "ok" as a text; the queue seen from the control port.
  steuere(*kern, "DELETE", QStringLiteral("/stoerungen"));
  steuere(*kern, "POST", QStringLiteral("/stoerungen"), Json{{"ort", "ws.anmeldung"}, {"art", "ok_als_text"}});
  TestLeitung text(url(ich.adresse, 2));
  text.melde(ich, &g2, 2, true);
  EXPECT_EQ(text.naechster("auth_result")["ok"], "true");
  const Json schlange = steuere(*kern, "GET", QStringLiteral("/warteschlange/") + ich.adresse + QStringLiteral("/2"));
  ASSERT_EQ(schlange.size(), 3u);
  EXPECT_EQ(schlange[0]["groesse"], 1);
  EXPECT_EQ(schlange[0]["von"], ich.adresse.toStdString());
}

TEST_F(RelayLeitungTest, LimitsRefuseWithTheirTextAndRecover) {
  Optionen o;
  o.bremsen[QStringLiteral("listen")] = Rate{1, 2};
  o.bremsen[QStringLiteral("marken")] = Rate{1, 1};
  o.bremsen[QStringLiteral("http")] = Rate{1, 1};
  starte(o);
  ASSERT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(1, {&g1}, g1)).status, 200);
  ASSERT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(2, {&g1}, g1)).status, 200);
  const Antwort zuViele = post(QStringLiteral("/geraeteliste"), ich.liste(3, {&g1}, g1));
  EXPECT_EQ(zuViele.status, 429);
  EXPECT_EQ(zuViele.detail(), QStringLiteral("zu viele Anfragen"));
  uhr.advance(std::chrono::seconds(1));
  EXPECT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(3, {&g1}, g1)).status, 200);

  // Limits by client address leave loopback alone.
  Anfrage fern = anfrage("GET", QStringLiteral("/geraeteliste/") + ich.adresse);
  fern.gegenstelle = QHostAddress(QStringLiteral("192.0.2.7"));
  EXPECT_EQ(kern->http(fern).status, 200);
  EXPECT_EQ(kern->http(fern).status, 429);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(kern->http(anfrage("GET", QStringLiteral("/geraeteliste/") + ich.adresse)).status, 200);

  registriere(g1, ich);
  auto l = angemeldet(ich, g1);
  const std::string kennung(52, 'd');
  l->sende(Json{{"type", "blob_marke"}, {"kennung", kennung}, {"groesse", 10}});
  EXPECT_FALSE(l->naechster("blob_marke_ok").is_null());
  l->sende(Json{{"type", "blob_marke"}, {"kennung", kennung}, {"groesse", 10}});
  EXPECT_EQ(l->naechster("error"), (Json{{"type", "error"}, {"kennung", kennung}, {"reason", "zu viele Marken"}}));
  uhr.advance(std::chrono::seconds(1));
  l->sende(Json{{"type", "blob_marke"}, {"kennung", kennung}, {"groesse", 10}});
  EXPECT_FALSE(l->naechster("blob_marke_ok").is_null());
}

// Answers and pieces that a fault rule slows down wait for the server's clock: each pause ends
// only when the test moves it.
TEST_F(RelayLeitungTest, SlowAnswersAndPiecesWaitForTheServerClock) {
  einrichten({&g1}, ich);
  auto l = angemeldet(ich, g1);
  const QString kennung = QString(52, QLatin1Char('q'));
  const QByteArray stueck = kelto::test::randomTestBytes(1000);
  legeAb(*l, kennung, stueck);
  const QString blob = QStringLiteral("/blob/") + kennung;

  struct Stufe {
    qsizetype body;  // body bytes seen by then (-1: no answer yet; at the end: not compared)
    int pauseMs;     // the pause that follows; 0: the answer is complete
  };
  struct Fall {
    const char* name;
    Json regel;
    QString pfad;
    std::vector<Stufe> stufen;
  };
  const std::vector<Fall> faelle = {
      {"a relay answer sent late",
       Json{{"ort", "http"}, {"art", "verzoegern"}, {"filter", {{"route", "geraeteliste_holen"}}}, {"wert", 5000}},
       QStringLiteral("/geraeteliste/") + ich.adresse,
       {{-1, 5000}, {-1, 0}}},
      {"a piece that stalls mid-body",
       Json{{"ort", "lager.holen"}, {"art", "stocken"}, {"wert", {{"nach", 10}, {"ms", 700}}}},
       blob,
       {{10, 700}, {1000, 0}}},
      {"a piece that stalls before its body",
       Json{{"ort", "lager.holen"}, {"art", "stocken"}, {"wert", {{"nach", 0}, {"ms", 200}}}},
       blob,
       {{0, 200}, {1000, 0}}},
      {"a piece that trickles",
       Json{{"ort", "lager.holen"}, {"art", "tropfen"}, {"wert", {{"bytes", 300}, {"ms", 50}}}},
       blob,
       {{300, 50}, {600, 50}, {900, 50}, {1000, 0}}},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    steuere(*kern, "DELETE", QStringLiteral("/stoerungen"));
    steuere(*kern, "POST", QStringLiteral("/stoerungen"), f.regel);
    QTcpSocket roh;
    QByteArray empfangen;
    QObject::connect(&roh, &QTcpSocket::readyRead, [&] { empfangen += roh.readAll(); });
    roh.connectToHost(QHostAddress::LocalHost, port);
    roh.write("GET " + f.pfad.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto body = [&]() -> qsizetype {
      const auto ende = empfangen.indexOf("\r\n\r\n");
      return ende < 0 ? -1 : empfangen.size() - ende - 4;
    };
    const auto angekuendigt = [&]() -> qsizetype {
      const QByteArray name = "Content-Length: ";
      const auto von = empfangen.indexOf(name);
      return von < 0 ? -1
                     : empfangen.mid(von + name.size(), empfangen.indexOf('\r', von) - von - name.size()).toLongLong();
    };
    for (const Stufe& st : f.stufen) {
      if (st.pauseMs == 0) {
        ASSERT_TRUE(warte([&] { return body() >= 0 && body() == angekuendigt(); })) << empfangen.toStdString();
        if (st.body >= 0) {
          EXPECT_EQ(empfangen.right(st.body), stueck.left(st.body));
        }
        break;
      }
      // The pause is set once what comes before it was written.
      const std::int64_t faellig = uhr.nowMicros() + std::int64_t{st.pauseMs} * 1000;
      ASSERT_TRUE(warte([&] { return body() == st.body && uhr.nextDueMicros() == faellig; }))
          << "body " << body() << " of " << st.body;
      uhr.advance(std::chrono::milliseconds(st.pauseMs) - std::chrono::microseconds(1));
      QCoreApplication::processEvents();
      EXPECT_EQ(body(), st.body);
      uhr.advance(std::chrono::microseconds(1));
    }
  }
}

TEST_F(RelayLeitungTest, ReorderingRulesReverseGatheredDeliveries) {
  struct Ungueltig {
    const char* art;
    Json wert;
  };
  for (const auto& [art, wert] : std::vector<Ungueltig>{{"umordnen", 1},
                                                        {"umordnen", "3"},
                                                        {"umordnen_innerhalb", nullptr},
                                                        {"stocken", {{"nach", 10}}},
                                                        {"tropfen", {{"bytes", 0}, {"ms", 5}}}}) {
    const std::string ort = std::string_view(art).starts_with("umordnen") ? "ws.zustellung" : "lager.holen";
    const Antwort a = kern->steuerung(
        anfrage("POST", QStringLiteral("/stoerungen"), Json{{"ort", ort}, {"art", art}, {"wert", wert}}));
    EXPECT_EQ(a.status, 400) << art << " " << wert.dump();
    EXPECT_TRUE(a.detail().startsWith(QStringLiteral("wert ungueltig"))) << a.detail().toStdString();
  }

  einrichten({&g1, &g2}, ich);
  Identitaet du;
  Geraet d1{1};
  einrichten({&d1}, du);
  auto a = angemeldet(ich, g1);
  auto b = angemeldet(du, d1);
  struct Fall {
    const char* name;
    const char* art;
    int anzahl;
    std::vector<std::string> sendungen;  // "a…" from ich/1, "b…" from du/1, in this order
    std::vector<std::string> erwartet;   // as device 2 of ich gets them
  };
  const std::vector<Fall> faelle = {
      {"across senders", "umordnen", 4, {"a1", "b1", "a2", "b2"}, {"b1", "a1", "b2", "a2"}},
      {"a single sender keeps its order", "umordnen", 3, {"a1", "a2", "a3"}, {"a1", "a2", "a3"}},
      {"within one sender", "umordnen_innerhalb", 3, {"a1", "a2", "a3"}, {"a3", "a2", "a1"}},
      {"within, two senders", "umordnen_innerhalb", 4, {"a1", "b1", "a2", "b2"}, {"b2", "a2", "b1", "a1"}},
      {"only the first gathering", "umordnen", 2, {"a1", "b1", "a2", "b2"}, {"b1", "a1", "a2", "b2"}},
      {"fewer than gathered go out after a second", "umordnen_innerhalb", 5, {"a1", "a2"}, {"a2", "a1"}},
  };
  const QString schlange = QStringLiteral("/warteschlange/") + ich.adresse + QStringLiteral("/2");
  const auto nachrichten = [](const TestLeitung& l) {
    std::vector<Json> m;
    for (const Json& r : l.rahmen) {
      if (r.value("type", std::string()) == "message") m.push_back(r);
    }
    return m;
  };
  int nr = 0;
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    steuere(*kern, "DELETE", QStringLiteral("/stoerungen"));
    steuere(*kern, "POST", QStringLiteral("/stoerungen"),
            Json{{"ort", "ws.zustellung"}, {"art", f.art}, {"wert", f.anzahl}, {"filter", {{"geraet", 2}}}});
    // Queued while device 2 is away, so the order of acceptance is the order of the table.
    for (const std::string& inhalt : f.sendungen) {
      TestLeitung& von = inhalt[0] == 'a' ? *a : *b;
      const QString id = QString::number(++nr);
      von.sende(nachricht(id, ich.adresse, 2, QByteArray::fromStdString(inhalt)));
      ASSERT_EQ(von.naechster("ack")["id"], id.toStdString());
    }
    auto zwei = angemeldet(ich, g2);
    if (f.sendungen.size() < static_cast<std::size_t>(f.anzahl)) {
      // All delivered into the gathering, none sent before its second is over.
      ASSERT_TRUE(warte([&] {
        const Json q = steuere(*kern, "GET", schlange);
        return q.size() == f.sendungen.size() &&
               std::all_of(q.begin(), q.end(), [](const Json& e) { return e["unterwegs"] == true; });
      }));
      QCoreApplication::processEvents();
      EXPECT_TRUE(nachrichten(*zwei).empty());
      uhr.advance(std::chrono::seconds(1));
    }
    ASSERT_TRUE(warte([&] { return nachrichten(*zwei).size() == f.erwartet.size(); }));
    std::vector<std::string> bekommen;
    Json qs = Json::array();
    for (const Json& m : nachrichten(*zwei)) {
      bekommen.push_back(codec::base64Decode(QString::fromStdString(m["ciphertext"].get<std::string>())).toStdString());
      qs.push_back(m["q"]);
    }
    EXPECT_EQ(bekommen, f.erwartet);
    // Confirmed and gone before the next case queues its messages.
    zwei->sende(Json{{"type", "empfangen"}, {"ids", qs}});
    ASSERT_TRUE(warte([&] { return steuere(*kern, "GET", schlange).empty(); }));
  }
}

// A piece whose row cannot be committed leaves no file behind and no bytes in the quota: the
// same id can be stored later, and the capacity is not used up by it.
TEST_F(RelayLeitungTest, PieceWithAFailedCommitLeavesNoFile) {
  Optionen o;
  o.lagerMax = 1000;
  o.lagerAnteil = 100;  // one account may fill it
  starte(o);
  einrichten({&g1}, ich);
  auto l = angemeldet(ich, g1);
  const QString kennung = QString(52, QLatin1Char('c'));
  const QByteArray stueck = kelto::test::randomTestBytes(1000);
  scheitereBeimCommit(1);
  EXPECT_EQ(legeAbMitMarke(*l, kennung, stueck).status, 500);
  const QString datei = ordner.filePath(QStringLiteral("relay/lager/cc/")) + kennung;
  EXPECT_FALSE(QFile::exists(datei));
  EXPECT_EQ(legeAbMitMarke(*l, kennung, stueck).status, 200);
  EXPECT_TRUE(QFile::exists(datei));
}

// In-memory state follows the store only after a commit: a sweep that fails keeps the quota of
// the pieces it could not remove, and a failed batch keeps its receipts for the next one.
TEST_F(RelayLeitungTest, FailedCommitsLeaveCountsAsStored) {
  Optionen o;
  o.lagerMax = 1000;
  o.lagerAnteil = 100;  // one account may fill it
  o.lagerFrist = 100;
  starte(o);
  einrichten({&g1, &g2}, ich);
  auto l1 = angemeldet(ich, g1);
  legeAb(*l1, QString(52, QLatin1Char('d')), QByteArray(1000, 'd'));
  scheitereBeimCommit(1);
  steuere(*kern, "POST", QStringLiteral("/uhr"), Json{{"vor", 200}});
  ASSERT_EQ(_commitFehler, 0);
  // The expired piece is still stored and counted: the next one does not fit yet.
  const QString zweite = QString(52, QLatin1Char('e'));
  EXPECT_EQ(legeAbMitMarke(*l1, zweite, QByteArray(1000, 'e')).status, 507);
  steuere(*kern, "POST", QStringLiteral("/uhr"), Json{{"vor", 1}});
  EXPECT_EQ(legeAbMitMarke(*l1, zweite, QByteArray(1000, 'e')).status, 200);

  // Receipts of a batch whose commit failed are written with the next batch.
  for (int i = 0; i < 2; ++i) l1->sende(nachricht(QStringLiteral("n%1").arg(i), ich.adresse, 2, "x"));
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(l1->naechster("ack").is_null());
  auto l2 = angemeldet(ich, g2);
  std::vector<std::int64_t> qs;
  for (int i = 0; i < 2; ++i) qs.push_back(l2->naechster("message")["q"].get<std::int64_t>());
  scheitereBeimCommit(1);
  l2->sende(Json{{"type", "empfangen"}, {"ids", qs}});
  abgearbeitet(*l2);
  uhr.advance(grenzen::kQuittungenSpaetestens);
  ASSERT_TRUE(l2->warte([&] { return _commitFehler == 0; }));
  l1->sende(nachricht(QStringLiteral("n2"), ich.adresse, 2, "y"));
  ASSERT_FALSE(l1->naechster("ack").is_null());
  const Json schlange = steuere(*kern, "GET", QStringLiteral("/warteschlange/") + ich.adresse + QStringLiteral("/2"));
  ASSERT_EQ(schlange.size(), 1u) << schlange.dump();
  EXPECT_GT(schlange[0]["q"].get<std::int64_t>(), qs[1]);
}

// Confirmed deliveries do not cost a commit of their own: they go with the next batch of
// messages, and when none comes, with a commit a second later on the server's clock.
TEST_F(RelayLeitungTest, ConfirmedDeliveriesGoWithTheNextBatchOrASecondLater) {
  einrichten({&g1, &g2}, ich);
  auto l1 = angemeldet(ich, g1);
  auto l2 = angemeldet(ich, g2);
  int commits = 0;
  kern->speicher().vorCommit = [&] { ++commits; };
  const auto zugestellt = [&](const QString& id) {
    l1->sende(nachricht(id, ich.adresse, 2, id.toUtf8()));
    EXPECT_FALSE(l1->naechster("ack").is_null());
    return l2->naechster("message")["q"].get<std::int64_t>();
  };
  const auto schlange = [&] {
    return steuere(*kern, "GET", QStringLiteral("/warteschlange/") + ich.adresse + QStringLiteral("/2")).size();
  };

  // With the next batch: one commit for the confirmation and the message.
  const std::int64_t q0 = zugestellt(QStringLiteral("a"));
  int vorher = commits;
  l2->sende(Json{{"type", "empfangen"}, {"ids", {q0}}});
  abgearbeitet(*l2);
  uhr.advance(grenzen::kQuittungenSpaetestens / 2);
  abgearbeitet(*l2);
  EXPECT_EQ(commits, vorher);
  l2->sende(nachricht(QStringLiteral("b"), ich.adresse, 1, "b"));
  ASSERT_FALSE(l2->naechster("ack").is_null());
  EXPECT_EQ(commits, vorher + 1);
  EXPECT_EQ(schlange(), 0u);

  // Alone: a second later, not before; the plan made for the first confirmation, which the batch
  // took, falls due meanwhile and commits nothing.
  const std::int64_t q1 = zugestellt(QStringLiteral("c"));
  vorher = commits;
  l2->sende(Json{{"type", "empfangen"}, {"ids", {q1}}});
  abgearbeitet(*l2);
  uhr.advance(grenzen::kQuittungenSpaetestens - std::chrono::milliseconds(1));
  abgearbeitet(*l2);
  EXPECT_EQ(commits, vorher);
  uhr.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(l2->warte([&] { return commits == vorher + 1; }));
  kern->speicher().vorCommit = nullptr;
  EXPECT_EQ(schlange(), 0u);
}

// Queue entries keep the ciphertext as its sender wrote it; rows an older relay stored hold the
// decoded bytes. After a restart on the same folder the devices are known again, both kinds of
// row go out as the same text, and the control port and the queue's byte cap count decoded
// bytes for both.
TEST_F(RelayLeitungTest, ARestartDeliversAndCountsStoredTextAndRowsOfAnOlderRelayAlike) {
  Optionen o;
  o.warteschlangeBytes = 20;
  starte(o);
  einrichten({&g1, &g2}, ich);
  {
    auto l1 = angemeldet(ich, g1);
    // No padding, two "=" and one "=".
    for (const char* inhalt : {"123456", "a", "bc"}) {
      l1->sende(nachricht(QString::fromLatin1(inhalt), ich.adresse, 2, inhalt));
      ASSERT_EQ(l1->naechster("ack")["id"], inhalt);
    }
  }
  zugang.reset();
  kern.reset();
  {
    SqliteVerbindung db = sqlite_zugang_native::oeffneDatei(ordner.filePath(QStringLiteral("relay/relay.db")));
    SqliteAnweisung alt(db,
                        "INSERT INTO warteschlange (adresse, geraet, von, von_geraet, ts, umschlag) "
                        "VALUES (?, 2, ?, 1, 0, ?)");
    alt.binde(1, ich.adresse).binde(2, ich.adresse).bindeBytes(3, QByteArray("alt\0", 4)).fuehreAus();
  }
  starte(o);
  auto l1 = angemeldet(ich, g1);
  // 13 of 20 bytes are queued: 8 more do not fit, 7 do.
  l1->sende(nachricht(QStringLiteral("acht"), ich.adresse, 2, "12345678"));
  EXPECT_EQ(l1->naechster("error"), (Json{{"type", "error"}, {"id", "acht"}, {"reason", "zu viele Nachrichten"}}));
  l1->sende(nachricht(QStringLiteral("sieben"), ich.adresse, 2, "1234567"));
  EXPECT_EQ(l1->naechster("ack")["id"], "sieben");
  Json groessen = Json::array();
  for (const Json& e : steuere(*kern, "GET", QStringLiteral("/warteschlange/") + ich.adresse + QStringLiteral("/2"))) {
    groessen.push_back(e["groesse"]);
  }
  EXPECT_EQ(groessen, (Json{6, 1, 2, 4, 7}));
  auto l2 = angemeldet(ich, g2);
  for (const QByteArray& inhalt :
       {QByteArray("123456"), QByteArray("a"), QByteArray("bc"), QByteArray("alt\0", 4), QByteArray("1234567")}) {
    EXPECT_EQ(l2->naechster("message")["ciphertext"], codec::base64Encode(inhalt).toStdString());
  }
}

// A late acknowledgement belongs to the line that sent the message: once that line is gone it
// is dropped, also when a new line of the same device has logged in meanwhile.
TEST_F(RelayLeitungTest, LateAcksNeverReachAnotherLine) {
  einrichten({&g1, &g2}, ich);
  steuere(*kern, "POST", QStringLiteral("/stoerungen"),
          Json{{"ort", "ws.ack"}, {"art", "verzoegern"}, {"wert", 5000}, {"mal", 1}});
  auto alt = angemeldet(ich, g1);
  alt->sende(nachricht(QStringLiteral("spaet"), ich.adresse, 2, "x"));
  // Once the message is stored, its acknowledgement waits on the server clock.
  const QString schlange = QStringLiteral("/warteschlange/") + ich.adresse + QStringLiteral("/2");
  ASSERT_TRUE(alt->warte([&] { return steuere(*kern, "GET", schlange).size() == 1; }));
  alt.reset();
  ASSERT_TRUE(warte([&] { return kern->leitungen() == 0; }));
  auto neu = angemeldet(ich, g1);
  neu->sende(nachricht(QStringLiteral("jetzt"), ich.adresse, 2, "y"));
  EXPECT_EQ(neu->naechster("ack")["id"], "jetzt");
  uhr.advance(std::chrono::seconds(6));
  neu->sende(Json{{"type", "push_endpoint"}, {"endpoint", ""}});
  ASSERT_FALSE(neu->naechster("push_ok").is_null());
  for (const Json& r : neu->rahmen) EXPECT_NE(r.value("id", std::string()), "spaet") << r.dump();
}

// A line that ends within a fragmented message, whoever ends it, leaves its peer waiting out a
// penalty before its next line opens, as a peer that broke a limit waits; a line that finished
// its message first leaves nothing behind. Loopback peers pay here as one peer.
TEST_F(RelayLeitungTest, APeerWhoseLineEndedWithinAMessageWaitsOutItsPenalty) {
  starte({}, false);
  struct Fall {
    const char* name;
    std::function<void(Rahmenleitung&)> ende;
    bool strafe;
  };
  const std::vector<Fall> faelle = {
      {"the peer drops the connection", [](Rahmenleitung& l) { l.s.abort(); }, true},
      {"the peer closes in order", [](Rahmenleitung& l) { l.s.write(clientRahmen(8, QByteArray("\x03\xe8", 2))); },
       true},
      // The head of a frame whose payload never comes: the relay's time limit for the message
      // counts on from the frame's head.
      {"the frame's payload never comes",
       [&](Rahmenleitung& l) {
         QByteArray kopf = clientRahmen(0, {}, 100);
         kopf[0] = 0;  // more frames would follow
         l.s.write(kopf + QByteArray(40, 'x'));
         ASSERT_TRUE(warte([&] { return l.s.bytesToWrite() == 0; }));
         uhr.advance(grenzen::kStueckelFrist);
       },
       true},
      {"the relay's time limit for the message", [&](Rahmenleitung&) { uhr.advance(grenzen::kStueckelFrist); }, true},
      {"the message was finished before the peer dropped the connection",
       [](Rahmenleitung& l) {
         l.s.write(clientRahmen(0, "}"));
         ASSERT_TRUE(l.gelesen());
         l.s.abort();
       },
       false},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    {
      Rahmenleitung l(port);
      ASSERT_EQ(l.oeffne(ich.adresse), 101);
      ASSERT_TRUE(l.rahmen());  // the challenge
      l.s.write(clientTeil(1, R"({"signature":)"));
      ASSERT_TRUE(l.gelesen());
      f.ende(l);
      ASSERT_TRUE(warte([&] { return kern->leitungen() == 0; }));
    }
    Rahmenleitung wieder(port);
    QByteArray detail;
    if (!f.strafe) {
      EXPECT_EQ(wieder.oeffne(ich.adresse), 101);
      continue;
    }
    EXPECT_EQ(wieder.oeffne(ich.adresse, &detail), 429);
    EXPECT_EQ(detail, R"({"detail":"zu viele Anfragen"})");
    // One second short of the penalty the peer still waits; then it opens lines again.
    uhr.advance(grenzen::kStrafe - std::chrono::seconds(1));
    EXPECT_EQ(Rahmenleitung(port).oeffne(ich.adresse), 429);
    uhr.advance(std::chrono::seconds(1));
    Rahmenleitung danach(port);
    EXPECT_EQ(danach.oeffne(ich.adresse), 101);
    danach.s.abort();
    ASSERT_TRUE(warte([&] { return kern->leitungen() == 0; }));
  }
}

// The relay reads a line's frames itself: a text message is checked as UTF-8 once it is whole,
// however its fragments cut a character; frames a client must mask are refused unmasked; and every
// frame the relay sends is unmasked, also its answers to frames that came in the same segment as
// the upgrade request.
TEST_F(RelayLeitungTest, FragmentedTextIsCheckedWholeAndServerFramesAreUnmasked) {
  const QByteArray schlussNormal("\x03\xe8", 2);
  struct Fall {
    const char* name;
    QByteArray mitAnfrage;  // in the same write as the upgrade request
    QByteArray danach;      // after the challenge
    QByteArray antwort;     // a text frame the relay answers with ("": none expected)
    QByteArray pong;        // the payload of a pong it answers with ("": none expected)
    int schluss;            // the code of its close frame (0: the line stays open)
  };
  const std::vector<Fall> faelle = {
      {"a two-byte character cut between two fragments",
       {},
       clientTeil(1, "{\"type\":\"x\",\"id\":\"\xC3") + clientRahmen(0, "\xA4\"}"),
       "{\"type\":\"error\",\"id\":\"\xC3\xA4\",\"reason\":\"erst anmelden\"}",
       {},
       0},
      {"a four-byte character cut in three fragments",
       {},
       clientTeil(1, "{\"type\":\"x\",\"id\":\"\xF0\x9F") + clientTeil(0, "\x98") + clientRahmen(0, "\x80\"}"),
       "{\"type\":\"error\",\"id\":\"\xF0\x9F\x98\x80\",\"reason\":\"erst anmelden\"}",
       {},
       0},
      {"invalid UTF-8 across two fragments",
       {},
       clientTeil(1, "{\"id\":\"\xC3") + clientRahmen(0, "(\"}"),
       {},
       {},
       1007},
      {"a ping and a close behind the upgrade request",
       clientRahmen(9, "p") + clientRahmen(8, schlussNormal),
       {},
       {},
       "p",
       1000},
      {"an unmasked text frame", {}, QByteArray("\x81\x02{}", 4), {}, {}, 1002},
      {"an unmasked ping", {}, QByteArray("\x89\x01p", 3), {}, {}, 1002},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    Rahmenleitung l(port);
    ASSERT_EQ(l.oeffne(ich.adresse, nullptr, f.mitAnfrage), 101);
    // The relay's answer to this ping marks the end of its answers to what came before.
    l.s.write(f.danach + clientRahmen(9, "ende?"));
    std::vector<WsRahmen> rahmen;
    for (auto r = l.rahmen(); r; r = l.rahmen()) {
      rahmen.push_back(*r);
      if (r->opcode == 10 && r->nutzlast == "ende?") break;
    }
    ASSERT_FALSE(rahmen.empty());
    EXPECT_EQ(rahmen.front().opcode, 1) << "the challenge";
    std::optional<int> schluss;
    bool antwort = false;
    bool pong = false;
    for (const WsRahmen& r : rahmen) {
      EXPECT_FALSE(r.maskiert) << "opcode " << r.opcode;
      EXPECT_TRUE(r.letzter);
      if (r.opcode == 8 && r.nutzlast.size() >= 2)
        schluss = (static_cast<uchar>(r.nutzlast[0]) << 8) | static_cast<uchar>(r.nutzlast[1]);
      antwort = antwort || (r.opcode == 1 && !f.antwort.isEmpty() && r.nutzlast == f.antwort);
      pong = pong || (r.opcode == 10 && !f.pong.isEmpty() && r.nutzlast == f.pong);
    }
    EXPECT_EQ(antwort, !f.antwort.isEmpty());
    EXPECT_EQ(pong, !f.pong.isEmpty());
    if (f.schluss == 0) {
      EXPECT_FALSE(schluss.has_value());
      EXPECT_EQ(rahmen.back().opcode, 10) << "the line still answers";
      continue;
    }
    EXPECT_EQ(schluss, f.schluss);
    EXPECT_EQ(rahmen.back().opcode, 8) << "nothing after the close frame";
    EXPECT_TRUE(warte([&] { return kern->leitungen() == 0; }));
  }
}

// A single frame whose payload stops coming ends its line once the relay's clock passed the limit
// for unfinished messages since the last piece came; its peer may have lost its connection and
// opens another line at once.
TEST_F(RelayLeitungTest, AFrameWhosePayloadStopsComingEndsItsLineOnTheRelaysClock) {
  starte({}, false);
  Rahmenleitung l(port);
  ASSERT_EQ(l.oeffne(ich.adresse), 101);
  ASSERT_TRUE(l.rahmen());  // the challenge
  // All that came before is read once the pong is back.
  ASSERT_TRUE(l.gelesen());
  l.s.write(clientRahmen(1, QByteArray(40, ' '), 100));
  std::optional<WsRahmen> ende;
  ASSERT_TRUE(warte([&] {
    uhr.advance(std::chrono::seconds(1));
    for (auto r = wsRahmen(l.ein); r; r = wsRahmen(l.ein)) {
      if (r->opcode == 8) ende = r;
    }
    return ende.has_value();
  }));
  ASSERT_GE(ende->nutzlast.size(), 2);
  EXPECT_EQ((static_cast<uchar>(ende->nutzlast[0]) << 8) | static_cast<uchar>(ende->nutzlast[1]),
            grenzen::schluss::kWeg);
  EXPECT_EQ(ende->nutzlast.mid(2), "Rahmen nicht beendet");
  ASSERT_TRUE(warte([&] { return kern->leitungen() == 0; }));
  EXPECT_EQ(Rahmenleitung(port).oeffne(ich.adresse), 101);
}

// Recorded push nudges expire on the server's clock.
TEST_F(RelayLeitungTest, PushNudgesExpire) {
  einrichten({&g1, &g2}, ich);
  {
    auto l2 = angemeldet(ich, g2);
    l2->sende(Json{{"type", "push_endpoint"}, {"endpoint", "https://push.example/a"}});
    ASSERT_FALSE(l2->naechster("push_ok").is_null());
  }
  ASSERT_TRUE(warte([&] { return kern->leitungen() == 0; }));
  auto l1 = angemeldet(ich, g1);
  l1->sende(nachricht(QStringLiteral("n"), ich.adresse, 2, "x"));
  ASSERT_FALSE(l1->naechster("ack").is_null());
  EXPECT_EQ(steuere(*kern, "GET", QStringLiteral("/anstoesse")).size(), 1u);
  steuere(*kern, "POST", QStringLiteral("/uhr"), Json{{"vor", 7200}});
  EXPECT_EQ(steuere(*kern, "GET", QStringLiteral("/anstoesse")), Json::array());
}

// A batch written on its turn takes at most a peer's share of ciphertext (and always the peer's
// first waiting message), so that another peer's message does not wait in the same commit for a
// pile of the largest messages. A device whose message waits has its later ones wait behind it;
// whatever must be on disk at once (a login, the end) still takes everything.
TEST(RelayPostTest, ABatchTakesAPeersShareAndKeepsEachDevicesOrder) {
  QTemporaryDir ordner;
  ASSERT_TRUE(ordner.isValid());
  SqliteSpeicher speicher(ordner.filePath(QStringLiteral("relay.db")));
  const Optionen o;
  Log log;
  log.setze(LogStufe::fehler, stderr);
  Post post(o, speicher, log);
  const QString an = QStringLiteral("empfaenger");
  const qsizetype gross = 341 * 1024;  // the base64 of a 256 KiB ciphertext, about
  struct Warte {
    const char* id;
    const char* peer;
    std::int64_t vonGeraet;
    qsizetype bytes;
  };
  // Peer P's device 1 sends large messages around a small one of its device 2; peer Q's device
  // 3 sends small ones. Each device's messages go to a queue of their own.
  const std::vector<Warte> warten = {{"a1", "P", 1, gross}, {"c1", "Q", 3, 100}, {"a2", "P", 1, gross},
                                     {"e1", "P", 2, 100},   {"a3", "P", 1, 100}, {"c2", "Q", 3, 100}};
  const auto nimm = [&](const Warte& w) {
    return post.nimmAn({.adresse = an,
                        .geraet = w.vonGeraet,
                        .von = QStringLiteral("absender"),
                        .vonGeraet = w.vonGeraet,
                        .ts = 1,
                        .umschlagText = QByteArray(w.bytes, 'A'),
                        .groesse = w.bytes / 4 * 3,
                        .id = QString::fromLatin1(w.id),
                        .absender = 1,
                        .anteil = QString::fromLatin1(w.peer),
                        .peer = QString::fromLatin1(w.peer)});
  };
  for (const Warte& w : warten) ASSERT_TRUE(nimm(w));
  const auto ids = [](const std::vector<Post::Nachricht>& stapel) {
    QStringList l;
    for (const Post::Nachricht& n : stapel) l << n.id;
    return l.join(QLatin1Char(' '));
  };
  // P's second large message is past its share; its device's small one waits behind it, while
  // P's other device still fits into the share.
  EXPECT_EQ(ids(post.schreibe(false)), QStringLiteral("a1 c1 e1 c2"));
  EXPECT_EQ(post.wartend(), 2U);
  EXPECT_EQ(ids(post.schreibe(false)), QStringLiteral("a2 a3"));
  EXPECT_FALSE(post.offen());
  // Stored in the order the device sent them.
  std::vector<std::int64_t> bytes;
  for (const Speicher::Eintrag& e : speicher.lies(an, 1, 0, 10)) bytes.push_back(e.umschlagText.size());
  EXPECT_EQ(bytes, (std::vector<std::int64_t>{gross, gross, 100}));
  // Taking everything ignores the shares.
  for (const char* id : {"b1", "b2", "b3"}) ASSERT_TRUE(nimm({id, "P", 1, gross}));
  EXPECT_EQ(ids(post.schreibe(true)), QStringLiteral("b1 b2 b3"));
  EXPECT_FALSE(post.offen());
}

// What one sending account and one peer have undelivered is bounded, and so is the whole; a
// sender or peer within its own bound still gets through, and the counts hold across a failed
// commit, confirmations, an emptied queue and a restart on the same file.
TEST(RelayPostTest, UndeliveredBytesAreBoundPerSenderPeerAndInAllAcrossARestart) {
  QTemporaryDir ordner;
  ASSERT_TRUE(ordner.isValid());
  const QString pfad = ordner.filePath(QStringLiteral("relay.db"));
  Optionen o;
  o.schlangeJeKonto = 3000;
  o.schlangeJePeer = 5000;
  o.schlangenGesamt = 8000;
  Log log;
  log.setze(LogStufe::fehler, stderr);
  auto speicher = std::make_unique<SqliteSpeicher>(pfad);
  auto post = std::make_unique<Post>(o, *speicher, log);
  const QString an = QStringLiteral("empfaenger");
  int id = 0;
  // A message of `bytes` from account `von` on peer `peer` (empty: a spared peer) to device `geraet`.
  const auto nimm = [&](const char* von, const char* peer, std::int64_t bytes, std::int64_t geraet = 1) {
    const QByteArray text = codec::base64Encode(QByteArray(static_cast<qsizetype>(bytes), 'x')).toLatin1();
    return post->nimmAn({.adresse = an,
                         .geraet = geraet,
                         .von = QString::fromLatin1(von),
                         .vonGeraet = 1,
                         .ts = 1,
                         .umschlagText = text,
                         .groesse = bytes,
                         .id = QString::number(++id),
                         .absender = 1,
                         .anteil = QString::fromLatin1(peer),
                         .peer = QString::fromLatin1(peer)});
  };
  struct Schritt {
    const char* was;
    const char* von;
    const char* peer;
    std::int64_t bytes;
    bool angenommen;
  };
  const std::vector<Schritt> schritte = {
      {"account A fills its bound", "A", "P", 3000, true},
      {"one byte more of A", "A", "Q", 1, false},
      {"account B of the same peer", "B", "P", 2000, true},
      {"peer P is at its bound", "C", "P", 1, false},
      {"another peer", "C", "Q", 2500, true},
      {"a spared peer counts only toward its account and the whole", "D", "", 500, true},
      {"the whole is at its bound", "E", "R", 1, false},
  };
  for (const Schritt& s : schritte) EXPECT_EQ(nimm(s.von, s.peer, s.bytes), s.angenommen) << s.was;
  // A batch that fails to commit gives its bytes back.
  speicher->vorCommit = [] { throw std::runtime_error("Commit scheitert (Test)"); };
  EXPECT_TRUE(post->schreibe().empty());
  speicher->vorCommit = nullptr;
  EXPECT_EQ(post->gesamt(), 0);
  ASSERT_TRUE(nimm("A", "P", 3000));
  ASSERT_TRUE(nimm("B", "P", 2000, 2));
  ASSERT_TRUE(nimm("C", "Q", 2500));
  const std::vector<Post::Nachricht> geschrieben = post->schreibe();
  ASSERT_EQ(geschrieben.size(), 3U);
  // A restart reads the counts back from the file.
  post.reset();
  speicher = std::make_unique<SqliteSpeicher>(pfad);
  post = std::make_unique<Post>(o, *speicher, log);
  EXPECT_EQ(post->vonKonto(QStringLiteral("A")), 3000);
  EXPECT_EQ(post->vonPeer(QStringLiteral("P")), 5000);
  EXPECT_EQ(post->gesamt(), 7500);
  EXPECT_FALSE(nimm("A", "S", 1));
  EXPECT_FALSE(nimm("F", "P", 1));
  // A's confirmed message leaves its account's and its peer's counts with the commit.
  const std::vector<Speicher::Eintrag> eins = speicher->lies(an, 1, 0, 10);
  ASSERT_EQ(eins.size(), 2U);
  post->quittiere(an, 1, eins[0].q, eins[0].groesse);
  post->schreibe();
  EXPECT_EQ(post->vonKonto(QStringLiteral("A")), 0);
  EXPECT_EQ(post->vonPeer(QStringLiteral("P")), 2000);
  EXPECT_TRUE(nimm("A", "P", 3000));
  post->schreibe();
  // An emptied queue gives back what it held.
  post->leere(an, 2);
  EXPECT_EQ(post->vonKonto(QStringLiteral("B")), 0);
  EXPECT_EQ(post->vonPeer(QStringLiteral("P")), 3000);
  EXPECT_EQ(post->gesamt(), 5500);
}

// A queue entry takes the bytes its ciphertext decodes to, not its base64 text, which is a third
// longer and would be written and synced with every commit; a fresh store reads the text back as
// the sender wrote it.
TEST(RelaySpeicherTest, QueueEntriesTakeTheDecodedBytesAndReadBackAsTheirText) {
  QTemporaryDir ordner;
  ASSERT_TRUE(ordner.isValid());
  const QString pfad = ordner.filePath(QStringLiteral("relay.db"));
  const QString an = QStringLiteral("an");
  std::vector<QByteArray> inhalte;
  std::vector<QByteArray> texte;
  for (const std::size_t n : {1, 2, 3, 1024}) {
    inhalte.push_back(kelto::test::randomTestBytes(n));
    texte.push_back(codec::base64Encode(inhalte.back()).toLatin1());
  }
  {
    SqliteSpeicher speicher(pfad);
    std::vector<Speicher::Neu> neu;
    for (const QByteArray& t : texte) {
      neu.push_back({.adresse = an, .geraet = 1, .von = an, .vonGeraet = 2, .ts = 1, .umschlagText = t});
    }
    std::vector<std::int64_t> nummern;
    speicher.schreibeStapel(neu, {}, nummern);
  }
  {
    SqliteVerbindung db = sqlite_zugang_native::oeffneDatei(pfad);
    SqliteAnweisung st(db, "SELECT typeof(umschlag), umschlag FROM warteschlange ORDER BY q");
    std::vector<QByteArray> gespeichert;
    while (st.schritt()) {
      EXPECT_EQ(st.text(0), QStringLiteral("blob"));
      gespeichert.push_back(st.bytes(1));
    }
    EXPECT_EQ(gespeichert, inhalte);
  }
  SqliteSpeicher frisch(pfad);
  std::vector<QByteArray> gelesen;
  std::vector<std::int64_t> groessen;
  for (const Speicher::Eintrag& e : frisch.lies(an, 1, 0, 10)) {
    gelesen.push_back(e.umschlagText);
    groessen.push_back(e.groesse);
  }
  EXPECT_EQ(gelesen, texte);
  EXPECT_EQ(groessen, (std::vector<std::int64_t>{1, 2, 3, 1024}));
}

// Queues read back while messages are written, confirmed, emptied and swept read as the file
// holds them, whichever reads come from memory: a fresh store on the same file, which reads
// everything from the file, gives the same entries for every read.
TEST(RelaySpeicherTest, QueuesReadAsTheFileHoldsThemAcrossWritesConfirmationsAndSweeps) {
  QTemporaryDir ordner;
  ASSERT_TRUE(ordner.isValid());
  const QString pfad = ordner.filePath(QStringLiteral("relay.db"));
  SqliteSpeicher speicher(pfad);
  using Ziel = std::pair<QString, std::int64_t>;
  const std::vector<Ziel> ziele = {{QStringLiteral("a"), 1}, {QStringLiteral("a"), 2}, {QStringLiteral("b"), 1}};
  std::mt19937_64 zufall(kelto::test::rng()());
  const auto wuerfel = [&](std::int64_t n) {
    return static_cast<std::int64_t>(zufall() % static_cast<std::uint64_t>(n));
  };
  const auto eintraege = [](const std::vector<Speicher::Eintrag>& liste) {
    QStringList l;
    for (const Speicher::Eintrag& e : liste) {
      l << QStringLiteral("%1 %2:%3 ts%4 %5B %6")
               .arg(e.q)
               .arg(e.von)
               .arg(e.vonGeraet)
               .arg(e.ts)
               .arg(e.groesse)
               .arg(QString::fromLatin1(e.umschlagText.left(8)) + QString::number(qHash(e.umschlagText)));
    }
    return l.join(QLatin1Char('|'));
  };
  std::map<Ziel, std::vector<std::int64_t>> offen;  // q written and not confirmed, per device
  std::map<Ziel, std::int64_t> gelesenBis;
  // Bytes by sender and peer: what was written less what each step said it removed, which must
  // be what the file holds.
  std::map<std::pair<QString, QString>, std::int64_t> absender;
  const auto ziehAb = [&](const std::vector<Speicher::Absender>& weg) {
    for (const Speicher::Absender& a : weg) absender[{a.von, a.peer}] -= a.bytes;
  };
  const auto imFile = [&] {
    std::map<std::pair<QString, QString>, std::int64_t> m;
    for (const Speicher::Absender& a : speicher.absender()) m[{a.von, a.peer}] = a.bytes;
    std::map<std::pair<QString, QString>, std::int64_t> erwartet;
    for (const auto& [k, v] : absender)
      if (v != 0) erwartet[k] = v;
    return m == erwartet;
  };
  std::int64_t ts = 0;
  for (int schritt = 0; schritt < 400; ++schritt) {
    SCOPED_TRACE(schritt);
    const Ziel& ziel = ziele[static_cast<std::size_t>(wuerfel(3))];
    switch (wuerfel(10)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        // A batch of new messages, now and then large enough to pass a device's share in memory,
        // with some earlier ones confirmed.
        const std::int64_t anzahl = wuerfel(4);
        std::vector<QByteArray> texte;
        std::vector<Ziel> an;
        const QString von = wuerfel(2) == 0 ? QStringLiteral("v") : QStringLiteral("w");
        for (std::int64_t i = 0; i < anzahl; ++i) {
          const qsizetype groesse = wuerfel(40) == 0 ? 400 * 1024 : 4 + 4 * wuerfel(300);
          texte.push_back(
              codec::base64Encode(kelto::test::randomTestBytes(static_cast<std::size_t>(groesse) / 4 * 3)).toLatin1());
          an.push_back(ziele[static_cast<std::size_t>(wuerfel(3))]);
        }
        std::vector<Speicher::Neu> neu;
        const QString peer = wuerfel(2) == 0 ? QString() : QStringLiteral("P");
        for (std::size_t i = 0; i < texte.size(); ++i) {
          neu.push_back({.adresse = an[i].first,
                         .geraet = an[i].second,
                         .von = von,
                         .vonGeraet = 1,
                         .ts = ++ts,
                         .umschlagText = texte[i],
                         .peer = peer});
          absender[{von, peer}] += codec::base64Decode(QString::fromLatin1(texte[i])).size();
        }
        std::vector<Speicher::Quittung> quittiert;
        for (auto& [z, qs] : offen) {
          if (qs.empty() || wuerfel(2) == 0) continue;
          const auto k = qs.begin() + wuerfel(static_cast<std::int64_t>(qs.size()));
          quittiert.push_back({.ziel = z, .q = *k});
          qs.erase(k);
        }
        std::vector<std::int64_t> nummern;
        std::vector<Speicher::Absender> weg;
        speicher.schreibeStapel(neu, quittiert, nummern, &weg);
        ziehAb(weg);
        for (std::size_t i = 0; i < nummern.size(); ++i) offen[an[i]].push_back(nummern[i]);
        break;
      }
      case 4:
        ziehAb(speicher.leereSchlange(ziel.first, ziel.second));
        offen[ziel].clear();
        break;
      case 5:
        if (wuerfel(2) == 0) {
          const std::int64_t bis = ts - wuerfel(5);
          std::vector<Speicher::Absender> weg;
          speicher.fege(ts, bis, 0, &weg);
          ziehAb(weg);
          for (auto& [z, qs] : offen) qs.clear();  // which ones went is the file's to say
        }
        break;
      default: {
        // A line reads on from where it was, or starts over as a new login does.
        const std::int64_t nach = wuerfel(5) == 0 ? 0 : gelesenBis[ziel];
        const std::int64_t hoechstens = std::array<std::int64_t, 3>{1, 3, 100}[static_cast<std::size_t>(wuerfel(3))];
        const std::vector<Speicher::Eintrag> gelesen = speicher.lies(ziel.first, ziel.second, nach, hoechstens);
        SqliteSpeicher frisch(pfad);
        ASSERT_EQ(eintraege(gelesen), eintraege(frisch.lies(ziel.first, ziel.second, nach, hoechstens)))
            << ziel.first.toStdString() << ":" << ziel.second << " after " << nach << ", at most " << hoechstens;
        if (!gelesen.empty()) gelesenBis[ziel] = gelesen.back().q;
        break;
      }
    }
    ASSERT_TRUE(imFile());
  }
}

}  // namespace
}  // namespace kelto::relay::test
