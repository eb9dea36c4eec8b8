// The relay client against kelto-relay as its own process, over TLS from a test CA: the login
// forms the real server accepts and refuses, messages through its durable queue across a killed
// server, storage tokens the storage server takes, and the server's fault rules. Time limits run
// on a manual clock.
#include "core/net/netzweg.h"
#include "core/net/relay_client/relay_client.h"
#include "core/net/relay_client_hilfe.h"
#include "support/relay_prozess.h"
#include "support/run_task.h"
#include "tools/relay/relay_hilfe.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using namespace std::chrono_literals;
using json::Json;
using relay::test::Geraet;
using relay::test::Identitaet;
using test::grundVon;
using test::Mitschrift;
using test::runTask;
using test::waitUntil;

class RelayClientProzessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(r.starte()) << r.log.toStdString();
    Netzweg::zusatzCa = r.ca();
  }
  void TearDown() override { Netzweg::zusatzCa.reset(); }

  // A client of one device; "127.0.0.1" is not a name the relay announces, "localhost" is.
  std::unique_ptr<RelayClient> client(const Identitaet& wer, const Geraet& g,
                                      const QString& host = QStringLiteral("127.0.0.1")) {
    QUrl basis = r.relay;
    basis.setHost(host);
    auto c = std::make_unique<RelayClient>(basis, geraetId(g), wer.id.clone());
    c->geraeteSchluessel = g.schluessel.clone();
    return c;
  }
  static std::optional<std::int64_t> geraetId(const Geraet& g) {
    return g.id == 1 ? std::nullopt : std::optional<std::int64_t>(g.id);
  }
  // Publishes a list of `gelistet` signed by the first, then registers the devices of `angemeldet`.
  void registriere(const Identitaet& wer, const std::vector<const Geraet*>& gelistet,
                   const std::vector<const Geraet*>& angemeldet, const QString& host = QStringLiteral("127.0.0.1")) {
    std::vector<GeraeteEintrag> eintraege;
    for (const Geraet* g : gelistet) eintraege.push_back({g->id, g->roh(), {}});
    const Geraet& erster = *gelistet.front();
    runTask(client(wer, erster, host)
                ->setzeGeraeteliste(Geraeteliste::unterschreibe(1, eintraege, erster.schluessel, wer.id, erster.id)));
    for (const Geraet* g : angemeldet) {
      EXPECT_EQ(runTask(client(wer, *g, host)->registriere(relay::test::buendel(wer, geraetId(*g), 1, 5, 1, 1))), 5);
    }
  }
  // a and b each with one registered device, both online.
  std::pair<std::unique_ptr<RelayClient>, std::unique_ptr<RelayClient>> verbundenAB() {
    registriere(a, {&a1}, {&a1});
    registriere(b, {&b1}, {&b1});
    auto ca = client(a, a1);
    auto cb = client(b, b1);
    runTask(ca->connect());
    runTask(cb->connect());
    return {std::move(ca), std::move(cb)};
  }
  // The queue of a device as the control port shows it.
  Json warteschlange(const Identitaet& wer, int geraet) {
    return r.steuere("GET", QStringLiteral("/warteschlange/%1/%2").arg(wer.adresse).arg(geraet));
  }
  // How often the fault rules fired.
  std::int64_t treffer() {
    std::int64_t n = 0;
    const Json regeln = r.steuere("GET", QStringLiteral("/stoerungen"));
    const Json& liste = regeln.is_object() && regeln.contains("stoerungen") ? regeln["stoerungen"] : regeln;
    for (const Json& regel : liste) n += regel.value("treffer", std::int64_t{0});
    return n;
  }
  // Waits until the earliest timer on the manual clock is `dauer` away.
  bool warteAufFrist(std::chrono::seconds dauer) {
    return waitUntil([&] {
      const auto due = uhr.nextDueMicros();
      return due && *due - uhr.nowMicros() == dauer.count() * 1'000'000;
    });
  }

  async::ManualClock uhr;
  const async::ScopedClock uhrGilt{uhr};
  test::RelayProzess r;
  Identitaet a;
  Identitaet b;
  Geraet a1{1};
  Geraet a2{2};
  Geraet a3{3};
  Geraet b1{1};
};

