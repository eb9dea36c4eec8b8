// The open wallet against an Esplora server on loopback that keeps a small chain.
#include "core/wallet/wallet.h"

#include "base/async/clock.h"
#include "support/esplora_server.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <set>

namespace kelto::wallet {
namespace {

using json::Json;
using test::EsploraServer;
using test::fehlerTextVon;
using test::runTask;
using test::SkriptAntwort;
using test::waitUntil;

// A well-known BIP39 phrase with a valid checksum; published addresses exist for it, which the
// first test compares with.
constexpr auto kWoerter =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// Runs the opening to its end and hands back the wallet. The function gesperrt tells whether
// requests are blocked; it is a function and not a value because the answer may change while the
// wallet is open.
std::unique_ptr<Wallet> oeffne(
    const QString& esplora, BitcoinNetz netz = BitcoinNetz::regtest,
    std::function<bool()> gesperrt = [] { return false; }) {
  WalletDaten daten(SecretBytes::copyOf(kWoerter), netz, esplora);
  return runTask(Wallet::aus(std::move(daten), std::move(gesperrt)));
}

class WalletTest : public ::testing::Test {
 protected:
  // The indexes of chain `kette` whose address the server was asked about.
  std::set<std::uint32_t> nachgefragt(std::uint32_t kette) {
    std::set<std::uint32_t> indizes;
    for (std::uint32_t i = 0; i < 100; ++i) {
      const QByteArray pfad = "/address/" + wallet->adresse(kette, i).toLatin1();
      for (const QByteArray& p : server.pfade) {
        // Compares the whole path, so requests below an address, such as its /utxo, do not count
        // as a look-up by the scan.
        if (p == pfad) indizes.insert(i);
      }
    }
    return indizes;
  }
  // The indexes 0 to n-1, so bis(20) ends at 19.
  static std::set<std::uint32_t> bis(std::uint32_t n) {
    std::set<std::uint32_t> s;
    for (std::uint32_t i = 0; i < n; ++i) s.insert(i);
    return s;
  }

