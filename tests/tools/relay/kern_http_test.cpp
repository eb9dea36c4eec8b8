// The relay's HTTP routes, driven in-process on a manual clock.
#include "base/codec.h"
#include "kern/kern.h"
#include "kern/lager.h"
#include "relay_hilfe.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>

namespace kelto::relay::test {
namespace {

// Holds a worker pool's one thread from its construction until it goes.
class Sperre {
 public:
  explicit Sperre(QThreadPool& pool) {
    pool.start([z = _z] {
      std::unique_lock l(z->m);
      z->begonnen = true;
      z->cv.notify_all();
      z->cv.wait(l, [&] { return z->frei; });
    });
    std::unique_lock l(_z->m);
    _z->cv.wait(l, [&] { return _z->begonnen; });
  }
  ~Sperre() {
    {
      const std::lock_guard l(_z->m);
      _z->frei = true;
    }
    _z->cv.notify_all();
  }
  Sperre(const Sperre&) = delete;
  Sperre& operator=(const Sperre&) = delete;

 private:
  struct Zustand {
    std::mutex m;
    std::condition_variable cv;
    bool begonnen = false;
    bool frei = false;
  };
  std::shared_ptr<Zustand> _z = std::make_shared<Zustand>();
};

class RelayHttpTest : public ::testing::Test {
 protected:
  async::ManualClock uhr;
  Log log;
  QTemporaryDir ordner;
  std::unique_ptr<Kern> kern;
  Identitaet ich;
  Geraet g1{1};
  Geraet g2{2};

  void SetUp() override { starte({}); }

  void starte(Optionen o) {
    log.setze(LogStufe::fehler, stderr);
    if (o.namen.isEmpty()) o.namen = {QStringLiteral("localhost")};
    if (o.daten.isEmpty()) o.daten = ordner.path();
    o.testModus = true;
    kern.reset();
    kern = std::make_unique<Kern>(o, uhr, log);
  }

  Antwort post(const QString& pfad, const Json& body, const QString& host = QStringLiteral("127.0.0.1")) {
    return kern->http(anfrage("POST", pfad, body, host));
  }
  Antwort get(const QString& pfad) { return kern->http(anfrage("GET", pfad)); }
  // A request from a peer elsewhere on the network.
  Antwort von(const char* ip, const char* methode, const QString& pfad, const std::optional<Json>& body = {}) {
    Anfrage x = anfrage(methode, pfad, body);
    x.gegenstelle = QHostAddress(QString::fromLatin1(ip));
    return kern->http(x);
  }
  Json zustand() { return json(kern->steuerung(anfrage("GET", QStringLiteral("/zustand")))); }
  static Json json(const Antwort& a) { return Json::parse(a.body.toStdString()); }

  QByteArray nonce(const QString& adresse, std::optional<std::int64_t> geraet) {
    Json b{{"user_id", adresse.toStdString()}};
    if (geraet) b["device_id"] = *geraet;
    const Antwort a = post(QStringLiteral("/register/challenge"), b);
    EXPECT_EQ(a.status, 200) << a.body.toStdString();
    return codec::base64Decode(QString::fromStdString(json(a)["nonce"].get<std::string>()));
  }
  Antwort registriere(const Geraet& g, const RelayPreKeyBundle& b) {
    return post(QStringLiteral("/register"), registrierung(ich, &g, b, nonce(ich.adresse, b.deviceId)));
  }
  // Answers another request on each turn of the event loop until `antwort` came (the caller
  // checks that it did) or `hoechstens` turns passed; how many turns that took.
  int andereBis(const std::optional<Antwort>& antwort, int hoechstens = std::numeric_limits<int>::max()) {
    int runden = 0;
    std::function<void()> andere = [&] {
      if (antwort || runden == hoechstens) return;
      ++runden;
      EXPECT_EQ(get(QStringLiteral("/geraeteliste/") + ich.adresse).status, 200);
      QMetaObject::invokeMethod(QCoreApplication::instance(), andere, Qt::QueuedConnection);
    };
    QMetaObject::invokeMethod(QCoreApplication::instance(), andere, Qt::QueuedConnection);
    warte([&] { return antwort.has_value() || runden == hoechstens; });
    // The task queued last runs now, while what it refers to is still there, and stops.
    QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
    return runden;
  }
  void listeUndRegistrierung(const std::vector<const Geraet*>& geraete) {
    ASSERT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(1, geraete, *geraete.front())).status, 200);
    for (const Geraet* g : geraete) {
      const std::optional<std::int64_t> id = g->id == 1 ? std::nullopt : std::optional<std::int64_t>(g->id);
      ASSERT_EQ(registriere(*g, buendel(ich, id, 1, 3, 1, 2)).status, 200);
    }
  }
};

