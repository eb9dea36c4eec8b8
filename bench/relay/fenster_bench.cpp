// Acceptance and delivery through kelto-relay on disk when a sender keeps a window of N
// unacknowledged messages: acked/s at the sender, delivered/s at a receiving line that confirms
// each message in its own frame (as the relay client does), and how many messages the relay
// turned away ("zu viele Nachrichten" once a queue is full). Delivery that falls behind
// acceptance shows as delivered/s below acked/s and, once the queue cap is reached, as refusals.
//
// The floor, measured in the same run with the same two lines: a minimal server in its own
// process (this binary, started with --boden-server) with the same durability: the same table
// in SQLite, WAL and full syncs, one commit per gathered batch of at most 256 messages, acks and
// deliveries after that commit (handed to the socket at once), confirmed rows deleted in the next
// batch. It forwards each message from memory and keeps no window and no limit.
//
// With the path of another build of kelto-relay in KELTO_RELAY_VORHER, that build runs too, for
// a before and after of one run. KELTO_BENCH_RELAY_OPTIONEN adds options to the relay's command
// line (for example --im-speicher).
#include "base/codec.h"
#include "base/json.h"
#include "kern/grenzen.h"
#include "ratio_report.h"
#include "relay/boden_schlange.h"
#include "relay/relay_last.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QWebSocketServer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

using namespace kelto;
using namespace kelto::bench::relay_last;
using kelto::bench::app;

// Messages one iteration sends: enough for a queue that grows by thousands a second to reach
// its cap of 10,000.
int nachrichtenJeDurchlauf() {
  bool gesetzt = false;
  const int n = qEnvironmentVariableIntValue("KELTO_BENCH_FENSTER_NACHRICHTEN", &gesetzt);
  return gesetzt && n > 0 ? n : 40000;
}

// ---- the floor server (its own process)

int bodenServer(const QString& ordner) {
  int argc = 1;
  char name[] = "boden";
  char* argv[] = {name, nullptr};
  QCoreApplication a(argc, argv);
  kelto::bench::BodenSchlange schlange(ordner + QStringLiteral("/boden.db"));
  SqliteVerbindung& db = schlange.db;
  SqliteAnweisung& neu = schlange.neu;
  SqliteAnweisung& weg = schlange.weg;

  QWebSocketServer server(QStringLiteral("boden"), QWebSocketServer::NonSecureMode);
  if (!server.listen(QHostAddress::LocalHost, 0)) return 1;
  std::vector<std::unique_ptr<QWebSocket>> seiten;
  QWebSocket* empfaenger = nullptr;
  struct Offen {
    QWebSocket* von;
    QString id;
    QString an;
    QByteArray umschlag;
  };
  std::vector<Offen> stapel;
  std::vector<std::int64_t> quittiert;
  QString ziel;  // the one receiving address
  bool geplant = false;
  const auto schreibe = [&] {
    geplant = false;
    if (stapel.empty() && quittiert.empty()) return;
    std::vector<std::int64_t> qs;
    db.fuehreAus("BEGIN IMMEDIATE");
    for (const Offen& o : stapel) {
      neu.zuruecksetzen();
      neu.binde(1, o.an).binde(2, 2).binde(3, o.an).binde(4, 1).binde(5, 1).bindeBytes(6, o.umschlag).fuehreAus();
      qs.push_back(db.letzteZeilenId());
    }
    for (const std::int64_t q : quittiert) {
      weg.zuruecksetzen();
      weg.binde(1, q).binde(2, ziel).binde(3, 2).fuehreAus();
    }
    db.fuehreAus("COMMIT");
    quittiert.clear();
    for (std::size_t i = 0; i < stapel.size(); ++i) {
      const Offen& o = stapel[i];
      o.von->sendTextMessage(QLatin1String(R"({"type":"ack","id":)") +
                             QString::fromStdString(json::Json(o.id.toStdString()).dump()) + QLatin1Char('}'));
      if (!empfaenger) continue;
      empfaenger->sendTextMessage(QLatin1String(R"({"type":"message","from":")") + o.an +
                                  QLatin1String(R"(","from_device":1,"ciphertext":")") +
                                  codec::base64Encode(o.umschlag) + QLatin1String(R"(","ts":1,"q":)") +
                                  QString::number(qs[i]) + QLatin1Char('}'));
    }
    stapel.clear();
    if (empfaenger) empfaenger->flush();
  };
  const auto plane = [&] {
    if (stapel.size() >= relay::grenzen::kStapelMax) return schreibe();
    if (geplant) return;
    geplant = true;
    QMetaObject::invokeMethod(&server, schreibe, Qt::QueuedConnection);
  };
  QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
    while (server.hasPendingConnections()) {
      QWebSocket* ws = server.nextPendingConnection();
      seiten.emplace_back(ws);
      if (ws->requestUrl().path() == QLatin1String("/empfaenger")) empfaenger = ws;
      QObject::connect(ws, &QWebSocket::textMessageReceived, [&, ws](const QString& t) {
        const auto w = json::tryParse(t.toUtf8());
        if (!w || !w->is_object()) return;
        const std::string art = w->value("type", std::string());
        if (art == "message") {
          ziel = QString::fromStdString((*w)["to"].get<std::string>());
          stapel.push_back({ws, QString::fromStdString((*w)["id"].get<std::string>()), ziel,
                            codec::base64Decode(QString::fromStdString((*w)["ciphertext"].get<std::string>()))});
        } else if (art == "empfangen") {
          for (const json::Json& q : (*w)["ids"]) quittiert.push_back(q.get<std::int64_t>());
        }
        plane();
      });
    }
  });
  std::printf("%d\n", server.serverPort());
  std::fflush(stdout);
  return QCoreApplication::exec();
}

