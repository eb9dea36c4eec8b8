/*
 * Runs the app state's wallet functions against a fake secret store and, where payments or
 * refreshes need one, a test Esplora server. Words enter by import or creation, are stored as a
 * serialised record, and open a wallet object that the refresh, payment and request checks then
 * use. The tests steer the fake store through its record, a switch that makes reads fail and a
 * gate that delays them, and afterwards compare the record with the open wallet. The last test
 * needs no wallet: it checks which chat messages may be paid at all. Steps within a test build on
 * each other, so their order matters.
 */
#include "app_state/app_test_hilfe.h"
#include "base/async/spawn.h"
#include "base/crypto.h"
#include "core/crypto/kelto_address.h"
#include "core/wallet/esplora.h"
#include "support/esplora_server.h"
#include "support/warte_bis.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::runTask;
using wallet::BitcoinNetz;

const QString kEsplora = QStringLiteral("https://esplora.beispiel.org/api");
// A 12-word list with a valid checksum.
const QString kWoerter =
    QStringLiteral("abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");

// Gives nullopt both for an empty store and for a record that WalletDaten::lies() rejects, so a
// comparison with expected words fails in either case.
std::optional<QString> gespeicherteWoerter(const test::WalletFach& fach) {
  if (!fach.eintrag) return std::nullopt;
  const std::optional<wallet::WalletDaten> d = wallet::WalletDaten::lies(SecretBytes::copyOf(*fach.eintrag));
  if (!d) return std::nullopt;
  return QString::fromUtf8(d->woerter().toByteArrayUnsafe());
}

// Builds the record with the same serialiser the wallet data uses, so a test can fill the store
// without going through the app. Equal arguments must give equal bytes, because the overwrite test
// compares whole records.
QByteArray eintragMit(const QString& woerter, BitcoinNetz netz) {
  return wallet::WalletDaten(SecretBytes::copyOf(woerter.toUtf8()), netz, kEsplora).alsJson().toByteArrayUnsafe();
}

class Zahlungen : public ::testing::Test {
 protected:
  void SetUp() override {
    // Emptied before mitPasswort() runs, so that each test starts without a wallet record and puts
    // in its own when it needs one.
    u.walletFach->eintrag.reset();
    u.mitPasswort();
  }
  AppUmgebung u;
};

TEST_F(Zahlungen, ImportedWordsAreNormalisedAndTheIdentitysOwnAreRefused) {
  struct Fall {
    QString text;
    std::optional<QString> ergebnis;
  };
  // Taken from the core at run time, since these words belong to the identity created in the
  // setup. They are valid words, so their refusal needs an error of its own.
  const QStringList identitaet = runTask(u.kern->getRecoveryPhrase());
  // An empty result means the import succeeded. The first two cases differ from kWoerter only in
  // separators and upper case. Twelve times "abandon" has the right length and known words but a
  // wrong checksum, and two words are too few. The identity's words are joined with comma and
  // blank, so the separators must be cleaned up before the comparison that refuses them.
  const std::vector<Fall> faelle = {
      {QString(kWoerter).replace(QLatin1Char(' '), QStringLiteral(",")), {}},
      {QStringLiteral("  ") + kWoerter.toUpper().replace(QLatin1Char(' '), QStringLiteral("   ")), {}},
      {QString(kWoerter).replace(QStringLiteral("about"), QStringLiteral("abandon")),
       QStringLiteral("walletWoerterFalsch")},
      {QStringLiteral("abandon abandon"), QStringLiteral("walletWoerterFalsch")},
      {identitaet.join(QStringLiteral(", ")), QStringLiteral("walletIdentitaetsWoerter")},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.text.toStdString());
    // The cases share one state. Without this the wallet of the second case, which succeeds, would
    // still be stored and open when the third expects neither.
    runTask(u.app->loescheWallet());
    EXPECT_EQ(runTask(u.app->spieleWalletEin(f.text, BitcoinNetz::signet, kEsplora)), f.ergebnis);
    if (f.ergebnis) {
      EXPECT_FALSE(u.walletFach->eintrag);
      EXPECT_FALSE(u.app->wallet);
    } else {
      // Compares with the plain list, not with the input: what is stored must be the normalised
      // form, lower case with single blanks.
      EXPECT_EQ(gespeicherteWoerter(*u.walletFach), kWoerter);
      ASSERT_TRUE(u.app->wallet);
      EXPECT_EQ(u.app->walletTestnetz(), QStringLiteral("signet"));
    }
  }
}