TEST_F(RelayHttpTest, RegistrationRefusals) {
  ASSERT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(1, {&g1, &g2}, g1)).status, 200);
  const RelayPreKeyBundle gut = buendel(ich, 2, 1, 2, 1, 1);
  Identitaet fremd;
  const RelayPreKeyBundle fremdesBuendel = buendel(fremd, 2, 1, 1);
  struct Fall {
    const char* name;
    std::function<void(Json&)> aendere;
    int status;
    const char* detail;
  };
  auto bundle = [](Json& b) -> Json& { return b["bundle"]; };
  const std::vector<Fall> faelle = {
      {"signed pre-key of 32 bytes",
       [&](Json& b) { bundle(b)["signed_prekey"] = codec::base64Encode(QByteArray(32, 5)).toStdString(); }, 400,
       "Schluessel ungueltig: bundle.signed_prekey"},
      {"signed pre-key with type byte 6",
       [&](Json& b) {
         QByteArray k = codec::base64Decode(QString::fromStdString(bundle(b)["signed_prekey"].get<std::string>()));
         k[0] = 6;
         bundle(b)["signed_prekey"] = codec::base64Encode(k).toStdString();
       },
       400, "Schluessel ungueltig: bundle.signed_prekey"},
      {"signed pre-key signature of another key",
       [&](Json& b) { bundle(b)["signed_prekey_sig"] = bundle(b)["kyber_prekey_sig"]; }, 400,
       "Signatur ungueltig: bundle.signed_prekey_sig"},
      {"one-time Kyber key signed wrongly",
       [&](Json& b) { bundle(b)["one_time_kyber_prekeys"][0]["signature"] = bundle(b)["signed_prekey_sig"]; }, 400,
       "Signatur ungueltig: bundle.one_time_kyber_prekeys[0].signature"},
      {"one-time key of 33 zero bytes",
       [&](Json& b) {
         bundle(b)["one_time_prekeys"][1]["public_key"] = codec::base64Encode(QByteArray(33, 0)).toStdString();
       },
       400, "Schluessel ungueltig: bundle.one_time_prekeys[1].public_key"},
      {"duplicate one-time key ids", [&](Json& b) { bundle(b)["one_time_prekeys"][1]["key_id"] = 1; }, 400,
       "Schluesselnummer doppelt: bundle.one_time_prekeys 1"},
      {"Kyber id shared with the last resort",
       [&](Json& b) { bundle(b)["one_time_kyber_prekeys"][0]["key_id"] = 1000000; }, 400,
       "Schluesselnummer doppelt: bundle.one_time_kyber_prekeys 1000000"},
      {"unknown key", [&](Json& b) { bundle(b)["extra"] = 1; }, 400, "unbekannter Schluessel: bundle.extra"},
      {"5.0 as an id", [&](Json& b) { bundle(b)["signed_prekey_id"] = 5.0; }, 400,
       "Zahl ungueltig: bundle.signed_prekey_id"},
      {"address in upper case", [&](Json& b) { bundle(b)["user_id"] = ich.adresse.toUpper().toStdString(); }, 400,
       "Adresse ungueltig"},
      {"identity key of another address",
       [&](Json& b) { bundle(b)["identity_key"] = fremdesBuendel.identityKey.toStdString(); }, 400,
       "Identitaetsschluessel passt nicht zur Adresse"},
      {"registration id 0", [&](Json& b) { bundle(b)["registration_id"] = 0; }, 400,
       "Zahl ungueltig: bundle.registration_id"},
      {"no co-signature", [&](Json& b) { b.erase("geraete_signatur"); }, 403, "Geraetesignatur ungueltig"},
      {"co-signature by device 1",
       [&](Json& b) { b["geraete_signatur"] = registrierung(ich, &g1, gut, QByteArray(32, 0))["geraete_signatur"]; },
       403, "Geraetesignatur ungueltig"},
      {"no pre-key proof", [&](Json& b) { b.erase("spk_geraete_sig"); }, 403,
       "Vorschluessel-Geraetesignatur ungueltig"},
      {"a relay name the server does not know", [&](Json& b) { b["relay"] = "anderswo"; }, 403, "Relay-Name unbekannt"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // A refused attempt keeps its nonce, and no new challenge pushes out a valid one: each case
    // starts once the nonces of the one before have expired.
    uhr.advance(std::chrono::seconds(61));
    Json body = registrierung(ich, &g2, gut, nonce(ich.adresse, 2));
    f.aendere(body);
    const Antwort a = post(QStringLiteral("/register"), body);
    EXPECT_EQ(a.status, f.status);
    EXPECT_EQ(a.detail(), QString::fromLatin1(f.detail));
  }

  // Nonces: none outstanding, expired, used up, of another device.
  uhr.advance(std::chrono::seconds(61));
  EXPECT_EQ(post(QStringLiteral("/register"), registrierung(ich, &g2, gut, QByteArray(32, 1))).detail(),
            QStringLiteral("Challenge unbekannt oder abgelaufen"));
  const QByteArray alt = nonce(ich.adresse, 2);
  uhr.advance(std::chrono::seconds(61));
  EXPECT_EQ(post(QStringLiteral("/register"), registrierung(ich, &g2, gut, alt)).detail(),
            QStringLiteral("Challenge unbekannt oder abgelaufen"));
  const QByteArray fremdesGeraet = nonce(ich.adresse, 1);
  nonce(ich.adresse, 2);
  EXPECT_EQ(post(QStringLiteral("/register"), registrierung(ich, &g2, gut, fremdesGeraet)).detail(),
            QStringLiteral("Signatur ungueltig"));
  const QByteArray n = nonce(ich.adresse, 2);
  const Json body = registrierung(ich, &g2, gut, n);
  EXPECT_EQ(post(QStringLiteral("/register"), body).status, 200);
  // Used up: it no longer verifies with what is outstanding.
  EXPECT_EQ(post(QStringLiteral("/register"), body).detail(), QStringLiteral("Signatur ungueltig"));

  // The host is an announced name: the nameless signature is refused; the named one passes.
  const QByteArray n2 = nonce(ich.adresse, 2);
  EXPECT_EQ(post(QStringLiteral("/register"), registrierung(ich, &g2, gut, n2), QStringLiteral("localhost")).detail(),
            QStringLiteral("Relay-Name fehlt"));
  const QByteArray n3 = nonce(ich.adresse, 2);
  const Antwort benannt =
      post(QStringLiteral("/register"), registrierung(ich, &g2, gut, n3, QStringLiteral("localhost")),
           QStringLiteral("localhost"));
  EXPECT_EQ(benannt.status, 200) << benannt.body.toStdString();
  // A repeat of the same registration adds nothing twice.
  EXPECT_EQ(json(benannt), (Json{{"one_time_prekeys", 2}, {"one_time_kyber_prekeys", 1}}));

  // Unlisted device; no list at all; the sixth device.
  Geraet g3{3};
  EXPECT_EQ(registriere(g3, buendel(ich, 3, 1, 1)).detail(), QStringLiteral("Geraet steht nicht in der Geraeteliste"));
  EXPECT_EQ(
      post(QStringLiteral("/register"), registrierung(fremd, &g1, fremdesBuendel, nonce(fremd.adresse, 2))).detail(),
      QStringLiteral("keine Geraeteliste"));
}

TEST_F(RelayHttpTest, DeviceLimitAndMediaRules) {
  std::vector<Geraet> geraete;
  for (int i = 1; i <= 6; ++i) geraete.push_back(Geraet{i});
  std::vector<const Geraet*> alle;
  for (const Geraet& g : geraete) alle.push_back(&g);
  ASSERT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(1, alle, geraete[0])).status, 200);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(registriere(geraete[i], buendel(ich, i + 1, 1, 1)).status, 200);
  const Antwort sechstes = registriere(geraete[5], buendel(ich, 6, 1, 1));
  EXPECT_EQ(sechstes.status, 507);
  EXPECT_EQ(sechstes.detail(), QStringLiteral("zu viele Geraete"));

  Anfrage text = anfrage("POST", QStringLiteral("/register/challenge"), Json{{"user_id", ich.adresse.toStdString()}});
  text.kopf = {qMakePair(QByteArray("Content-Type"), QByteArray("text/plain"))};
  EXPECT_EQ(kern->http(text).status, 415);
  Anfrage doppelt = anfrage("POST", QStringLiteral("/register/challenge"), Json::object());
  doppelt.body = "{\"user_id\":\"" + ich.adresse.toUtf8() + "\",\"user_id\":\"" + ich.adresse.toUtf8() + "\"}";
  EXPECT_EQ(kern->http(doppelt).detail(), QStringLiteral("Schluessel doppelt"));
  EXPECT_EQ(
      post(QStringLiteral("/register/challenge"), Json{{"user_id", ich.adresse.toStdString()}, {"device_id", 128}})
          .detail(),
      QStringLiteral("Geraetenummer ungueltig"));
  EXPECT_EQ(get(QStringLiteral("/nirgends")).status, 404);
  const Antwort methode = get(QStringLiteral("/register"));
  EXPECT_EQ(methode.status, 405);
  ASSERT_EQ(methode.kopf.size(), 1);
  EXPECT_EQ(methode.kopf[0].second, QByteArray("POST"));
}

