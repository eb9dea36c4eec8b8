// Texts end to end between two cores through kelto-relay on loopback: A sends, B receives,
// decrypts and stores, its delivery receipt comes back and A marks the text delivered. The
// latency of one text runs from the send call to that mark; p50 and p99 are counters. Beside
// it, in the same run, the relay's own figure between two scripted devices (1 KiB messages,
// acknowledged, delivered and confirmed) is the floor of what the cores add, and so are three
// synced writes to a file on the same disk (a text commits once at the sender, once at the
// relay and once at the receiver). A burst makes the send calls of a batch at once, none waiting
// for the one before (the receiver must store them in that order); one at a time waits for each
// text's mark before the next. Both count the syncs per text on each machine: the sender's
// database, the receiver's and the relay's; the three fsyncs are measured before and after them
// and averaged.
// Texts per batch from KELTO_BENCH_KERN_TEXTE (1,000 by default).
#include "ratio_report.h"
#include "real_messenger_core/sync_zaehler.h"
#include "real_messenger_core/zwei_kerne.h"
#include "relay/relay_last.h"

#include "base/async/spawn.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace kelto;

int texte() {
  bool ok = false;
  const int zahl = qEnvironmentVariableIntValue("KELTO_BENCH_KERN_TEXTE", &ok);
  return ok && zahl > 0 ? zahl : 1000;
}

double quantil(std::vector<double> werte, double q) {
  if (werte.empty()) return -1;
  const auto i = static_cast<std::size_t>(q * static_cast<double>(werte.size() - 1));
  std::nth_element(werte.begin(), werte.begin() + static_cast<std::ptrdiff_t>(i), werte.end());
  return werte[i];
}

bench::ZweiKerne* gAufbau = nullptr;

// Syncs so far on each machine: the sender's files, the receiver's, the relay's.
struct Syncs {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t relay = 0;

  static Syncs jetzt() {
    const bench::ZweiKerne& x = *gAufbau;
    return Syncs{bench::sync_zaehler::unter(x.ordner.filePath(QStringLiteral("a"))),
                 bench::sync_zaehler::unter(x.ordner.filePath(QStringLiteral("b"))), bench::sync_zaehler::kinder()};
  }
  // Per text since `vorher`, as counters of the benchmark.
  void zaehle(benchmark::State& state, const Syncs& vorher, double texte) const {
    if (texte <= 0) return;
    const double aa = static_cast<double>(a - vorher.a) / texte;
    const double bb = static_cast<double>(b - vorher.b) / texte;
    const double rr = static_cast<double>(relay - vorher.relay) / texte;
    state.counters["syncs_sender"] = aa;
    state.counters["syncs_empfaenger"] = bb;
    state.counters["syncs_relay"] = rr;
    state.counters["syncs_je_text"] = aa + bb + rr;
  }
};

// What the send calls of a burst and the listeners share; the calls hold it, so that one that
// ends after the figure (it failed) writes into nothing gone.
struct Schub {
  QElapsedTimer uhr;
  std::map<QString, qint64> abgeschickt;  // message id → nanoseconds at the send call
  std::map<QString, qint64> frueh;        // delivered before its send call returned → when
  std::vector<double> latenzMs;
  int fehler = 0;
  int laufend = 0;  // send calls not ended

  void zugestellt(const QString& id, qint64 start, qint64 ende) {
    latenzMs.push_back(static_cast<double>(ende - start) / 1e6);
    abgeschickt.erase(id);
    frueh.erase(id);
  }
};

// One send call of the burst: its start goes in beside its id once the call returned; a mark
// that came first (the id was not known yet) is matched then.
QCoro::Task<> schicke(RealMessengerCore& kern, QString an, QString text, std::shared_ptr<Schub> z) {
  const qint64 start = z->uhr.nsecsElapsed();
  ++z->laufend;
  try {
    const Message m = co_await kern.sendMessage(std::move(an), std::move(text), std::nullopt, false, std::nullopt);
    const auto schon = z->frueh.find(m.id());
    if (schon == z->frueh.end()) {
      z->abgeschickt.emplace(m.id(), start);
    } else {
      z->zugestellt(m.id(), start, schon->second);
    }
  } catch (...) {
    ++z->fehler;
  }
  --z->laufend;
}

void kernEnde(benchmark::State& state) {
  bench::ZweiKerne& x = *gAufbau;
  const int n = texte();
  x.b.kern->setzeQuittungsVerzug([] { return std::chrono::milliseconds(0); });
  auto z = std::make_shared<Schub>();
  z->uhr.start();
  // The receiver's texts in the order it stored them: a burst keeps the order it was sent in.
  int naechster = 0;
  bool ordnung = true;
  async::Subscription eingang = x.b.kern->incomingMessages().listen([&](const Message& m) {
    if (m.body() != QStringLiteral("Text %1").arg(naechster)) ordnung = false;
    ++naechster;
  });
  async::Subscription abo = x.a.kern->messageStatusUpdates().listen([z](const MessageStatusUpdate& u) {
    if (u.status() != MessageStatus::delivered) return;
    const auto it = z->abgeschickt.find(u.messageId());
    if (it == z->abgeschickt.end()) {
      z->frueh.emplace(u.messageId(), z->uhr.nsecsElapsed());
    } else {
      z->zugestellt(u.messageId(), it->second, z->uhr.nsecsElapsed());
    }
  });
  const Syncs anfang = Syncs::jetzt();
  for (auto _ : state) {
    const std::size_t vorher = z->latenzMs.size();
    naechster = 0;
    // All calls at once, as a queue of texts leaves: none waits for the one before it.
    for (int i = 0; i < n; ++i) {
      async::spawn(schicke(*x.a.kern, x.b.adresse, QStringLiteral("Text %1").arg(i), z), QStringLiteral("Text"));
    }
    const bool alle = bench::relay_last::warteBis([&] {
      return z->fehler > 0 || (z->latenzMs.size() >= vorher + static_cast<std::size_t>(n) && naechster >= n);
    });
    if (!alle || z->fehler > 0) {
      state.SkipWithError("nicht alle Texte zugestellt");
      break;
    }
    if (!ordnung) {
      state.SkipWithError("Texte in anderer Folge empfangen");
      break;
    }
  }
  abo.cancel();
  eingang.cancel();
  // No send call outlives the figure.
  bench::relay_last::warteBis([&] { return z->laufend == 0; });
  Syncs::jetzt().zaehle(state, anfang, static_cast<double>(z->latenzMs.size()));
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["p50_ms"] = quantil(z->latenzMs, 0.5);
  state.counters["p99_ms"] = quantil(z->latenzMs, 0.99);
}

