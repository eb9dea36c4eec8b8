// What a write through the encrypted database costs. The same file is built a second
// time against plain SQLite, so the two runs side by side give the price of encryption.
#include "core/store/encrypted_database.h"

#include <QString>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace kelto {
namespace {

std::unique_ptr<EncryptedDatabase> oeffne(const QString& pfad) {
#if defined(KELTO_SQLITE_OHNE_CIPHER)
  return EncryptedDatabase::_oeffneOhneCipher(pfad);
#else
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return EncryptedDatabase::open(pfad, key);
#endif
}

constexpr char kEinfuegen[] =
    "INSERT INTO messages (id, chat_id, sender_id, body, kind, is_mine, sent_at, status) "
    "VALUES (?, 'chat', 'ich', ?, 0, 1, ?, 0)";

// A message of ordinary length.
const QString& text() {
  static const QString t = QStringLiteral(
      "Treffen wir uns morgen um acht am Bahnhof? Ich bringe die "
      "Unterlagen mit, dann gehen wir sie zusammen durch.");
  return t;
}

void einfuegen(SqliteAnweisung& anweisung, std::int64_t nummer) {
  anweisung.binde(1, QString::number(nummer)).binde(2, text()).binde(3, nummer).fuehreAus();
  anweisung.zuruecksetzen();
}

// One transaction per iteration with state.range(0) rows: 1 (each commit syncs the log to
// disk) and 10,000.
void Transaktion(benchmark::State& state) {
  const std::int64_t zeilen = state.range(0);
  QTemporaryDir ordner;
  auto db = oeffne(ordner.filePath(QStringLiteral("kelto.db")));
  std::int64_t nummer = 0;
  for (auto _ : state) {
    db->transaction([&](SqliteVerbindung& c) {
      SqliteAnweisung anweisung(c, kEinfuegen);
      for (std::int64_t i = 0; i < zeilen; ++i) einfuegen(anweisung, nummer++);
    });
  }
  state.SetItemsProcessed(nummer);
}
BENCHMARK(Transaktion)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The chat repository's hot statements as plain SQL, so that this file, built against both
// libraries, gives the price of encryption for the chat workload too.
constexpr char kEmpfangen[] =
    "INSERT OR IGNORE INTO messages (id, chat_id, sender_id, body, kind, is_mine, sent_at, received_at, status, "
    "expires_at, ueber_naehe, schon_beim_relay, antwort_auf, faellig, frist) "
    "VALUES (?, ?, ?, ?, 0, 0, ?, ?, 2, NULL, 0, 0, NULL, NULL, NULL)";
constexpr char kDelta[] =
    "INSERT INTO pre_keys (id, record) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET record = excluded.record";

QString chatVon(std::int64_t i) {
  return i % 10 == 0 ? QStringLiteral("chat-0") : QStringLiteral("chat-%1").arg(1 + i % 999);
}

void empfange(SqliteVerbindung& c, std::int64_t i) {
  const QString chat = chatVon(i);
  SqliteAnweisung(c, kEmpfangen)
      .binde(1, QString::number(i))
      .binde(2, chat)
      .binde(3, chat)
      .binde(4, text())
      .binde(5, i)
      .binde(6, i)
      .fuehreAus();
  SqliteAnweisung(c, kDelta).binde(1, i % 16).bindeBytes(2, QByteArray(180, 'k')).fuehreAus();
}

// One received message with its store delta per transaction, as the receive path stores it.
void EmpfangMitDelta(benchmark::State& state) {
  QTemporaryDir ordner;
  auto db = oeffne(ordner.filePath(QStringLiteral("kelto.db")));
  std::int64_t nummer = 0;
  for (auto _ : state) {
    db->transaction([&](SqliteVerbindung& c) { empfange(c, nummer++); });
  }
  state.SetItemsProcessed(nummer);
}
BENCHMARK(EmpfangMitDelta)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The two chat reads on 100,000 messages in 1,000 chats (filled in one transaction).
void ChatLesen(benchmark::State& state) {
  QTemporaryDir ordner;
  auto db = oeffne(ordner.filePath(QStringLiteral("kelto.db")));
  db->transaction([&](SqliteVerbindung& c) {
    for (std::int64_t i = 0; i < 100'000; ++i) empfange(c, i);
  });
  SqliteAnweisung verlauf(db->zumLesen(), "SELECT * FROM messages WHERE chat_id = ? ORDER BY seq DESC LIMIT ?");
  SqliteAnweisung unversandt(
      db->zumLesen(),
      "SELECT * FROM messages WHERE is_mine = 1 AND (status = ? OR (status = ? AND "
      "ueber_naehe = 1) ) AND widerrufen = 0 AND (faellig IS NULL OR faellig <= ?) ORDER BY seq");
  for (auto _ : state) {
    SqliteAnweisung& a = state.range(0) == 0 ? verlauf : unversandt;
    if (state.range(0) == 0) {
      a.binde(1, QStringLiteral("chat-0")).binde(2, std::int64_t{50});
    } else {
      a.binde(1, std::int64_t{0}).binde(2, std::int64_t{1}).binde(3, std::int64_t{1'800'000'000'000});
    }
    int zeilen = 0;
    while (a.schritt()) zeilen += a.text(3).size() > 0 ? 1 : 0;
    benchmark::DoNotOptimize(zeilen);
    a.zuruecksetzen();
  }
}
BENCHMARK(ChatLesen)->ArgName("unversandt")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelto

BENCHMARK_MAIN();