TEST_F(RelayHttpTest, PreKeyStock) {
  ASSERT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(1, {&g1, &g2}, g1)).status, 200);
  // Incremental registrations add; 480 keys are trimmed to the 400 highest ids.
  const RelayPreKeyBundle erst = buendel(ich, std::nullopt, 1, 240, 1, 3);
  ASSERT_EQ(json(registriere(g1, erst)), (Json{{"one_time_prekeys", 240}, {"one_time_kyber_prekeys", 3}}));
  ASSERT_EQ(json(registriere(g1, buendel(ich, std::nullopt, 241, 240))),
            (Json{{"one_time_prekeys", 400}, {"one_time_kyber_prekeys", 3}}));
  ASSERT_EQ(registriere(g2, buendel(ich, 2, 1, 1)).status, 200);

  // Lowest first, each once; the top level is the first device without a second pop.
  std::vector<std::int64_t> ec;
  std::vector<std::int64_t> kyber;
  for (int i = 0; i < 4; ++i) {
    const Json a = json(get(QStringLiteral("/prekey/") + ich.adresse));
    ASSERT_EQ(a["geraete"].size(), 2u);
    const Json& erstes = a["geraete"][0];
    for (const auto& [k, v] : erstes.items()) EXPECT_EQ(a[k], v) << k;
    EXPECT_EQ(a["identity_key"], buendel(ich, 2, 0, 0).identityKey.toStdString());
    ec.push_back(erstes["one_time_prekey"]["key_id"].get<std::int64_t>());
    kyber.push_back(erstes["kyber_prekey_id"].get<std::int64_t>());
    EXPECT_TRUE(a.contains("geraeteliste"));
    if (i == 0) {
      EXPECT_EQ(a["geraete"][1]["one_time_prekey"]["key_id"], 1);
    } else {
      EXPECT_FALSE(a["geraete"][1].contains("one_time_prekey"));
    }
  }
  EXPECT_EQ(ec, (std::vector<std::int64_t>{81, 82, 83, 84}));
  // The one-time Kyber keys, then the last-resort key, which is never used up.
  EXPECT_EQ(kyber, (std::vector<std::int64_t>{1, 2, 3, 1000000}));
  // A full re-registration after pops brings no popped key back.
  ASSERT_EQ(json(registriere(g1, erst))["one_time_prekeys"], 396);
  EXPECT_EQ(json(get(QStringLiteral("/prekey/") + ich.adresse))["one_time_prekey"]["key_id"], 85);
  // Another installation under the same id starts from an empty stock.
  ASSERT_EQ(json(registriere(g1, buendel(ich, std::nullopt, 1, 5, 0, 0, 99)))["one_time_prekeys"], 5);
  EXPECT_EQ(json(get(QStringLiteral("/prekey/") + ich.adresse))["one_time_prekey"]["key_id"], 1);

  EXPECT_EQ(get(QStringLiteral("/prekey/") + Identitaet().adresse).status, 404);
  EXPECT_EQ(json(get(QStringLiteral("/prekey/") + ich.adresse + QStringLiteral("?nur_geraete=1"))),
            (Json{{"geraete", {{{"device_id", 1}}, {{"device_id", 2}}}}}));
  EXPECT_EQ(get(QStringLiteral("/prekey/") + ich.adresse + QStringLiteral("?nur_geraete=2")).status, 400);
  EXPECT_EQ(get(QStringLiteral("/prekey/") + Identitaet().adresse + QStringLiteral("?nur_geraete=1")).status, 404);
  EXPECT_EQ(get(QStringLiteral("/prekey/") + ich.adresse.toUpper()).detail(), QStringLiteral("Adresse ungueltig"));

  // The control port shows each device's stock: device 1 has four of its five left, device 2
  // gave out its only key.
  const Antwort zustand = kern->steuerung(anfrage("GET", QStringLiteral("/zustand")));
  ASSERT_EQ(zustand.status, 200);
  const std::string a = ich.adresse.toStdString();
  EXPECT_EQ(Json::parse(zustand.body.toStdString())["vorrat"],
            (Json{{a + ":1", {{"ec", 4}, {"kyber", 0}}}, {a + ":2", {{"ec", 0}, {"kyber", 0}}}}));
}

TEST_F(RelayHttpTest, DeviceLists) {
  Geraet g3{3};
  Geraet g3neu{3};
  const QString setzen = QStringLiteral("/geraeteliste");
  // A first list of epoch 5, as after the relay lost its data.
  ASSERT_EQ(json(post(setzen, ich.liste(5, {&g1, &g2}, g1))), (Json{{"epoche", 5}}));
  EXPECT_EQ(json(get(QStringLiteral("/prekey/") + ich.adresse + QStringLiteral("?nur_geraete=1"))),
            (Json{{"geraete", Json::array()}}));
  struct Fall {
    const char* name;
    Json wire;
    int status;
    const char* detail;  // empty: accepted
  };
  const Json gleich = ich.liste(6, {&g1, &g2, &g3}, g1);
  const std::vector<Fall> faelle = {
      {"an unlisted signer adding others", ich.liste(6, {&g1, &g3}, g3), 400,
       "nur ein Mitglied darf Geraete hinzufuegen"},
      {"a member adds device 3", gleich, 200, ""},
      {"the same text again", gleich, 200, ""},
      {"the same epoch, another text", ich.liste(6, {&g1}, g1), 409, "Epoche schon vergeben"},
      {"an older epoch", ich.liste(4, {&g1}, g1), 409, "Epoche schon vergeben"},
      {"another identity's list", Identitaet().liste(7, {&g1}, g1), 200, ""},
      {"device 3 removes itself", ich.liste(7, {&g1, &g2}, g3), 200, ""},
      {"a gap with a listed signer", ich.liste(9, {&g1, &g2}, g2), 200, ""},
      {"a reset to an unlisted device alone", ich.liste(10, {&g3neu}, g3neu), 200, ""},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const Antwort a = post(setzen, f.wire);
    EXPECT_EQ(a.status, f.status) << a.body.toStdString();
    EXPECT_EQ(a.detail(), QString::fromLatin1(f.detail));
  }
  EXPECT_EQ(Geraeteliste::pruefe(json(get(QStringLiteral("/geraeteliste/") + ich.adresse)), ich.adresse).epoche(), 10);
  // Every reason of the shared check passes through as the detail.
  Json kaputt = ich.liste(11, {&g3neu}, g3neu);
  kaputt["sig_geraet"] = "AAAA";
  EXPECT_EQ(post(setzen, kaputt).detail(), QStringLiteral("sig_geraet muss 64 Byte sein"));
  EXPECT_EQ(post(setzen, Json{{"liste", "kein json"}, {"sig_identitaet", ""}, {"sig_geraet", ""}}).detail(),
            QStringLiteral("sig_identitaet muss 64 Byte sein"));
  Json unbekannt = ich.liste(11, {&g3neu}, g3neu);
  unbekannt["extra"] = 1;
  EXPECT_EQ(post(setzen, unbekannt).detail(), QStringLiteral("unbekannter Schluessel: extra"));
  EXPECT_EQ(get(QStringLiteral("/geraeteliste/") + Identitaet().adresse).detail(),
            QStringLiteral("keine Geraeteliste"));
}

