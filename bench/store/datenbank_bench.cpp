// What reads and writes through the encrypted database cost beside the same SQLite without
// encryption, measured in one run: the floor is a connection of the same library that was
// never keyed, with the same settings and schema. The file is also built against Debian's
// plain SQLite (bench_store_ohne_cipher), where both sides are unencrypted; its ratios near
// 1 show that the unkeyed connection is a fair floor.
//
// Reads run over 100,000 message rows (KELTO_BENCH_NACHRICHTEN sets another number). The
// second argument of the read benchmarks is the page cache in MiB (0: the setting the
// database opens with), to size the cache from.
#include "core/store/encrypted_database.h"
#include "core/store/sqlite_zugang_native.h"
#include "ratio_report.h"

#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

namespace kelto {
namespace {

// Rows of the read benchmarks: 100,000, or KELTO_BENCH_NACHRICHTEN (the smoke run takes few).
std::int64_t zeilen() {
  bool ok = false;
  const int zahl = qEnvironmentVariableIntValue("KELTO_BENCH_NACHRICHTEN", &ok);
  return ok && zahl > 0 ? zahl : 100'000;
}
const std::int64_t kZeilen = zeilen();

constexpr char kEinfuegen[] =
    "INSERT INTO messages (id, chat_id, sender_id, body, kind, is_mine, sent_at, status) "
    "VALUES (?, ?, 'ich', ?, 0, 1, ?, 0)";

std::unique_ptr<EncryptedDatabase> oeffne(const QString& pfad) {
#if defined(KELTO_SQLITE_OHNE_CIPHER)
  return EncryptedDatabase::_oeffneOhneCipher(pfad);
#else
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return EncryptedDatabase::open(pfad, key);
#endif
}

// A message of ordinary length.
const QString& text() {
  static const QString t = QStringLiteral(
      "Treffen wir uns morgen um acht am Bahnhof? Ich bringe die "
      "Unterlagen mit, dann gehen wir sie zusammen durch.");
  return t;
}

// The same with the row number in it, so that no two pages are alike.
QString text(std::int64_t nummer) { return text() + QStringLiteral(" (%1)").arg(nummer); }

QString chat(std::int64_t nummer) { return QStringLiteral("chat-%1").arg(nummer % 50); }

void einfuegen(SqliteAnweisung& anweisung, std::int64_t nummer) {
  anweisung.binde(1, QString::number(nummer)).binde(2, chat(nummer)).binde(3, text(nummer)).binde(4, nummer);
  anweisung.fuehreAus();
  anweisung.zuruecksetzen();
}

// One database of each kind, filled once per process.
struct Datenbanken {
  QTemporaryDir ordner;
  std::unique_ptr<EncryptedDatabase> verschluesselt;
  SqliteVerbindung ohne;

  Datenbanken() {
    verschluesselt = oeffne(ordner.filePath(QStringLiteral("kelto.db")));
    ohne = sqlite_zugang_native::oeffneDatei(ordner.filePath(QStringLiteral("ohne.db")));
    EncryptedDatabase::_grundeinstellungen(ohne);
    EncryptedDatabase::_schemaAnlegen(ohne);
    fuellen(verschluesselt->zumLesen());
    fuellen(ohne);
  }

  static void fuellen(SqliteVerbindung& db) {
    db.fuehreAus("BEGIN IMMEDIATE");
    SqliteAnweisung anweisung(db, kEinfuegen);
    for (std::int64_t i = 0; i < kZeilen; ++i) einfuegen(anweisung, i);
    db.fuehreAus("COMMIT");
  }

  SqliteVerbindung& verbindung(bool cipher) { return cipher ? verschluesselt->zumLesen() : ohne; }