TEST_F(Zahlungen, StoredWordsOfAnotherWalletAreNeverOverwritten) {
  // The record could not be read when the wallet should have opened; the user is offered to
  // create one. The read fails again: nothing is written.
  u.walletFach->eintrag = eintragMit(kWoerter, BitcoinNetz::mainnet);
  u.walletFach->lesenScheitert = true;
  EXPECT_THROW(runTask(u.app->legeWalletAn(BitcoinNetz::mainnet, kEsplora)), SchluesselspeicherException);
  // The whole record is compared byte for byte, so a changed network or server address would be
  // noticed as well as changed words.
  EXPECT_EQ(u.walletFach->eintrag, eintragMit(kWoerter, BitcoinNetz::mainnet));
  // It can be read now, and it holds other words: refused.
  u.walletFach->lesenScheitert = false;
  // With a readable record the refusal has another type: StateError for words already present,
  // SchluesselspeicherException for a store that gave no answer.
  EXPECT_THROW(runTask(u.app->legeWalletAn(BitcoinNetz::mainnet, kEsplora)), StateError);
  EXPECT_EQ(gespeicherteWoerter(*u.walletFach), kWoerter);
  // Importing the same words again is no overwrite.
  EXPECT_EQ(runTask(u.app->spieleWalletEin(kWoerter, BitcoinNetz::mainnet, kEsplora)), std::nullopt);
  // Deleted on purpose: a new wallet may take its place.
  runTask(u.app->loescheWallet());
  EXPECT_FALSE(u.app->wallet);
  const QStringList neu = runTask(u.app->legeWalletAn(BitcoinNetz::regtest, kEsplora));
  EXPECT_EQ(neu.size(), 12);
  // The list handed to the user must match the stored words in order, as it is what the user
  // writes down to restore the wallet.
  EXPECT_EQ(gespeicherteWoerter(*u.walletFach), neu.join(QLatin1Char(' ')));
  EXPECT_EQ(u.app->walletTestnetz(), QStringLiteral("regtest"));

  // An address the wallet may not talk to stores nothing.
  runTask(u.app->loescheWallet());
  EXPECT_THROW(runTask(u.app->legeWalletAn(BitcoinNetz::mainnet, QStringLiteral("http://esplora.beispiel.org"))),
               ArgumentError);
  // The address has to be checked before the write. The call throws, so the caller never receives
  // the new words; a record left behind would hold a wallet nobody was shown.
  EXPECT_FALSE(u.walletFach->eintrag);
}

TEST_F(Zahlungen, OneCreationAtATimeWhileTheSecretServiceAnswersLate) {
  // While this gate is open-ended, a read of the store stays suspended until complete() is called,
  // which holds the creation in the middle of its work.
  u.walletFach->lesTor = async::Completer<>();
  // A QCoro task starts running at the call and stops at its first real wait. That is why
  // walletEntsteht can be checked on the next line although nothing has awaited the task yet.
  QCoro::Task<QStringList> erste = u.app->legeWalletAn(BitcoinNetz::signet, kEsplora);
  EXPECT_TRUE(u.app->walletEntsteht);
  // A second creation or an import while the first waits for the store is refused.
  EXPECT_THROW(runTask(u.app->legeWalletAn(BitcoinNetz::signet, kEsplora)), StateError);
  // Both refusals must come without waiting for the store: the gate opens only on the next line,
  // so a call that queued behind it would not return here.
  EXPECT_THROW(runTask(u.app->spieleWalletEin(kWoerter, BitcoinNetz::signet, kEsplora)), StateError);
  u.walletFach->lesTor->complete();
  const QStringList woerter = runTask(std::move(erste));
  // The words shown are those stored and open.
  EXPECT_EQ(gespeicherteWoerter(*u.walletFach), woerter.join(QLatin1Char(' ')));
  ASSERT_TRUE(u.app->wallet);
  EXPECT_FALSE(u.app->walletEntsteht);
  // A failed creation ends it too.
  runTask(u.app->loescheWallet());
  // The gate is taken away so that the next read fails at once instead of passing through it.
  u.walletFach->lesTor.reset();
  u.walletFach->lesenScheitert = true;
  EXPECT_THROW(runTask(u.app->legeWalletAn(BitcoinNetz::signet, kEsplora)), SchluesselspeicherException);
  // The flag must be cleared on the path of the exception too, or the state would go on reporting
  // a creation that has already ended.
  EXPECT_FALSE(u.app->walletEntsteht);
}