TEST_F(RelayHttpTest, ListChangesDropRegistrationsAndJoins) {
  listeUndRegistrierung({&g1, &g2});
  // Re-keying device 2 drops its registration at once: its bundle is no longer handed out.
  Geraet g2neu{2};
  ASSERT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(2, {&g1, &g2neu}, g1)).status, 200);
  const Json a = json(get(QStringLiteral("/prekey/") + ich.adresse));
  ASSERT_EQ(a["geraete"].size(), 1u);
  EXPECT_EQ(a["device_id"], 1);
  ASSERT_EQ(registriere(g2neu, buendel(ich, 2, 1, 1)).status, 200);
  // The old installation cannot register again.
  EXPECT_EQ(registriere(g2, buendel(ich, 2, 1, 1)).detail(), QStringLiteral("Geraetesignatur ungueltig"));
}

TEST_F(RelayHttpTest, JoinRequests) {
  Geraet neu{4};
  const SecretBytes code = Beitrittscode::neu();
  const Json anfrageWire = Beitrittsanfrage::unterschreibe(code, 4, neu.schluessel, ich.id, {}).alsJson();
  const QString beitritt = QStringLiteral("/geraeteliste/beitritt");
  const QString holen = QStringLiteral("/geraeteliste/") + ich.adresse + QStringLiteral("/beitritte");
  EXPECT_EQ(post(beitritt, anfrageWire).detail(), QStringLiteral("keine Geraeteliste"));
  ASSERT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(1, {&g1, &g2}, g1)).status, 200);
  EXPECT_EQ(json(get(holen)), (Json{{"beitritte", Json::array()}}));
  ASSERT_EQ(post(beitritt, anfrageWire).status, 200);
  EXPECT_EQ(json(get(holen)), (Json{{"beitritte", {anfrageWire}}}));

  Json kaputt = anfrageWire;
  kaputt["sig_geraet"] = anfrageWire["sig_identitaet"];
  EXPECT_EQ(post(beitritt, kaputt).detail(), QStringLiteral("Signatur ungueltig"));
  EXPECT_EQ(post(beitritt, Beitrittsanfrage::unterschreibe(code, 2, neu.schluessel, ich.id, {}).alsJson()).detail(),
            QStringLiteral("Geraetenummer schon vergeben"));
  EXPECT_EQ(post(beitritt, Beitrittsanfrage::unterschreibe(code, 9, g1.schluessel, ich.id, {}).alsJson()).detail(),
            QStringLiteral("Geraet steht schon in der Liste"));

  // A list that admits the device deletes its request; requests expire after 600 s.
  ASSERT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(2, {&g1, &g2, &neu}, g1)).status, 200);
  EXPECT_EQ(json(get(holen))["beitritte"].size(), 0u);
  Geraet spaet{5};
  ASSERT_EQ(post(beitritt, Beitrittsanfrage::unterschreibe(code, 5, spaet.schluessel, ich.id, {}).alsJson()).status,
            200);
  uhr.advance(std::chrono::seconds(599));
  EXPECT_EQ(json(get(holen))["beitritte"].size(), 1u);
  uhr.advance(std::chrono::seconds(2));
  EXPECT_EQ(json(get(holen))["beitritte"].size(), 0u);
}

TEST_F(RelayHttpTest, ListsOff) {
  Optionen o;
  o.listenAus = true;
  starte(o);
  EXPECT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(1, {&g1}, g1)).status, 405);
  EXPECT_EQ(get(QStringLiteral("/geraeteliste/") + ich.adresse).status, 404);
  EXPECT_EQ(get(QStringLiteral("/geraeteliste/") + ich.adresse + QStringLiteral("/beitritte")).status, 404);
  EXPECT_EQ(json(get(QStringLiteral("/prekey/") + ich.adresse + QStringLiteral("?nur_geraete=1"))), Json::object());
  // Registration needs no list and no co-signature.
  const RelayPreKeyBundle b = buendel(ich, std::nullopt, 1, 2);
  EXPECT_EQ(post(QStringLiteral("/register"), registrierung(ich, nullptr, b, nonce(ich.adresse, std::nullopt))).status,
            200);
}

TEST_F(RelayHttpTest, StateSurvivesARestartOnTheSameFolder) {
  listeUndRegistrierung({&g1, &g2});
  kern.reset();
  starte({});
  EXPECT_EQ(json(get(QStringLiteral("/prekey/") + ich.adresse + QStringLiteral("?nur_geraete=1")))["geraete"].size(),
            2u);
  EXPECT_EQ(Geraeteliste::pruefe(json(get(QStringLiteral("/geraeteliste/") + ich.adresse)), ich.adresse).epoche(), 1);
}

