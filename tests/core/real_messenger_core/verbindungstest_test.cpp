// The connection test over the core's own view, against kelto-relay as its own process and a
// scripted SOCKS5 proxy; its step limit runs on the manual clock.
#include "core/verbindungstest/verbindungstest.h"
#include "base/async/spawn.h"
#include "core/net/netzweg.h"
#include "core/net/socks_proxy.h"
#include "core/real_messenger_core/kern_test_hilfe.h"
#include "support/relay_prozess.h"
#include "support/run_task.h"

#include <QTcpServer>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using json::Json;
using test::runTask;
using test::waitUntil;
using namespace std::chrono_literals;

// "key befund" per step, with the text where there is one.
QStringList zeilen(const std::vector<Schritt>& schritte) {
  QStringList out;
  for (const Schritt& s : schritte) {
    // A step without text ends right after its befund, with no trailing space, as in "pruefRelay
    // Befund.uebersprungen". The fields grund, ursache and werte don't appear in the line; tests
    // read them from `zuletzt`.
    out << s.pruefung + QLatin1Char(' ') + toString(s.befund) + (s.text ? QStringLiteral(" ") + *s.text : QString());
  }
  return out;
}

// One relay process and one installation per test. The proxy target and the extra CA are static
// members of Netzweg, so they outlast a test unless TearDown resets them.
class VerbindungstestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(r.starte(0, {QStringLiteral("--listen-aus")})) << r.log.toStdString();
    // Set before anything connects: the relay's certificate comes from a test CA that TLS would
    // otherwise not accept.
    Netzweg::zusatzCa = r.ca();
    inst = std::make_unique<test::Installation>(r.relay, r.lager);
    inst->kern->_setzeSchritte(std::make_shared<KernVerbindungsSchritte>(*inst->kern));
  }
  void TearDown() override {
    // The core's unawaited requests (the own-device refresh after going online) end first.
    if (inst) {
      // Nothing here moves the manual clock, so the timers can only go away because the requests
      // that hold them end.
      EXPECT_TRUE(waitUntil([&] { return inst->uhr.pendingTimers() == 0; }));
    }
    inst.reset();
    Netzweg::socksZiel.reset();
    Netzweg::zusatzCa.reset();
  }
  void verbinde() {
    runTask(inst->kern->createIdentity());
    runTask(inst->kern->connect());
    ASSERT_EQ(inst->kern->verbindung(), ConnectionState::online);
  }
  // Runs the whole connection test to its end on the core's own view. This works only while no
  // step depends on the manual clock moving; the step limit test drives its run by hand for that
  // reason.
  QStringList lauf() {
    Verbindungstest test(inst->kern->testUmgebung());
    std::vector<Schritt> gemeldet;
    runTask(test.lauf([&](const Schritt& s) { gemeldet.push_back(s); }));
    // The steps reported one by one must be the same, in the same order, as the list the test
    // object holds at the end.
    EXPECT_EQ(gemeldet, test.schritte());
    // Every German detail comes with its reason, for the screens' own text.
    for (const Schritt& s : gemeldet)
      EXPECT_EQ(s.text.has_value(), s.grund != SchrittGrund::keiner) << s.pruefung.toStdString();
    zuletzt = gemeldet;
    return zeilen(gemeldet);
  }
  std::int64_t stuecke() { return r.steuere("GET", QStringLiteral("/zustand"))["stuecke"].get<std::int64_t>(); }

  test::RelayProzess r;
  std::unique_ptr<test::Installation> inst;
  std::vector<Schritt> zuletzt;
};

// verbinde() is not called, so no identity exists. The run ends after its first step and does not
// list the later ones as skipped, unlike a failing Tor step.
TEST_F(VerbindungstestTest, WithoutIdentityOnlyTheIdentityStepIsReported) {
  EXPECT_EQ(lauf(), QStringList{QStringLiteral("pruefIdentitaet Befund.schlecht keine Identitaet auf diesem Geraet")});
  EXPECT_EQ(zuletzt.front().grund, SchrittGrund::keineIdentitaet);
}

