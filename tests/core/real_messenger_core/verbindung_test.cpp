// The core's relay connection against kelto-relay as its own process, over TLS from a test CA,
// with real database files: device id choice, registration, login, the repairs after close
// codes, overtaken attempts, and sessions with a peer's devices.
#include "base/async/spawn.h"
#include "core/crypto/kelto_address.h"
#include "core/net/netzweg.h"
#include "core/real_messenger_core/kern_test_hilfe.h"
#include "core/real_messenger_core/prekey_vorrat.h"
#include "core/store/meta_schluessel.h"
#include "support/relay_prozess.h"
#include "support/run_task.h"
#include "tools/relay/relay_hilfe.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using json::Json;
using relay::test::Geraet;
using relay::test::Identitaet;
using test::runTask;
using test::waitUntil;
namespace ms = meta_schluessel;

// The real connection steps. The own list is published here the way a device that is on
// its list finds it, so that a relay with lists takes the registration: once, with the other
// devices of `andere`, signed by `unterzeichner` (none: by this device).
class BeobachteteSchritte final : public KernVerbindungsSchritte {
 public:
  using KernVerbindungsSchritte::KernVerbindungsSchritte;
  int listenAuffrischungen = 0;
  std::vector<const Geraet*> andere;
  const Geraet* unterzeichner = nullptr;
  std::int64_t epoche = 1;
  bool veroeffentlicht = false;

  QCoro::Task<bool> _pruefeEigeneListe(std::shared_ptr<RelayClient> client) override {
    RealMessengerCore& k = kern();
    signalproto::PrivateKey schluessel = co_await k._gibGeraeteschluessel();
    if (!veroeffentlicht) {
      const int id = k.geraetId().value_or(1);
      std::vector<GeraeteEintrag> eintraege;
      for (const Geraet* g : andere) eintraege.push_back({g->id, g->roh(), {}});
      eintraege.push_back({id, geraeteliste::rohOeffentlich(schluessel), {}});
      const SignalIdentity& ich = k._signalStore()->identity();
      Geraeteliste liste = unterzeichner ? Geraeteliste::unterschreibe(epoche, eintraege, unterzeichner->schluessel,
                                                                       ich, unterzeichner->id)
                                         : Geraeteliste::unterschreibe(epoche, eintraege, schluessel, ich, id);
      co_await client->setzeGeraeteliste(std::move(liste));
      veroeffentlicht = true;
    }
    client->geraeteSchluessel = std::move(schluessel);
    co_return true;
  }
  QStringList umschlaege;
  QCoro::Task<> _nimmUmschlag(std::optional<std::int64_t>, QByteArray, QString from, std::int64_t fromDevice) override {
    umschlaege << from + QLatin1Char(':') + QString::number(fromDevice);
    co_return;
  }
  QCoro::Task<> _frischeEigeneListeAuf() override {
    ++listenAuffrischungen;
    co_return;
  }
};

class KernVerbindungTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rate limits off: the manual clock fires cover traffic faster than the relay's real clock allows.
    ASSERT_TRUE(r.starte(0, {QStringLiteral("--geraete-max"), QStringLiteral("8"), QStringLiteral("--ohne-bremse")}))
        << r.log.toStdString();
    Netzweg::zusatzCa = r.ca();
  }
  void TearDown() override {
    // The core's unawaited requests (the own-device refresh after going online) end first.
    if (inst) {
      EXPECT_TRUE(waitUntil([&] { return inst->uhr.pendingTimers() == 0; }));
    }
    inst.reset();
    Netzweg::zusatzCa.reset();
  }

  // A fresh installation with a new identity, open and not connected.
  RealMessengerCore& neuerKern() {
    inst.reset();
    inst = std::make_unique<test::Installation>(r.relay, r.lager);
    schritte = std::make_shared<BeobachteteSchritte>(*inst->kern);
    inst->kern->_setzeSchritte(schritte);
    runTask(inst->kern->createIdentity());
    return *inst->kern;
  }
  std::optional<QString> metaVon(const char* key) { return inst->kern->_db()->meta(meta(key)); }
  // The device ids the relay holds bundles for.
  std::vector<std::int64_t> relayGeraete(const QString& adresse) {
    const Json antwort = r.http("GET", QStringLiteral("/prekey/%1?nur_geraete=1").arg(adresse));
    std::vector<std::int64_t> ids;
    if (antwort.contains("geraete")) {
      for (const Json& g : antwort["geraete"]) ids.push_back(g["device_id"].get<std::int64_t>());
    }
    return ids;
  }
  std::int64_t zustand(const char* feld) {
    return r.steuere("GET", QStringLiteral("/zustand"))[feld].get<std::int64_t>();
  }
  // Publishes a list of `gelistet` signed by the first, then registers each of them from
  // outside the core.
  void registriere(const Identitaet& wer, const std::vector<const Geraet*>& gelistet) {
    runTask(RelayClient(r.relay, std::nullopt, wer.id.clone())
                .setzeGeraeteliste(Geraeteliste::pruefe(wer.liste(1, gelistet, *gelistet.front()), wer.adresse)));
    for (const Geraet* g : gelistet) {
      const std::optional<std::int64_t> id = g->id == 1 ? std::nullopt : std::optional<std::int64_t>(g->id);
      RelayClient client(r.relay, id, wer.id.clone());
      client.geraeteSchluessel = g->schluessel.clone();
      runTask(client.registriere(relay::test::buendel(wer, id, 1, 5, 1, 2)));
    }
  }
  std::vector<ConnectionState> verbinde(RealMessengerCore& kern) {
    std::vector<ConnectionState> gesehen;
    async::Subscription abo =
        kern.connectionStateChanges().listen([&](const ConnectionState& s) { gesehen.push_back(s); });
    runTask(kern.connect());
    QCoreApplication::processEvents();
    return gesehen;
  }

  test::RelayProzess r;
  std::unique_ptr<test::Installation> inst;
  std::shared_ptr<BeobachteteSchritte> schritte;
};