// Text a client chooses (here an unknown key of 50 KB) reaches neither the counters nor the
// log at length: refusals are counted by their fixed reason, peer text is cut short.
TEST_F(RelayHttpTest, RefusalsKeepNoPeerText) {
  QTemporaryDir logOrdner;
  const QByteArray logPfad = logOrdner.filePath(QStringLiteral("log")).toLocal8Bit();
  FILE* logDatei = std::fopen(logPfad.constData(), "w");
  ASSERT_NE(logDatei, nullptr);
  log.setze(LogStufe::warnung, logDatei);
  const Json gueltig = registrierung(ich, &g1, buendel(ich, std::nullopt, 1, 1), QByteArray(32, 0));
  for (int i = 0; i < 300; ++i) {
    Json body = gueltig;
    body[std::to_string(i) + std::string(50 * 1024, 'k')] = 1;
    const Antwort a = post(QStringLiteral("/register"), body);
    ASSERT_EQ(a.status, 400);
    ASSERT_TRUE(a.detail().startsWith(QStringLiteral("unbekannter Schluessel: "))) << a.detail().left(80).toStdString();
    ASSERT_LT(a.detail().size(), 120);
  }
  log.setze(LogStufe::fehler, stderr);
  std::fclose(logDatei);
  EXPECT_EQ(zustand()["ablehnungen"], (Json{{"unbekannter Schluessel", 300}}));
  EXPECT_LT(QFile(QString::fromLocal8Bit(logPfad)).size(), 300 * 400);
}

// Nobody can keep a victim from registering by asking challenges or failing in its name: slots
// and failures belong to the asking peer, the address pays only for proven registrations.
TEST_F(RelayHttpTest, ChallengesAndFailuresCostThePeerNotTheVictim) {
  const char* opfer = "198.51.100.7";
  const char* angreifer = "192.0.2.66";
  ASSERT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(1, {&g1}, g1)).status, 200);
  const Json frage{{"user_id", ich.adresse.toStdString()}};
  auto nonceVon = [&](const char* ip) {
    const Antwort a = von(ip, "POST", QStringLiteral("/register/challenge"), frage);
    EXPECT_EQ(a.status, 200);
    return codec::base64Decode(QString::fromStdString(json(a)["nonce"].get<std::string>()));
  };
  const QByteArray nonce = nonceVon(opfer);
  std::vector<int> status;
  for (int i = 0; i < 6; ++i)
    status.push_back(von(angreifer, "POST", QStringLiteral("/register/challenge"), frage).status);
  // Four slots of its own, then it waits; the victim's nonce stays.
  EXPECT_EQ(status, (std::vector<int>{200, 200, 200, 200, 429, 429}));
  const RelayPreKeyBundle b = buendel(ich, std::nullopt, 1, 3, 1, 2);
  ASSERT_EQ(von(opfer, "POST", QStringLiteral("/register"), registrierung(ich, &g1, b, nonce)).status, 200);

  // Forged registrations are charged to the forger, which is cut off after thirty.
  int verweigert = 0;
  int gescheitert = 0;
  for (int i = 0; i < 40; ++i) {
    const int s =
        von(angreifer, "POST", QStringLiteral("/register"), registrierung(ich, &g1, b, QByteArray(32, 'x'))).status;
    (s == 429 ? verweigert : gescheitert) += 1;
    EXPECT_TRUE(s == 403 || s == 429) << s;
  }
  EXPECT_EQ(gescheitert, 30);
  EXPECT_EQ(verweigert, 10);
  EXPECT_EQ(von(opfer, "POST", QStringLiteral("/register"), registrierung(ich, &g1, b, nonceVon(opfer))).status, 200);
}

// A registration refused for its address's budget keeps its nonce for a retry. Sent again and
// again by one peer, it is verified in full only as often as the peer's own budget of
// registrations allows; after that it is refused before anything of it is read.
TEST_F(RelayHttpTest, RegistrationsCostTheRequestingPeer) {
  Optionen o;
  o.bremsen = {{QStringLiteral("anmeldung"), Rate{1.0 / 3600, 2}}};
  starte(o);
  listeUndRegistrierung({&g1});
  ASSERT_EQ(registriere(g1, buendel(ich, std::nullopt, 10, 3, 10, 2)).status, 200);  // the address's budget spent
  const char* peer = "192.0.2.66";
  const Antwort c =
      von(peer, "POST", QStringLiteral("/register/challenge"), Json{{"user_id", ich.adresse.toStdString()}});
  ASSERT_EQ(c.status, 200);
  const QByteArray n = codec::base64Decode(QString::fromStdString(json(c)["nonce"].get<std::string>()));
  // More signatures than one step verifies.
  const Json body = registrierung(ich, &g1, buendel(ich, std::nullopt, 1, 3, 1, 40), n);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Anfrage x = anfrage("POST", QStringLiteral("/register"), body);
    x.gegenstelle = QHostAddress(QString::fromLatin1(peer));
    std::optional<Antwort> antwort;
    kern->http(x, false, [&](Antwort a) { antwort = std::move(a); });
    // Verified in steps first, or refused up front.
    EXPECT_EQ(antwort.has_value(), i == 2);
    ASSERT_TRUE(warte([&] { return antwort.has_value(); }));
    EXPECT_EQ(antwort->status, 429);
  }
}

// Others cannot use up a device's challenge slots, however many addresses they ask from.
TEST_F(RelayHttpTest, OtherPeersCannotFillAVictimsChallengeSlots) {
  ASSERT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(1, {&g1}, g1)).status, 200);
  const Json frage{{"user_id", ich.adresse.toStdString()}};
  for (int p = 0; p < 20; ++p) {
    const QByteArray ip = "192.0.2." + QByteArray::number(10 + p);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(von(ip, "POST", QStringLiteral("/register/challenge"), frage).status, 200);
  }
  const Antwort a = von("198.51.100.7", "POST", QStringLiteral("/register/challenge"), frage);
  ASSERT_EQ(a.status, 200);
  const QByteArray nonce = codec::base64Decode(QString::fromStdString(json(a)["nonce"].get<std::string>()));
  const RelayPreKeyBundle b = buendel(ich, std::nullopt, 1, 3, 1, 2);
  EXPECT_EQ(von("198.51.100.7", "POST", QStringLiteral("/register"), registrierung(ich, &g1, b, nonce)).status, 200);
}

// Bundle fetches cost the fetching peer, not the address fetched: a peer that drains its own
// budget leaves the victim's contacts fetching.
TEST_F(RelayHttpTest, BundleFetchesCostTheFetcher) {
  listeUndRegistrierung({&g1});
  const QString pfad = QStringLiteral("/prekey/") + ich.adresse;
  int ok = 0;
  for (int i = 0; i < 61; ++i) ok += von("192.0.2.66", "GET", pfad).status == 200 ? 1 : 0;
  EXPECT_EQ(ok, 60);
  EXPECT_EQ(von("192.0.2.66", "GET", pfad).status, 429);
  // Its one-time keys are gone; the last-resort keys serve.
  const Antwort kontakt = von("198.51.100.7", "GET", pfad);
  ASSERT_EQ(kontakt.status, 200);
  EXPECT_EQ(json(kontakt)["kyber_prekey_id"], 1000000);
  // IPv6 peers are charged by their /64.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(von("2001:db8:1:2::1", "GET", pfad).status, 200);
  EXPECT_EQ(von("2001:db8:1:2:ffff::9", "GET", pfad).status, 429);
  EXPECT_EQ(von("2001:db8:1:3::1", "GET", pfad).status, 200);
}

