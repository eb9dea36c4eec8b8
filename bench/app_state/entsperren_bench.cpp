// What unlocking with a passphrase costs the user on a database of 1,000, 10,000 and 100,000
// messages: from the typed passphrase to the open application state (the vault's passphrase
// slots tried, the database opened, contacts, groups, the chat list and the unread counts
// loaded), against one Argon2id derivation at the parameters of a passphrase slot and against
// the unlock over the smallest database, in the same run. Every passphrase slot is derived (the
// passphrase's and its decoy's), side by side, so an unlock takes about one derivation when
// two cores are free.
#include "app_state/app_state.h"
#include "app_state/benachrichtigungen.h"
#include "base/async/clock.h"
#include "bench_app.h"
#include "core/crypto/kelto_address.h"
#include "core/lock/geraete_fach.h"
#include "core/lock/vault_store/vault_secret_store.h"
#include "core/messenger_core/echter_kern.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "lock/ableitung.h"
#include "lock/speicher_im_speicher.h"
#include "ratio_report.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QEvent>
#include <QEventLoop>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace kelto {
namespace {

constexpr int kKontakte = 100;
constexpr std::int64_t kStartMillis = 1'760'000'000'000;
const QString kPasswort = QStringLiteral("Benchmark-Passwort-0");

constexpr int kGroessen[] = {1'000, 10'000, 100'000};
// Texts gathered into one commit while filling, as the receive path gathers a burst.
constexpr int kJeCommit = 1'000;

// The sizes to measure: 1,000, 10,000 and 100,000 unless the environment names one (the ctest
// smoke run fills fewer).
std::vector<int> nachrichtenZahlen() {
  const int zahl = qEnvironmentVariableIntValue("KELTO_BENCH_NACHRICHTEN");
  if (zahl > 0) return {zahl};
  return {std::begin(kGroessen), std::end(kGroessen)};
}

// The program's objects over the real core with a passphrase and a full database, locked. The
// relay address is a closed loopback port: the connect after the unlock fails at once, and the
// reconnect waits on a clock that never moves.
struct Gesperrt {
  explicit Gesperrt(int nachrichten) : uhr(kStartMillis * 1000) {
    bench::app();
    vault = std::make_shared<VaultSecretStore>(std::make_shared<DeviceSecretStore>(speicher),
                                               vault_store::vaultDateiIn(ordner.path()), uhr, kanaele);
    auto kern = std::make_unique<RealMessengerCore>(ordner.filePath(QStringLiteral("kelto.db")), std::nullopt,
                                                    QUrl(QStringLiteral("https://127.0.0.1:1")),
                                                    QUrl(QStringLiteral("https://kelto.onion")), vault);
    echt = kern.get();
    AppDienste dienste;
    dienste.uhr = &uhr;
    dienste.meldungen = &meldungen;
    dienste.kanaele = &kanaele;
    dienste.kurzOrdner = ordner.filePath(QStringLiteral("kurz"));
    app = std::make_unique<AppState>(
        std::make_unique<EchterKern>(std::move(kern)),
        [this](UnlockFactorKind art) {
          return std::make_shared<GeraeteFach>(GeraeteFach::artFuer(art), ordner.path(), kanaele);
        },
        [](StickWeg) -> QCoro::Task<std::unique_ptr<CtapTransport>> { throw StateError(QStringLiteral("kein Stick")); },
        vault, dienste);
    QCoro::waitFor(app->boot());
    QCoro::waitFor(app->identitaetAnlegen());
    QCoro::waitFor(app->fuegePasswortHinzu(kPasswort));
    fuelle(nachrichten);
    QCoro::waitFor(app->sperreWieder());
  }
  ~Gesperrt() {
    app.reset();
    // The refused connect of the last unlock ends on the event loop; on a busy machine that
    // takes more than one round, and a connect still waiting at exit leaves its task behind.
    for (int runde = 0; runde < 50; ++runde) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
  }

  // Contacts, each with its share of received messages, stored as the receive path stores them
  // in a burst: gathered into one commit per thousand.
  void fuelle(int anzahl) {
    ChatRepository& repo = *echt->_chatRepo();
    QStringList kontakte;
    for (int k = 0; k < kKontakte; ++k) {
      QByteArray schluessel(KeltoAddress::kKeyBytes, '\0');
      schluessel[0] = static_cast<char>(k + 1);
      kontakte << KeltoAddress::encode(schluessel);
      repo.speichereKontakt(Contact(kontakte.back(), zeitAusMillis(kStartMillis), ContactState::active));
    }
    EncryptedDatabase& db = *echt->_db();
    for (int anfang = 0; anfang < anzahl; anfang += kJeCommit) {
      EncryptedDatabase::Sammelabschnitt abschnitt(db);
      for (int i = anfang; i < std::min(anzahl, anfang + kJeCommit); ++i) {
        const QString& chat = kontakte[i % kKontakte];
        const Message m(QStringLiteral("m%1").arg(i), chat, chat,
                        QStringLiteral("Treffen wir uns morgen um acht am Bahnhof? Nachricht %1").arg(i),
                        MessageKind::text, false, zeitAusMillis(kStartMillis + i), MessageStatus::delivered);
        repo.speichereEmpfangen(m, *echt->_signalStore(), std::nullopt);
      }
      abschnitt.ende();
      db.schliesseSammlung();
    }
  }

  QTemporaryDir ordner;
  async::ManualClock uhr;
  ChannelRegistry kanaele;
  bench::SpeicherImSpeicher speicher;
  Benachrichtigungen meldungen{QDBusConnection(QStringLiteral("kein-bus"))};
  std::shared_ptr<VaultSecretStore> vault;
  RealMessengerCore* echt = nullptr;
  std::unique_ptr<AppState> app;
};

// From the passphrase to the open state; the lock after it is not counted.
void Entsperren(benchmark::State& state) {
  const auto fuellen = std::chrono::steady_clock::now();
  Gesperrt g(static_cast<int>(state.range(0)));
  const double sekundenFuellen = std::chrono::duration<double>(std::chrono::steady_clock::now() - fuellen).count();
  for (auto _ : state) {
    const bool offen = QCoro::waitFor(g.app->entsperreMitPasswort(kPasswort));
    state.PauseTiming();
    if (!offen || g.app->kontakte.size() != kKontakte) {
      state.SkipWithError("nicht entsperrt");
      break;
    }
    QCoro::waitFor(g.app->sperreWieder());
    state.ResumeTiming();
  }
  state.counters["Nachrichten"] = static_cast<double>(state.range(0));
  state.counters["Fuellen_s"] = sekundenFuellen;
  state.counters["Faecher"] = static_cast<double>(g.vault->faecher()->slots().size());
}

// The Argon2id call alone, at the parameters of every new passphrase slot.
void Argon2id(benchmark::State& state) { bench::eineAbleitung(state); }
BENCHMARK(Argon2id)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  kelto::bench::app();
  const std::vector<int> zahlen = kelto::nachrichtenZahlen();
  auto* b = benchmark::RegisterBenchmark("Entsperren", kelto::Entsperren);
  for (const int n : zahlen) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
  const auto name = [](int n) { return "Entsperren/" + std::to_string(n) + "/real_time"; };
  std::vector<kelto::bench::Ratio> ratios;
  for (const int n : zahlen) {
    ratios.push_back(
        {"unlock over " + std::to_string(n) + " / one Argon2id call", name(n), {{"Argon2id/real_time", 1}}, true});
  }
  for (std::size_t i = 1; i < zahlen.size(); ++i) {
    ratios.push_back({"unlock over " + std::to_string(zahlen[i]) + " / over " + std::to_string(zahlen[0]),
                      name(zahlen[i]),
                      {{name(zahlen[0]), 1}},
                      true});
  }
  return kelto::bench::runWithRatios(argc, argv, ratios);
}
