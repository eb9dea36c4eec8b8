// What an unlock costs the user. Every passphrase slot of the file is tried (a panic slot
// must be found even after a real one opened), one Argon2id derivation each, one after
// another: a single passphrase means two slots (it and its decoy), three passphrases mean
// three.
#include "core/lock/vault_store/vault_secret_store.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <memory>

namespace kelto {
namespace {

// The secure storage in memory: only the first factor reads from it.
class Speicher final : public SchluesselAblage {
 public:
  QCoro::Task<std::optional<SecretBytes>> lies(QString) override {
    if (!_wert) co_return std::nullopt;
    co_return _wert->clone();
  }
  QCoro::Task<> schreibe(QString, SecretBytes value) override {
    _wert = std::move(value);
    co_return;
  }
  QCoro::Task<> loesche(QString) override {
    _wert.reset();
    co_return;
  }

 private:
  std::optional<SecretBytes> _wert;
};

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
  Speicher speicher;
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
void Ableitung(benchmark::State& state) {
  PassphraseFactor faktor(QStringLiteral("Benchmark-Passwort-0"));
  const Argon2Params params = Argon2Params::owasp();
  for (auto _ : state) benchmark::DoNotOptimize(QCoro::waitFor(faktor.deriveKek(params, std::nullopt)));
}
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
