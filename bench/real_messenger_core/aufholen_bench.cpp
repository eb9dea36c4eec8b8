// Catching up: an installation that was offline while texts from three contacts queued at
// kelto-relay connects; the time from the connect until every text is stored and
// acknowledged (nothing left gathered for a commit), on disk. Beside it, in the same run, the
// same number of decryptions from three peers and the same inserts in gathered commits, alone.
// The counter quittungen_weg_x is the time until every receipt has left the outbox, in
// multiples of the catch-up's.
// Texts from KELTO_BENCH_AUFHOLEN_TEXTE (10,000 by default).
#include "core/crypto/key_derivation.h"
#include "core/real_messenger_core/versand.h"
#include "core/store/chat_repository/chat_repository.h"
#include "core/store/encrypted_database.h"
#include "core/store/signal_store.h"
#include "ratio_report.h"
#include "real_messenger_core/zwei_kerne.h"
#include "relay/relay_last.h"
#include "signal/in_memory_stores.h"
#include "signal/session.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>

#include <array>
#include <cstdio>
#include <set>
#include <vector>

namespace {

using namespace kelto;

constexpr int kSender = 3;
// Texts gathered into one commit in the floor, as a burst from the relay is gathered.
constexpr int kJeCommit = 256;
constexpr std::int64_t kJetzt = 1'760'000'000'000;

// With KELTO_BENCH_PERF_CTL naming the control fifo of `perf record --control fifo:...` (started
// with -D -1), only the measured catch-up is recorded.
void perfSchalte(const char* befehl) {
  const QByteArray pfad = qgetenv("KELTO_BENCH_PERF_CTL");
  if (pfad.isEmpty()) return;
  if (FILE* f = std::fopen(pfad.constData(), "w")) {
    std::fputs(befehl, f);
    std::fclose(f);
  }
}

int texte() {
  bool ok = false;
  const int zahl = qEnvironmentVariableIntValue("KELTO_BENCH_AUFHOLEN_TEXTE", &ok);
  return ok && zahl > 0 ? zahl : 10'000;
}

// The receiver (a) and three senders on one relay, each sender a contact of the receiver with
// a session already in place.
struct Aufbau {
  test::RelayProzess relay;
  QTemporaryDir ordner;
  bench::Seite a;
  std::array<bench::Seite, kSender> sender;

