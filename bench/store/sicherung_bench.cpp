// Sealing and opening a backup of 100,000 messages and 100 MiB of attachment files, with the
// peak resident memory of each step (the high-water mark is reset before it).
#include "base/codec.h"
#include "core/store/sicherung/sicherung.h"

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace kelto {
namespace {

// The value counts only if it parses as an int and is above zero; unset, malformed, zero or
// negative input gives the default. KELTO_BENCH_MIB=5 builds 5 files, while 0 builds 100, so a run
// cannot be made empty this way.
int umgebung(const char* name, int standard) {
  bool ok = false;
  const int wert = qEnvironmentVariableIntValue(name, &ok);
  return ok && wert > 0 ? wert : standard;
}

// The content map as the repository and the core build it.
json::Json inhalt() {
  const int nachrichten = umgebung("KELTO_BENCH_NACHRICHTEN", 100'000);
  const int mib = umgebung("KELTO_BENCH_MIB", 100);
  json::Json map = json::Json::object();
  map["v"] = 1;
  map["kontakte"] = json::Json::array();
  for (int c = 0; c < 1000; ++c) {
    map["kontakte"].push_back({{"address", "kontakt-" + std::to_string(c)},
                               {"added_at", 1'760'000'000'000 + c},
                               {"state", 2},
                               {"verified", 0},
                               {"zeigt_anwesenheit", 1},
                               {"angeheftet", 0},
                               {"archiviert", 0},
                               {"stumm", 0},
                               {"frist", nullptr}});
  }
  // Filled completely before the next key is added to the map, so the reference never has to
  // survive a later insertion.
  json::Json& liste = map["nachrichten"] = json::Json::array();
  for (int i = 0; i < nachrichten; ++i) {
    // Spreads the messages evenly over the 1,000 contacts above: message 1234 goes to kontakt-234,
    // and the default 100,000 give each chat 100.
    const std::string chat = "kontakt-" + std::to_string(i % 1000);
    liste.push_back({{"id", "m" + std::to_string(i)},
                     {"chat_id", chat},
                     {"sender_id", chat},
                     {"body", "Treffen wir uns morgen um acht am Bahnhof? Nachricht " + std::to_string(i)},
                     {"kind", 0},
                     {"is_mine", 0},
                     {"sent_at", 1'760'000'000'000 + i},
                     {"status", 2},
                     {"expires_at", nullptr},
                     {"ueber_naehe", 0},
                     {"antwort_auf", nullptr},
                     {"bearbeitet_zahl", 0},
                     {"bearbeitet_at", nullptr},
                     {"widerrufen", 0},
                     {"angeheftet", nullptr}});
  }
  map["reaktionen"] = json::Json::array();
  map["stimmen"] = json::Json::array();
  map["anhaenge"] = json::Json::array();
  json::Json& dateien = map["dateien"] = json::Json::array();
  // One buffer serves every file, but each entry holds its own base64 text, a third larger than
  // the bytes: 100 files take about 133 MiB in the tree.
  const QByteArray mebibyte(1024 * 1024, 'd');
  for (int f = 0; f < mib; ++f) {
    dateien.push_back({{"chat_id", "kontakt-0"},
                       {"sender_id", "kontakt-0"},
                       {"message_id", "a" + std::to_string(f)},
                       {"name", "datei.bin"},
                       {"daten", codec::base64Encode(mebibyte).toStdString()}});
  }
  return map;
}

// A fixed key, so that Entpacken opens with the same bytes it sealed with. Values wrap at 256:
// byte 50 is 253, byte 51 is 2.
SecretBytes schluessel() {
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return key;
}

// Peak resident set since the last reset, in MiB.
double spitzeMiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& zeile : status.readAll().split('\n')) {
    // The line holds a label, padding, a number and a unit in kB; cutting six characters and
    // trimming leaves the number first. 204800 kB becomes 200. An unreadable file or an absent
    // line yields 0.
    if (zeile.startsWith("VmHWM:")) return zeile.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
  }
  return 0;
}

// Writing 5 lowers the high-water mark to the current resident size, so a reading right afterwards
// is the baseline. If the file cannot be opened, the old peak stays and both readings include it.
void setzeSpitzeZurueck() {
  QFile clear(QStringLiteral("/proc/self/clear_refs"));
  if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

void Verpacken(benchmark::State& state) {
  const SecretBytes key = schluessel();
  QByteArray datei;
  double basis = 0;
  double spitze = 0;
  for (auto _ : state) {
    state.PauseTiming();
    json::Json map = inhalt();
    // Must follow the building of the tree, or the peak of that untimed work would count towards
    // sealing.
    setzeSpitzeZurueck();
    basis = spitzeMiB();  // with the content tree built
    state.ResumeTiming();
    // The tree is given away here, which is why each iteration builds a new one.
    datei = Sicherung::verpackeSync(std::move(map), key);
    spitze = spitzeMiB();
  }
  state.counters["datei_MiB"] = static_cast<double>(datei.size()) / (1024.0 * 1024.0);
  state.counters["basis_RSS_MiB"] = basis;
  state.counters["spitze_RSS_MiB"] = spitze;
}
BENCHMARK(Verpacken)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void Entpacken(benchmark::State& state) {
  const SecretBytes key = schluessel();
  // Sealing happens before the loop and is not timed. Its tree is a temporary, gone before the
  // reset, though memory the allocator keeps resident still counts in the baseline.
  const QByteArray datei = Sicherung::verpackeSync(inhalt(), key);
  double basis = 0;
  double spitze = 0;
  for (auto _ : state) {
    setzeSpitzeZurueck();
    basis = spitzeMiB();  // with the sealed file in memory
    benchmark::DoNotOptimize(Sicherung::entpackeSync(datei, key));
    // The opened content is already destroyed here, but the high-water mark still includes it.
    spitze = spitzeMiB();
  }
  state.counters["basis_RSS_MiB"] = basis;
  state.counters["spitze_RSS_MiB"] = spitze;
}
BENCHMARK(Entpacken)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelto

BENCHMARK_MAIN();
