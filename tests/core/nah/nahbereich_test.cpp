#include "core/nah/nahbereich.h"

#include "base/async/spawn.h"
#include "base/crypto.h"
#include "support/fehler_text.h"
#include "support/funk_simulator.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kelto {
namespace {

using namespace std::chrono_literals;
using test::fehlerTextVon;
using test::runTask;

// A user with a real identity key pair on a simulated device of the shared medium.
struct Person {
  Person(test::Funkraum& raum, async::ManualClock& uhr, const QString& name)
      : adresse(name.repeated(56 / name.size() + 1).left(56)),
        geraet(raum.neu(name)),
        nah(std::make_unique<Nahfunk>(uhr, geraet.kanaele()), uhr) {}

  NahKontakt kontaktFuer(const Person& ich) const {
    return {adresse, paar.publicKey,
            std::make_shared<const SecretBytes>(crypto::x25519(ich.paar.privateKey.view(), paar.publicKey))};
  }
  void starte(const QList<const Person*>& kontakte) {
    QList<NahKontakt> liste;
    for (const Person* p : kontakte) liste.append(p->kontaktFuer(*this));
    runTask(nah.starte(paar.publicKey, liste));
  }
  // The beacon this user advertises for `fuer` now.
  QByteArray feuerFuer(const Person& fuer, std::int64_t millis) const {
    const SecretBytes s = crypto::x25519(paar.privateKey.view(), fuer.paar.publicKey);
    return leuchtfeuer::fuerFenster(leuchtfeuer::fensterFuer(millis), s.view(), paar.publicKey);
  }

  QString adresse;
  crypto::X25519KeyPair paar = crypto::x25519Generate();
  test::FunkGeraet& geraet;
  Nahbereich nah;
};

class NahbereichTest : public ::testing::Test {
 protected:
  // Waits for the next value of a stream after `tu` ran.
  template <typename T, typename F>
  T naechstes(async::Stream<T>& strom, F&& tu) {
    auto wert = strom.next();
    tu();
    const std::optional<T> v = runTask(std::move(wert));
    EXPECT_TRUE(v.has_value());
    return v.value_or(T{});
  }
  // Delivers what the streams have queued so far (stream values arrive after the step
  // that emits them).
  void zustellen() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  // More contacts than one advertisement takes, so that every tick rotates the beacons.
  std::vector<std::unique_ptr<Person>> mehrKontakte(int zahl) {
    std::vector<std::unique_ptr<Person>> viele;
    for (int i = 0; i < zahl; ++i) viele.push_back(std::make_unique<Person>(raum, uhr, QStringLiteral("k%1").arg(i)));
    return viele;
  }

