// Messages per second through kelto-relay between two scripted devices on loopback: 1 KiB
// messages sent, acknowledged after the durable group commit, delivered and confirmed. The
// server runs as its own process, so its CPU time and memory are measured alone. The devices
// read frames by their first bytes only, so the relay rather than the bench is measured.
//
// Floors in the same run: the same frames through Qt's WebSocket on loopback without any
// relay work, and the same rows through SQLite with group commits of 256. With the path of
// another build of kelto-relay in KELTO_RELAY_VORHER, that build runs too, for a before and
// after of one run.
#include "base/codec.h"
#include "core/store/sqlite_verbindung.h"
#include "core/store/sqlite_zugang_native.h"
#include "ratio_report.h"
#include "relay_hilfe.h"
#include "support/relay_prozess.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QWebSocketServer>

#include <unistd.h>
#include <fstream>
#include <sstream>

namespace {

using namespace kelto;
using namespace kelto::relay::test;

bool warteBis(const std::function<bool()>& bedingung) {
  QElapsedTimer uhr;
  uhr.start();
  while (!bedingung()) {
    if (uhr.elapsed() > 120000) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// CPU seconds (user + system) and resident bytes of a process, from /proc.
std::pair<double, double> verbrauch(qint64 pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::string zeile((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream felder(zeile.substr(zeile.rfind(')') + 2));
  std::string feld;
  double utime = 0;
  double stime = 0;
  for (int i = 0; i < 13 && felder >> feld; ++i) {
    if (i == 11) utime = std::stod(feld);
    if (i == 12) stime = std::stod(feld);
  }
  double groesse = 0;
  double seiten = 0;
  statm >> groesse >> seiten;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(utime + stime) / tick, seiten * static_cast<double>(::sysconf(_SC_PAGESIZE))};
}

// kelto-relay on plain loopback (the measurement is the server's, not the handshake's).
class Relay : public kelto::test::RelayProzess {
 public:
  explicit Relay(const QString& pfad) {
    ohneTls = true;
    anderesProgramm = pfad;
    starte(0, {QStringLiteral("--ohne-bremse"), QStringLiteral("--log"), QStringLiteral("fehler"),
               QStringLiteral("--geraete-max"), QStringLiteral("127")});
  }

  Json post(const QString& pfad, const Json& body) { return http("POST", pfad, body); }
  void registriere(const Identitaet& wer, const Geraet& g) {
    Json c{{"user_id", wer.adresse.toStdString()}, {"device_id", g.id}};
    const QByteArray nonce = codec::base64Decode(
        QString::fromStdString(post(QStringLiteral("/register/challenge"), c)["nonce"].get<std::string>()));
    post(QStringLiteral("/register"), registrierung(wer, &g, buendel(wer, g.id, 1, 1), nonce));
  }
  std::unique_ptr<TestLeitung> melde(const Identitaet& wer, const Geraet& g) {
    auto l = std::make_unique<TestLeitung>(ws(wer.adresse, g.id));
    l->melde(wer, &g, g.id, true);
    l->naechster("auth_result");
    return l;
  }
  qint64 pid() { return prozess().processId(); }
};

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

constexpr int kStapel = 1000;

// A frame's kind by its first bytes (the relay writes "type" first); the q of a delivery.
bool istArt(const QString& t, QLatin1String art) { return t.startsWith(art); }
std::int64_t qVon(const QString& t) {
  const auto i = t.lastIndexOf(QLatin1String(R"("q":)"));
  return i < 0 ? -1 : QStringView(t).mid(i + 4).chopped(1).toLongLong();
}

void nachrichten(benchmark::State& state, const QString& programm) {
  app();
  Relay relay(programm);
  Identitaet ich;
  Geraet g1{1};
  Geraet g2{2};
  std::vector<Geraet> ruhende;
  const int ruhig = static_cast<int>(state.range(0));
  relay.post(QStringLiteral("/geraeteliste"), ich.liste(1, {&g1, &g2}, g1));
  relay.registriere(ich, g1);
  relay.registriere(ich, g2);
  // Idle devices, 25 to an identity, each with its own logged-in line.
  std::vector<Identitaet> andere(static_cast<std::size_t>((ruhig + 24) / 25));
  std::vector<std::unique_ptr<TestLeitung>> leitungen;
  const auto vorher = verbrauch(relay.pid());
  for (int i = 0; i < ruhig; ++i) ruhende.emplace_back(Geraet{i % 25 + 1});
  for (std::size_t a = 0; a < andere.size(); ++a) {
    std::vector<const Geraet*> liste;
    for (std::size_t i = a * 25; i < std::min(ruhende.size(), a * 25 + 25); ++i) liste.push_back(&ruhende[i]);
    relay.post(QStringLiteral("/geraeteliste"), andere[a].liste(1, liste, *liste.front()));
    for (const Geraet* g : liste) relay.registriere(andere[a], *g);
    for (const Geraet* g : liste) leitungen.push_back(relay.melde(andere[a], *g));
  }
  const auto mitRuhenden = verbrauch(relay.pid());
  auto sender = relay.melde(ich, g1);
  auto empfaenger = relay.melde(ich, g2);
  // From here on the two lines read frames by their first bytes, not as JSON.
  QObject::disconnect(&sender->ws, &QWebSocket::textMessageReceived, sender.get(), nullptr);
  QObject::disconnect(&empfaenger->ws, &QWebSocket::textMessageReceived, empfaenger.get(), nullptr);
  std::size_t acks = 0;
  std::size_t erhalten = 0;
  std::vector<std::int64_t> offen;
  QObject::connect(&sender->ws, &QWebSocket::textMessageReceived, [&](const QString& t) {
    if (istArt(t, QLatin1String(R"({"type":"ack")"))) ++acks;
  });
  QObject::connect(&empfaenger->ws, &QWebSocket::textMessageReceived, [&](const QString& t) {
    if (!istArt(t, QLatin1String(R"({"type":"message")"))) return;
    ++erhalten;
    offen.push_back(qVon(t));
  });
  const QString inhalt = codec::base64Encode(QByteArray(1024, 'k'));
  const QString vorne =
      QStringLiteral(R"({"type":"message","to":"%1","to_device":2,"ciphertext":"%2","id":")").arg(ich.adresse, inhalt);
  std::int64_t gesendet = 0;
  const auto start = verbrauch(relay.pid());
  for (auto _ : state) {
    acks = 0;
    erhalten = 0;
    for (int i = 0; i < kStapel; ++i) {
      sender->ws.sendTextMessage(vorne + QString::number(gesendet + i) + QStringLiteral("\"}"));
    }
    gesendet += kStapel;
    warteBis([&] {
      if (!offen.empty()) {
        QString ids;
        for (const std::int64_t q : offen)
          ids += (ids.isEmpty() ? QString() : QStringLiteral(",")) + QString::number(q);
        empfaenger->ws.sendTextMessage(QStringLiteral(R"({"type":"empfangen","ids":[)") + ids + QStringLiteral("]}"));
        offen.clear();
      }
      return (acks >= kStapel && erhalten >= kStapel) || sender->zu || empfaenger->zu;
    });
    if (sender->zu || empfaenger->zu || acks < kStapel || erhalten < kStapel) {
      state.SkipWithError("line closed or messages missing");
      break;
    }
  }
  const auto ende = verbrauch(relay.pid());
  state.SetItemsProcessed(gesendet);
  state.counters["relay_cpu_us_je_nachricht"] =
      gesendet ? (ende.first - start.first) * 1e6 / static_cast<double>(gesendet) : 0;
  state.counters["rss_je_ruhender_leitung_kib"] = ruhig ? (mitRuhenden.second - vorher.second) / 1024.0 / ruhig : 0;
  state.counters["ruhende_leitungen"] = ruhig;
}

// The same frames through Qt's WebSocket on loopback, forwarded without any relay work: the
// sender's message to the server, an ack back, the delivery to the receiver and its receipt.
void websocket_boden(benchmark::State& state) {
  app();
  QWebSocketServer server(QStringLiteral("boden"), QWebSocketServer::NonSecureMode);
  server.listen(QHostAddress::LocalHost, 0);
  std::vector<std::unique_ptr<QWebSocket>> seiten;
  QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
    while (server.hasPendingConnections()) seiten.emplace_back(server.nextPendingConnection());
  });
  QWebSocket a;
  QWebSocket b;
  const QUrl url(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort()));
  a.open(url);
  warteBis([&] { return seiten.size() == 1 && a.state() == QAbstractSocket::ConnectedState; });
  b.open(url);
  warteBis([&] { return seiten.size() == 2 && b.state() == QAbstractSocket::ConnectedState; });
  QWebSocket* zuA = seiten[0].get();
  QWebSocket* zuB = seiten[1].get();
  const QString zustellung =
      QStringLiteral(R"({"type":"message","from":"%1","from_device":1,"ciphertext":"%2","ts":1,"q":7})")
          .arg(QString(56, QLatin1Char('a')), codec::base64Encode(QByteArray(1024, 'k')));
  QObject::connect(zuA, &QWebSocket::textMessageReceived, [&](const QString&) {
    zuA->sendTextMessage(QStringLiteral(R"({"type":"ack","id":"1"})"));
    zuB->sendTextMessage(zustellung);
  });
  std::size_t acks = 0;
  std::size_t erhalten = 0;
  QObject::connect(&a, &QWebSocket::textMessageReceived, [&](const QString&) { ++acks; });
  QObject::connect(&b, &QWebSocket::textMessageReceived, [&](const QString& t) {
    ++erhalten;
    b.sendTextMessage(QStringLiteral(R"({"type":"empfangen","ids":[)") + QString::number(qVon(t)) +
                      QStringLiteral("]}"));
  });
  const QString nachricht = QStringLiteral(R"({"type":"message","to":"%1","to_device":2,"ciphertext":"%2","id":"1"})")
                                .arg(QString(56, QLatin1Char('a')), codec::base64Encode(QByteArray(1024, 'k')));
  for (auto _ : state) {
    acks = 0;
    erhalten = 0;
    for (int i = 0; i < kStapel; ++i) a.sendTextMessage(nachricht);
    if (!warteBis([&] { return acks >= kStapel && erhalten >= kStapel; })) {
      state.SkipWithError("frames missing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kStapel);
}

// The same rows through SQLite as the relay keeps them: WAL, full syncs, group commits of 256
// for the messages and the same for their deletions.
void sqlite_boden(benchmark::State& state) {
  QTemporaryDir ordner;
  SqliteVerbindung db = sqlite_zugang_native::oeffneDatei(ordner.filePath(QStringLiteral("boden.db")));
  db.fuehreAus("PRAGMA journal_mode = WAL");
  db.fuehreAus("PRAGMA synchronous = FULL");
  db.fuehreAus(
      "CREATE TABLE warteschlange (q INTEGER PRIMARY KEY AUTOINCREMENT, adresse TEXT NOT NULL, geraet INTEGER NOT "
      "NULL, von TEXT NOT NULL, von_geraet INTEGER NOT NULL, ts INTEGER NOT NULL, umschlag BLOB NOT NULL);"
      "CREATE INDEX warteschlange_ziel ON warteschlange (adresse, geraet, q);");
  SqliteAnweisung neu(
      db, "INSERT INTO warteschlange (adresse, geraet, von, von_geraet, ts, umschlag) VALUES (?, ?, ?, ?, ?, ?)");
  SqliteAnweisung weg(db, "DELETE FROM warteschlange WHERE q = ? AND adresse = ? AND geraet = ?");
  const QString adresse(56, QLatin1Char('a'));
  const QByteArray umschlag(1024, 'k');
  std::vector<std::int64_t> qs;
  for (auto _ : state) {
    for (int anfang = 0; anfang < kStapel; anfang += 256) {
      db.fuehreAus("BEGIN IMMEDIATE");
      for (int i = anfang; i < std::min(kStapel, anfang + 256); ++i) {
        neu.zuruecksetzen();
        neu.binde(1, adresse).binde(2, 2).binde(3, adresse).binde(4, 1).binde(5, 1).bindeBytes(6, umschlag).fuehreAus();
        qs.push_back(db.letzteZeilenId());
      }
      db.fuehreAus("COMMIT");
    }
    for (std::size_t anfang = 0; anfang < qs.size(); anfang += 256) {
      db.fuehreAus("BEGIN IMMEDIATE");
      for (std::size_t i = anfang; i < std::min(qs.size(), anfang + 256); ++i) {
        weg.zuruecksetzen();
        weg.binde(1, qs[i]).binde(2, adresse).binde(3, 2).fuehreAus();
      }
      db.fuehreAus("COMMIT");
    }
    qs.clear();
  }
  state.SetItemsProcessed(state.iterations() * kStapel);
}

}  // namespace

int main(int argc, char** argv) {
  using kelto::bench::Ratio;
  benchmark::RegisterBenchmark("nachrichten", nachrichten, kelto::test::RelayProzess::programm())
      ->Arg(0)
      ->Arg(1000)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  const QString vorher = qEnvironmentVariable("KELTO_RELAY_VORHER");
  if (!vorher.isEmpty()) {
    benchmark::RegisterBenchmark("nachrichten_vorher", nachrichten, vorher)
        ->Arg(0)
        ->Arg(1000)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("websocket_boden", websocket_boden)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("sqlite_boden", sqlite_boden)->Unit(benchmark::kMillisecond)->UseRealTime();
  const std::vector<std::pair<std::string, double>> boden = {{"websocket_boden/real_time", 1},
                                                             {"sqlite_boden/real_time", 1}};
  return kelto::bench::runWithRatios(
      argc, argv,
      {Ratio{"relay 1000 msgs / websocket + sqlite floor", "nachrichten/0/real_time", boden, true},
       Ratio{"  with 1000 idle lines", "nachrichten/1000/real_time", boden, true},
       Ratio{"before: relay 1000 msgs / floor", "nachrichten_vorher/0/real_time", boden, true},
       Ratio{"  with 1000 idle lines", "nachrichten_vorher/1000/real_time", boden, true},
       Ratio{"relay now / before (1000 msgs)",
             "nachrichten/0/real_time",
             {{"nachrichten_vorher/0/real_time", 1}},
             true}});
}