TEST_F(KernVerbindungTest, ANewIdentityTakesDeviceOneRegistersEverythingAndGoesOnline) {
  RealMessengerCore& kern = neuerKern();
  // A restore waits for the relay's first answer; this relay does not know the identity.
  kern._setzeMeta(meta(ms::kWiederherstellungOffen), QStringLiteral("1"));

  EXPECT_EQ(verbinde(kern), (std::vector{ConnectionState::connecting, ConnectionState::online}));
  EXPECT_EQ(kern.verbindung(), ConnectionState::online);
  EXPECT_EQ(kern.geraetId(), 1);
  EXPECT_TRUE(kern.relayKenntGeraete());
  EXPECT_EQ(metaVon(ms::kDeviceId), QStringLiteral("1"));
  EXPECT_EQ(metaVon(ms::kWiederherstellungUnbekannt), QStringLiteral("1"));
  EXPECT_EQ(metaVon(ms::kWiederherstellungOffen), std::nullopt);
  EXPECT_EQ(metaVon(ms::kRelayPrekeyCount), PreKeyVorrat::buendelStand(*kern._signalStore()));
  EXPECT_EQ(metaVon(ms::kRelayAngemeldetBei), r.relay.toString());
  // All one-time keys went with the first registration: the marks name the highest ids held.
  const auto& ec = kern._signalStore()->state().preKeys;
  EXPECT_EQ(metaVon(ms::kPrekeyGemeldetBis), QString::number(ec.rbegin()->first));
  EXPECT_EQ(metaVon(ms::kKyberGemeldetBis), QString::number(PreKeyVorrat::kyberEinmalIds(*kern._signalStore()).back()));
  EXPECT_EQ(relayGeraete(kern._eigeneAdresse()), std::vector<std::int64_t>{1});
  EXPECT_TRUE(waitUntil([&] { return zustand("leitungen") == 1; }));

  // Online again is a no-op; disconnect takes the line down.
  EXPECT_EQ(verbinde(kern), std::vector<ConnectionState>{});
  runTask(kern.disconnect());
  EXPECT_EQ(kern.verbindung(), ConnectionState::disconnected);
  EXPECT_EQ(kern.relay(), nullptr);
  EXPECT_TRUE(waitUntil([&] { return zustand("leitungen") == 0; }));
}

TEST_F(KernVerbindungTest, ADeviceOfAKnownIdentityPicksAFreeIdBesideTheRegisteredOnes) {
  RealMessengerCore& kern = neuerKern();
  const Identitaet ich{kern._signalStore()->identity().clone(), kern._eigeneAdresse()};
  const Geraet g1{1}, g2{2};
  registriere(ich, {&g1, &g2});
  schritte->andere = {&g1, &g2};
  schritte->unterzeichner = &g1;
  schritte->epoche = 2;

  verbinde(kern);
  ASSERT_EQ(kern.verbindung(), ConnectionState::online);
  ASSERT_TRUE(kern.geraetId().has_value());
  EXPECT_GE(*kern.geraetId(), 3);
  EXPECT_LE(*kern.geraetId(), 127);
  EXPECT_EQ(kern.geraeteZahl(), 2);
  EXPECT_EQ(metaVon(ms::kDeviceId), QString::number(*kern.geraetId()));
  EXPECT_EQ(relayGeraete(ich.adresse), (std::vector<std::int64_t>{1, 2, *kern.geraetId()}));
}