  async::ManualClock uhr{1'765'720'000'000'000};
  test::Funkraum raum;
  Person u{raum, uhr, QStringLiteral("u")};
  Person p{raum, uhr, QStringLiteral("p")};
};

TEST_F(NahbereichTest, TwoDevicesRecogniseEachOtherAndExchangeFrames) {
  u.starte({&p});
  p.starte({&u});
  EXPECT_TRUE(u.nah.laeuft());
  EXPECT_EQ(u.geraet.werbung, QList<QByteArray>{u.feuerFuer(p, uhr.nowMillis())});
  EXPECT_TRUE(u.geraet.sucht);
  EXPECT_TRUE(u.geraet.postfach);
  EXPECT_FALSE(u.nah.bereit());

  const QString neu = naechstes(u.nah.neuInReichweite(), [&] { raum.sichtungen(); });
  EXPECT_EQ(neu, p.adresse);
  zustellen();
  EXPECT_TRUE(u.nah.bereit());
  EXPECT_TRUE(u.nah.bereitFuer(p.adresse));
  EXPECT_TRUE(p.nah.bereitFuer(u.adresse));

  const NahUmschlag umschlag =
      naechstes(p.nah.eingang(), [&] { runTask(u.nah.schicke(p.adresse, "verschluesselter umschlag", false)); });
  EXPECT_EQ(umschlag.von, u.adresse);
  EXPECT_EQ(umschlag.umschlag, QByteArray("verschluesselter umschlag"));

  const NahSonderpost bitte = naechstes(u.nah.sonderpost(), [&] { runTask(p.nah._schickeRoh(u.adresse, 1, {})); });
  EXPECT_EQ(bitte.von, p.adresse);
  EXPECT_EQ(bitte.art, 1);
  EXPECT_TRUE(bitte.daten.isEmpty());
  const QByteArray buendel = R"({"user_id":"p","identity_key":"..."})";
  const NahSonderpost antwort =
      naechstes(p.nah.sonderpost(), [&] { runTask(u.nah._schickeRoh(p.adresse, 2, buendel)); });
  EXPECT_EQ(antwort.art, 2);
  EXPECT_EQ(antwort.daten, buendel);
  // The frame on the air: the sender's beacon for the recipient, the kind, the data.
  EXPECT_EQ(u.geraet.sendungen.last()[0].mid(9, 7), u.feuerFuer(p, uhr.nowMillis()) + QByteArray(1, '\x02'));
}

TEST_F(NahbereichTest, EmptyContactListOnlySwitchesTheRadioOff) {
  u.starte({});
  EXPECT_FALSE(u.nah.laeuft());
  EXPECT_FALSE(u.nah.bereit());
  EXPECT_TRUE(u.geraet.aufrufe.isEmpty());
  u.starte({&p});
  u.geraet.aufrufe.clear();
  u.starte({});
  EXPECT_EQ(u.geraet.aufrufe, QStringList{QStringLiteral("allesAus")});
  EXPECT_FALSE(u.nah.laeuft());
}

TEST_F(NahbereichTest, RangeIsForgottenAfterNinetySeconds) {
  u.starte({&p});
  p.starte({&u});
  int neue = 0;
  const async::Subscription abo = u.nah.neuInReichweite().listen([&](const QString&) { ++neue; });
  raum.sichtungen();
  uhr.advance(60s);
  raum.sichtungen();  // within 90 seconds: nothing new
  zustellen();
  EXPECT_EQ(neue, 1);
  uhr.advance(91s);
  EXPECT_FALSE(u.nah.bereitFuer(p.adresse));
  EXPECT_EQ(fehlerTextVon([&] { runTask(u.nah.schicke(p.adresse, "x", false)); }),
            QStringLiteral("FunkFehler(NICHT_DA): ") + p.adresse + QStringLiteral(" ist nicht in Reichweite"));
  const QString fremd = QStringLiteral("z").repeated(56);
  EXPECT_EQ(fehlerTextVon([&] { runTask(u.nah.schicke(fremd, "x", false)); }),
            QStringLiteral("FunkFehler(KEIN_FEUER): kein Leuchtfeuer fuer ") + fremd);
  raum.sichtungen();
  zustellen();
  EXPECT_EQ(neue, 2);
}

TEST_F(NahbereichTest, FramesWithoutAKnownBeaconGoByTheRadioDevice) {
  Person q{raum, uhr, QStringLiteral("q")};
  u.starte({&p, &q});
  // P is seen behind "X"; a frame from "X" with an unknown beacon is P's.
  const auto sichtung = [&](const QString& geraet, const QList<QByteArray>& feuer) {
    QVariantList liste;
    for (const QByteArray& f : feuer) liste.append(f);
    u.geraet.ereignis(QVariantMap{{QStringLiteral("art"), QStringLiteral("gesehen")},
                                  {QStringLiteral("geraet"), geraet},
                                  {QStringLiteral("leuchtfeuer"), liste}});
  };
  const auto frame = [&](const QString& geraet, const QByteArray& daten) { u.nah._kamAn(Eingegangen{geraet, daten}); };
  sichtung(QStringLiteral("X"), {p.feuerFuer(u, uhr.nowMillis())});
  zustellen();
  const NahUmschlag n =
      naechstes(u.nah.eingang(), [&] { frame(QStringLiteral("X"), QByteArray(6, '\x01') + '\0' + "umschlag"); });
  EXPECT_EQ(n.von, p.adresse);
  EXPECT_EQ(n.umschlag, QByteArray("umschlag"));
  // Behind "X" two contacts now: such a frame is dropped; a known beacon still counts.
  sichtung(QStringLiteral("X"), {q.feuerFuer(u, uhr.nowMillis())});
  zustellen();
  int angekommen = 0;
  const async::Subscription abo = u.nah.eingang().listen([&](const NahUmschlag&) { ++angekommen; });
  frame(QStringLiteral("X"), QByteArray(6, '\x01') + '\0' + "umschlag");
  frame(QStringLiteral("Y"), QByteArray(6, '\x01') + '\0' + "umschlag");
  zustellen();
  EXPECT_EQ(angekommen, 0);
  const NahUmschlag vonQ =
      naechstes(u.nah.eingang(), [&] { frame(QStringLiteral("Y"), q.feuerFuer(u, uhr.nowMillis()) + '\0' + "von q"); });
  EXPECT_EQ(vonQ.von, q.adresse);
  // A contact that moves to another device is sent to there after its next sighting.
  sichtung(QStringLiteral("Z"), {p.feuerFuer(u, uhr.nowMillis())});
  zustellen();
  EXPECT_EQ(fehlerTextVon([&] { runTask(u.nah.schicke(p.adresse, "x", false)); }),
            QStringLiteral("FunkFehler(VOR_SENDEN): Z nicht erreichbar"));
}

TEST_F(NahbereichTest, BeaconsRotateAndRenewWithTheWindow) {
  const std::vector<std::unique_ptr<Person>> viele = mehrKontakte(45);
  QList<const Person*> kontakte;
  for (const auto& k : viele) kontakte.append(k.get());
  u.starte(kontakte);
  ASSERT_EQ(u.geraet.werbung.size(), 40);
  const QList<QByteArray> erste = u.geraet.werbung;
  uhr.advance(4s);
  ASSERT_EQ(u.geraet.werbung.size(), 40);
  QList<QByteArray> gedreht;
  for (int i = 40; i < 45; ++i) gedreht.append(u.feuerFuer(*viele[i], uhr.nowMillis()));
  EXPECT_EQ(u.geraet.werbung.mid(0, 5), gedreht);
  EXPECT_EQ(u.geraet.werbung.mid(5), erste.mid(0, 35));
  // In the next window every advertised beacon is one of the new window's.
  uhr.advance(15min);
  QList<QByteArray> neue;
  for (const auto& k : viele) neue.append(u.feuerFuer(*k, uhr.nowMillis()));
  ASSERT_EQ(u.geraet.werbung.size(), 40);
  for (const QByteArray& f : u.geraet.werbung) {
    EXPECT_TRUE(neue.contains(f));
    EXPECT_FALSE(erste.contains(f));
  }
  // A table two windows old (no ticks in between) does not accept sightings.
  p.starte({&u});
  uhr.set(uhr.nowMicros() + 30LL * 60 * 1000 * 1000);
  raum.sichtungen();
  zustellen();
  EXPECT_FALSE(u.nah.bereitFuer(p.adresse));
}

// A tick's advertisement still waiting on the radio when the component halts: the halt waits
// for it, so the radio is switched off after it and advertises nothing afterwards.
TEST_F(NahbereichTest, AHaltWaitsForTheTickOnTheRadioAndLeavesNothingAdvertised) {
  const std::vector<std::unique_ptr<Person>> viele = mehrKontakte(45);
  QList<const Person*> kontakte;
  for (const auto& k : viele) kontakte.append(k.get());
  u.starte(kontakte);
  const int vorher = u.geraet.beworben;
  u.geraet.werbeTor.emplace();
  uhr.advance(4s);  // the tick rotates the beacons and waits on the radio
  ASSERT_TRUE(test::waitUntil([&] { return u.geraet.aufrufe.count(QStringLiteral("werbeAn")) == vorher + 1; }));

  bool angehalten = false;
  async::spawn(
      [](Nahbereich* n, bool* fertig) -> QCoro::Task<> {
        co_await n->halt();
        *fertig = true;
      }(&u.nah, &angehalten),
      QStringLiteral("halt"));
  u.geraet.werbeTor->complete();
  ASSERT_TRUE(test::waitUntil([&] { return angehalten && u.geraet.beworben == vorher + 1; }));
  EXPECT_EQ(u.geraet.aufrufe.last(), QStringLiteral("allesAus"));
  EXPECT_TRUE(u.geraet.werbung.isEmpty());
  EXPECT_FALSE(u.nah.laeuft());
}

TEST_F(NahbereichTest, WithoutARadioStartFailsAndNothingRuns) {
  ChannelRegistry leer;
  Nahbereich ohne(std::make_unique<Nahfunk>(uhr, leer), uhr);
  EXPECT_THROW(runTask(ohne.starte(u.paar.publicKey, {p.kontaktFuer(u)})), MissingPluginException);
  EXPECT_FALSE(ohne.laeuft());
  EXPECT_FALSE(ohne.bereitFuer(p.adresse));
  runTask(ohne.dispose());
}

}  // namespace
}  // namespace kelto