TEST_F(Zahlungen, TheStoredWalletOpensAfterEveryUnlockAndALockClosesIt) {
  u.walletFach->eintrag = eintragMit(kWoerter, BitcoinNetz::testnet);
  // Opens the wallet straight from the seeded record, without an unlock, to show that the record
  // itself is good before the lock and unlock are tried.
  runTask(u.app->ladeWallet());
  ASSERT_TRUE(u.app->wallet);
  EXPECT_EQ(u.app->walletTestnetz(), QStringLiteral("test"));
  runTask(u.app->sperreWieder());
  EXPECT_FALSE(u.app->wallet);
  ASSERT_TRUE(runTask(u.app->entsperreMitPasswort(test::kPasswort)));
  // The unlock may return before the wallet is open, so the test waits for the pointer instead of
  // reading it at once.
  EXPECT_TRUE(test::warteBis([&] { return u.app->wallet != nullptr; }));

  // A record that does not parse leaves the wallet closed without an error.
  runTask(u.app->sperreWieder());
  u.walletFach->eintrag = QByteArray("{\"v\":9}");
  ASSERT_TRUE(runTask(u.app->entsperreMitPasswort(test::kPasswort)));
  // Loading is awaited explicitly here because the expected result is that nothing opens. A check
  // right after the unlock could pass merely because loading had not finished.
  runTask(u.app->ladeWallet());
  EXPECT_FALSE(u.app->wallet);
  EXPECT_FALSE(u.app->walletFehler);
  // An unreadable store is an error the wallet page shows.
  u.walletFach->lesenScheitert = true;
  // The unparsable record is still in place, but now the read itself fails. Only this case sets
  // walletFehler, which keeps "no usable wallet" apart from "the store did not answer".
  runTask(u.app->ladeWallet());
  EXPECT_TRUE(u.app->walletFehler);
}

TEST_F(Zahlungen, ARefreshWhileTorIsOnEndsWithTorAndKeepsTheOldState) {
  ASSERT_EQ(runTask(u.app->spieleWalletEin(kWoerter, BitcoinNetz::signet, kEsplora)), std::nullopt);
  AppPreferences::Aenderung an;
  an.tor = true;
  // copyWith() changes only the fields set in the Aenderung. The result is assigned directly, so
  // the wallet stays open while Tor is switched on under it.
  u.app->einstellungen = u.app->einstellungen.copyWith(an);
  wallet::WalletStand alt;
  // A recognisable balance that no server reported; finding 1234 afterwards proves that the failed
  // refresh did not replace the state.
  alt.bestaetigt = 1234;
  u.app->walletStand = alt;
  // The refresh does not throw to its caller. It records the failure in walletFehler, from where
  // the next line rethrows it to check its type.
  runTask(u.app->aktualisiereWallet());
  EXPECT_THROW(std::rethrow_exception(u.app->walletFehler), wallet::TorGesperrt);
  ASSERT_TRUE(u.app->walletStand);
  EXPECT_EQ(u.app->walletStand->bestaetigt, 1234);
  EXPECT_FALSE(u.app->walletLaedt);
}

TEST_F(Zahlungen, WhichRequestsTheWalletCanPay) {
  // Dereferences the parsed result directly, so the address must be valid for the given network.
  // An absent network stands for mainnet.
  const auto anfrage = [](const char* ziel, std::optional<QString> netz) {
    return *Zahlungsanfrage::pruefe(Waehrung::bitcoin, QString::fromLatin1(ziel), netz).anfrage();
  };
  // Testnet and signet addresses share the prefix tb1, so the address alone does not tell the
  // network and the request has to name it.
  const Zahlungsanfrage signet = anfrage("tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx", QStringLiteral("signet"));
  const Zahlungsanfrage haupt = anfrage("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", std::nullopt);
  EXPECT_FALSE(u.app->walletKannZahlen(signet));
  ASSERT_EQ(runTask(u.app->spieleWalletEin(kWoerter, BitcoinNetz::signet, kEsplora)), std::nullopt);
  EXPECT_TRUE(u.app->walletKannZahlen(signet));
  EXPECT_FALSE(u.app->walletKannZahlen(haupt));
  // The same words are imported again for mainnet. Only the network differs, and both answers turn
  // round, so the decision follows the network and not the words.
  runTask(u.app->loescheWallet());
  ASSERT_EQ(runTask(u.app->spieleWalletEin(kWoerter, BitcoinNetz::mainnet, kEsplora)), std::nullopt);
  EXPECT_TRUE(u.app->walletKannZahlen(haupt));
  EXPECT_FALSE(u.app->walletKannZahlen(signet));
}