TEST_F(VerbindungstestTest, AllStepsGoodThroughTorToTheRelayAndItsStorage) {
  verbinde();
  test::SocksProxy proxy;
  // Set only after verbinde(), so the core's login went directly and the proxy sees what comes
  // later. A set target also adds the pruefTor step: six steps here, five in the tests without a
  // proxy.
  Netzweg::socksZiel = SocksZiel{QStringLiteral("127.0.0.1"), proxy.port()};
  const QString ort = QStringLiteral("127.0.0.1:") + QString::number(proxy.port());
  EXPECT_EQ(lauf(), (QStringList{QStringLiteral("pruefIdentitaet Befund.gut"),
                                 QStringLiteral("pruefFunk Befund.uebersprungen der Schalter steht auf aus"),
                                 QStringLiteral("pruefTor Befund.gut Orbot antwortet auf ") + ort,
                                 QStringLiteral("pruefRelay Befund.gut"), QStringLiteral("pruefAngemeldet Befund.gut"),
                                 QStringLiteral("pruefLager Befund.gut")}));
  // The screens' texts get the reasons and the address.
  EXPECT_EQ(zuletzt[1].grund, SchrittGrund::funkAus);
  EXPECT_EQ(zuletzt[2].grund, SchrittGrund::torAntwortet);
  EXPECT_EQ(zuletzt[2].werte, QStringList{ort});
  // The storage probe went through the proxy and left nothing behind.
  EXPECT_GE(proxy.aufzeichnungen().size(), 3);
  // Polled, because the count is the relay's own.
  EXPECT_TRUE(waitUntil([&] { return stuecke() == 0; }));
}

TEST_F(VerbindungstestTest, AFailingTorProbeSkipsTheRelaySteps) {
  verbinde();
  // Listening briefly and closing again yields a port number on which nothing answers, so a
  // connection to it is refused.
  QTcpServer frei;
  ASSERT_TRUE(frei.listen(QHostAddress::LocalHost));
  const quint16 niemand = frei.serverPort();
  frei.close();
  test::SocksSkript falsch;
  // SOCKS5 method selection: version 5, then FF for "no acceptable method".
  falsch.wahl = QByteArray("\x05\xff", 2);
  test::SocksProxy proxy(falsch);

  struct Fall {
    const char* name;
    quint16 port;
    const char* grund;
    SchrittGrund ursache;
  };
  for (const Fall& f :
       {Fall{"nothing listening", niemand, "Verbindung abgelehnt", SchrittGrund::socksAbgelehnt},
        Fall{"answers 05 FF", proxy.port(), "dort laeuft kein SOCKS5-Proxy", SchrittGrund::keinSocks}}) {
    SCOPED_TRACE(f.name);
    Netzweg::socksZiel = SocksZiel{QStringLiteral("127.0.0.1"), f.port};
    const QString ort = QStringLiteral("127.0.0.1:") + QString::number(f.port);
    EXPECT_EQ(lauf(), (QStringList{QStringLiteral("pruefIdentitaet Befund.gut"),
                                   QStringLiteral("pruefFunk Befund.uebersprungen der Schalter steht auf aus"),
                                   QStringLiteral("pruefTor Befund.schlecht Tor ist an, aber auf ") + ort +
                                       QStringLiteral(" antwortet kein Orbot (") + QString::fromLatin1(f.grund) +
                                       QStringLiteral("). Orbot starten oder Tor in den Einstellungen ausschalten."),
                                   QStringLiteral("pruefRelay Befund.uebersprungen"),
                                   QStringLiteral("pruefAngemeldet Befund.uebersprungen"),
                                   QStringLiteral("pruefLager Befund.uebersprungen")}));
    EXPECT_EQ(zuletzt[2].grund, SchrittGrund::torStumm);
    // Both cases share the reason torStumm; only ursache, and the bracketed part of the text, tell
    // them apart.
    EXPECT_EQ(zuletzt[2].ursache, f.ursache);
    EXPECT_EQ(zuletzt[2].werte, QStringList{ort});
  }
}