// ---- the two lines and the measurement

struct Ergebnis {
  double ackJeS = 0;
  double geliefertJeS = 0;
  std::int64_t abgewiesen = 0;
};
std::map<std::string, Ergebnis>& ergebnisse() {
  static std::map<std::string, Ergebnis> e;
  return e;
}

// The receiving line runs on a thread of its own for the measurement, as a receiving device is
// a process of its own: the sender's work in this thread does not slow its reading, so the
// relay's single thread decides the rates.
class EigenerFaden {
 public:
  explicit EigenerFaden(QWebSocket& ws) : _ws(ws), _heim(QThread::currentThread()) {
    _faden.start();
    _ws.moveToThread(&_faden);
  }
  ~EigenerFaden() {
    QMetaObject::invokeMethod(
        &_ws, [this] { _ws.moveToThread(_heim); }, Qt::BlockingQueuedConnection);
    _faden.quit();
    _faden.wait();
  }
  // Waits until the thread ran everything posted to it so far.
  void leere() {
    QMetaObject::invokeMethod(
        &_ws, [] {}, Qt::BlockingQueuedConnection);
  }

 private:
  QWebSocket& _ws;
  QThread* _heim;
  QThread _faden;
};

// Sends `anzahl` messages from `sender` with at most `fenster` unacknowledged, while `empfaenger`
// (on its own thread) confirms each message it received. A refused message frees its slot
// and is not sent again. Ends when every message was acknowledged or refused and every
// acknowledged one arrived.
bool messe(QWebSocket& sender, QWebSocket& empfaenger, EigenerFaden& faden, const QString& an, int fenster, int anzahl,
           Ergebnis& e, std::int64_t& naechsteId) {
  using Uhr = std::chrono::steady_clock;
  struct Empfang {
    std::atomic<std::int64_t> erhalten{0};
    std::atomic<std::int64_t> letzteNs{0};
    std::atomic<bool> zu{false};
  };
  const auto empfang = std::make_shared<Empfang>();
  std::int64_t acks = 0;
  std::int64_t abgewiesen = 0;
  std::int64_t gesendet = 0;
  bool senderZu = false;
  std::int64_t letzterAckNs = 0;
  const Uhr::time_point start = Uhr::now();
  const auto seit = [start] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Uhr::now() - start).count();
  };
  const QString vorne = QStringLiteral(R"({"type":"message","to":"%1","to_device":2,"ciphertext":"%2","id":")")
                            .arg(an, codec::base64Encode(QByteArray(1024, 'k')));
  const auto sendeEine = [&] {
    sender.sendTextMessage(vorne + QString::number(naechsteId++) + QStringLiteral("\"}"));
    ++gesendet;
  };
  const QMetaObject::Connection verbindungen[] = {
      QObject::connect(&sender, &QWebSocket::textMessageReceived, &sender,
                       [&](const QString& t) {
                         if (istArt(t, QLatin1String(R"({"type":"ack")"))) {
                           ++acks;
                           letzterAckNs = seit();
                         } else if (istArt(t, QLatin1String(R"({"type":"error")"))) {
                           ++abgewiesen;
                         } else {
                           return;
                         }
                         if (gesendet < anzahl) sendeEine();
                       }),
      QObject::connect(&sender, &QWebSocket::disconnected, &sender, [&] { senderZu = true; }),
      QObject::connect(&empfaenger, &QWebSocket::disconnected, &empfaenger, [empfang] { empfang->zu = true; }),
      QObject::connect(&empfaenger, &QWebSocket::textMessageReceived, &empfaenger,
                       [empfang, &empfaenger, seit](const QString& t) {
                         if (!istArt(t, QLatin1String(R"({"type":"message")"))) return;
                         empfang->letzteNs = seit();
                         ++empfang->erhalten;
                         // Each delivery confirmed in its own frame, as the relay client does.
                         empfaenger.sendTextMessage(QStringLiteral(R"({"type":"empfangen","ids":[)") +
                                                    QString::number(qVon(t)) + QStringLiteral("]}"));
                       }),
  };
  for (int i = 0; i < std::min(fenster, anzahl); ++i) sendeEine();
  const bool fertig =
      warteBis([&] { return (acks + abgewiesen >= anzahl && empfang->erhalten >= acks) || senderZu || empfang->zu; });
  for (const auto& v : verbindungen) QObject::disconnect(v);
  faden.leere();
  if (!fertig || senderZu || empfang->zu || letzterAckNs == 0 || empfang->letzteNs == 0) return false;
  e.ackJeS += static_cast<double>(acks) * 1e9 / static_cast<double>(letzterAckNs);
  e.geliefertJeS += static_cast<double>(empfang->erhalten) * 1e9 / static_cast<double>(empfang->letzteNs);
  e.abgewiesen += abgewiesen;
  return true;
}