TEST_F(RelayClientProzessTest, AnmeldeformenUndAbgelehnteAnmeldungen) {
  registriere(a, {&a1, &a2, &a3}, {&a1, &a2});
  registriere(b, {&b1}, {&b1}, QStringLiteral("localhost"));

  // The nonce alone (device 1, no id), the nonce with the device id, and the named form.
  struct Form {
    const char* name;
    const Identitaet* wer;
    const Geraet* geraet;
    QString host;
  };
  for (const Form& f : std::vector<Form>{{"nonce", &a, &a1, QStringLiteral("127.0.0.1")},
                                         {"nonce und Geraet", &a, &a2, QStringLiteral("127.0.0.1")},
                                         {"benannt", &b, &b1, QStringLiteral("localhost")}}) {
    SCOPED_TRACE(f.name);
    auto c = client(*f.wer, *f.geraet, f.host);
    EXPECT_NO_THROW(runTask(c->connect()));
    EXPECT_TRUE(c->isConnected());
    runTask(c->dispose());
  }

  // Refused logins: the server's verdict reaches the caller as its own failure.
  const Geraet fremd{1};
  struct Abgelehnt {
    const char* name;
    const Identitaet* wer;
    const Geraet* geraet;
    QString host;
    std::optional<Json> regel;
    QString grund;
  };
  for (const Abgelehnt& f : std::vector<Abgelehnt>{
           {"device key not on the list", &a, &fremd, QStringLiteral("127.0.0.1"), std::nullopt,
            QStringLiteral("dieses Geraet steht nicht in der Geraeteliste")},
           {"listed, never registered", &a, &a3, QStringLiteral("127.0.0.1"), std::nullopt,
            QStringLiteral("der Relay kennt dieses Geraet nicht")},
           // The relay announces a name it does not hold: the signature covers the wrong name.
           {"signed for a foreign name", &a, &a1, QStringLiteral("127.0.0.1"), Json::array({"127.0.0.1"}),
            QStringLiteral("der Server hat die Anmeldung abgelehnt")},
           // No name announced for a host that is one: the nameless signature is refused.
           {"name withheld", &b, &b1, QStringLiteral("localhost"), Json(),
            QStringLiteral("der Server hat die Anmeldung abgelehnt")},
       }) {
    SCOPED_TRACE(f.name);
    r.steuere("DELETE", QStringLiteral("/stoerungen"));
    if (f.regel) {
      ASSERT_GE(r.stoerung(Json{{"ort", "ws.anmeldung"}, {"art", "namen"}, {"wert", *f.regel}, {"mal", 0}}), 0);
    }
    auto c = client(*f.wer, *f.geraet, f.host);
    EXPECT_EQ(grundVon(c->connect()), f.grund);
    EXPECT_FALSE(c->isConnected());
    runTask(c->dispose());
  }
}

