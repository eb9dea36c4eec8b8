// Messages per second through kelto-relay (see relay_last.h).
//
// Floors in the same run: the same frames through Qt's WebSocket on loopback without any
// relay work, and the same rows through SQLite with group commits of 256. With the path of
// another build of kelto-relay in KELTO_RELAY_VORHER, that build runs too, for a before and
// after of one run.
#include "base/codec.h"
#include "ratio_report.h"
#include "relay/boden_schlange.h"
#include "relay/relay_last.h"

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
using namespace kelto::bench::relay_last;
using kelto::bench::app;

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
  kelto::bench::BodenSchlange schlange(ordner.filePath(QStringLiteral("boden.db")));
  SqliteVerbindung& db = schlange.db;
  SqliteAnweisung& neu = schlange.neu;
  SqliteAnweisung& weg = schlange.weg;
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
  // Idle lines beside the two busy ones: 1,000, or KELTO_BENCH_RUHENDE (the smoke run takes a
  // few, as registering a thousand devices under the sanitizers takes minutes). The ratios
  // below name the figure with 1,000.
  bool gesetzt = false;
  const int ruhende = qEnvironmentVariableIntValue("KELTO_BENCH_RUHENDE", &gesetzt);
  const int mitRuhenden = gesetzt && ruhende > 0 ? ruhende : 1000;
  benchmark::RegisterBenchmark("nachrichten", nachrichten, kelto::test::RelayProzess::programm())
      ->Arg(0)
      ->Arg(mitRuhenden)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  const QString vorher = qEnvironmentVariable("KELTO_RELAY_VORHER");
  if (!vorher.isEmpty()) {
    benchmark::RegisterBenchmark("nachrichten_vorher", nachrichten, vorher)
        ->Arg(0)
        ->Arg(mitRuhenden)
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