void berichte(benchmark::State& state, const std::string& name, const Ergebnis& summe) {
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  Ergebnis& e = ergebnisse()[name + "/" + std::to_string(state.range(0))];
  e = {summe.ackJeS / n, summe.geliefertJeS / n, summe.abgewiesen};
  state.counters["acked_je_s"] = e.ackJeS;
  state.counters["geliefert_je_s"] = e.geliefertJeS;
  state.counters["abgewiesen"] = static_cast<double>(e.abgewiesen);
}

void fenster(benchmark::State& state, const QString& programm, const std::string& name) {
  app();
  Relay relay(programm, qEnvironmentVariable("KELTO_BENCH_RELAY_OPTIONEN").split(QLatin1Char(' '), Qt::SkipEmptyParts));
  Paar paar(relay);
  auto& [ich, g1, g2, sender, empfaenger] = paar;
  Ergebnis summe;
  std::int64_t id = 0;
  EigenerFaden faden(empfaenger->ws);
  const auto cpuVorher = verbrauch(relay.pid()).first;
  const auto wandVorher = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!messe(sender->ws, empfaenger->ws, faden, ich.adresse, static_cast<int>(state.range(0)),
               nachrichtenJeDurchlauf(), summe, id)) {
      state.SkipWithError("line closed or messages missing");
      return;
    }
  }
  berichte(state, name, summe);
  // How busy the relay's one thread was (near 1: the relay's CPU decides the rates), and its CPU
  // time per message sent.
  const double cpu = verbrauch(relay.pid()).first - cpuVorher;
  state.counters["relay_cpu_anteil"] =
      cpu / std::chrono::duration<double>(std::chrono::steady_clock::now() - wandVorher).count();
  state.counters["relay_cpu_us_je_nachricht"] = id > 0 ? cpu * 1e6 / static_cast<double>(id) : 0;
}