TEST(AppZahlungen, APaymentSendsItsReceiptAndOneOfUnknownOutcomeIsNoFailure) {
  AppUmgebung u;
  // Hashing a short name gives a fixed 32-byte value, enough for a well-formed address that is the
  // same in each run.
  const QString bob = KeltoAddress::encode(crypto::sha256(QByteArray("bob")));
  u.kern->kontakte.emplace_back(bob, Zeit(), ContactState::active);
  u.walletFach->eintrag.reset();
  u.mitPasswort();
  test::EsploraServer server;
  ASSERT_EQ(runTask(u.app->spieleWalletEin(kWoerter, BitcoinNetz::regtest, server.basis())), std::nullopt);
  // A reference into the wallet the state holds. It stays usable here because nothing below locks
  // the state or deletes the wallet.
  wallet::Wallet& w = *u.app->wallet;
  // The two coins exist only on the server until the refresh below brings them into walletStand,
  // from which payments can be built.
  server.zahleAn(w.adresse(0, 0), 100'000, 90);
  server.zahleAn(w.adresse(0, 1), 40'000, 91);
  runTask(u.app->aktualisiereWallet());
  ASSERT_TRUE(u.app->walletStand) << (u.app->walletFehler ? AppState::fehlerText(u.app->walletFehler).toStdString()
                                                          : std::string());
  // The target is an address of this same wallet, which makes it valid for regtest without a
  // second wallet.
  const QString ziel = w.adresse(0, 7);

  // Paid from a chat: the receipt answers the request, and the spent coin is gone at once.
  const wallet::GebauteZahlung erste = w.baue(30'000, ziel, 2);
  // The transaction id is fixed once the payment is built, so the id returned after sending can be
  // compared with erste.txid.
  const QString txid = runTask(u.app->sendeAusWallet(erste, QStringLiteral("anfrage-1"), bob, ziel));
  EXPECT_EQ(txid, erste.txid);
  EXPECT_TRUE(server.kennt(txid));
  EXPECT_FALSE(u.app->walletUnklar);
  ASSERT_FALSE(u.app->verlaufVon(bob).empty());
  const Message beleg = u.app->verlaufVon(bob).back();
  EXPECT_EQ(beleg.kind(), MessageKind::zahlungsbeleg);
  EXPECT_EQ(beleg.antwortAuf(), QStringLiteral("anfrage-1"));
  ASSERT_TRUE(Zahlungsbeleg::lies(beleg.body()));
  EXPECT_EQ(Zahlungsbeleg::lies(beleg.body())->txid(), txid);
  EXPECT_EQ(Zahlungsbeleg::lies(beleg.body())->sat(), 30'000);
  // A refresh still running after the payment has to end first; otherwise it could change the
  // coins while the second payment is built and checked.
  EXPECT_TRUE(test::warteBis([&] { return !u.app->walletLaedt; }));

  // The server neither took it nor said so clearly: no failure that invites paying again,
  // no receipt, the coins stay out of the kept state.
  const std::size_t nachrichten = u.app->verlaufVon(bob).size();
  const wallet::GebauteZahlung zweite = w.baue(10'000, ziel, 2);
  server.sendeStoerung = test::EsploraServer::SendeStoerung{false, {503, "besetzt"}};
  // The call returns the id as it does on success, and walletUnklar carries the doubt. An
  // exception here would look like a payment that can simply be repeated.
  EXPECT_EQ(runTask(u.app->sendeAusWallet(zweite, QStringLiteral("anfrage-2"), bob, ziel)), zweite.txid);
  EXPECT_EQ(u.app->walletUnklar, zweite.txid);
  EXPECT_EQ(u.app->verlaufVon(bob).size(), nachrichten);
  ASSERT_TRUE(u.app->walletStand);
  for (const auto& muenze : u.app->walletStand->muenzen) {
    // A coin is identified by transaction id and output index together; two outputs of one
    // transaction share the id.
    for (const auto& ausgegeben : zweite.muenzen)
      EXPECT_FALSE(muenze.txid == ausgegeben.txid && muenze.vout == ausgegeben.vout);
  }
  EXPECT_TRUE(test::warteBis([&] { return !u.app->walletLaedt; }));

  // A refusal is a failure; outside a chat no receipt goes anywhere.
  server.sendeStoerung = test::EsploraServer::SendeStoerung{false, {400, "bad-txns-inputs-missingorspent"}};
  // Status 400 is a clear answer, unlike the 503 above, so the call throws. Chat and request are
  // both absent, as for a payment typed in by hand.
  EXPECT_ANY_THROW(runTask(u.app->sendeAusWallet(w.baue(5'000, ziel, 2), std::nullopt, std::nullopt, ziel)));
  EXPECT_EQ(u.app->verlaufVon(bob).size(), nachrichten);
}

// A lock closes the wallet, and the state may end, while a refresh is still asking the
// server: the refresh goes on with the wallet it started on, which goes only after it, and
// nothing of it is kept.
TEST(AppZahlungen, ALockOrTheEndOfTheStateDuringARefreshLeaveTheWalletToItsRequests) {
  for (const bool ende : {false, true}) {
    SCOPED_TRACE(ende ? "end of the state" : "lock");
    AppUmgebung u;
    u.walletFach->eintrag.reset();
    u.mitPasswort();
    test::EsploraServer server;
    ASSERT_EQ(runTask(u.app->spieleWalletEin(kWoerter, BitcoinNetz::regtest, server.basis())), std::nullopt);
    server.zahleAn(u.app->wallet->adresse(0, 0), 100'000, 90);
    // A weak pointer observes the wallet's lifetime without prolonging it; a shared one would keep
    // it from ever expiring.
    const std::weak_ptr<wallet::Wallet> offen = u.app->wallet;
    // Spawned rather than awaited, so the refresh is still under way when the lock or the end of
    // the state comes. walletLaedt must already be set when spawn() returns.
    async::spawn(u.app->aktualisiereWallet(), QStringLiteral("Wallet aktualisieren"));
    ASSERT_TRUE(u.app->walletLaedt);
    if (ende) {
      u.app.reset();
    } else {
      runTask(u.app->sperreWieder());
      EXPECT_FALSE(u.app->wallet);
    }
    // The state has let go of the wallet by now, so it expires once the refresh drops its own
    // hold. Waiting also gives the outstanding requests time to finish.
    EXPECT_TRUE(test::warteBis([&] { return offen.expired(); }));
    // After the end of the state u.app is empty, so its fields can be read only in the lock case.
    if (!ende) {
      EXPECT_FALSE(u.app->walletLaedt);
      EXPECT_FALSE(u.app->walletStand);
    }
  }
}

TEST(AppZahlungen, ARequestOfAnotherIsPayableOnlyFromAnActiveContactUntilRevoked) {
  AppUmgebung u;
  const QString aktiv = KeltoAddress::encode(crypto::sha256(QByteArray("aktiv")));
  const QString wartet = KeltoAddress::encode(crypto::sha256(QByteArray("wartet")));
  u.kern->kontakte.emplace_back(aktiv, Zeit(), ContactState::active);
  u.kern->kontakte.emplace_back(wartet, Zeit(), ContactState::incomingPending);
  const QString gruppe = QStringLiteral("gruppe-1");
  u.kern->gruppen.emplace_back(gruppe, QStringLiteral("G"), aktiv, QStringList{aktiv, wartet}, 1);
  u.mitPasswort();
  // The body is a bare {} and the payable cases still expect true: the decision rests on kind,
  // sender, ownership and revocation, not on the content of the request.
  const auto nachricht = [](const QString& chat, const QString& von, MessageKind art, bool eigen, bool widerrufen) {
    Message::Optionen o;
    o.widerrufen = widerrufen;
    return Message(QStringLiteral("z1"), chat, von, QStringLiteral("{}"), art, eigen, Zeit(), MessageStatus::delivered,
                   o);
  };
  struct Fall {
    const char* was;
    QString chat;
    Message m;
    bool zahlbar;
  };
  // The first case is the payable one, and the next three each change a single property of it. In
  // the group both contacts write to the same chat, yet only the active one's request is payable,
  // so the sender's state counts and not the chat's.
  const std::vector<Fall> faelle = {
      {"request of an active contact", aktiv, nachricht(aktiv, aktiv, MessageKind::zahlung, false, false), true},
      {"own request", aktiv, nachricht(aktiv, aktiv, MessageKind::zahlung, true, false), false},
      {"a text", aktiv, nachricht(aktiv, aktiv, MessageKind::text, false, false), false},
      {"revoked", aktiv, nachricht(aktiv, aktiv, MessageKind::zahlung, false, true), false},
      {"pending contact", wartet, nachricht(wartet, wartet, MessageKind::zahlung, false, false), false},
      {"group: active sender", gruppe, nachricht(gruppe, aktiv, MessageKind::zahlung, false, false), true},
      {"group: pending sender", gruppe, nachricht(gruppe, wartet, MessageKind::zahlung, false, false), false},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.was);
    EXPECT_EQ(u.app->zahlungMoeglich(f.chat, f.m), f.zahlbar);
  }
}

}  // namespace
}  // namespace kelto
