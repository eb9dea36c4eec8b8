// The relay client's HTTP operations against kelto-relay's server on a loopback listener, and
// against a scripted server for answers the relay never gives.
#include "base/codec.h"
#include "core/crypto/kelto_address.h"
#include "core/net/relay_client/relay_client.h"
#include "kern/kern.h"
#include "kern/zugang.h"
#include "support/run_task.h"
#include "support/skript_server.h"
#include "tools/relay/relay_hilfe.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using json::Json;
using test::runTask;
using test::SkriptServer;

// The reason and status a task fails with.
template <typename T>
std::pair<QString, std::optional<int>> relayFehler(QCoro::Task<T> task) {
  try {
    runTask(std::move(task));
  } catch (const RelayException& e) {
    return {e.reason(), e.status()};
  }
  return {QStringLiteral("(kein RelayException)"), std::nullopt};
}

class RelayClientHttpTest : public ::testing::Test, protected relay::test::KernAufLoopback {
 protected:
  void SetUp() override {
    relay::Optionen o;
    o.namen = {namen};
    ASSERT_TRUE(starteKern(o));
  }

  RelayClient client(const relay::test::Identitaet& wer, std::optional<std::int64_t> geraet = std::nullopt) {
    return RelayClient(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)), geraet, wer.id.clone());
  }

  // The name the relay announces; the client's host "127.0.0.1" takes the named form.
  QString namen = QStringLiteral("127.0.0.1");
  relay::test::Identitaet a;
  relay::test::Identitaet b;
  relay::test::Geraet a1{1};
};

TEST_F(RelayClientHttpTest, RegistrierungListeUndBuendelDurchDenRelay) {
  RelayClient ca = client(a);
  ca.geraeteSchluessel = a1.schluessel.clone();
  const Geraeteliste alt = Geraeteliste::unterschreibe(1, {{1, a1.roh(), {}}}, a1.schluessel, a.id, 1);
  EXPECT_EQ(runTask(ca.setzeGeraeteliste(Geraeteliste::unterschreibe(2, {{1, a1.roh(), {}}}, a1.schluessel, a.id, 1))),
            2);
  // The relay names its host "127.0.0.1", so this takes the named form with both co-signatures.
  EXPECT_EQ(runTask(ca.registriere(relay::test::buendel(a, std::nullopt, 1, 5, 1, 1))), 5);

  RelayClient cb = client(b, 2);
  const RelayBundleResponse r = runTask(cb.fetchBundle(a.adresse));
  EXPECT_EQ(r.userId(), a.adresse);
  EXPECT_TRUE(r.oneTimePrekey().has_value());
  const auto ids = runTask(cb.geraeteliste(a.adresse));
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, std::vector<std::int64_t>{1});

  const std::optional<Json> gelesen = runTask(cb.holeGeraeteliste(a.adresse));
  ASSERT_TRUE(gelesen.has_value());
  EXPECT_NO_THROW(Geraeteliste::pruefe(*gelesen, a.adresse));
  EXPECT_FALSE(runTask(cb.holeGeraeteliste(b.adresse)).has_value());
  EXPECT_TRUE(runTask(cb.holeBeitritte(a.adresse)).empty());

  // The relay refuses an older epoch with 409 and its reason.
  const auto [grund, status] = relayFehler(ca.setzeGeraeteliste(alt));
  EXPECT_EQ(status, 409) << grund.toStdString();
  EXPECT_FALSE(grund.isEmpty());
  // No bundle for b: 404 passes through.
  EXPECT_EQ(relayFehler(ca.fetchBundle(b.adresse)).second, 404);
}

TEST_F(RelayClientHttpTest, BeitrittsanfrageErscheintBeiDenBeitritten) {
  RelayClient ca = client(a);
  ASSERT_EQ(runTask(ca.setzeGeraeteliste(Geraeteliste::unterschreibe(1, {{1, a1.roh(), {}}}, a1.schluessel, a.id, 1))),
            1);
  const relay::test::Geraet neu{2};
  RelayClient cneu = client(a, 2);
  const SecretBytes code = randomSecret(16);
  runTask(cneu.beantrageBeitritt(Beitrittsanfrage::unterschreibe(code, 2, neu.schluessel, a.id, QString())));
  const std::vector<Json> beitritte = runTask(ca.holeBeitritte(a.adresse));
  ASSERT_EQ(beitritte.size(), 1u);
  EXPECT_EQ(Beitrittsanfrage::pruefe(beitritte[0], a.adresse).eintrag().id, 2);
}

