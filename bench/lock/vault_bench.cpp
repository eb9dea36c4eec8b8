// What an unlock costs the user. Every passphrase slot of the file is tried (a panic slot
// must be found even after a real one opened), one Argon2id derivation each, one after
// another: a single passphrase means two slots (it and its decoy), three passphrases mean
// three.
#include "core/lock/vault_store/vault_secret_store.h"
#include "lock/ableitung.h"
#include "lock/speicher_im_speicher.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <memory>

namespace kelto {
namespace {

std::shared_ptr<PassphraseFactor> passwort(int i) {
  return std::make_shared<PassphraseFactor>(QStringLiteral("Benchmark-Passwort-%1").arg(i));
}

// QCoro::waitFor wants a default-constructible result.
QCoro::Task<std::optional<FrischerNachweis>> nachweis(VaultSecretStore& store) {
  FrischerNachweis p = co_await store.weiseNach(passwort(0));
  co_return p;
}

// Unlocking with the first of state.range(0) passphrases.
void Entsperren(benchmark::State& state) {
  QTemporaryDir ordner;
  bench::SpeicherImSpeicher speicher;
  auto geraet = std::make_shared<DeviceSecretStore>(speicher);
  VaultSecretStore store(geraet, vault_store::vaultDateiIn(ordner.path()), async::systemClock());
  SecretBytes entropie(16);
  entropie[0] = 1;
  QCoro::waitFor(store.write(std::move(entropie)));
  QCoro::waitFor(store.fuegeHinzu(passwort(0)));
  for (int i = 1; i < state.range(0); ++i) {
    const std::optional<FrischerNachweis> p = QCoro::waitFor(nachweis(store));
    QCoro::waitFor(store.fuegeHinzu(passwort(i), *p));
  }
  const auto faktor = passwort(0);
  for (auto _ : state) {
    store._vergiss();
    benchmark::DoNotOptimize(QCoro::waitFor(store.entsperreMit(faktor)));
  }
  state.counters["Faecher"] = static_cast<double>(store.faecher()->slots().size());
}
BENCHMARK(Entsperren)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One derivation at the parameters of every new passphrase slot.
void Ableitung(benchmark::State& state) { bench::eineAbleitung(state); }
BENCHMARK(Ableitung)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