TEST_F(KernVerbindungTest, CloseCodesAndRefusalsEndInErrorWithTheirRepairs) {
  struct Fall {
    const char* name;
    Json regel;
    bool anmeldungVergessen;
    int listenAuffrischungen;
    bool abgewiesen;
  };
  const std::vector<Fall> faelle = {
      {"4401", {{"ort", "ws.anmeldung"}, {"art", "schliessen"}, {"wert", 4401}, {"mal", 1}}, true, 0, false},
      {"4410", {{"ort", "ws.anmeldung"}, {"art", "schliessen"}, {"wert", 4410}, {"mal", 1}}, false, 1, false},
      {"507",
       {{"ort", "http"},
        {"art", "status"},
        {"filter", {{"route", "register"}}},
        {"wert", {{"status", 507}, {"detail", "zu viele Geraete"}}},
        {"mal", 1}},
       true,
       0,
       true},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    RealMessengerCore& kern = neuerKern();
    // A first connect registers; the fault hits the second (for 507 the registration itself).
    if (!fall.abgewiesen) {
      verbinde(kern);
      ASSERT_EQ(kern.verbindung(), ConnectionState::online);
      runTask(kern.disconnect());
    }
    ASSERT_GE(r.stoerung(fall.regel), 0);
    EXPECT_EQ(verbinde(kern), (std::vector{ConnectionState::connecting, ConnectionState::error}));
    EXPECT_EQ(kern.relay(), nullptr);
    EXPECT_EQ(kern.abgewiesen(), fall.abgewiesen);
    EXPECT_EQ(!metaVon(ms::kRelayPrekeyCount).has_value(), fall.anmeldungVergessen);
    EXPECT_EQ(!metaVon(ms::kPrekeyGemeldetBis).has_value(), fall.anmeldungVergessen);
    EXPECT_EQ(!metaVon(ms::kKyberGemeldetBis).has_value(), fall.anmeldungVergessen);
    EXPECT_EQ(!metaVon(ms::kRelayAngemeldetBei).has_value(), fall.anmeldungVergessen);
    EXPECT_TRUE(waitUntil([&] { return schritte->listenAuffrischungen == fall.listenAuffrischungen; }));

    // The fault fired once; the next attempt registers again where it has to and goes online.
    verbinde(kern);
    EXPECT_EQ(kern.verbindung(), ConnectionState::online);
    EXPECT_FALSE(kern.abgewiesen());
    EXPECT_EQ(metaVon(ms::kRelayPrekeyCount), PreKeyVorrat::buendelStand(*kern._signalStore()));
    runTask(kern.disconnect());
  }
}

TEST_F(KernVerbindungTest, AnAttemptOvertakenDuringItsLoginLeavesOnlyTheNewClient) {
  RealMessengerCore& kern = neuerKern();
  verbinde(kern);
  runTask(kern.disconnect());
  ASSERT_TRUE(waitUntil([&] { return zustand("leitungen") == 0; }));

  // The relay keeps silent on the first login: the attempt waits inside the login.
  ASSERT_GE(r.stoerung({{"ort", "ws.anmeldung"}, {"art", "schweigen"}, {"mal", 1}}), 0);
  bool ersterFertig = false;
  QCoro::Task<> erster = [](RealMessengerCore* k, bool* fertig) -> QCoro::Task<> {
    co_await k->connect();
    *fertig = true;
  }(&kern, &ersterFertig);
  async::spawn(std::move(erster), QStringLiteral("erster Versuch"));
  ASSERT_TRUE(waitUntil([&] { return zustand("leitungen") == 1; }));
  const std::shared_ptr<RelayClient> ersterClient = kern.relay();

  runTask(kern.disconnect());
  verbinde(kern);
  EXPECT_TRUE(waitUntil([&] { return ersterFertig; }));
  EXPECT_EQ(kern.verbindung(), ConnectionState::online);
  ASSERT_NE(kern.relay(), nullptr);
  EXPECT_NE(kern.relay(), ersterClient);
  EXPECT_TRUE(kern.relay()->isConnected());
  EXPECT_FALSE(ersterClient->isConnected());
  EXPECT_TRUE(waitUntil([&] { return zustand("leitungen") == 1; }));
}

