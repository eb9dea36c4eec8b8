// Opening the core over a database of 10,000 sessions and 100,000 messages in 1,000 chats, and
// creating an identity in an empty folder. The vault is not part of it: the entropy comes from memory.
#include "base/secret.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/store/sqlite_verbindung.h"
#include "real_messenger_core/entropie_im_speicher.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace kelto {
namespace {

int ausUmgebung(const char* name, int sonst) {
  bool ok = false;
  const int zahl = qEnvironmentVariableIntValue(name, &ok);
  return ok && zahl > 0 ? zahl : sonst;
}

// QCoro::waitFor wants a default-constructible result.
QCoro::Task<bool> erzeuge(RealMessengerCore& kern) {
  co_await kern.createIdentity();
  co_return true;
}

// One core over a filled database, built once per process (the core exists once per process).
struct Gefuellt {
  Gefuellt() : tresor(std::make_shared<EntropieImSpeicher>()) {
    kern = std::make_unique<RealMessengerCore>(dbPfad(), std::nullopt, QUrl(QStringLiteral("https://relay.kelto.test")),
                                               QUrl(), tresor);
    QCoro::waitFor(erzeuge(*kern));
    const int sitzungen = ausUmgebung("KELTO_BENCH_SITZUNGEN", 10'000);
    const int nachrichten = ausUmgebung("KELTO_BENCH_NACHRICHTEN", 100'000);
    const QByteArray record = randomBytes(1200);
    kern->_db()->transaction([&](SqliteVerbindung& verbindung) {
      SqliteAnweisung sitzung(verbindung, "INSERT INTO sessions (address, record) VALUES (?, ?)");
      for (int i = 0; i < sitzungen; ++i) {
        sitzung.binde(1, QStringLiteral("peer-%1:1").arg(i)).bindeBytes(2, record).fuehreAus();
        sitzung.zuruecksetzen();
      }
      SqliteAnweisung nachricht(verbindung,
                                "INSERT INTO messages (id, chat_id, sender_id, body, kind, is_mine, sent_at, status) "
                                "VALUES (?, ?, ?, ?, 0, 0, ?, 2)");
      for (int i = 0; i < nachrichten; ++i) {
        const QString chat = QStringLiteral("chat-%1").arg(i % 1000);
        nachricht.binde(1, QStringLiteral("m%1").arg(i))
            .binde(2, chat)
            .binde(3, chat)
            .binde(4, QStringLiteral("Treffen wir uns morgen um acht am Bahnhof? Nachricht %1").arg(i))
            .binde(5, std::int64_t{1'760'000'000'000} + i)
            .fuehreAus();
        nachricht.zuruecksetzen();
      }
    });
    QCoro::waitFor(kern->lock());
    QFile::copy(dbPfad(), vorlage());
  }
  QString dbPfad() const { return ordner.filePath(QStringLiteral("kelto.db")); }
  QString vorlage() const { return ordner.filePath(QStringLiteral("vorlage.db")); }

  QTemporaryDir ordner;
  std::shared_ptr<EntropieImSpeicher> tresor;
  std::unique_ptr<RealMessengerCore> kern;
};

std::unique_ptr<Gefuellt>& gefuellt() {
  static std::unique_ptr<Gefuellt> g;
  if (!g) g = std::make_unique<Gefuellt>();
  return g;
}

void Oeffnen(benchmark::State& state) {
  Gefuellt& g = *gefuellt();
  for (auto _ : state) {
    state.PauseTiming();
    QCoro::waitFor(g.kern->lock());
    state.ResumeTiming();
    benchmark::DoNotOptimize(QCoro::waitFor(g.kern->initialize()));
  }
  QCoro::waitFor(g.kern->lock());
}
BENCHMARK(Oeffnen)->Unit(benchmark::kMillisecond)->UseRealTime();

// A new identity in the folder once its database is gone: a database that lies there is never
// replaced, creating an identity over it is refused.
void IdentitaetAnlegen(benchmark::State& state) {
  Gefuellt& g = *gefuellt();
  const std::optional<SecretBytes> alte = QCoro::waitFor(g.tresor->read());
  for (auto _ : state) {
    state.PauseTiming();
    QCoro::waitFor(g.kern->lock());
    g.tresor->entropie.reset();
    QFile::remove(g.dbPfad());
    state.ResumeTiming();
    benchmark::DoNotOptimize(QCoro::waitFor(erzeuge(*g.kern)));
  }
  QCoro::waitFor(g.kern->lock());
  QFile::remove(g.dbPfad());
  QFile::copy(g.vorlage(), g.dbPfad());
  g.tresor->entropie = alte->clone();
}
BENCHMARK(IdentitaetAnlegen)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (auto& g = kelto::gefuellt()) QCoro::waitFor(g->kern->dispose());
  kelto::gefuellt().reset();
  return 0;
}