// Past the cap of stored challenges a request is refused at once; neither that nor moving the
// clock arms another sweep timer.
TEST_F(RelayHttpTest, ChallengeCapRefusesWithoutArmingTimers) {
  Optionen o;
  o.challengesMax = 8;
  starte(o);
  const std::size_t timer = uhr.pendingTimers();
  std::vector<Identitaet> wer(10);
  std::vector<int> status;
  for (const Identitaet& i : wer) {
    status.push_back(post(QStringLiteral("/register/challenge"), Json{{"user_id", i.adresse.toStdString()}}).status);
  }
  EXPECT_EQ(status, (std::vector<int>{200, 200, 200, 200, 200, 200, 200, 200, 429, 429}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(kern->steuerung(anfrage("POST", QStringLiteral("/uhr"), Json{{"vor", 1}})).status, 200);
  }
  EXPECT_EQ(uhr.pendingTimers(), timer);
  // Once expired and swept, the slots are free again.
  uhr.advance(std::chrono::seconds(90));
  EXPECT_EQ(uhr.pendingTimers(), timer);
  EXPECT_EQ(post(QStringLiteral("/register/challenge"), Json{{"user_id", wer[9].adresse.toStdString()}}).status, 200);
}

TEST(RelayTagesmenge, ForgetsKeysOnceTheirGrantsExpire) {
  Tagesmenge menge(100, 10);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(menge.nimm(QString::number(i), 60, 0));
  EXPECT_FALSE(menge.nimm(QStringLiteral("0"), 41, 5));
  EXPECT_FALSE(menge.nimm(QStringLiteral("neu"), 101, 5));
  EXPECT_EQ(menge.schluessel(), 50u);
  menge.raeume(9);
  EXPECT_EQ(menge.schluessel(), 50u);
  menge.raeume(10);
  EXPECT_EQ(menge.schluessel(), 0u);
  EXPECT_TRUE(menge.nimm(QStringLiteral("0"), 100, 10));
}

// Identities cost nothing to make: lists of identities without a registered device cost the peer
// that sends them too, and such lists go after an hour, while a registered identity keeps its own.
TEST_F(RelayHttpTest, ListsOfIdentitiesWithoutADeviceCostThePeerAndAreSwept) {
  listeUndRegistrierung({&g1});
  std::vector<Identitaet> frisch(31);
  for (std::size_t i = 0; i < frisch.size(); ++i) {
    SCOPED_TRACE(i);
    const Antwort a = von("198.51.100.7", "POST", QStringLiteral("/geraeteliste"), frisch[i].liste(1, {&g1}, g1));
    EXPECT_EQ(a.status, i < 30 ? 200 : 429) << a.body.toStdString();
  }
  // Out of it, the peer's lists of fresh identities are refused before their signatures are
  // checked; another peer gets the refusal of the forged signature.
  Json gefaelscht = Identitaet().liste(1, {&g1}, g1);
  gefaelscht["sig_identitaet"] = frisch.front().liste(1, {&g1}, g1)["sig_identitaet"];
  EXPECT_EQ(von("198.51.100.7", "POST", QStringLiteral("/geraeteliste"), gefaelscht).status, 429);
  EXPECT_EQ(von("198.51.100.9", "POST", QStringLiteral("/geraeteliste"), gefaelscht).status, 400);
  // Another peer is not held back, nor is a list of an identity with a device.
  EXPECT_EQ(von("198.51.100.8", "POST", QStringLiteral("/geraeteliste"), frisch.back().liste(1, {&g1}, g1)).status,
            200);
  EXPECT_EQ(von("198.51.100.7", "POST", QStringLiteral("/geraeteliste"), ich.liste(2, {&g1}, g1)).status, 200);

  kern->stelleVor(grenzen::kListeOhneGeraetFrist - 60);
  EXPECT_EQ(get(QStringLiteral("/geraeteliste/") + frisch.front().adresse).status, 200);
  kern->stelleVor(61);
  for (const Identitaet& f : frisch) EXPECT_EQ(get(QStringLiteral("/geraeteliste/") + f.adresse).status, 404);
  EXPECT_EQ(get(QStringLiteral("/geraeteliste/") + ich.adresse).status, 200);
}

// An upload holds its id and its room from its head on: a second upload with the same token waits
// for the first to end, and uploads under way count against the capacity with the stored pieces.
TEST_F(RelayHttpTest, UploadsUnderWayHoldTheirIdAndTheirRoom) {
  constexpr std::int64_t kGroesse = 1000;
  Optionen o;
  o.lagerMax = 2 * kGroesse + 10;
  starte(o);
  const std::int64_t ablauf = kern->jetzt() + 60;
  const auto kopf = [&](char c) {
    const QString kennung(52, QLatin1Char(c));
    Anfrage a = anfrage("PUT", QStringLiteral("/ablegen/") + kennung);
    a.kopf = {{"Content-Length", QByteArray::number(kGroesse)},
              {"X-Kelto-Size", QByteArray::number(kGroesse)},
              {"X-Kelto-Expires", QByteArray::number(ablauf)},
              {"X-Kelto-Token", kern->lager().marke(kennung, kGroesse, ablauf).toLatin1()}};
    return a;
  };
  const auto beginne = [&](char c, std::unique_ptr<Lager::Unterwegs>& ablage) {
    const auto nein = kern->vorAblage(kopf(c), false, ablage);
    return nein ? nein->status : 0;
  };
  std::unique_ptr<Lager::Unterwegs> a1;
  std::unique_ptr<Lager::Unterwegs> a2;
  std::unique_ptr<Lager::Unterwegs> b;
  std::unique_ptr<Lager::Unterwegs> c;
  ASSERT_EQ(beginne('a', a1), 0);
  ASSERT_TRUE(a1);
  EXPECT_EQ(beginne('a', a2), 409);
  EXPECT_FALSE(a2);
  ASSERT_EQ(beginne('b', b), 0);
  // Two under way fill the room: a third does not fit.
  EXPECT_EQ(beginne('c', c), 507);
  // One given up frees its id and its room.
  a1.reset();
  EXPECT_EQ(beginne('c', c), 0);
  EXPECT_EQ(beginne('a', a2), 507);
  b.reset();
  EXPECT_EQ(beginne('a', a2), 0);
}

// A registration's lists are sized before any signature is verified, and a registration with
// full lists is parsed, read and verified on a worker thread: other requests are answered
// meanwhile, and its own answer comes once all verified. A core that goes first takes its
// unfinished registrations along.
TEST_F(RelayHttpTest, RegistrationsAreSizedFirstAndVerifiedBesideTheLoop) {
  ASSERT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(1, {&g1, &g2}, g1)).status, 200);
  const RelayPreKeyBundle klein = buendel(ich, 2, 1, 1, 1, 1);
  const auto ohneGueltigeSignatur = [&](const char* liste, std::size_t laenge) {
    Json b = registrierung(ich, &g2, klein, nonce(ich.adresse, 2));
    // Verified first, were anything verified before the lists are sized.
    b["bundle"]["signed_prekey_sig"] = codec::base64Encode(QByteArray(64, 1)).toStdString();
    b["bundle"][liste] = Json::array();
    for (std::size_t i = 0; i < laenge; ++i) b["bundle"][liste].push_back(Json::object());
    return b;
  };
  for (const auto& [liste, laenge] : {std::pair{"one_time_prekeys", grenzen::kEinmalEcMax + 1},
                                      std::pair{"one_time_kyber_prekeys", grenzen::kEinmalKyberMax + 1}}) {
    SCOPED_TRACE(liste);
    const Antwort a = post(QStringLiteral("/register"), ohneGueltigeSignatur(liste, laenge));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.detail(), QStringLiteral("falscher Typ: bundle.") + QString::fromLatin1(liste));
  }

  // Full lists: 1000 EC keys, 200 Kyber keys with a signature each. While the worker is held,
  // the loop answers others for more turns than parsing the request, reading its keys and
  // verifying their signatures a part on each turn would take, and the registration waits.
  const RelayPreKeyBundle voll = buendel(ich, 2, 1, 1000, 1, 200);
  Anfrage gross = anfrage("POST", QStringLiteral("/register"), registrierung(ich, &g2, voll, nonce(ich.adresse, 2)));
  const int schritte = static_cast<int>(voll.oneTimePrekeys.size() / grenzen::kEcSchluesselJeSchritt +
                                        voll.oneTimeKyberPrekeys.size() / grenzen::kKyberSchluesselJeSchritt);
  const int genug = 2 * (schritte + static_cast<int>(voll.oneTimeKyberPrekeys.size()) + 2) +
                    static_cast<int>(gross.body.size() / grenzen::kJsonJeSchritt);
  std::optional<Antwort> antwort;
  {
    Sperre sperre(kern->pruefArbeiter());
    kern->http(gross, false, [&](Antwort a) { antwort = std::move(a); });
    EXPECT_FALSE(antwort) << "answered within the request's own turn";
    EXPECT_EQ(andereBis(antwort, genug), genug);
    EXPECT_FALSE(antwort) << "answered before its signatures were verified";
  }
  andereBis(antwort);
  ASSERT_TRUE(antwort.has_value());
  ASSERT_EQ(antwort->status, 200) << antwort->body.toStdString();
  EXPECT_EQ(json(*antwort),
            (Json{{"one_time_prekeys", grenzen::kEcVorrat}, {"one_time_kyber_prekeys", grenzen::kKyberVorrat}}));

  // The first signature that does not verify, in the order of the request, refuses as it always
  // did.
  Json falsch = registrierung(ich, &g2, voll, nonce(ich.adresse, 2));
  falsch["bundle"]["one_time_kyber_prekeys"][150]["signature"] = falsch["bundle"]["kyber_prekey_sig"];
  falsch["bundle"]["one_time_kyber_prekeys"][160]["signature"] = falsch["bundle"]["kyber_prekey_sig"];
  antwort.reset();
  kern->http(anfrage("POST", QStringLiteral("/register"), falsch), false, [&](Antwort a) { antwort = std::move(a); });
  ASSERT_TRUE(warte([&] { return antwort.has_value(); }));
  EXPECT_EQ(antwort->status, 400);
  EXPECT_EQ(antwort->detail(), QStringLiteral("Signatur ungueltig: bundle.one_time_kyber_prekeys[150].signature"));

  // The keys are read in steps as well, all of them before any signature is verified: a malformed
  // key late in a list refuses as it always did, also where a signature before it does not verify.
  // Refused, the nonce stays for the next case.
  const QByteArray n = nonce(ich.adresse, 2);
  for (const auto& [liste, stelle] : {std::pair{"one_time_prekeys", 900}, std::pair{"one_time_kyber_prekeys", 190}}) {
    SCOPED_TRACE(liste);
    Json kaputt = registrierung(ich, &g2, voll, n);
    kaputt["bundle"]["signed_prekey_sig"] = codec::base64Encode(QByteArray(64, 1)).toStdString();
    kaputt["bundle"][liste][stelle]["public_key"] = "AAAA";
    antwort.reset();
    kern->http(anfrage("POST", QStringLiteral("/register"), kaputt), false, [&](Antwort a) { antwort = std::move(a); });
    EXPECT_FALSE(antwort) << "answered within the request's own turn";
    ASSERT_TRUE(warte([&] { return antwort.has_value(); }));
    EXPECT_EQ(antwort->status, 400);
    EXPECT_EQ(antwort->detail(),
              QStringLiteral("Schluessel ungueltig: bundle.%1[%2].public_key").arg(QLatin1String(liste)).arg(stelle));
  }

  // Unfinished when the core goes, before its signatures reached the worker and while they wait
  // for it or are verified: never answered, nothing left behind.
  for (const int runden : {0, schritte + 20}) {
    SCOPED_TRACE(runden);
    bool beantwortet = false;
    {
      std::optional<Sperre> sperre(std::in_place, kern->pruefArbeiter());
      kern->http(gross, false, [&](Antwort) { beantwortet = true; });
      andereBis(std::nullopt, runden);
      sperre.reset();
      kern.reset();
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(beantwortet);
    starte({});
  }
}

