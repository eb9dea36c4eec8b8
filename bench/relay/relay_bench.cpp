// Messages per second through kelto-relay between two scripted devices on loopback: 1 KiB
// messages sent, acknowledged after the durable group commit, delivered and confirmed. The
// server runs as its own process, so its CPU time and memory are measured alone.
#include "base/codec.h"
#include "relay_hilfe.h"
#include "support/relay_prozess.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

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
  Relay() {
    ohneTls = true;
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

void nachrichten(benchmark::State& state) {
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  Relay relay;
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
  const QByteArray kib(1024, 'k');
  const std::string inhalt = codec::base64Encode(kib).toStdString();
  std::int64_t gesendet = 0;
  const auto start = verbrauch(relay.pid());
  constexpr int kStapel = 1000;
  for (auto _ : state) {
    for (int i = 0; i < kStapel; ++i) {
      sender->sende(Json{{"type", "message"},
                         {"id", std::to_string(gesendet + i)},
                         {"to", ich.adresse.toStdString()},
                         {"to_device", 2},
                         {"ciphertext", inhalt}});
    }
    gesendet += kStapel;
    std::size_t acks = 0;
    std::size_t erhalten = 0;
    warteBis([&] {
      Json ids = Json::array();
      for (const Json& r : empfaenger->rahmen) {
        if (r.value("type", std::string()) == "message") ids.push_back(r["q"]);
      }
      erhalten += ids.size();
      empfaenger->rahmen.clear();
      if (!ids.empty()) empfaenger->sende(Json{{"type", "empfangen"}, {"ids", ids}});
      acks += sender->rahmen.size();
      sender->rahmen.clear();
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
BENCHMARK(nachrichten)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