TEST_F(KernVerbindungTest, APeerWithSevenDevicesGetsSessionsWithItsFiveLowestListedIds) {
  RealMessengerCore& kern = neuerKern();
  const Identitaet peer;
  std::vector<Geraet> geraete;
  for (int id = 1; id <= 7; ++id) geraete.push_back(Geraet{id});
  std::vector<const Geraet*> alle;
  for (const Geraet& g : geraete) alle.push_back(&g);
  registriere(peer, alle);
  // The relay still hands out device 1, which the peer's newer list (known to the core, not yet
  // to the relay) dropped.
  const std::vector<const Geraet*> gelistet(alle.begin() + 1, alle.end());
  verbinde(kern);
  ASSERT_EQ(kern.verbindung(), ConnectionState::online);
  ASSERT_EQ(kern._nimmListe(peer.adresse, peer.liste(2, gelistet, geraete[1]))->epoche(), 2);

  KeltoSignalStore& store = *kern._signalStore();
  const std::vector<std::uint32_t> ids = runTask(kern._frischeGeraeteAuf(store, peer.adresse, {}));
  const std::vector<std::uint32_t> erwartet{2, 3, 4, 5, 6};
  EXPECT_EQ(ids, erwartet);
  EXPECT_EQ(store.geraeteVon(peer.adresse), erwartet);
  EXPECT_EQ(kern._bekannteGeraete(store, peer.adresse), erwartet);

  // A response for another identity touches nothing.
  const Identitaet fremd;
  const Geraet f1{1};
  registriere(fremd, {&f1});
  RelayBundleResponse andere = runTask(kern.relay()->fetchBundle(fremd.adresse));
  EXPECT_EQ(test::fehlerTextVon(kern._bauSitzungen(store, peer.adresse, std::move(andere))),
            FremdeIdentitaet(peer.adresse).text());
  EXPECT_EQ(store.geraeteVon(peer.adresse), erwartet);
}

TEST_F(KernVerbindungTest, CoverTrafficRunsOnlyWhileOnlineAtFourToOneHundredEightySecondIntervals) {
  RealMessengerCore& kern = neuerKern();
  AppPreferences::Aenderung an;
  an.tarnverkehr = true;
  runTask(kern.setPreferences(runTask(kern.getPreferences()).copyWith(an)));
  EXPECT_EQ(inst->uhr.pendingTimers(), 0U);  // not online yet: nothing planned
  verbinde(kern);
  ASSERT_EQ(kern.verbindung(), ConnectionState::online);
  auto frames = [&] {
    const Json g = r.steuere("GET", QStringLiteral("/zustand"))["geraeusch"];
    for (const auto& [k, v] : g.items()) {
      if (QString::fromStdString(k).startsWith(kern._eigeneAdresse())) return v["zahl"].get<std::int64_t>();
    }
    return std::int64_t{0};
  };
  // The own-device refresh after going online has its request limits on the clock too; once it
  // has ended, the one timer left is the cover traffic.
  ASSERT_TRUE(waitUntil([&] { return inst->uhr.pendingTimers() == 1; }));
  for (int i = 1; i <= 12; ++i) {
    SCOPED_TRACE(i);
    const std::optional<std::int64_t> due = inst->uhr.nextDueMicros();
    ASSERT_TRUE(due.has_value());
    const std::int64_t warte = *due - inst->uhr.nowMicros();
    EXPECT_GE(warte, 4'000'000);
    EXPECT_LE(warte, 180'000'000);
    inst->uhr.advance(std::chrono::microseconds(warte));
    EXPECT_TRUE(waitUntil([&] { return frames() == i; }));
  }
  // The line ends from the relay's side: the state leaves online and the next firing sends nothing.
  r.steuere("POST", QStringLiteral("/leitungen/trennen"),
            Json{{"adresse", kern._eigeneAdresse().toStdString()}, {"code", 1001}});
  ASSERT_TRUE(waitUntil([&] { return kern.verbindung() == ConnectionState::disconnected; }));
  inst->uhr.advance(std::chrono::seconds(181));
  QCoreApplication::processEvents();
  EXPECT_EQ(inst->uhr.pendingTimers(), 0U);
  EXPECT_EQ(frames(), 12);
}

TEST_F(KernVerbindungTest, MessageFramesFromSendersThatAreNotNormalisedAddressesAreDropped) {
  RealMessengerCore& kern = neuerKern();
  verbinde(kern);
  ASSERT_EQ(kern.verbindung(), ConnectionState::online);
  const QString gut = Identitaet{}.adresse;
  for (const QString& von :
       {gut.toUpper(), gut.left(20) + QStringLiteral(" ") + gut.mid(20), QStringLiteral("abc"), gut}) {
    const Json rahmen = {{"type", "message"}, {"from", von.toStdString()},
                         {"from_device", 2},  {"ciphertext", "AQID"},
                         {"ts", 1},           {"q", 41}};
    r.steuere("POST", QStringLiteral("/leitungen/senden"),
              Json{{"adresse", kern._eigeneAdresse().toStdString()},
                   {"geraet", 1},
                   {"text", json::compact(rahmen).toStdString()}});
  }
  ASSERT_TRUE(waitUntil([&] { return schritte->umschlaege.size() == 1; }));
  // Frames arrive in order, so the refused ones were handled before the valid one arrived.
  QCoreApplication::processEvents();
  EXPECT_EQ(schritte->umschlaege, QStringList{gut + QStringLiteral(":2")});
}

}  // namespace
}  // namespace kelto
