// From connect() to online for a core whose store holds 10,000 sessions, against kelto-relay
// (its own process, TLS from a test CA, on loopback), beside a bare relay client's login to
// the same relay in the same run. The ratio is what the core adds to the line's own cost.
#include "base/secret.h"
#include "core/net/netzweg.h"
#include "core/net/relay_client/relay_client.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/store/sqlite_verbindung.h"
#include "ratio_report.h"
#include "real_messenger_core/entropie_im_speicher.h"
#include "support/relay_prozess.h"
#include "support/run_task.h"
#include "tools/relay/relay_hilfe.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

namespace kelto {
namespace {

int ausUmgebung(const char* name, int sonst) {
  bool ok = false;
  const int zahl = qEnvironmentVariableIntValue(name, &ok);
  return ok && zahl > 0 ? zahl : sonst;
}

// One relay without device lists and rate limits, one core over a store of many sessions that
// registered once, and an identity of the bare client with device 1 registered.
struct Aufbau {
  Aufbau() {
    if (!relay.starte(0, {QStringLiteral("--listen-aus"), QStringLiteral("--ohne-bremse"), QStringLiteral("--log"),
                          QStringLiteral("fehler")})) {
      return;
    }
    Netzweg::zusatzCa = relay.ca();
    tresor = std::make_shared<EntropieImSpeicher>();
    kern = std::make_unique<RealMessengerCore>(ordner.filePath(QStringLiteral("kelto.db")), relay.lager, relay.relay,
                                               QUrl(), tresor);
    test::runTask(kern->createIdentity());
    const int sitzungen = ausUmgebung("KELTO_BENCH_SITZUNGEN", 10'000);
    const QByteArray record = randomBytes(1200);
    kern->_db()->transaction([&](SqliteVerbindung& verbindung) {
      SqliteAnweisung sitzung(verbindung, "INSERT INTO sessions (address, record) VALUES (?, ?)");
      for (int i = 0; i < sitzungen; ++i) {
        sitzung.binde(1, QStringLiteral("peer-%1:1").arg(i)).bindeBytes(2, record).fuehreAus();
        sitzung.zuruecksetzen();
      }
    });
    // Opened again, so that the store holds every session.
    test::runTask(kern->lock());
    test::runTask(kern->initialize());
    // The first connect registers; the measured ones only log in.
    test::runTask(kern->connect());
    if (kern->verbindung() != ConnectionState::online) return;
    test::runTask(kern->disconnect());
    RelayClient c(relay.relay, std::nullopt, bloss.id.clone());
    test::runTask(c.registriere(relay::test::buendel(bloss, std::nullopt, 1, 5)));
    bereit = true;
  }
  ~Aufbau() {
    if (kern) test::runTask(kern->dispose());
    Netzweg::zusatzCa.reset();
  }

  test::RelayProzess relay;
  QTemporaryDir ordner;
  std::shared_ptr<EntropieImSpeicher> tresor;
  std::unique_ptr<RealMessengerCore> kern;
  relay::test::Identitaet bloss;
  bool bereit = false;
};

std::unique_ptr<Aufbau>& aufbau() {
  static std::unique_ptr<Aufbau> a;
  if (!a) a = std::make_unique<Aufbau>();
  return a;
}

void KernBisOnline(benchmark::State& state) {
  Aufbau& a = *aufbau();
  if (!a.bereit) return state.SkipWithError("kelto-relay or the first connect failed");
  for (auto _ : state) {
    test::runTask(a.kern->connect());
    if (a.kern->verbindung() != ConnectionState::online) return state.SkipWithError("not online");
    state.PauseTiming();
    test::runTask(a.kern->disconnect());
    state.ResumeTiming();
  }
}
BENCHMARK(KernBisOnline)->Unit(benchmark::kMillisecond)->UseRealTime();

void RelayClientAnmeldung(benchmark::State& state) {
  Aufbau& a = *aufbau();
  if (!a.bereit) return state.SkipWithError("kelto-relay did not start");
  for (auto _ : state) {
    RelayClient c(a.relay.relay, std::nullopt, a.bloss.id.clone());
    test::runTask(c.connect());
    state.PauseTiming();
    test::runTask(c.dispose());
    state.ResumeTiming();
  }
}
BENCHMARK(RelayClientAnmeldung)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  using kelto::bench::Ratio;
  const int ende = kelto::bench::runWithRatios(argc, argv,
                                               {Ratio{"core connect to online / bare login",
                                                      "KernBisOnline/real_time",
                                                      {{"RelayClientAnmeldung/real_time", 1}},
                                                      true}});
  kelto::aufbau().reset();
  return ende;
}