TEST_F(RelayClientProzessTest, NachrichtenUeberstehenEinenGetoetetenRelay) {
  registriere(a, {&a1, &a2}, {&a1, &a2});
  registriere(b, {&b1}, {&b1});
  auto ca1 = client(a, a1);
  auto ca2 = client(a, a2);
  auto cb = client(b, b1);
  runTask(ca1->connect());
  runTask(ca2->connect());
  runTask(cb->connect());
  {
    // Delivered live, kept in the queue until b confirms it.
    Mitschrift mb(*cb);
    runTask(ca1->send(b.adresse, "eins"));
    ASSERT_TRUE(waitUntil([&] { return !mb.von<RelayMessage>().empty(); }));
    ASSERT_EQ(warteschlange(b, 1).size(), 1u);
    cb->bestaetigeEmpfang(mb.von<RelayMessage>()[0]->q.value_or(-1));
    EXPECT_TRUE(waitUntil([&] { return warteschlange(b, 1).empty(); }));
  }
  runTask(cb->dispose());

  // Acknowledged while b is away, then the relay is killed.
  runTask(ca1->send(b.adresse, "zwei"));
  runTask(ca2->sendeAnGeraet(b.adresse, 1, "drei"));
  runTask(ca1->send(b.adresse, "vier"));
  Mitschrift ma(*ca1);
  ASSERT_TRUE(r.neustart(true)) << r.log.toStdString();
  ASSERT_TRUE(waitUntil([&] { return !ma.von<RelayDisconnected>().empty(); }));
  EXPECT_FALSE(ca1->isConnected());
  EXPECT_EQ(grundVon(ca1->send(b.adresse, "fuenf")), QStringLiteral("nicht verbunden"));

  auto cb2 = client(b, b1);
  Mitschrift mb2(*cb2);
  runTask(cb2->connect());
  ASSERT_TRUE(waitUntil([&] { return mb2.von<RelayMessage>().size() >= 3; }));
  const auto ms = mb2.von<RelayMessage>();
  ASSERT_EQ(ms.size(), 3u);
  const std::vector<std::pair<QByteArray, std::int64_t>> erwartet{{"zwei", 1}, {"drei", 2}, {"vier", 1}};
  for (std::size_t i = 0; i < ms.size(); ++i) {
    EXPECT_EQ(ms[i]->umschlag, erwartet[i].first);
    EXPECT_EQ(ms[i]->fromDevice, erwartet[i].second);
    EXPECT_EQ(ms[i]->from, a.adresse);
    cb2->bestaetigeEmpfang(ms[i]->q.value_or(-1));
  }
  EXPECT_TRUE(waitUntil([&] { return warteschlange(b, 1).empty(); }));

  // A refusal in an error frame carries the server's reason.
  auto ca1neu = client(a, a1);
  runTask(ca1neu->connect());
  EXPECT_EQ(grundVon(ca1neu->sendeAnGeraet(b.adresse, 9, "x")), QStringLiteral("Zielgeraet unbekannt"));
  r.stoerung(Json{{"ort", "ws.nachricht"}, {"art", "fehler"}, {"wert", "zu viele Nachrichten"}});
  EXPECT_EQ(grundVon(ca1neu->send(b.adresse, "x")), QStringLiteral("zu viele Nachrichten"));

  // A storage token the storage server takes; the piece comes back as stored.
  const QString kennung = QString(52, QLatin1Char('q'));
  const QByteArray stueck = QByteArray(1000, 's');
  const Marke marke = runTask(ca1neu->holeMarke(kennung, stueck.size()));
  EXPECT_EQ(marke.kennung, kennung);
  EXPECT_EQ(marke.groesse, stueck.size());
  QNetworkAccessManager netz;
  QNetworkRequest ablegen(r.lager.resolved(QUrl(QStringLiteral("ablegen/") + kennung)));
  ablegen.setSslConfiguration(r.tls);
  ablegen.setRawHeader("X-Kelto-Size", QByteArray::number(marke.groesse));
  ablegen.setRawHeader("X-Kelto-Expires", QByteArray::number(marke.ablauf));
  ablegen.setRawHeader("X-Kelto-Token", marke.token.toUtf8());
  QNetworkReply* hoch = netz.put(ablegen, stueck);
  ASSERT_TRUE(waitUntil([&] { return hoch->isFinished(); }));
  EXPECT_EQ(hoch->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200) << hoch->readAll().toStdString();
  QNetworkRequest holen(r.lager.resolved(QUrl(QStringLiteral("blob/") + kennung)));
  holen.setSslConfiguration(r.tls);
  QNetworkReply* runter = netz.get(holen);
  ASSERT_TRUE(waitUntil([&] { return runter->isFinished(); }));
  EXPECT_EQ(runter->readAll(), stueck);
  hoch->deleteLater();
  runter->deleteLater();
  runTask(ca1neu->dispose());
  runTask(ca2->dispose());
}

