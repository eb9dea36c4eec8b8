// A large attachment end to end through two cores on kelto-relay and its storage server (the
// relay runs as its own process): A sends it, B downloads it. Beside it, in the same run and over
// the same relay line, the attachment layer alone uploads and downloads the same file, which is
// the floor of the core's figures. Peak memory of each side is the process's peak resident size
// during that side's work (reset before it through /proc/self/clear_refs), printed with its ratio
// to the layer's peak for the same direction. Size from KELTO_BENCH_KERN_ANHANG_BYTES (1 GiB by
// default); the temporary folders follow TMPDIR.
#include "base/secret.h"
#include "core/anhang/anhang_empfang.h"
#include "core/anhang/anhang_versand.h"
#include "core/anhang/relay_marken.h"
#include "ratio_report.h"
#include "real_messenger_core/zwei_kerne.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

using namespace kelto;
using kelto::test::runTask;

constexpr std::int64_t kMiB = 1048576;
// Long enough for 1 GiB both ways on a slow, shared disk.
constexpr std::chrono::minutes kLaengstens{30};

std::int64_t groesse() {
  const QByteArray wert = qgetenv("KELTO_BENCH_KERN_ANHANG_BYTES");
  return wert.isEmpty() ? 1024 * kMiB : wert.toLongLong();
}

// From here on the peak resident size counts from what is resident now.
void setzeSpitzeZurueck() {
  QFile f(QStringLiteral("/proc/self/clear_refs"));
  if (f.open(QIODevice::WriteOnly)) f.write("5");
}

// The peak resident size since the last reset, in MiB.
double spitzeMiB() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QRegularExpressionMatch m =
      QRegularExpression(QStringLiteral("VmHWM:\\s+(\\d+) kB")).match(QString::fromLatin1(f.readAll()));
  return m.hasMatch() ? m.captured(1).toDouble() / 1024.0 : -1;
}

struct Spitzen {
  double hoch = -1;
  double runter = -1;
};
Spitzen gSchicht;
Spitzen gKern;

// The relay, two installations that are each other's contacts, and the file to send.
struct Aufbau : bench::ZweiKerne {
  QString datei;

  bool starte() {
    if (!ZweiKerne::starte()) return false;
    datei = ordner.filePath(QStringLiteral("quelle"));
    QFile f(datei);
    if (!f.open(QIODevice::WriteOnly)) return false;
    const QByteArray block = randomBytes(kMiB);
    for (std::int64_t n = 0; n < groesse(); n += kMiB) f.write(block.left(std::min(kMiB, groesse() - n)));
    return true;
  }
};
Aufbau* gAufbau = nullptr;

// The attachment layer alone over A's relay line: upload, then download into a file at rest.
void schichtAllein(benchmark::State& state) {
  Aufbau& x = *gAufbau;
  LagerClient lager(x.relay.lager, Netzweg::httpClient());
  RelayMarken marken(*x.a.kern->relay());
  const QString ziel = x.ordner.filePath(QStringLiteral("ziel"));
  for (auto _ : state) {
    setzeSpitzeZurueck();
    AnhangVersand versand(lager, marken);
    const Rezept rezept = runTask(versand.schicke(
                                      x.datei, [] { return false; }, {}, groesse(), QStringLiteral("q")),
                                  kLaengstens);
    gSchicht.hoch = spitzeMiB();
    setzeSpitzeZurueck();
    AnhangEmpfang empfang(lager, std::make_unique<NativeStueckKrypto>());
    runTask(empfang.hole(rezept, ziel, {}, randomSecret(32)), kLaengstens);
    gSchicht.runter = spitzeMiB();
    QFile::remove(ziel);
  }
  state.SetBytesProcessed(2 * groesse() * static_cast<std::int64_t>(state.iterations()));
  state.counters["hoch_MiB"] = gSchicht.hoch;
  state.counters["runter_MiB"] = gSchicht.runter;
}

// The same through the cores: A sends until B has the announcement, then B downloads.
void durchDenKern(benchmark::State& state) {
  Aufbau& x = *gAufbau;
  for (auto _ : state) {
    setzeSpitzeZurueck();
    const Message m = runTask(x.a.kern->sendeAnhang(x.b.adresse, x.datei, false, groesse()), kLaengstens);
    const bool angekommen =
        test::waitUntil([&] { return x.b.kern->_chatRepo()->anhaenge(x.a.adresse).enthaelt(m.id()); });
    gKern.hoch = spitzeMiB();
    if (!angekommen) return state.SkipWithError("B hat den Anhang nicht bekommen");
    setzeSpitzeZurueck();
    const AnhangEintrag geholt = runTask(x.b.kern->holeAnhang(x.a.adresse, m.id()), kLaengstens);
    gKern.runter = spitzeMiB();
    if (geholt.pfad()) QFile::remove(*geholt.pfad());
  }
  state.SetBytesProcessed(2 * groesse() * static_cast<std::int64_t>(state.iterations()));
  state.counters["senden_MiB"] = gKern.hoch;
  state.counters["holen_MiB"] = gKern.runter;
}

// The layer first, so that its figures do not carry the cores' first large buffers.
BENCHMARK(schichtAllein)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(durchDenKern)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void druckeSpitzen() {
  std::printf("\n%-44s %12s %12s %8s\n", "peak resident size (one run)", "core MiB", "layer MiB", "ratio");
  const std::pair<const char*, std::pair<double, double>> zeilen[] = {
      {"sender: core send / layer upload", {gKern.hoch, gSchicht.hoch}},
      {"receiver: core download / layer download", {gKern.runter, gSchicht.runter}},
  };
  for (const auto& [name, werte] : zeilen) {
    if (werte.first <= 0 || werte.second <= 0) continue;
    std::printf("%-44s %12.1f %12.1f %7.2fx\n", name, werte.first, werte.second, werte.first / werte.second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kelto::bench::app();
  Aufbau aufbau;
  if (!aufbau.starte()) {
    std::fprintf(stderr, "kelto-relay oder die Kerne starten nicht: %s\n", qPrintable(aufbau.relay.log));
    aufbau.ende();
    return 1;
  }
  gAufbau = &aufbau;
  const int rc = kelto::bench::runWithRatios(argc, argv,
                                             {kelto::bench::Ratio{"core send+download / layer upload+download",
                                                                  "durchDenKern/iterations:1/real_time",
                                                                  {{"schichtAllein/iterations:1/real_time", 1}},
                                                                  true}});
  druckeSpitzen();
  gAufbau = nullptr;
  aufbau.ende();
  return rc;
}
