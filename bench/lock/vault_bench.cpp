// What an unlock costs the user. Every passphrase slot of the file is tried (a panic slot
// must be found even after a real one opened), one Argon2id derivation each, one after
// another: a single passphrase means two slots (it and its decoy), three passphrases mean
// three.
#include "core/lock/vault_store/vault_secret_store.h"
#include "lock/ableitung.h"
#include "lock/speicher_im_speicher.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <unistd.h>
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

// A vault in a folder of its own, with `passphrasen` passphrases.
struct Tresor {
  explicit Tresor(std::int64_t passphrasen) {
    SecretBytes entropie(16);
    entropie[0] = 1;
    QCoro::waitFor(store.write(std::move(entropie)));
    QCoro::waitFor(store.fuegeHinzu(passwort(0)));
    for (int i = 1; i < passphrasen; ++i) {
      const std::optional<FrischerNachweis> p = QCoro::waitFor(nachweis(store));
      QCoro::waitFor(store.fuegeHinzu(passwort(i), *p));
    }
  }
  QTemporaryDir ordner;
  bench::SpeicherImSpeicher speicher;
  VaultSecretStore store{std::make_shared<DeviceSecretStore>(speicher), vault_store::vaultDateiIn(ordner.path()),
                         async::systemClock()};
};

// Unlocking with the first of state.range(0) passphrases.
void Entsperren(benchmark::State& state) {
  Tresor tresor(state.range(0));
  VaultSecretStore& store = tresor.store;
  const auto faktor = passwort(0);
  for (auto _ : state) {
    store._vergiss();
    benchmark::DoNotOptimize(QCoro::waitFor(store.entsperreMit(faktor)));
  }
  state.counters["Faecher"] = static_cast<double>(store.faecher()->slots().size());
}
BENCHMARK(Entsperren)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory of the process in MiB.
double residentMiB() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return -1;
  const QList<QByteArray> felder = statm.readAll().split(' ');
  if (felder.size() < 2) return -1;
  return static_cast<double>(felder[1].toLongLong() * ::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What the process holds after an unlock with one passphrase (two derivations: it and its
// decoy) and after three more checks of it; each check's working memory must go back.
void Speicher(benchmark::State& state) {
  Tresor tresor(1);
  VaultSecretStore& store = tresor.store;
  const auto faktor = passwort(0);
  double vorher = 0;
  double nachEntsperren = 0;
  double nachPruefungen = 0;
  for (auto _ : state) {
    store._vergiss();
    vorher = residentMiB();
    QCoro::waitFor(store.entsperreMit(faktor));
    nachEntsperren = residentMiB();
    for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(QCoro::waitFor(nachweis(store)));
    nachPruefungen = residentMiB();
  }
  state.counters["RSS_vorher_MiB"] = vorher;
  state.counters["RSS_entsperrt_MiB"] = nachEntsperren;
  state.counters["RSS_drei_Pruefungen_MiB"] = nachPruefungen;
  state.counters["drei_Pruefungen_zu_entsperrt"] = nachPruefungen / nachEntsperren;
}
BENCHMARK(Speicher)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