void boden(benchmark::State& state) {
  app();
  QTemporaryDir ordner;
  QProcess server;
  server.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--boden-server"), ordner.path()});
  if (!server.waitForReadyRead(10000)) return state.SkipWithError("floor server did not start");
  const int port = server.readLine().trimmed().toInt();
  QWebSocket sender;
  QWebSocket empfaenger;
  sender.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/sender").arg(port)));
  empfaenger.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/empfaenger").arg(port)));
  warteBis([&] {
    return sender.state() == QAbstractSocket::ConnectedState && empfaenger.state() == QAbstractSocket::ConnectedState;
  });
  const QString an(56, QLatin1Char('a'));
  Ergebnis summe;
  std::int64_t id = 0;
  {
    EigenerFaden faden(empfaenger);
    for (auto _ : state) {
      if (!messe(sender, empfaenger, faden, an, static_cast<int>(state.range(0)), nachrichtenJeDurchlauf(), summe,
                 id)) {
        state.SkipWithError("floor: line closed or messages missing");
        break;
      }
    }
  }
  server.kill();
  server.waitForFinished();
  berichte(state, "boden", summe);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--boden-server") == 0) return bodenServer(QString::fromLocal8Bit(argv[2]));
  using kelto::bench::Ratio;
  const QString vorher = qEnvironmentVariable("KELTO_RELAY_VORHER");
  for (const int n : {64, 256}) {
    benchmark::RegisterBenchmark("fenster", fenster, kelto::test::RelayProzess::programm(), std::string("relay"))
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    if (!vorher.isEmpty()) {
      benchmark::RegisterBenchmark("fenster_vorher", fenster, vorher, std::string("vorher"))
          ->Arg(n)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark("fenster_boden", boden)->Arg(n)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  std::vector<Ratio> verhaeltnisse;
  for (const char* n : {"64", "256"}) {
    const std::string b = std::string("fenster_boden/") + n + "/real_time";
    verhaeltnisse.push_back(
        Ratio{std::string("relay / floor, window ") + n, std::string("fenster/") + n + "/real_time", {{b, 1}}, true});
    verhaeltnisse.push_back(Ratio{std::string("before: relay / floor, window ") + n,
                                  std::string("fenster_vorher/") + n + "/real_time",
                                  {{b, 1}},
                                  true});
  }
  const int rc = kelto::bench::runWithRatios(argc, argv, verhaeltnisse);
  // Rates of this run, and each against the floor's delivered/s at the same window.
  std::printf("\n%-18s %12s %14s %10s %18s %16s\n", "rates (one run)", "acked/s", "delivered/s", "refused",
              "delivered/acked", "delivered/floor");
  for (const auto& [name, e] : ergebnisse()) {
    const auto fensterText = name.substr(name.find('/') + 1);
    const auto b = ergebnisse().find("boden/" + fensterText);
    const double zumBoden =
        b != ergebnisse().end() && b->second.geliefertJeS > 0 ? e.geliefertJeS / b->second.geliefertJeS : 0;
    std::printf("%-18s %12.0f %14.0f %10lld %17.2fx %15.2fx\n", name.c_str(), e.ackJeS, e.geliefertJeS,
                static_cast<long long>(e.abgewiesen), e.ackJeS > 0 ? e.geliefertJeS / e.ackJeS : 0, zumBoden);
  }
  return rc;
}