  static Datenbanken& die() {
    static Datenbanken datenbanken;
    return datenbanken;
  }
};

// A page cache of `mib` MiB for the run, or the opening setting for 0. The cache is emptied
// (a new size drops it) and filled by one untimed pass over the table and its key index, so
// that the run sees the steady state of a program that has been reading for a while: with a
// cache that holds the file, every page is decrypted once.
struct Cache {
  SqliteVerbindung& db;
  std::int64_t vorher;
  Cache(SqliteVerbindung& verbindung, std::int64_t mib) : db(verbindung) {
    SqliteAnweisung abfrage(db, "PRAGMA cache_size");
    abfrage.schritt();
    vorher = abfrage.ganzzahl(0);
    db.fuehreAus("PRAGMA cache_size = 0");
    setze(mib > 0 ? -mib * 1024 : vorher);
    for (const char* durchlauf : {"SELECT count(body) FROM messages",
                                  "SELECT count(*) FROM messages INDEXED BY idx_messages_kennung WHERE chat_id > ''"}) {
      SqliteAnweisung(db, durchlauf).schritt();
    }
  }
  ~Cache() { setze(vorher); }
  void setze(std::int64_t wert) { db.fuehreAus(("PRAGMA cache_size = " + std::to_string(wert)).c_str()); }
};

// The size of the file in MiB, as a counter beside the read benchmarks.
double dateiMib(SqliteVerbindung& db) {
  SqliteAnweisung seiten(db, "PRAGMA page_count");
  seiten.schritt();
  SqliteAnweisung groesse(db, "PRAGMA page_size");
  groesse.schritt();
  return static_cast<double>(seiten.ganzzahl(0) * groesse.ganzzahl(0)) / (1024.0 * 1024.0);
}

// One message looked up by its key, at random over all rows.
void PunktLesen(benchmark::State& state, bool cipher) {
  SqliteVerbindung& db = Datenbanken::die().verbindung(cipher);
  const Cache cache(db, state.range(0));
  SqliteAnweisung abfrage(db, "SELECT body FROM messages WHERE chat_id = ? AND sender_id = 'ich' AND id = ?");
  std::mt19937_64 zufall(1);
  for (auto _ : state) {
    const auto nummer = static_cast<std::int64_t>(zufall() % kZeilen);
    abfrage.binde(1, chat(nummer)).binde(2, QString::number(nummer));
    if (!abfrage.schritt()) state.SkipWithError("Zeile fehlt");
    benchmark::DoNotOptimize(abfrage.text(0));
    abfrage.zuruecksetzen();
  }
  state.counters["datei_mib"] = dateiMib(db);
}
BENCHMARK_CAPTURE(PunktLesen, cipher, true)->Arg(0)->Arg(2)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PunktLesen, ohne, false)->Arg(0)->Arg(2)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

// A search through every message text.
void VollSuche(benchmark::State& state, bool cipher) {
  SqliteVerbindung& db = Datenbanken::die().verbindung(cipher);
  const Cache cache(db, state.range(0));
  SqliteAnweisung abfrage(db, "SELECT count(*) FROM messages WHERE body LIKE '%Bahnhof? Ich bringe die Akten%'");
  for (auto _ : state) {
    abfrage.schritt();
    benchmark::DoNotOptimize(abfrage.ganzzahl(0));
    abfrage.zuruecksetzen();
  }
}
BENCHMARK_CAPTURE(VollSuche, cipher, true)->Arg(0)->Arg(2)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(VollSuche, ohne, false)->Arg(0)->Arg(2)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

// One committed transaction of one row; each commit syncs the log to disk.
void Einfuegen(benchmark::State& state, bool cipher) {
  SqliteVerbindung& db = Datenbanken::die().verbindung(cipher);
  SqliteAnweisung anweisung(db, kEinfuegen);
  static std::int64_t nummer = kZeilen * 10;  // runs of the benchmark go on numbering
  for (auto _ : state) {
    db.fuehreAus("BEGIN IMMEDIATE");
    einfuegen(anweisung, nummer++);
    db.fuehreAus("COMMIT");
  }
}
BENCHMARK_CAPTURE(Einfuegen, cipher, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(Einfuegen, ohne, false)->Unit(benchmark::kMicrosecond)->UseRealTime();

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

// The two chat reads on 100,000 messages (or as many as the read benchmarks use) in 1,000
// chats, filled in one transaction.
void ChatLesen(benchmark::State& state) {
  QTemporaryDir ordner;
  auto db = oeffne(ordner.filePath(QStringLiteral("kelto.db")));
  db->transaction([&](SqliteVerbindung& c) {
    for (std::int64_t i = 0; i < kZeilen; ++i) empfange(c, i);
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

int main(int argc, char** argv) {
  using kelto::bench::Ratio;
  std::vector<Ratio> ratios;
  for (const char* mib : {"0", "2", "8", "32", "64"}) {
    const std::string cache = std::string(mib) == "0" ? "as opened" : std::string(mib) + " MiB cache";
    ratios.push_back(Ratio{
        "point read, " + cache, std::string("PunktLesen/cipher/") + mib, {{std::string("PunktLesen/ohne/") + mib, 1}}});
    ratios.push_back(Ratio{
        "LIKE scan, " + cache, std::string("VollSuche/cipher/") + mib, {{std::string("VollSuche/ohne/") + mib, 1}}});
  }
  ratios.push_back(
      Ratio{"insert (commit each)", "Einfuegen/cipher/real_time", {{"Einfuegen/ohne/real_time", 1}}, true});
  return kelto::bench::runWithRatios(argc, argv, ratios);
}