// Queue numbers confirmed together leave in one frame, and the relay drops all of them.
TEST_F(RelayClientProzessTest, MehrereEmpfaengeInEinerBestaetigung) {
  auto [ca, cb] = verbundenAB();
  Mitschrift mb(*cb);
  for (const char* text : {"eins", "zwei", "drei"}) runTask(ca->send(b.adresse, text));
  ASSERT_TRUE(waitUntil([&] { return mb.von<RelayMessage>().size() == 3; }));
  ASSERT_EQ(warteschlange(b, 1).size(), 3u);
  std::vector<std::int64_t> qs;
  for (const auto& m : mb.von<RelayMessage>()) qs.push_back(m->q.value_or(-1));
  int rahmen = 0;
  cb->setzeVorDemSenden([&] { ++rahmen; });
  cb->bestaetigeEmpfang(qs);
  EXPECT_EQ(rahmen, 1);
  EXPECT_TRUE(waitUntil([&] { return warteschlange(b, 1).empty(); }));
  runTask(ca->dispose());
  runTask(cb->dispose());
}

TEST_F(RelayClientProzessTest, StoerungenDesServers) {
  auto [ca, cb] = verbundenAB();
  Mitschrift mb(*cb);

  // The message is stored and delivered, its acknowledgement never comes: the send times out.
  ASSERT_GE(
      r.stoerung(Json{{"ort", "ws.ack"}, {"art", "weglassen"}, {"filter", {{"adresse", a.adresse.toStdString()}}}}), 0);
  auto ohneQuittung = ca->send(b.adresse, "eins");
  ASSERT_TRUE(waitUntil([&] { return mb.von<RelayMessage>().size() == 1; }));
  ASSERT_TRUE(warteAufFrist(RelayClient::kAntwortFrist));
  uhr.advance(RelayClient::kAntwortFrist - 1s);
  EXPECT_TRUE(warteAufFrist(1s)) << "gave up before its limit";
  uhr.advance(1s);
  EXPECT_EQ(grundVon(std::move(ohneQuittung)), QStringLiteral("keine Bestaetigung vom Server"));
  // The line stays usable; the next message is acknowledged.
  EXPECT_NO_THROW(runTask(ca->send(b.adresse, "zwei")));

  // A delivery sent twice reaches the caller twice, with the same queue number.
  ASSERT_GE(r.stoerung(Json{{"ort", "ws.zustellung"}, {"art", "doppelt"}}), 0);
  runTask(ca->send(b.adresse, "drei"));
  ASSERT_TRUE(waitUntil([&] { return mb.von<RelayMessage>().size() == 4; }));
  const auto ms = mb.von<RelayMessage>();
  EXPECT_EQ(ms[2]->umschlag, QByteArray("drei"));
  EXPECT_EQ(ms[3]->umschlag, QByteArray("drei"));
  EXPECT_EQ(ms[2]->q, ms[3]->q);
  runTask(cb->dispose());

  // A relay that opens the line and never sends its challenge: the login time-out, no hang.
  r.steuere("DELETE", QStringLiteral("/stoerungen"));
  ASSERT_GE(r.stoerung(Json{{"ort", "ws.anmeldung"}, {"art", "schweigen"}}), 0);
  auto stumm = client(b, b1);
  auto anmeldung = stumm->connect();
  ASSERT_TRUE(waitUntil([&] { return treffer() == 1; }));
  ASSERT_TRUE(warteAufFrist(RelayClient::kAnmeldeFrist));
  uhr.advance(RelayClient::kAnmeldeFrist);
  EXPECT_EQ(grundVon(std::move(anmeldung)), QStringLiteral("Anmeldung hat zu lange gedauert"));
  EXPECT_FALSE(stumm->isConnected());
  runTask(stumm->dispose());
  runTask(ca->dispose());
}

}  // namespace
}  // namespace kelto