TEST_F(VerbindungstestTest, TheStorageProbeDeletesItsPieceAlsoWhenTheBytesDiffer) {
  verbinde();
  // Armed after the login and for one fetch only, so the steps before the storage probe stay good.
  ASSERT_GE(r.stoerung({{"ort", "lager.holen"}, {"art", "kurz"}, {"mal", 1}}), 0);
  const QStringList gesehen = lauf();
  // Without a proxy there is no pruefTor step: pruefAngemeldet is at index 3 and pruefLager at
  // index 4.
  ASSERT_EQ(gesehen.size(), 5);
  EXPECT_EQ(gesehen[3], QStringLiteral("pruefAngemeldet Befund.gut"));
  EXPECT_TRUE(gesehen[4].startsWith(QStringLiteral("pruefLager Befund.schlecht "))) << gesehen[4].toStdString();
  EXPECT_EQ(zuletzt[4].grund, SchrittGrund::lagerFehler);
  EXPECT_TRUE(waitUntil([&] { return stuecke() == 0; }));
}

TEST_F(VerbindungstestTest, AStepPastItsLimitIsReportedAndItsLateResultIgnored) {
  verbinde();
  // The filter delays only the prekey route, so the relay step before it and the storage step
  // after it still succeed.
  ASSERT_GE(r.stoerung({{"ort", "http"}, {"art", "verzoegern"}, {"filter", {{"route", "prekey"}}}, {"wert", 600000}}),
            0);
  Verbindungstest test(inst->kern->testUmgebung());
  std::vector<Schritt> gemeldet;
  bool fertig = false;
  // The lambda captures nothing and takes pointers as parameters: parameters are kept in the
  // coroutine's frame, while captures would go with the temporary lambda at the end of this
  // statement. The objects pointed to live until the test ends.
  QCoro::Task<> lauf = [](Verbindungstest* t, std::vector<Schritt>* g, bool* f) -> QCoro::Task<> {
    co_await t->lauf([g](const Schritt& s) { g->push_back(s); });
    *f = true;
  }(&test, &gemeldet, &fertig);
  async::spawn(std::move(lauf), QStringLiteral("Verbindungstest"));
  // The bundle request waits at the relay; only the step limit moves it on.
  ASSERT_TRUE(waitUntil([&] {
    // Three steps are done (identity, radio, relay) and the next timer is exactly 12 s away, so
    // the limit of the fourth is armed. The exact comparison holds because the manual clock stands
    // still.
    const auto due = inst->uhr.nextDueMicros();
    return gemeldet.size() == 3 && due && *due - inst->uhr.nowMicros() == 12'000'000;
  }));
  inst->uhr.advance(12s);
  ASSERT_TRUE(waitUntil([&] { return fertig; }));
  ASSERT_EQ(gemeldet.size(), 5U);
  // The duration is exactly 12000 ms, since the clock moved by the limit and no more. werte
  // carries the "12" for the screens' own text.
  EXPECT_EQ(gemeldet[3], (Schritt{QStringLiteral("pruefAngemeldet"), Befund::schlecht,
                                  QStringLiteral("keine Antwort innerhalb von 12 Sekunden"), 12000ms,
                                  SchrittGrund::keineAntwort, QStringList{QStringLiteral("12")}}));
  // A step that ran out of time does not stop the run: the storage step still follows and is good.
  EXPECT_EQ(gemeldet[4].pruefung, QStringLiteral("pruefLager"));
  EXPECT_EQ(gemeldet[4].befund, Befund::gut);
  // The request's own limit ends it later; its result changes nothing.
  ASSERT_TRUE(waitUntil([&] { return inst->uhr.nextDueMicros().has_value(); }));
  // Moving by the full request limit makes the abandoned request's timer due, however much of it
  // the 12 s had already used.
  inst->uhr.advance(Netzweg::fristen.anfrage);
  ASSERT_TRUE(
      waitUntil([&] { return !inst->uhr.nextDueMicros() || *inst->uhr.nextDueMicros() > inst->uhr.nowMicros(); }));
  QCoreApplication::processEvents();
  // A late result that was taken in would show as a sixth step or a sixth report.
  EXPECT_EQ(test.schritte().size(), 5U);
  EXPECT_EQ(gemeldet.size(), 5U);
}

}  // namespace
}  // namespace kelto