  // Declared before the wallet, whose initialiser needs the server's address. Destruction runs the
  // other way, so the server outlives the wallet.
  EsploraServer server;
  std::unique_ptr<Wallet> wallet = oeffne(server.basis());
};

TEST_F(WalletTest, KeysAndAddressesFollowTheAccountKey) {
  // The published BIP84 addresses of these words on the main network.
  auto haupt = oeffne(server.basis(), BitcoinNetz::mainnet);
  EXPECT_EQ(haupt->adresse(0, 0), QStringLiteral("bc1qcr8te4kr609gcawutmrza0j4xv80jy8z306fyu"));
  EXPECT_EQ(haupt->adresse(0, 1), QStringLiteral("bc1qnjg0jd8228aq7egyzacy8cys3knf9xvrerkf9g"));
  EXPECT_EQ(haupt->adresse(1, 0), QStringLiteral("bc1q8c6fshw2dlwun7ekn9qwf37cu2rn755upcp6el"));
  // The regtest account lies under coin type 1.
  EXPECT_EQ(wallet->schluessel(0, 5).oeffentlicherSchluessel(),
            wallet->konto().kind(0).kind(5).oeffentlicherSchluessel());
  EXPECT_TRUE(wallet->adresse(0, 0).startsWith(QStringLiteral("bcrt1q")));
  EXPECT_NE(wallet->adresse(0, 0), wallet->adresse(1, 0));
  // There is no state before the first refresh, and neither opening nor deriving addresses has
  // asked the server anything.
  EXPECT_FALSE(wallet->stand().has_value());
  EXPECT_TRUE(server.pfade.empty());
}

TEST_F(WalletTest, EmptyWalletLooksAtTwentyAddressesPerChain) {
  const WalletStand stand = runTask(wallet->aktualisiere());
  EXPECT_EQ(nachgefragt(0), bis(20));
  EXPECT_EQ(nachgefragt(1), bis(20));
  // Two chains of twenty look-ups and nothing else: unused addresses are not asked for coins or
  // history.
  EXPECT_EQ(server.pfade.size(), 40u);
  EXPECT_EQ(stand.bestaetigt, 0);
  EXPECT_EQ(stand.unbestaetigt, 0);
  EXPECT_TRUE(stand.muenzen.empty());
  EXPECT_TRUE(stand.buchungen.empty());
  EXPECT_EQ(stand.empfangsAdresse, wallet->adresse(0, 0));
  EXPECT_EQ(stand.wechselAdresse, wallet->adresse(1, 0));
  // The refresh both returns the state and keeps it in the wallet.
  ASSERT_TRUE(wallet->stand().has_value());
  EXPECT_EQ(wallet->stand()->empfangsAdresse, stand.empfangsAdresse);
}

TEST(WalletLueckeTest, ScanStopsTwentyUnusedAddressesAfterTheLastUsedOne) {
  struct Fall {
    const char* name;
    std::vector<std::uint32_t> empfang;
    std::vector<std::uint32_t> wechsel;
    std::uint32_t empfangGesehen;  // receive indexes 0 … n-1 are looked at
    std::uint32_t wechselGesehen;
    // One past the last used index, even if earlier ones are unused: with 0 and 25 used the next
    // is 26.
    std::uint32_t naechsterEmpfang;
    std::uint32_t naechsterWechsel;
    std::size_t gefunden;  // coins found
  };
  // The scan goes in steps of ten. The numbers looked at are the last used index plus one plus
  // twenty, rounded up to the next ten: index 0 gives 21 and so 30, index 25 gives 46 and so 50,
  // index 19 gives exactly 40. A coin on index 20 of an otherwise unused chain is not found,
  // because the scan ends after index 19.
  const Fall faelle[] = {
      {"receive 0 only", {0}, {}, 30, 20, 1, 0, 1},
      {"receive 0 and 25", {0, 25}, {}, 50, 20, 26, 0, 2},
      {"receive 19", {19}, {}, 40, 20, 20, 0, 1},
      {"receive 9 and 29: each within the gap of the one before", {9, 29}, {}, 50, 20, 30, 0, 2},
      {"receive 20 lies beyond the gap of an unused chain", {20}, {}, 20, 20, 0, 0, 0},
      {"change 3", {}, {3}, 20, 30, 0, 4, 1},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EsploraServer server;
    auto wallet = oeffne(server.basis());
    // With a height the payment is confirmed, without one, as in the next loop, it is not. The sum
    // at the end of the case therefore covers both balances.
    for (std::uint32_t i : f.empfang) server.zahleAn(wallet->adresse(0, i), 10'000, 90);
    for (std::uint32_t i : f.wechsel) server.zahleAn(wallet->adresse(1, i), 10'000);
    const WalletStand stand = runTask(wallet->aktualisiere());

    std::set<std::uint32_t> empfang;
    std::set<std::uint32_t> wechsel;
    // Goes beyond the largest expected count of 50, so a scan that runs on too far is noticed.
    for (std::uint32_t i = 0; i < 60; ++i) {
      for (const QByteArray& p : server.pfade) {
        if (p == "/address/" + wallet->adresse(0, i).toLatin1()) empfang.insert(i);
        if (p == "/address/" + wallet->adresse(1, i).toLatin1()) wechsel.insert(i);
      }
    }
    EXPECT_EQ(empfang.size(), f.empfangGesehen);
    // The count and the highest index together show that the range has no holes.
    EXPECT_EQ(empfang.empty() ? 0 : *empfang.rbegin() + 1, f.empfangGesehen);
    EXPECT_EQ(wechsel.size(), f.wechselGesehen);
    EXPECT_EQ(wechsel.empty() ? 0 : *wechsel.rbegin() + 1, f.wechselGesehen);
    EXPECT_EQ(stand.empfangsAdresse, wallet->adresse(0, f.naechsterEmpfang));
    EXPECT_EQ(stand.wechselAdresse, wallet->adresse(1, f.naechsterWechsel));
    // Coins are found exactly on the addresses the scan reached.
    EXPECT_EQ(stand.muenzen.size(), f.gefunden);
    EXPECT_EQ(stand.bestaetigt + stand.unbestaetigt, 10'000 * static_cast<std::int64_t>(f.gefunden));
  }
}

Json tx(const char* txid, Json vin, Json vout, Json status) {
  return {{"txid", txid}, {"vin", std::move(vin)}, {"vout", std::move(vout)}, {"status", std::move(status)}};
}
// The first two arguments name the output being spent. Its address and value come along in
// prevout, so what leaves the wallet can be worked out without fetching the earlier transaction.
Json eingang(const char* vorher, int vout, const QString& adresse, std::int64_t wert) {
  return {{"txid", vorher},
          {"vout", vout},
          {"prevout", {{"scriptpubkey_address", adresse.toStdString()}, {"value", wert}}}};
}
Json ausgang(const QString& adresse, std::int64_t wert) {
  return {{"scriptpubkey_address", adresse.toStdString()}, {"value", wert}};
}
// Adds the height to the time, so that each block gets its own: height 820 gives 1,700,000,820.
Json imBlock(std::int64_t h) { return {{"confirmed", true}, {"block_height", h}, {"block_time", 1'700'000'000 + h}}; }

// The net amount is what own addresses receive minus what they spend, so a fee paid by the wallet
// is part of it. For b815 that is 29,000 - 50,000 = -21,000, and for d000 28,700 - 29,000 = -300.
// Two outputs to the same address add up: c820 gives 4,000 + 500.
TEST_F(WalletTest, HistoryNetAmountsAndOrder) {
  const QString e0 = wallet->adresse(0, 0);
  const QString e1 = wallet->adresse(0, 1);
  const QString w0 = wallet->adresse(1, 0);
  const QString fremd = QStringLiteral("bcrt1qfremd");
  server.kenne(
      tx("a700", Json::array({eingang("0700", 0, fremd, 60'000)}), Json::array({ausgang(e0, 50'000)}), imBlock(700)));
  // Paid out from e0 with change to w0 and a fee of 1,000.
  server.kenne(tx("b815", Json::array({eingang("a700", 0, e0, 50'000)}),
                  Json::array({ausgang(fremd, 20'000), ausgang(w0, 29'000)}), imBlock(815)));
  server.kenne(tx("c820", Json::array({eingang("0820", 0, fremd, 5'000)}),
                  Json::array({ausgang(e1, 4'000), ausgang(e1, 500)}), imBlock(820)));
  // Between own addresses: only the fee leaves.
  server.kenne(tx("d000", Json::array({eingang("b815", 1, w0, 29'000)}), Json::array({ausgang(e1, 28'700)}),
                  {{"confirmed", false}}));
  // A status that is no object counts as unconfirmed.
  server.kenne(tx("e000", Json::array({eingang("0e00", 3, fremd, 1)}), Json::array({ausgang(e0, 1'000)}), 7));

  const WalletStand stand = runTask(wallet->aktualisiere());
  std::vector<std::pair<QString, std::int64_t>> buchungen;
  for (const WalletBuchung& b : stand.buchungen) buchungen.emplace_back(b.txid, b.netto);
  // Seen on e0, e1 and w0, each is listed once; unconfirmed first, then the highest block.
  ASSERT_EQ(buchungen.size(), 5u);
  EXPECT_FALSE(stand.buchungen[0].bestaetigt);
  EXPECT_FALSE(stand.buchungen[1].bestaetigt);
  // Put into a set because the order of the two unconfirmed entries is left open.
  const std::set<std::pair<QString, std::int64_t>> vorn(buchungen.begin(), buchungen.begin() + 2);
  EXPECT_EQ(vorn, (std::set<std::pair<QString, std::int64_t>>{{QStringLiteral("d000"), -300},
                                                              {QStringLiteral("e000"), 1'000}}));
  EXPECT_EQ(std::vector(buchungen.begin() + 2, buchungen.end()),
            (std::vector<std::pair<QString, std::int64_t>>{
                {QStringLiteral("c820"), 4'500}, {QStringLiteral("b815"), -21'000}, {QStringLiteral("a700"), 50'000}}));
  EXPECT_EQ(stand.buchungen[2].hoehe, 820);
  EXPECT_EQ(stand.buchungen[2].zeit, QDateTime::fromSecsSinceEpoch(1'700'000'820, Qt::UTC));
  // An entry without a block has no height at all, rather than zero.
  EXPECT_EQ(stand.buchungen[0].hoehe, std::nullopt);

  // Unspent: e1's two outputs of c820, d000's output to e1 and e000's output to e0.
  std::multiset<std::int64_t> werte;
  for (const Muenze& m : stand.muenzen) werte.insert(m.wert);
  EXPECT_EQ(werte, (std::multiset<std::int64_t>{500, 1'000, 4'000, 28'700}));
  // Confirmed are the two outputs of c820; 28,700 and 1,000 wait for a block. The outputs a700 and
  // b815 paid to the wallet are spent by later transactions and count nowhere, even though the
  // last of these is itself unconfirmed.
  EXPECT_EQ(stand.bestaetigt, 4'500);
  EXPECT_EQ(stand.unbestaetigt, 29'700);
  // A chain moves on when its address has been used, also by an unconfirmed payment or by one
  // whose coin is already spent.
  EXPECT_EQ(stand.empfangsAdresse, wallet->adresse(0, 2));
  EXPECT_EQ(stand.wechselAdresse, wallet->adresse(1, 1));
}

TEST_F(WalletTest, AFailedRequestFailsTheRefreshAndKeepsTheStateBefore) {
  server.zahleAn(wallet->adresse(0, 0), 70'000, 95);
  const WalletStand vorher = runTask(wallet->aktualisiere());
  ASSERT_EQ(vorher.bestaetigt, 70'000);
  server.zahleAn(wallet->adresse(0, 1), 5'000);
  // The look-ups of the scan still succeed and only the request for the coins fails. The new
  // payment of 5,000 is already visible by then, so the kept state may be replaced only once the
  // whole refresh is through.
  server.stoerungen["/address/" + wallet->adresse(0, 0).toLatin1() + "/utxo"] = {500, "kaputt"};
  EXPECT_EQ(fehlerTextVon(wallet->aktualisiere()), QStringLiteral("EsploraFehler: kaputt"));
  ASSERT_TRUE(wallet->stand().has_value());
  EXPECT_EQ(wallet->stand()->bestaetigt, 70'000);
  EXPECT_EQ(wallet->stand()->unbestaetigt, 0);
  // Index 1 has been paid by now, but the address shown stays the one from the last complete
  // refresh.
  EXPECT_EQ(wallet->stand()->empfangsAdresse, wallet->adresse(0, 1));
  // A failing look-up during the scan fails it the same way.
  server.stoerungen.clear();
  // Change index 13 is among the first twenty, so even an unused chain asks for it.
  server.stoerungen["/address/" + wallet->adresse(1, 13).toLatin1()] = {503, "besetzt"};
  EXPECT_EQ(fehlerTextVon(wallet->aktualisiere()), QStringLiteral("EsploraFehler: besetzt"));
  EXPECT_EQ(wallet->stand()->unbestaetigt, 0);
}

TEST_F(WalletTest, TorBlocksTheRefresh) {
  // The lock is asked before any connection is opened, which the count of zero at the end shows.
  auto gesperrt = oeffne(server.basis(), BitcoinNetz::regtest, [] { return true; });
  EXPECT_EQ(fehlerTextVon(gesperrt->aktualisiere()), QStringLiteral("TorGesperrt"));
  EXPECT_FALSE(gesperrt->stand().has_value());
  EXPECT_EQ(server.http().verbindungen, 0);
}

TEST_F(WalletTest, PaymentCheckAgainstTheServer) {
  const QString an = wallet->adresse(0, 3);
  // The tip counts as a confirmation of its own block: 105 - 100 + 1 = 6.
  server.hoehe = 105;
  const QString bestaetigt = server.zahleAn(an, 12'345, 100);
  const QString offen = server.zahleAn(an, 1'000);
  // Confirmed, but without a height, so the number of confirmations cannot be worked out.
  server.kenne(tx("f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0", Json::array(),
                  Json::array({ausgang(an, 777)}), {{"confirmed", true}}));

  const Zahlungspruefung p = runTask(wallet->pruefeZahlung(bestaetigt, an));
  EXPECT_EQ(p.anAdresse, 12'345);
  EXPECT_EQ(p.bestaetigungen, 6);
  EXPECT_EQ(p.zeit, QDateTime::fromSecsSinceEpoch(1'700'000'000 + 100 * 600, Qt::UTC));
  EXPECT_EQ(runTask(wallet->pruefeZahlung(offen, an)).bestaetigungen, 0);
  // A payment that exists but pays another address is no failure; its amount to this address is
  // zero.
  EXPECT_EQ(runTask(wallet->pruefeZahlung(bestaetigt, wallet->adresse(0, 4))).anAdresse, 0);

  server.pfade.clear();
  const Zahlungspruefung ohneHoehe = runTask(
      wallet->pruefeZahlung(QStringLiteral("f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"), an));
  EXPECT_TRUE(ohneHoehe.gefunden);
  EXPECT_EQ(ohneHoehe.anAdresse, 777);
  // Stays empty instead of 0, because 0 means unconfirmed, as for the open payment above.
  EXPECT_EQ(ohneHoehe.bestaetigungen, std::nullopt);
  EXPECT_EQ(server.pfade.size(), 1u);  // no tip height asked

  const Zahlungspruefung unbekannt = runTask(wallet->pruefeZahlung(QString(64, QLatin1Char('1')), an));
  // A txid the server does not know is an answer and not an exception.
  EXPECT_FALSE(unbekannt.gefunden);
  EXPECT_EQ(unbekannt.bestaetigungen, std::nullopt);
}

// An address of someone else on the test network.
QString fremdeAdresse() {
  // Uses another seed than the wallet's words, so the address lies on neither of its chains.
  return adresse::p2wpkhAdresse(HdSchluessel::ausSeed(QByteArray(32, 'f')).oeffentlicherSchluessel(),
                                BitcoinNetz::regtest);
}

QByteArray skriptVon(const QString& adresse) { return *adresse::skriptFuer(adresse, BitcoinNetz::regtest); }

TEST_F(WalletTest, BuildingTakesTheKeptCoinsAndTouchesNothing) {
  // baue is no coroutine and throws directly. The lambda turns the call into a task, the form
  // fehlerTextVon takes. It captures by reference, so the task has to finish within this
  // expression.
  EXPECT_EQ(fehlerTextVon([&]() -> QCoro::Task<> {
              wallet->baue(1'000, fremdeAdresse(), 2);
              co_return;
            }()),
            QStringLiteral("StateError: erst aktualisieren"));
  server.zahleAn(wallet->adresse(0, 0), 100'000, 90);
  server.zahleAn(wallet->adresse(0, 7), 400'000);
  runTask(wallet->aktualisiere());

  struct Fall {
    QString ziel;
    double rate;
    const char* fehler;
  };
  // An address of another network gets the same message as plain nonsense. The two rates lie just
  // outside the accepted range. NaN needs its own case because every ordering comparison with it
  // is false, so a check for too small or too large alone would let it pass.
  const Fall faelle[] = {
      {QStringLiteral("tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx"), 2,
       "ArgumentError: ziel: keine Adresse in regtest"},
      {QStringLiteral("kein Ziel"), 2, "ArgumentError: ziel: keine Adresse in regtest"},
      {fremdeAdresse(), 0.99, "ArgumentError: satProVbyte: 0.99"},
      {fremdeAdresse(), 1000.5, "ArgumentError: satProVbyte: 1000.5"},
      {fremdeAdresse(), std::nan(""), "ArgumentError: satProVbyte: nan"},
  };
  for (const Fall& f : faelle) {
    EXPECT_EQ(test::fehlerTextVon([&]() -> QCoro::Task<> {
                wallet->baue(1'000, f.ziel, f.rate);
                co_return;
              }()),
              QString::fromUtf8(f.fehler));
  }
  EXPECT_EQ(test::fehlerTextVon([&]() -> QCoro::Task<> {
              // The two coins hold 500,000 together. The rate of 1 is accepted here, so the lower
              // bound itself is allowed.
              wallet->baue(600'000, fremdeAdresse(), 1);
              co_return;
            }()),
            QStringLiteral("BauFehlerException: zuWenig"));

  // Blanks around the target are fine; the confirmed coin goes first although it is smaller,
  // change goes to the kept next change address.
  const GebauteZahlung z = wallet->baue(50'000, QStringLiteral("  ") + fremdeAdresse() + QStringLiteral("\n"), 2);
  ASSERT_EQ(z.muenzen.size(), 1u);
  EXPECT_EQ(z.muenzen[0].wert, 100'000);
  EXPECT_EQ(z.gebuehr, 282);
  EXPECT_EQ(z.betrag, 50'000);
  const QByteArray bytes = z.bytes;
  // Looks for the raw scripts in the transaction, which shows that target and change both became
  // outputs.
  EXPECT_TRUE(bytes.contains(skriptVon(fremdeAdresse())));
  EXPECT_TRUE(bytes.contains(skriptVon(wallet->stand()->wechselAdresse)));
  // Building reserves nothing; the coins leave the state only when the payment is sent.
  EXPECT_EQ(wallet->stand()->muenzen.size(), 2u);
  EXPECT_EQ(wallet->stand()->bestaetigt, 100'000);
}

TEST_F(WalletTest, FeeLevelsFromTheServer) {
  // The key "x" is no block count and has to be skipped without spoiling the other entries.
  server.gebuehren = Json::parse(R"({"1":30.2,"2":25,"6":0,"5":12.5,"144":0.5,"x":9})");
  const Gebuehren g = runTask(wallet->gebuehren());
  EXPECT_EQ(g.schnell, 30.2);
  EXPECT_EQ(g.normal, 12.5);
  EXPECT_EQ(g.langsam, 1);
  // An empty answer gives the default levels, while a failed request further down is passed on and
  // not covered up with defaults.
  server.gebuehren = Json::object();
  const Gebuehren leer = runTask(wallet->gebuehren());
  EXPECT_EQ(std::tuple(leer.langsam, leer.normal, leer.schnell), std::tuple(1.0, 2.0, 5.0));
  server.stoerungen["/fee-estimates"] = {502, "weg"};
  EXPECT_EQ(fehlerTextVon(wallet->gebuehren()), QStringLiteral("EsploraFehler: weg"));
}

// A wallet with a confirmed coin of 100,000 sat and an unconfirmed one of 40,000 sat, and a
// payment of 30,000 sat built from the first.
struct Sendebereit {
  // The members are initialised before this body runs. The refresh has to come before baue, which
  // refuses to work without a state, and confirmed coins go first, so the payment spends the
  // 100,000.
  Sendebereit() {
    server.zahleAn(wallet->adresse(0, 0), 100'000, 90);
    server.zahleAn(wallet->adresse(0, 1), 40'000);
    vorher = runTask(wallet->aktualisiere());
    zahlung = wallet->baue(30'000, fremdeAdresse(), 2);
  }
  bool nachgefragt() const {
    // Sending posts to /tx; asking about the payment afterwards adds the txid to the path. This
    // counts the second kind only.
    return std::count(server.pfade.begin(), server.pfade.end(), "/tx/" + zahlung.txid.toLatin1()) > 0;
  }
  // The payment's coin has left the kept state; history and next addresses are the refresh's.
  void pruefeAusgegeben() const {
    const WalletStand& s = *wallet->stand();
    ASSERT_EQ(s.muenzen.size(), 1u);
    EXPECT_EQ(s.muenzen[0].wert, 40'000);
    EXPECT_EQ(s.bestaetigt, 0);
    EXPECT_EQ(s.unbestaetigt, 40'000);
    // The change address is already used by the payment, yet it moves on only with the next
    // refresh.
    EXPECT_EQ(s.empfangsAdresse, vorher.empfangsAdresse);
    EXPECT_EQ(s.wechselAdresse, vorher.wechselAdresse);
    EXPECT_EQ(s.buchungen.size(), vorher.buchungen.size());
    // The time tells when the server was last asked, so sending leaves it alone.
    EXPECT_EQ(s.zeit, vorher.zeit);
  }
  void pruefeUnveraendert() const {
    EXPECT_EQ(wallet->stand()->muenzen.size(), 2u);
    EXPECT_EQ(wallet->stand()->bestaetigt, 100'000);
  }

  EsploraServer server;
  std::unique_ptr<Wallet> wallet = oeffne(server.basis());
  WalletStand vorher;
  GebauteZahlung zahlung;
};

// Sent means that sende returns the txid. Unknown means that it throws but still treats the coins
// as spent. Refused means that it throws and leaves the coins available.
enum class Erwartet { gesendet, unbekannt, abgelehnt };

TEST(WalletSendeTest, EveryOutcomeOfABroadcast) {
  // The target of the redirect case. It must not receive a single request.
  test::SkriptServer anderer;
  struct Fall {
    const char* name;
    // The flag tells whether the server takes the payment, the second part what it answers. The
    // two are independent, so an answer can contradict what really happened.
    std::optional<EsploraServer::SendeStoerung> stoerung;
    Erwartet erwartet;
    const char* text;  // the failure's text begins so
    bool nachfrageKaputt = false;
  };
  const QByteArray fremdeTxid(64, '0');
  // A 400 is a clear refusal and is final. After a dropped connection, a 5xx, a redirect, an
  // oversized answer or a foreign txid, the outcome depends on whether the server knows the
  // payment. A 307 would repeat the request with its body at the other host, so following it would
  // hand the payment to a server the user did not choose.
  const Fall faelle[] = {
      {"taken", std::nullopt, Erwartet::gesendet, ""},
      {"taken, another txid in the answer", EsploraServer::SendeStoerung{true, {200, fremdeTxid}}, Erwartet::gesendet,
       ""},
      {"not taken, another txid in the answer", EsploraServer::SendeStoerung{false, {200, fremdeTxid}},
       Erwartet::unbekannt, "SendeErgebnisUnbekannt: Ausgang unbekannt, txid "},
      {"taken, connection dropped", EsploraServer::SendeStoerung{true, SkriptAntwort::trennend()}, Erwartet::gesendet,
       ""},
      {"not taken, connection dropped", EsploraServer::SendeStoerung{false, SkriptAntwort::trennend()},
       Erwartet::unbekannt, "SendeErgebnisUnbekannt: "},
      {"taken, answered 500", EsploraServer::SendeStoerung{true, {500, "intern"}}, Erwartet::gesendet, ""},
      {"not taken, answered 503", EsploraServer::SendeStoerung{false, {503, "besetzt"}}, Erwartet::unbekannt,
       "SendeErgebnisUnbekannt: "},
      {"not taken, the look-up fails too", EsploraServer::SendeStoerung{false, {500, "intern"}}, Erwartet::unbekannt,
       "SendeErgebnisUnbekannt: ", true},
      {"taken, answer too large",
       EsploraServer::SendeStoerung{true, {200, QByteArray(EsploraHttp::kMaxAntwort + 1, ' ')}}, Erwartet::gesendet,
       ""},
      {"redirected to another host",
       EsploraServer::SendeStoerung{false,
                                    {307, "", {{"Location", anderer.basis(QStringLiteral("/api/tx")).toEncoded()}}}},
       Erwartet::unbekannt, "SendeErgebnisUnbekannt: "},
      {"refused", EsploraServer::SendeStoerung{false, {400, "bad-txns-inputs-missingorspent"}}, Erwartet::abgelehnt,
       "EsploraFehler: bad-txns-inputs-missingorspent"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // A fresh server and wallet for each case, since a sent payment changes both. The disturbance
    // is set after the refresh in the constructor has finished.
    Sendebereit s;
    s.server.sendeStoerung = f.stoerung;
    if (f.nachfrageKaputt) s.server.stoerungen["/tx/" + s.zahlung.txid.toLatin1()] = {500, "auch kaputt"};
    QString text;
    QString ergebnis;
    try {
      ergebnis = runTask(s.wallet->sende(s.zahlung));
    } catch (const SendeErgebnisUnbekannt& e) {
      text = e.text();
      // The exception carries the txid, so the caller can look for the payment later.
      EXPECT_EQ(e.txid(), s.zahlung.txid);
    } catch (const KeltoException& e) {
      text = e.text();
    }
    // An empty expectation means that nothing may have been thrown.
    if (*f.text == 0) {
      EXPECT_EQ(text, QString());
    } else {
      EXPECT_TRUE(text.startsWith(QString::fromUtf8(f.text))) << text.toStdString();
    }
    // Also checks the table itself: the server may know the payment exactly in the cases expected
    // as sent.
    EXPECT_EQ(s.server.kennt(s.zahlung.txid), f.erwartet == Erwartet::gesendet);
    switch (f.erwartet) {
      case Erwartet::gesendet:
        EXPECT_EQ(ergebnis, s.zahlung.txid);
        s.pruefeAusgegeben();
        break;
      case Erwartet::unbekannt:
        EXPECT_TRUE(text.contains(s.zahlung.txid));
        EXPECT_TRUE(s.nachgefragt());
        // The payment may still have gone out, so its coins must not be offered for another one.
        s.pruefeAusgegeben();
        break;
      case Erwartet::abgelehnt:
        // A refusal is not followed by a question about the txid.
        EXPECT_FALSE(s.nachgefragt());
        s.pruefeUnveraendert();
        break;
    }
  }
  EXPECT_TRUE(anderer.anfragen.empty());
}

TEST(WalletSendeTest, SecondBroadcastOfTheSameCoinsIsRefused) {
  Sendebereit s;
  EXPECT_EQ(runTask(s.wallet->sende(s.zahlung)), s.zahlung.txid);
  // The server knows the coin as spent now and says no; nothing more is asked.
  s.server.pfade.clear();
  try {
    runTask(s.wallet->sende(s.zahlung));
    ADD_FAILURE() << "no failure";
  } catch (const EsploraFehler& e) {
    EXPECT_EQ(e.status(), 400);
  }
  // Exactly one request, the broadcast itself.
  EXPECT_EQ(s.server.pfade, std::vector<QByteArray>{"/tx"});
  // The refusal restores nothing: the coin stays spent, as the first broadcast left it.
  s.pruefeAusgegeben();
  // The next refresh sees the payment: the change output is unconfirmed, the rest stays.
  const WalletStand danach = runTask(s.wallet->aktualisiere());
  EXPECT_EQ(danach.bestaetigt, 0);
  // The fee is 282, so the change is 69,718 and the unconfirmed balance 109,718.
  EXPECT_EQ(danach.unbestaetigt, 40'000 + 100'000 - 30'000 - s.zahlung.gebuehr);
  EXPECT_EQ(danach.buchungen.front().netto, -(30'000 + s.zahlung.gebuehr));
  EXPECT_EQ(danach.wechselAdresse, s.wallet->adresse(1, 1));
}

TEST(WalletSendeTest, TorSendsNothingAndKeepsTheCoins) {
  bool tor = false;
  EsploraServer server;
  // Captures the flag by reference, so the lock can be closed while the wallet is already open.
  auto wallet = oeffne(server.basis(), BitcoinNetz::regtest, [&tor] { return tor; });
  server.zahleAn(wallet->adresse(0, 0), 100'000, 90);
  runTask(wallet->aktualisiere());
  // Without an amount the whole coin goes out and the fee is taken from it.
  const GebauteZahlung z = wallet->baue(std::nullopt, fremdeAdresse(), 3);
  EXPECT_EQ(z.betrag, 100'000 - z.gebuehr);
  tor = true;
  // The refresh has already connected, so the count is compared with this value and not with zero.
  const int verbindungen = server.http().verbindungen;
  EXPECT_EQ(fehlerTextVon(wallet->sende(z)), QStringLiteral("TorGesperrt"));
  EXPECT_EQ(server.http().verbindungen, verbindungen);
  // Nothing left the device, so unlike after an unknown outcome the coins stay available.
  EXPECT_EQ(wallet->stand()->bestaetigt, 100'000);
}

// A server that takes the payment and then stalls in its answer: after 30 s of silence the
// wallet asks and finds it.
TEST(WalletSendeTest, StalledAnswerIsSettledByAskingAfterwards) {
  async::ManualClock uhr;
  // In force before the wallet is built, so that the wait for the answer runs on the manual clock
  // and the test does not take 30 real seconds.
  const async::ScopedClock uhrGilt(uhr);
  Sendebereit s;
  s.server.sendeStoerung = EsploraServer::SendeStoerung{true, SkriptAntwort::stockend(200, QByteArray(64, 'a'), 3)};
  // The refresh has made requests already, so the broadcast is recognised as one more than these.
  const std::size_t bisher = s.server.http().anfragen.size();
  auto lauf = s.wallet->sende(s.zahlung);
  // The clock may move only after the request has arrived; earlier, the 30 seconds could pass
  // before there is an answer to wait for.
  ASSERT_TRUE(waitUntil([&] { return s.server.http().anfragen.size() == bisher + 1; }));
  uhr.advance(std::chrono::seconds(30));
  // The result is the payment's own txid and not the 64 letters of the stalled answer.
  EXPECT_EQ(runTask(std::move(lauf)), s.zahlung.txid);
  EXPECT_TRUE(s.nachgefragt());
  s.pruefeAusgegeben();
}

}  // namespace
}  // namespace kelto::wallet