// The relay announces another name than the client's host: the nameless signed bytes.
class RelayClientNamenlosTest : public RelayClientHttpTest {
 protected:
  void SetUp() override {
    namen = QStringLiteral("localhost");
    RelayClientHttpTest::SetUp();
  }
};

TEST_F(RelayClientNamenlosTest, RegistrierungNamenlosUndMitFremdemBuendel) {
  RelayClient ca(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), std::nullopt, a.id.clone());
  ca.geraeteSchluessel = a1.schluessel.clone();
  ASSERT_EQ(runTask(ca.setzeGeraeteliste(Geraeteliste::unterschreibe(1, {{1, a1.roh(), {}}}, a1.schluessel, a.id, 1))),
            1);
  EXPECT_EQ(runTask(ca.registriere(relay::test::buendel(a, std::nullopt, 1, 3))), 3);
  EXPECT_EQ(relayFehler(ca.registriere(relay::test::buendel(b, std::nullopt, 1, 3))).first,
            QStringLiteral("Bundle gehoert zu einer anderen Adresse"));
}

// Anything but a valid address in normal form is refused before a URL is built; the client
// points at a scripted server, which must see no request at all.
TEST(RelayClientAdresseTest, UngueltigeAdressenErreichenKeinenPfad) {
  SkriptServer server;
  relay::test::Identitaet ich;
  RelayClient c(server.basis(), std::nullopt, ich.id.clone());
  const QString gut = ich.adresse;
  QString falschePruefsumme = gut;
  falschePruefsumme[55] = falschePruefsumme[55] == QLatin1Char('a') ? QLatin1Char('b') : QLatin1Char('a');
  const std::vector<QString> schlecht = {
      gut.toUpper(),
      gut.left(55),
      gut + QLatin1Char('a'),
      falschePruefsumme,
      QStringLiteral("../../register"),
      gut.left(52) + QStringLiteral("/../"),
      QString(),
      QLatin1Char(' ') + gut.left(55),
  };
  for (const QString& s : schlecht) {
    SCOPED_TRACE(s.toStdString());
    EXPECT_EQ(relayFehler(c.fetchBundle(s)).first, QStringLiteral("ungueltige Adresse"));
    EXPECT_EQ(relayFehler(c.geraeteliste(s)).first, QStringLiteral("ungueltige Adresse"));
    EXPECT_EQ(relayFehler(c.holeGeraeteliste(s)).first, QStringLiteral("ungueltige Adresse"));
    EXPECT_EQ(relayFehler(c.holeBeitritte(s)).first, QStringLiteral("ungueltige Adresse"));
  }
  EXPECT_TRUE(server.anfragen.empty());
}

TEST(RelayClientAntwortTest, FehlerantwortenWerdenZuRelayException) {
  struct Fall {
    int status;
    QByteArray body;
    QString grund;
    std::optional<int> erwarteterStatus;
  };
  const std::vector<Fall> faelle = {
      {404, R"({"detail":"unbekannte Adresse"})", QStringLiteral("unbekannte Adresse"), 404},
      {409, R"({"detail":{"epoche":3}})", QStringLiteral(R"({"epoche":3})"), 409},
      {500, R"({"detail":null})", QStringLiteral(R"({"detail":null})"), 500},
      {507, "kein Platz", QStringLiteral("kein Platz"), 507},
      {200, "[1,2]", QStringLiteral("unerwartete Antwort"), std::nullopt},
  };
  SkriptServer server;
  relay::test::Identitaet ich;
  RelayClient c(server.basis(), std::nullopt, ich.id.clone());
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.body.toStdString());
    server.antworten.push_back({f.status, f.body});
    const auto [grund, status] = relayFehler(c.holeBeitritte(ich.adresse));
    EXPECT_EQ(grund, f.grund);
    EXPECT_EQ(status, f.erwarteterStatus);
  }
  // The path follows the base path; the request went there.
  ASSERT_FALSE(server.anfragen.empty());
  EXPECT_TRUE(server.anfragen.back().startsWith("GET /api/geraeteliste/" + ich.adresse.toUtf8() + "/beitritte "));

  server.antworten.push_back({200, "kein json"});
  EXPECT_THROW(runTask(c.holeBeitritte(ich.adresse)), FormatError);

  RelayClient nirgends(QUrl(QStringLiteral("http://127.0.0.1:1/")), std::nullopt, ich.id.clone());
  EXPECT_TRUE(
      relayFehler(nirgends.holeBeitritte(ich.adresse)).first.startsWith(QStringLiteral("Relay nicht erreichbar: ")));
}