  bool starte() {
    if (!relay.starte(0, {QStringLiteral("--ohne-bremse"), QStringLiteral("--log"), QStringLiteral("fehler")})) {
      return false;
    }
    Netzweg::zusatzCa = relay.ca();
    RealMessengerCore::_erlaubeMehrereKerne(true);
    std::vector<bench::Seite*> alle{&a};
    for (bench::Seite& s : sender) alle.push_back(&s);
    int nummer = 0;
    for (bench::Seite* s : alle) {
      if (!bench::starteSeite(*s, relay, ordner.filePath(QStringLiteral("%1/kelto.db").arg(nummer++)))) return false;
    }
    // Each first text is stored and its delivery receipt is back at its sender before the
    // receiver goes offline: a sender holds back later texts while an earlier one is not known
    // to have arrived.
    std::set<QString> unbestaetigt;
    std::vector<async::Subscription> abos;
    for (bench::Seite& s : sender) {
      abos.push_back(s.kern->messageStatusUpdates().listen([&](const MessageStatusUpdate& u) {
        if (u.status() == MessageStatus::delivered || u.status() == MessageStatus::read)
          unbestaetigt.erase(u.messageId());
      }));
    }
    for (bench::Seite& s : sender) {
      a.kern->_chatRepo()->speichereKontakt(Contact(s.adresse, zeitAusMillis(1), ContactState::active));
      s.kern->_chatRepo()->speichereKontakt(Contact(a.adresse, zeitAusMillis(1), ContactState::active));
      unbestaetigt.insert(
          test::runTask(s.kern->sendMessage(a.adresse, QStringLiteral("Hallo"), std::nullopt, false, std::nullopt))
              .id());
    }
    return bench::relay_last::warteBis([&] { return gespeichert() >= kSender && unbestaetigt.empty(); });
  }
  // Texts of others stored at the receiver, from the kept unread counts.
  std::int64_t gespeichert() const {
    std::int64_t n = 0;
    for (const auto& [chat, zahl] : a.kern->_chatRepo()->ungelesenJeChat()) n += zahl;
    return n;
  }
  void ende() {
    std::vector<bench::Seite*> alle{&a};
    for (bench::Seite& s : sender) alle.push_back(&s);
    for (bench::Seite* s : alle) {
      if (s->kern) test::runTask(s->kern->dispose());
      s->kern.reset();
    }
    RealMessengerCore::_erlaubeMehrereKerne(false);
    Netzweg::zusatzCa.reset();
  }
};

Aufbau* gAufbau = nullptr;

void aufholen(benchmark::State& state) {
  Aufbau& x = *gAufbau;
  const int n = texte();
  for (auto _ : state) {
    state.PauseTiming();
    test::runTask(x.a.kern->disconnect());
    std::set<QString> offen;
    std::vector<async::Subscription> abos;
    for (bench::Seite& s : x.sender) {
      abos.push_back(s.kern->messageStatusUpdates().listen([&](const MessageStatusUpdate& u) {
        if (u.status() != MessageStatus::sending) offen.erase(u.messageId());
      }));
    }
    for (int i = 0; i < n; ++i) {
      bench::Seite& s = x.sender[static_cast<std::size_t>(i % kSender)];
      offen.insert(test::runTask(s.kern->sendMessage(x.a.adresse, QStringLiteral("Aufholen %1").arg(i), std::nullopt,
                                                     false, std::nullopt))
                       .id());
    }
    if (!bench::relay_last::warteBis([&] { return offen.empty(); })) {
      state.SkipWithError("nicht alle Texte beim Relay");
      break;
    }
    for (async::Subscription& abo : abos) abo.cancel();
    // The contacts are other installations: their handling of the receipts that come back does
    // not share this process's thread with the receiver while it is measured.
    for (bench::Seite& s : x.sender) test::runTask(s.kern->disconnect());
    const std::int64_t vorher = x.gespeichert();
    // Counted from the stream a new stored message is announced on, after its commit.
    std::int64_t neu = 0;
    async::Subscription eingang = x.a.kern->incomingMessages().listen([&](const Message&) { ++neu; });
    state.ResumeTiming();
    perfSchalte("enable\n");
    QElapsedTimer uhr;
    uhr.start();
    test::runTask(x.a.kern->connect());
    if (!bench::relay_last::warteBis([&] { return neu >= n && !x.a.kern->_db()->sammelt(); })) {
      state.SkipWithError("nicht alle Texte gespeichert");
      break;
    }
    perfSchalte("disable\n");
    state.PauseTiming();
    // The receipts, each after its delay: from the connect until the outbox is empty, against
    // the catch-up's own time.
    const double aufgeholt = static_cast<double>(uhr.nsecsElapsed());
    if (!bench::relay_last::warteBis([&] { return x.a.kern->_chatRepo()->ausgang().empty(); })) {
      state.SkipWithError("Quittungen bleiben im Ausgang");
      break;
    }
    state.counters["quittungen_weg_x"] = static_cast<double>(uhr.nsecsElapsed()) / aufgeholt;
    eingang.cancel();
    if (x.gespeichert() != vorher + n) state.SkipWithError("gemeldet, aber nicht gespeichert");
    for (bench::Seite& s : x.sender) test::runTask(s.kern->connect());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The floor: `n` messages from three peers decrypted by the protocol layer, and the same texts
// inserted through the repository with the receiver store's delta, gathered into commits. With
// range(0) 1 the rows are those the catch-up stores: the contacts' addresses as chat and sender,
// random message ids as senders draw them. With 0 they have short chat names and ids in
// ascending order, which keep every index small and append only (the floor of earlier runs).
void entschluesselnUndSpeichern(benchmark::State& state) {
  const bool echteZeilen = state.range(0) != 0;
  using namespace signalproto;
  const int n = texte();
  InMemorySignalStore empfaenger{IdentityKeyPair::generate(), 1};
  const ProtocolAddress empfaengerAdresse{QStringLiteral("a"), 1};
  std::vector<std::unique_ptr<InMemorySignalStore>> peers;
  std::vector<ProtocolAddress> adressen;
  for (int p = 0; p < kSender; ++p) {
    peers.push_back(std::make_unique<InMemorySignalStore>(IdentityKeyPair::generate(), 2 + p));
    adressen.push_back(ProtocolAddress{QStringLiteral("p%1").arg(p), 1});
    const IdentityKeyPair identitaet = empfaenger.identity.getIdentityKeyPair();
    const auto id = static_cast<std::uint32_t>(p + 1);
    const PreKeyRecord preKey = PreKeyRecord::generate(id);
    const SignedPreKeyRecord signedPreKey = SignedPreKeyRecord::generate(id, identitaet.privateKey(), kJetzt);
    const KyberPreKeyRecord kyber = KyberPreKeyRecord::generate(id, identitaet.privateKey(), kJetzt);
    empfaenger.preKeys.storePreKey(preKey);
    empfaenger.signedPreKeys.storeSignedPreKey(signedPreKey);
    empfaenger.kyberPreKeys.storeKyberPreKey(kyber, true);
    Stores stores = peers.back()->stores();
    processPreKeyBundle(
        empfaengerAdresse,
        PreKeyBundle(1, 1, id, preKey.publicKey(), id, signedPreKey.publicKey(), signedPreKey.signature(),
                     identitaet.publicKey(), id, kyber.publicKey(), kyber.signature()),
        kJetzt, stores);
    Stores beimEmpfaenger = empfaenger.stores();
    decrypt(adressen.back(),
            PreKeySignalMessage::deserialize(encrypt(empfaengerAdresse, "hallo", kJetzt, stores).serialized),
            beimEmpfaenger);
    Stores zurueck = empfaenger.stores();
    decrypt(empfaengerAdresse, SignalMessage::deserialize(encrypt(adressen.back(), "hi", kJetzt, zurueck).serialized),
            stores);
  }
  QTemporaryDir ordner(gAufbau->ordner.filePath(QStringLiteral("boden-XXXXXX")));
  async::ManualClock uhr(kJetzt * 1000);
  auto db = EncryptedDatabase::open(ordner.filePath(QStringLiteral("kelto.db")), randomSecret(32));
  ChatRepository repo(*db, uhr);
  KeltoSignalStore store(SignalIdentityBridge::fromDerived(KeyDerivation::fromSeedSync(randomSecret(64)), 4711),
                         SignalStoreState{});
  const PreKeyRecord geaendert = PreKeyRecord::generate(1);
  int runde = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<QByteArray> umschlaege;
    std::vector<QString> kennungen;
    for (int i = 0; i < n; ++i) {
      kennungen.push_back(echteZeilen ? KernVersandSchritte::_neueId() : QStringLiteral("r%1-%2").arg(runde).arg(i));
      Stores stores = peers[static_cast<std::size_t>(i % kSender)]->stores();
      umschlaege.push_back(
          encrypt(empfaengerAdresse, QStringLiteral("Aufholen %1").arg(i).toUtf8(), kJetzt, stores).serialized);
    }
    state.ResumeTiming();
    Stores beimEmpfaenger = empfaenger.stores();
    for (int anfang = 0; anfang < n; anfang += kJeCommit) {
      EncryptedDatabase::Sammelabschnitt abschnitt(*db);
      for (int i = anfang; i < std::min(n, anfang + kJeCommit); ++i) {
        const auto p = static_cast<std::size_t>(i % kSender);
        const QByteArray klartext =
            decrypt(adressen[p], SignalMessage::deserialize(umschlaege[static_cast<std::size_t>(i)]), beimEmpfaenger);
        store.storePreKey(1, geaendert);  // the session record a ratchet step rewrites
        const QString chat = echteZeilen ? gAufbau->sender[p].adresse : adressen[p].name;
        repo.speichereEmpfangen(Message(kennungen[static_cast<std::size_t>(i)], chat, chat, QString::fromUtf8(klartext),
                                        MessageKind::text, false, zeitAusMillis(kJetzt + i), MessageStatus::delivered),
                                store, std::nullopt);
      }
      abschnitt.ende();
      db->schliesseSammlung();
    }
    ++runde;
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

int main(int argc, char** argv) {
  kelto::bench::app();
  Aufbau aufbau;
  if (!aufbau.starte()) {
    std::fprintf(stderr, "kelto-relay oder die Kerne starten nicht: %s\n", qPrintable(aufbau.relay.log));
    aufbau.ende();
    return 1;
  }
  gAufbau = &aufbau;
  benchmark::RegisterBenchmark("aufholen", aufholen)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("entschluesseln_und_speichern", entschluesselnUndSpeichern)
      ->Arg(1)
      ->Arg(0)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  const int rc =
      kelto::bench::runWithRatios(argc, argv,
                                  {kelto::bench::Ratio{"catching up / decryptions and inserts alone",
                                                       "aufholen/iterations:1/real_time",
                                                       {{"entschluesseln_und_speichern/1/iterations:1/real_time", 1}},
                                                       true},
                                   kelto::bench::Ratio{"catching up / the same with short keys",
                                                       "aufholen/iterations:1/real_time",
                                                       {{"entschluesseln_und_speichern/0/iterations:1/real_time", 1}},
                                                       true}});
  gAufbau = nullptr;
  aufbau.ende();
  return rc;
}