// Registrations waiting for the worker are bounded by what they hold, in all and with a share for
// each peer: past its share a peer is refused with 429 while other peers' registrations are
// still taken, past the whole everyone is; once verified they make room again.
TEST_F(RelayHttpTest, RegistrationsUnderWayAreBoundInBytesWithAShareForEachPeer) {
  // One list, posted again after the restart: a list signed anew carries another time and
  // would be a second list of the same epoch.
  const Json liste = ich.liste(1, {&g1}, g1);
  ASSERT_EQ(post(QStringLiteral("/geraeteliste"), liste).status, 200);
  const RelayPreKeyBundle b = buendel(ich, std::nullopt, 1, 200, 1, 20);
  const auto anfrageVon = [&](const char* ip) {
    Anfrage x = anfrage("POST", QStringLiteral("/register/challenge"), Json{{"user_id", ich.adresse.toStdString()}});
    x.gegenstelle = QHostAddress(QString::fromLatin1(ip));
    const QByteArray n = codec::base64Decode(QString::fromStdString(json(kern->http(x))["nonce"].get<std::string>()));
    Anfrage r = anfrage("POST", QStringLiteral("/register"), registrierung(ich, &g1, b, n));
    r.gegenstelle = x.gegenstelle;
    return r;
  };
  const std::int64_t kosten = anfrageVon("192.0.2.1").body.size() * grenzen::kRegistrierungAufwand;
  Optionen o;
  o.registrierungenBytes = 8 * kosten;  // a peer's share: two of them
  starte(o);
  ASSERT_EQ(post(QStringLiteral("/geraeteliste"), liste).status, 200);
  std::vector<std::optional<Antwort>> antworten;
  antworten.reserve(16);
  // Sends a registration from `ip`: its answer, when it came at once, or nothing while it waits.
  const auto sende = [&](const char* ip) -> std::optional<Antwort>& {
    antworten.emplace_back();
    const std::size_t i = antworten.size() - 1;
    kern->http(anfrageVon(ip), false, [&antworten, i](Antwort a) { antworten[i] = std::move(a); });
    return antworten[i];
  };
  {
    Sperre sperre(kern->pruefArbeiter());
    struct Schritt {
      const char* ip;
      bool wartet;  // taken; otherwise refused with 429 at once
    };
    const std::vector<Schritt> schritte = {
        {"192.0.2.1", true}, {"192.0.2.1", true}, {"192.0.2.1", false},  // past P's share
        {"192.0.2.2", true}, {"192.0.2.2", true}, {"192.0.2.3", true},  {"192.0.2.3", true},
        {"192.0.2.4", true}, {"192.0.2.4", true}, {"192.0.2.5", false},  // past the whole
    };
    for (const Schritt& s : schritte) {
      SCOPED_TRACE(antworten.size());
      const std::optional<Antwort>& a = sende(s.ip);
      if (s.wartet) {
        EXPECT_FALSE(a.has_value());
      } else {
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->status, 429);
        EXPECT_EQ(a->detail(), QStringLiteral("zu viele Anfragen"));
      }
    }
  }
  ASSERT_TRUE(warte(
      [&] { return std::all_of(antworten.begin(), antworten.end(), [](const auto& a) { return a.has_value(); }); }));
  for (std::size_t i = 0; i < antworten.size(); ++i) {
    if (i == 2 || i == 9) continue;
    EXPECT_EQ(antworten[i]->status, 200) << i << " " << antworten[i]->body.toStdString();
  }
  // Verified, they made room: P is taken again.
  const std::optional<Antwort>& wieder = sende("192.0.2.1");
  ASSERT_TRUE(warte([&] { return wieder.has_value(); }));
  EXPECT_EQ(wieder->status, 200);
}