TEST(RelayClientAntwortTest, AntwortenOhneErwarteteFelder) {
  SkriptServer server;
  relay::test::Identitaet ich;
  relay::test::Geraet g{1};
  RelayClient c(server.basis(), std::nullopt, ich.id.clone());

  // Without "geraete" the client stops asking; a new client asks again.
  server.antworten.push_back({200, "{}"});
  EXPECT_FALSE(runTask(c.geraeteliste(ich.adresse)).has_value());
  EXPECT_FALSE(runTask(c.geraeteliste(ich.adresse)).has_value());
  EXPECT_EQ(server.anfragen.size(), 1u);
  EXPECT_TRUE(server.anfragen[0].startsWith("GET /api/prekey/" + ich.adresse.toUtf8() + "?nur_geraete=1 "));
  RelayClient neu(server.basis(), std::nullopt, ich.id.clone());
  server.antworten.push_back({200, R"({"geraete":[{"device_id":3},{"device_id":"x"},7,{"device_id":3}]})"});
  EXPECT_EQ(runTask(neu.geraeteliste(ich.adresse)), (std::vector<std::int64_t>{3, 3}));

  // An answer {} to a new list gives the list's own epoch; a number is truncated.
  const Geraeteliste liste = Geraeteliste::unterschreibe(4, {{1, g.roh(), {}}}, g.schluessel, ich.id, 1);
  server.antworten.push_back({200, "{}"});
  EXPECT_EQ(runTask(c.setzeGeraeteliste(liste)), 4);
  server.antworten.push_back({200, R"({"epoche":5.7})"});
  EXPECT_EQ(runTask(c.setzeGeraeteliste(liste)), 5);
  server.antworten.push_back({200, R"({"epoche":"5"})"});
  EXPECT_THROW(runTask(c.setzeGeraeteliste(liste)), TypeError);

  // "beitritte" that is not a list gives none; entries that are not objects are skipped.
  server.antworten.push_back({200, R"({"beitritte":{}})"});
  EXPECT_TRUE(runTask(c.holeBeitritte(ich.adresse)).empty());
  server.antworten.push_back({200, R"({"beitritte":[1,{"a":1}]})"});
  EXPECT_EQ(runTask(c.holeBeitritte(ich.adresse)).size(), 1u);
}

TEST(RelayClientAntwortTest, RegistrierungMitUnzulaessigerChallenge) {
  SkriptServer server;
  relay::test::Identitaet ich;
  RelayClient c(server.basis(), std::nullopt, ich.id.clone());
  for (const int laenge : {31, 33}) {
    server.antworten.push_back(
        {200, QByteArray(R"({"nonce":")") + QByteArray(laenge, 'x').toBase64() + QByteArray(R"("})")});
    EXPECT_EQ(relayFehler(c.registriere(relay::test::buendel(ich, std::nullopt, 1, 1))).first,
              QStringLiteral("der Server hat eine unzulaessige Challenge geschickt"));
  }
  // Only the two challenge requests, neither with a "device_id".
  ASSERT_EQ(server.anfragen.size(), 2u);
  EXPECT_FALSE(server.anfragen[0].contains("device_id"));
  EXPECT_TRUE(server.anfragen[0].startsWith("POST /api/register/challenge "));
}

}  // namespace
}  // namespace kelto
