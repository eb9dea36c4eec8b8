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

}  // namespace
}  // namespace kelto

BENCHMARK_MAIN();
