// What an unlock costs the user, against one Argon2id derivation in the same run. Every slot
// of the passphrase kind is derived, whichever passphrase was typed, all side by side on
// worker threads; a single passphrase has its decoy after it, the panic passphrase takes the
// decoy's place. The time of an unlock with the panic passphrase or a wrong one is set against
// the real one's, and the derivation is measured before and after those three.
#include "core/lock/vault_store/vault_secret_store.h"
#include "lock/ableitung.h"
#include "lock/speicher_im_speicher.h"
#include "ratio_report.h"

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

// Unlocking again, in the same process, with the first of state.range(0) passphrases.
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

// The first unlock after the start, with the last of state.range(0) passphrases.
void EntsperrenNachDemStart(benchmark::State& state) {
  Tresor tresor(state.range(0));
  const auto faktor = passwort(static_cast<int>(state.range(0)) - 1);
  for (auto _ : state) {
    state.PauseTiming();
    VaultSecretStore store{std::make_shared<DeviceSecretStore>(tresor.speicher),
                           vault_store::vaultDateiIn(tresor.ordner.path()), async::systemClock()};
    state.ResumeTiming();
    benchmark::DoNotOptimize(QCoro::waitFor(store.entsperreMit(faktor)));
  }
}
BENCHMARK(EntsperrenNachDemStart)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory of the process in MiB.
double residentMiB() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return -1;
  const QList<QByteArray> felder = statm.readAll().split(' ');
  if (felder.size() < 2) return -1;
  return static_cast<double>(felder[1].toLongLong() * ::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What the process holds after an unlock with one passphrase and after three more checks of
// it; each check's working memory must go back.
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

enum class Eingabe { echt, panik, falsch };

// How an unlock with `faktor` ended (QCoro::waitFor carries no exception out of a task).
QCoro::Task<Eingabe> entsperreUndSieh(VaultSecretStore& store, std::shared_ptr<PassphraseFactor> faktor) {
  try {
    co_await store.entsperreMit(faktor);
  } catch (const PanikAusgeloestException&) {
    co_return Eingabe::panik;
  } catch (const UnlockFailedException&) {
    co_return Eingabe::falsch;
  }
  co_return Eingabe::echt;
}

// Unlocking a vault of one passphrase and the panic passphrase with what `eingabe` says was
// typed; every iteration must end as that input does (open, panic, refused).
void EntsperrenMit(benchmark::State& state, Eingabe eingabe) {
  Tresor tresor(1);
  VaultSecretStore& store = tresor.store;
  const std::optional<FrischerNachweis> p = QCoro::waitFor(nachweis(store));
  QCoro::waitFor(store.fuegePanikHinzu(std::make_shared<PassphraseFactor>(QStringLiteral("Hilfe"), true), *p));
  const auto faktor = eingabe == Eingabe::echt    ? passwort(0)
                      : eingabe == Eingabe::panik ? std::make_shared<PassphraseFactor>(QStringLiteral("Hilfe"), true)
                                                  : passwort(7);
  for (auto _ : state) {
    store._vergiss();
    if (QCoro::waitFor(entsperreUndSieh(store, faktor)) != eingabe) {
      state.SkipWithError("falscher Ausgang");
      break;
    }
  }
  state.counters["Faecher"] = static_cast<double>(store.faecher()->slots().size());
}
BENCHMARK_CAPTURE(EntsperrenMit, echt, Eingabe::echt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(EntsperrenMit, panik, Eingabe::panik)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(EntsperrenMit, falsch, Eingabe::falsch)->Unit(benchmark::kMillisecond)->UseRealTime();
// The derivation once more after the three: the floor is the mean of both runs around them.
BENCHMARK(Ableitung)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::pair<std::string, double> ableitung{"Ableitung/real_time", 1};
  const std::pair<std::string, double> echt{"EntsperrenMit/echt/real_time", 1};
  const std::vector<kelto::bench::Ratio> ratios = {
      {"unlock again, 1 passphrase / one Argon2id", "Entsperren/1/real_time", {ableitung}, true},
      {"unlock again, 3 passphrases / one Argon2id", "Entsperren/3/real_time", {ableitung}, true},
      {"first unlock, 1 passphrase / one Argon2id", "EntsperrenNachDemStart/1/real_time", {ableitung}, true},
      {"first unlock, 3rd of 3 / one Argon2id", "EntsperrenNachDemStart/3/real_time", {ableitung}, true},
      {"real passphrase (and panic slot) / one Argon2id", "EntsperrenMit/echt/real_time", {ableitung}, true},
      {"panic passphrase / real passphrase", "EntsperrenMit/panik/real_time", {echt}, true},
      {"wrong passphrase / real passphrase", "EntsperrenMit/falsch/real_time", {echt}, true},
  };
  return kelto::bench::runWithRatios(argc, argv, ratios);
}
