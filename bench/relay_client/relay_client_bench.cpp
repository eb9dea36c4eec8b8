// Messages per second from one device's relay client to another's through kelto-relay (its own
// process, TLS from a test CA), beside the same traffic between two scripted lines that do only
// what the protocol asks. Both send a batch of 1 KiB messages at once and end when every one is
// acknowledged, delivered and confirmed; the ratio is what the client adds to the server's cost.
#include "base/codec.h"
#include "core/net/netzweg.h"
#include "core/net/relay_client/relay_client.h"
#include "ratio_report.h"
#include "support/relay_prozess.h"
#include "support/run_task.h"
#include "tools/relay/relay_hilfe.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

namespace {

using namespace kelto;
using json::Json;
using relay::test::Geraet;
using relay::test::Identitaet;

constexpr int kStapel = 500;

// One relay with device 1 of a and of b listed and registered; rate limits off.
class Relay {
 public:
  Relay() {
    static int argc = 1;
    static char name[] = "bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    _r = std::make_unique<test::RelayProzess>();
    if (!_r->starte(0, {QStringLiteral("--ohne-bremse"), QStringLiteral("--log"), QStringLiteral("fehler")})) return;
    Netzweg::zusatzCa = _r->ca();
    for (const auto& [wer, g] : {std::pair{&a, &a1}, {&b, &b1}}) {
      RelayClient c = client(*wer, *g);
      test::runTask(
          c.setzeGeraeteliste(Geraeteliste::unterschreibe(1, {{1, g->roh(), {}}}, g->schluessel, wer->id, 1)));
      test::runTask(c.registriere(relay::test::buendel(*wer, std::nullopt, 1, 5)));
    }
    bereit = true;
  }
  ~Relay() { Netzweg::zusatzCa.reset(); }

  RelayClient client(const Identitaet& wer, const Geraet& g) const {
    RelayClient c(_r->relay, std::nullopt, wer.id.clone());
    c.geraeteSchluessel = g.schluessel.clone();
    return c;
  }
  std::unique_ptr<relay::test::TestLeitung> leitung(const Identitaet& wer, const Geraet& g) const {
    auto l = std::make_unique<relay::test::TestLeitung>(_r->ws(wer.adresse, std::nullopt), &_r->tls);
    l->melde(wer, &g, 1, false);
    l->naechster("auth_result");
    return l;
  }

  Identitaet a;
  Identitaet b;
  Geraet a1{1};
  Geraet b1{1};
  bool bereit = false;

 private:
  std::unique_ptr<test::RelayProzess> _r;
};

// Scripted lines: the batch as frames, confirmations collected per wake-up.
void server_allein(benchmark::State& state) {
  Relay relay;
  if (!relay.bereit) return state.SkipWithError("kelto-relay did not start");
  auto sender = relay.leitung(relay.a, relay.a1);
  auto empfaenger = relay.leitung(relay.b, relay.b1);
  const std::string inhalt = codec::base64Encode(QByteArray(1024, 'k')).toStdString();
  std::int64_t gesendet = 0;
  for (auto _ : state) {
    for (int i = 0; i < kStapel; ++i) {
      sender->sende(Json{{"type", "message"},
                         {"id", std::to_string(gesendet++)},
                         {"to", relay.b.adresse.toStdString()},
                         {"ciphertext", inhalt}});
    }
    int acks = 0;
    int erhalten = 0;
    sender->warte([&] {
      for (const Json& f : sender->rahmen) acks += f.value("type", std::string()) == "ack";
      sender->rahmen.clear();
      Json ids = Json::array();
      for (const Json& f : empfaenger->rahmen) {
        if (f.value("type", std::string()) == "message") ids.push_back(f["q"]);
      }
      empfaenger->rahmen.clear();
      erhalten += static_cast<int>(ids.size());
      if (!ids.empty()) empfaenger->sende(Json{{"type", "empfangen"}, {"ids", ids}});
      return (acks >= kStapel && erhalten >= kStapel) || sender->zu || empfaenger->zu;
    });
    if (acks < kStapel || erhalten < kStapel) return state.SkipWithError("line closed or messages missing");
  }
  state.SetItemsProcessed(gesendet);
}
BENCHMARK(server_allein)->Unit(benchmark::kMillisecond)->UseRealTime();

QCoro::Task<> alle(std::vector<QCoro::Task<>> sendungen) {
  for (auto& s : sendungen) co_await std::move(s);
}

// The messenger's clients: every send waits for its acknowledgement, b confirms each delivery.
void client_zu_client(benchmark::State& state) {
  Relay relay;
  if (!relay.bereit) return state.SkipWithError("kelto-relay did not start");
  RelayClient ca = relay.client(relay.a, relay.a1);
  RelayClient cb = relay.client(relay.b, relay.b1);
  int erhalten = 0;
  const async::Subscription abo = cb.events().listen([&](const RelayEreignis& e) {
    if (const auto m = std::dynamic_pointer_cast<const RelayMessage>(e)) {
      ++erhalten;
      if (m->q) cb.bestaetigeEmpfang(*m->q);
    }
  });
  const QByteArray kib(1024, 'k');
  std::int64_t gesendet = 0;
  try {
    test::runTask(ca.connect());
    test::runTask(cb.connect());
    for (auto _ : state) {
      erhalten = 0;
      std::vector<QCoro::Task<>> sendungen;
      for (int i = 0; i < kStapel; ++i) sendungen.push_back(ca.send(relay.b.adresse, kib));
      test::runTask(alle(std::move(sendungen)));
      gesendet += kStapel;
      if (!test::waitUntil([&] { return erhalten >= kStapel; })) {
        return state.SkipWithError("messages missing");
      }
    }
  } catch (const RelayException& e) {
    return state.SkipWithError(e.reason().toStdString().c_str());
  }
  state.SetItemsProcessed(gesendet);
  test::runTask(ca.dispose());
  test::runTask(cb.dispose());
}
BENCHMARK(client_zu_client)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using kelto::bench::Ratio;
  return kelto::bench::runWithRatios(argc, argv,
                                     {Ratio{"relay client a->b / scripted lines (500 msgs)",
                                            "client_zu_client/real_time",
                                            {{"server_allein/real_time", 1}},
                                            true}});
}
