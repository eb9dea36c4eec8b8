#pragma once

// Messages per second through kelto-relay between two scripted devices on loopback: 1 KiB
// messages sent, acknowledged after the durable group commit, delivered and confirmed. The
// server runs as its own process, so its CPU time and memory are measured alone. The devices
// read frames by their first bytes only, so the relay rather than the bench is measured.
// `nachrichten` is the relay's own figure, which other benchmarks set their results against.

#include "base/codec.h"
#include "bench_app.h"
#include "relay_hilfe.h"
#include "support/relay_prozess.h"
#include "support/warte_bis.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <fstream>
#include <functional>
#include <sstream>

namespace kelto::bench::relay_last {

using namespace kelto::relay::test;

// The tests' wait, with two minutes against a hang.
inline bool warteBis(const std::function<bool()>& bedingung) { return kelto::test::warteBis(bedingung, 120'000); }

// CPU seconds (user + system) and resident bytes of a process, from /proc.
inline std::pair<double, double> verbrauch(qint64 pid) {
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

// kelto-relay on plain loopback (the measurement is the server's, not the handshake's) or over
// TLS with `mitTls`, without its rate limits unless `mitBremsen` asks for the defaults.
class Relay : public kelto::test::RelayProzess {
 public:
  // `grenze`: the open-file limit of the process, soft and hard.
  explicit Relay(const QString& pfad, const QStringList& mehr = {}, bool mitBremsen = false, bool mitTls = false,
                 std::optional<std::pair<int, int>> grenze = std::nullopt) {
    ohneTls = !mitTls;
    anderesProgramm = pfad;
    if (grenze) {
      dateiGrenze = grenze->first;
      dateiGrenzeHart = grenze->second;
    }
    QStringList argumente{QStringLiteral("--log"), QStringLiteral("fehler"), QStringLiteral("--geraete-max"),
                          QStringLiteral("127")};
    if (!mitBremsen) argumente.prepend(QStringLiteral("--ohne-bremse"));
    starte(0, argumente + mehr);
  }

  Json post(const QString& pfad, const Json& body) { return http("POST", pfad, body); }
  void registriere(const Identitaet& wer, const Geraet& g) {
    Json c{{"user_id", wer.adresse.toStdString()}, {"device_id", g.id}};
    const QByteArray nonce = codec::base64Decode(
        QString::fromStdString(post(QStringLiteral("/register/challenge"), c)["nonce"].get<std::string>()));
    post(QStringLiteral("/register"), registrierung(wer, &g, buendel(wer, g.id, 1, 1), nonce));
  }
  std::unique_ptr<TestLeitung> melde(const Identitaet& wer, const Geraet& g) {
    auto l = std::make_unique<TestLeitung>(ws(wer.adresse, g.id), ohneTls ? nullptr : &tls);
    l->melde(wer, &g, g.id, true);
    l->naechster("auth_result");
    return l;
  }
  qint64 pid() { return prozess().processId(); }
  // The data folder the relay was given (unused with --im-speicher).
  QString daten() const {
    const QStringList a = grundArgumente(0);
    return a.value(a.indexOf(QStringLiteral("--daten")) + 1);
  }
};

// One identity with devices 1 and 2 registered and logged in, on `sender` and `empfaenger`.
// Their frames are from here on read by their first bytes, not as JSON.
struct Paar {
  explicit Paar(Relay& relay) {
    relay.post(QStringLiteral("/geraeteliste"), ich.liste(1, {&g1, &g2}, g1));
    relay.registriere(ich, g1);
    relay.registriere(ich, g2);
    sender = relay.melde(ich, g1);
    empfaenger = relay.melde(ich, g2);
    QObject::disconnect(&sender->ws, &QWebSocket::textMessageReceived, sender.get(), nullptr);
    QObject::disconnect(&empfaenger->ws, &QWebSocket::textMessageReceived, empfaenger.get(), nullptr);
  }

  Identitaet ich;
  Geraet g1{1};
  Geraet g2{2};
  std::unique_ptr<TestLeitung> sender;
  std::unique_ptr<TestLeitung> empfaenger;
};

inline constexpr int kStapel = 1000;

// A frame's kind by its first bytes (the relay writes "type" first); the q of a delivery.
inline bool istArt(const QString& t, QLatin1String art) { return t.startsWith(art); }
inline std::int64_t qVon(const QString& t) {
  const auto i = t.lastIndexOf(QLatin1String(R"("q":)"));
  return i < 0 ? -1 : QStringView(t).mid(i + 4).chopped(1).toLongLong();
}

inline void nachrichten(benchmark::State& state, const QString& programm) {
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

}  // namespace kelto::bench::relay_last