// A large registration is parsed on the worker thread, its key lists a few keys at a time: a body
// that turns out malformed only at its end is refused, as it always was, while other requests
// have their turns.
TEST_F(RelayHttpTest, LargeRegistrationBodiesAreParsedBesideTheLoop) {
  ASSERT_EQ(post(QStringLiteral("/geraeteliste"), ich.liste(1, {&g1, &g2}, g1)).status, 200);
  const RelayPreKeyBundle voll = buendel(ich, 2, 1, 1000, 1, 200);
  const QByteArray text = json::compact(registrierung(ich, &g2, voll, nonce(ich.adresse, 2)));
  // A repeated member in the last Kyber key.
  QByteArray doppelt = text;
  doppelt.insert(doppelt.lastIndexOf(R"({"key_id":)") + 1, R"("key_id":1,)");
  struct Fall {
    const char* name;
    QByteArray body;
    const char* detail;
  };
  for (const Fall& f :
       {Fall{"cut short", text.chopped(1), "kein JSON"}, Fall{"a key repeated", doppelt, "Schluessel doppelt"},
        Fall{"in an array", "[" + text + "]", "kein JSON-Objekt"}}) {
    SCOPED_TRACE(f.name);
    Anfrage a = anfrage("POST", QStringLiteral("/register"), Json());
    a.body = f.body;
    std::optional<Antwort> antwort;
    const int genug = 2 * static_cast<int>(f.body.size() / grenzen::kJsonJeSchritt);
    {
      Sperre sperre(kern->pruefArbeiter());
      kern->http(a, false, [&](Antwort x) { antwort = std::move(x); });
      EXPECT_FALSE(antwort) << "answered within the request's own turn";
      EXPECT_EQ(andereBis(antwort, genug), genug);
      EXPECT_FALSE(antwort) << "answered before the worker parsed it";
    }
    ASSERT_TRUE(warte([&] { return antwort.has_value(); }));
    EXPECT_EQ(antwort->status, 400);
    EXPECT_EQ(antwort->detail(), QString::fromLatin1(f.detail));
    // Answered at once, the same.
    const Antwort sofort = kern->http(a);
    EXPECT_EQ(sofort.status, 400);
    EXPECT_EQ(sofort.detail(), QString::fromLatin1(f.detail));
  }
}

// Fault rules act only under test: a relay in service answers as if its control port held none.
TEST(RelayHaken, FaultRulesActOnlyUnderTest) {
  struct Fall {
    bool testModus;
    int status;
    std::int64_t treffer;
  };
  for (const Fall f : {Fall{true, 503, 1}, Fall{false, 404, 0}}) {
    SCOPED_TRACE(f.testModus);
    async::ManualClock uhr;
    Log log;
    log.setze(LogStufe::fehler, stderr);
    Optionen o;
    o.namen = {QStringLiteral("localhost")};
    o.testModus = f.testModus;
    Kern kern(o, uhr, log);
    const Json regel{{"ort", "http"}, {"art", "status"}, {"mal", 0}, {"wert", {{"status", 503}, {"detail", "weg"}}}};
    ASSERT_EQ(kern.steuerung(anfrage("POST", QStringLiteral("/stoerungen"), regel)).status, 200);
    const Identitaet wer;
    EXPECT_EQ(kern.http(anfrage("GET", QStringLiteral("/prekey/") + wer.adresse)).status, f.status);
    const Antwort z = kern.steuerung(anfrage("GET", QStringLiteral("/zustand")));
    EXPECT_EQ(Json::parse(z.body.toStdString())["stoerungen"].get<std::int64_t>(), f.treffer);
  }
}

}  // namespace
}  // namespace kelto::relay::test
