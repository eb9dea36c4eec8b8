// The chat repository over a database of 100,000 messages in 1,000 chats: how fast received
// messages are stored (one transaction each, with the Signal store's delta, as the receive
// path does), and what the hot reads cost at that size. Beside it, storing a received message
// into one chat of 1,000, 30,000 and 100,000 messages, against the smallest, in the same run,
// with the pages each stored text writes.
#include "base/async/clock.h"
#include "base/secret.h"
#include "core/crypto/key_derivation.h"
#include "core/crypto/signal_identity_bridge.h"
#include "core/store/chat_repository/chat_repository.h"
#include "core/store/encrypted_database.h"
#include "core/store/signal_store.h"
#include "core/store/sqlite_api.h"
#include "ratio_report.h"
#include "signal/records.h"

#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelto {
namespace {

constexpr int kChats = 1'000;

// 100,000 unless the environment says otherwise (the ctest smoke run fills fewer).
int nachrichtenZahl() {
  bool ok = false;
  const int zahl = qEnvironmentVariableIntValue("KELTO_BENCH_NACHRICHTEN", &ok);
  return ok && zahl > 0 ? zahl : 100'000;
}
constexpr std::int64_t kStart = 1'760'000'000'000;

const QString kGross = QStringLiteral("chat-0");  // a tenth of all messages

QString chatVon(int i) { return i % 10 == 0 ? kGross : QStringLiteral("chat-%1").arg(1 + i % (kChats - 1)); }

Message empfangen(int i) {
  const QString chat = chatVon(i);
  return Message(QStringLiteral("m%1").arg(i), chat, chat,
                 QStringLiteral("Treffen wir uns morgen um acht am Bahnhof? Nachricht %1").arg(i), MessageKind::text,
                 false, zeitAusMillis(kStart + i), MessageStatus::delivered);
}

// The store of the receiving device; every message changes one of its records, as a ratchet
// step changes the session.
struct Empfaenger {
  Empfaenger()
      : store(SignalIdentityBridge::fromDerived(KeyDerivation::fromSeedSync(randomSecret(64)), 4711),
              SignalStoreState{}) {
    for (std::uint32_t id = 1; id <= 16; ++id) records.push_back(signalproto::PreKeyRecord::generate(id));
  }
  void aendere(int i) {
    const auto& record = records[static_cast<std::size_t>(i) % records.size()];
    store.storePreKey(record.id(), record);
  }
  KeltoSignalStore store;
  std::vector<signalproto::PreKeyRecord> records;
};

SecretBytes schluessel() {
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return key;
}

// One database filled once per process and shared by the read benchmarks.
struct Gefuellt {
  Gefuellt()
      : uhr(kStart * 1000),
        db(EncryptedDatabase::open(ordner.filePath(QStringLiteral("kelto.db")), schluessel())),
        repo(*db, uhr) {
    Empfaenger empfaenger;
    const int anzahl = nachrichtenZahl();
    for (int i = 0; i < anzahl; ++i) {
      empfaenger.aendere(i);
      repo.speichereEmpfangen(empfangen(i), empfaenger.store, std::nullopt);
      // A few own messages still sending, spread over the chats.
      if (i % 1000 == 0) {
        repo.speichereEigene(
            Message(QStringLiteral("o%1").arg(i), chatVon(i), QStringLiteral("ich"), QStringLiteral("unterwegs"),
                    MessageKind::text, true, zeitAusMillis(kStart + i), MessageStatus::sending),
            std::nullopt);
      }
    }
  }
  QTemporaryDir ordner;
  async::ManualClock uhr;
  std::unique_ptr<EncryptedDatabase> db;
  ChatRepository repo;
};

Gefuellt& gefuellt() {
  static Gefuellt g;
  return g;
}

// Filling the shared database: every message in a transaction of its own with the store delta.
void Fuellen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gefuellt());
  state.SetItemsProcessed(nachrichtenZahl());
}
BENCHMARK(Fuellen)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void SpeichereEmpfangen(benchmark::State& state) {
  QTemporaryDir ordner;
  async::ManualClock uhr(kStart * 1000);
  auto db = EncryptedDatabase::open(ordner.filePath(QStringLiteral("kelto.db")), schluessel());
  ChatRepository repo(*db, uhr);
  Empfaenger empfaenger;
  int i = 0;
  for (auto _ : state) {
    empfaenger.aendere(i);
    benchmark::DoNotOptimize(repo.speichereEmpfangen(empfangen(i), empfaenger.store, std::nullopt));
    ++i;
  }
  state.SetItemsProcessed(i);
}
BENCHMARK(SpeichereEmpfangen)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Pages written to the log since the last call (the count starts again).
int geschriebeneSeiten(EncryptedDatabase& db) {
  int seiten = 0;
  int hoechstens = 0;
  sqlite3_db_status(db.zumLesen().roh(), SQLITE_DBSTATUS_CACHE_WRITE, &seiten, &hoechstens, 1);
  return seiten;
}