// One text, then the next once the first is marked delivered.
void kernEinzeln(benchmark::State& state) {
  bench::ZweiKerne& x = *gAufbau;
  x.b.kern->setzeQuittungsVerzug([] { return std::chrono::milliseconds(0); });
  QElapsedTimer uhr;
  uhr.start();
  std::optional<QString> offen;
  bool zugestellt = false;
  async::Subscription abo = x.a.kern->messageStatusUpdates().listen([&](const MessageStatusUpdate& u) {
    if (u.status() == MessageStatus::delivered && offen && u.messageId() == *offen) zugestellt = true;
  });
  std::vector<double> latenzMs;
  int i = 0;
  const Syncs anfang = Syncs::jetzt();
  for (auto _ : state) {
    zugestellt = false;
    const qint64 start = uhr.nsecsElapsed();
    offen = test::runTask(x.a.kern->sendMessage(x.b.adresse, QStringLiteral("Einzeln %1").arg(i++), std::nullopt, false,
                                                std::nullopt))
                .id();
    if (!bench::relay_last::warteBis([&] { return zugestellt; })) {
      state.SkipWithError("Text nicht zugestellt");
      break;
    }
    latenzMs.push_back(static_cast<double>(uhr.nsecsElapsed() - start) / 1e6);
  }
  abo.cancel();
  Syncs::jetzt().zaehle(state, anfang, static_cast<double>(latenzMs.size()));
  state.counters["p50_ms"] = quantil(latenzMs, 0.5);
  state.counters["p99_ms"] = quantil(latenzMs, 0.99);
}

// Three writes of a page, each synced, to a file beside the cores' databases.
void dreiFsyncs(benchmark::State& state) {
  QFile datei(gAufbau->ordner.filePath(QStringLiteral("fsync.bin")));
  if (!datei.open(QIODevice::ReadWrite)) {
    state.SkipWithError("Datei nicht offen");
    return;
  }
  const QByteArray seite(4096, 'x');
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      if (::pwrite(datei.handle(), seite.constData(), static_cast<std::size_t>(seite.size()), 0) != seite.size() ||
          ::fdatasync(datei.handle()) != 0) {
        state.SkipWithError("Schreiben gescheitert");
        return;
      }
    }
  }
}

void relayAllein(benchmark::State& state) { bench::relay_last::nachrichten(state, test::RelayProzess::programm()); }

}  // namespace

int main(int argc, char** argv) {
  kelto::bench::app();
  kelto::bench::ZweiKerne aufbau;
  // Only the relay is started with the counting library.
  const auto [vorladen, vorladenWert] = kelto::bench::sync_zaehler::kindVorladen();
  const auto [zaehler, zaehlerWert] = kelto::bench::sync_zaehler::kindZaehler();
  if (!vorladen.isEmpty()) qputenv(vorladen.constData(), vorladenWert);
  qputenv(zaehler.constData(), zaehlerWert);
  const bool gestartet =
      aufbau.starte({QStringLiteral("--ohne-bremse"), QStringLiteral("--log"), QStringLiteral("fehler")});
  if (!vorladen.isEmpty()) qunsetenv(vorladen.constData());
  qunsetenv(zaehler.constData());
  if (!gestartet) {
    std::fprintf(stderr, "kelto-relay oder die Kerne starten nicht: %s\n", qPrintable(aufbau.relay.log));
    aufbau.ende();
    return 1;
  }
  gAufbau = &aufbau;
  // The floor before and after the figures it is set against; the report averages the two.
  benchmark::RegisterBenchmark("drei_fsyncs", dreiFsyncs)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("kern_ende", kernEnde)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("kern_einzeln", kernEinzeln)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("drei_fsyncs", dreiFsyncs)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("relay_allein", relayAllein)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
  // The relay's batch is 1,000 messages; the floor is scaled to the cores' batch.
  const double anteil = static_cast<double>(texte()) / kelto::bench::relay_last::kStapel;
  const int rc = kelto::bench::runWithRatios(
      argc, argv,
      {kelto::bench::Ratio{"cores end to end / relay alone (per text)",
                           "kern_ende/real_time",
                           {{"relay_allein/0/real_time", anteil}},
                           true},
       kelto::bench::Ratio{"burst / three fsyncs (per text)",
                           "kern_ende/real_time",
                           {{"drei_fsyncs/real_time", static_cast<double>(texte())}},
                           true},
       kelto::bench::Ratio{
           "one at a time / three fsyncs (per text)", "kern_einzeln/real_time", {{"drei_fsyncs/real_time", 1}}, true}});
  gAufbau = nullptr;
  aufbau.ende();
  return rc;
}