// One chat of `state.range(0)` messages, half of them the peer's, written by one statement;
// then every iteration stores one more received message into it. Ids are random, as the
// program makes them, so each index keyed by id takes the new row at a random place.
void EmpfangenImChat(benchmark::State& state) {
  QTemporaryDir ordner;
  async::ManualClock uhr(kStart * 1000);
  auto db = EncryptedDatabase::open(ordner.filePath(QStringLiteral("kelto.db")), schluessel());
  ChatRepository repo(*db, uhr);
  db->transaction([&](SqliteVerbindung& v) {
    SqliteAnweisung(v,
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
                    "INSERT INTO messages (id, chat_id, sender_id, body, kind, is_mine, sent_at, received_at, status) "
                    "SELECT lower(hex(randomblob(16))), ?1, CASE WHEN i % 2 = 1 THEN ?1 ELSE 'ich' END, "
                    "'Treffen wir uns morgen um acht am Bahnhof? Nachricht ' || i, 0, i % 2 = 0, ?3 + i, ?3 + i, "
                    "2 FROM n")
        .binde(1, kGross)
        .binde(2, static_cast<std::int64_t>(state.range(0)))
        .binde(3, kStart)
        .fuehreAus();
  });
  Empfaenger empfaenger;
  int i = 0;
  geschriebeneSeiten(*db);
  for (auto _ : state) {
    empfaenger.aendere(i);
    const Message m(QString::fromLatin1(randomBytes(16).toHex()), kGross, kGross,
                    QStringLiteral("Und noch eine Nachricht"), MessageKind::text, false, zeitAusMillis(kStart + i),
                    MessageStatus::delivered);
    benchmark::DoNotOptimize(repo.speichereEmpfangen(m, empfaenger.store, std::nullopt));
    ++i;
  }
  state.SetItemsProcessed(i);
  state.counters["Seiten_je_Text"] = static_cast<double>(geschriebeneSeiten(*db)) / std::max(i, 1);
}
BENCHMARK(EmpfangenImChat)->Arg(1'000)->Arg(30'000)->Arg(100'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void Verlauf50(benchmark::State& state) {
  ChatRepository& repo = gefuellt().repo;
  for (auto _ : state) benchmark::DoNotOptimize(repo.verlauf(kGross, 50));
}
BENCHMARK(Verlauf50)->Unit(benchmark::kMicrosecond);

void Unversandt(benchmark::State& state) {
  ChatRepository& repo = gefuellt().repo;
  for (auto _ : state) benchmark::DoNotOptimize(repo.unversandt(true));
}
BENCHMARK(Unversandt)->Unit(benchmark::kMicrosecond);

// A query that matches one message: the scan reads every text message.
void Suche(benchmark::State& state) {
  ChatRepository& repo = gefuellt().repo;
  for (auto _ : state) benchmark::DoNotOptimize(repo.suche(QStringLiteral("NACHRICHT 1234 ")));
}
BENCHMARK(Suche)->Unit(benchmark::kMillisecond);

void UngelesenJeChat(benchmark::State& state) {
  ChatRepository& repo = gefuellt().repo;
  for (auto _ : state) benchmark::DoNotOptimize(repo.ungelesenJeChat());
}
BENCHMARK(UngelesenJeChat)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  const auto name = [](int n) { return "EmpfangenImChat/" + std::to_string(n) + "/real_time"; };
  return kelto::bench::runWithRatios(
      argc, argv,
      {{"storing a received message, chat of 30,000 / of 1,000", name(30'000), {{name(1'000), 1}}, true},
       {"storing a received message, chat of 100,000 / of 1,000", name(100'000), {{name(1'000), 1}}, true}});
}
