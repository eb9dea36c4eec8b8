// A payment between two installations of the program through kelto-relay: each is its
// window over the application state on the real core with its own database, vault and
// wallet, both wallets on regtest at one fake Esplora server. A asks for a payment in the
// chat, B pays it from the wallet through the confirm sheet, and A's check of the receipt
// finds the transaction. What the server was handed is read here byte by byte and its
// signatures verified with the curve library directly, apart from the wallet's code.
#include "app_state/app_test_hilfe.h"
#include "core/messenger_core/echter_kern.h"
#include "core/net/netzweg.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/zahlung/bech32.h"
#include "core/zahlung/zahlungsanfrage.h"
#include "core/zahlung/zahlungsbeleg.h"
#include "main/fenster.h"
#include "main/hand.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/wallet/wallet.h"
#include "support/esplora_server.h"
#include "support/relay_prozess.h"
#include "support/warte_bis.h"

#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include <openssl/evp.h>
#include <secp256k1.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

namespace kelto {
namespace {

using test::kPasswort;
using test::runTask;

// --- the transaction, read without the wallet's code ---

QByteArray digestVon(const EVP_MD* art, QByteArrayView daten) {
  QByteArray aus(EVP_MAX_MD_SIZE, Qt::Uninitialized);
  unsigned int laenge = 0;
  if (EVP_Digest(daten.data(), static_cast<std::size_t>(daten.size()), reinterpret_cast<unsigned char*>(aus.data()),
                 &laenge, art, nullptr) != 1)
    throw std::runtime_error("digest");
  aus.resize(static_cast<qsizetype>(laenge));
  return aus;
}
QByteArray doppelSha(QByteArrayView daten) { return digestVon(EVP_sha256(), digestVon(EVP_sha256(), daten)); }
QByteArray hash160Von(QByteArrayView daten) { return digestVon(EVP_ripemd160(), digestVon(EVP_sha256(), daten)); }

QByteArray kleinEndig(std::uint64_t wert, int bytes) {
  QByteArray aus;
  for (int i = 0; i < bytes; ++i) aus.append(static_cast<char>((wert >> (8 * i)) & 0xFF));
  return aus;
}
QString alsTxid(QByteArray bytes) {
  std::reverse(bytes.begin(), bytes.end());
  return QString::fromLatin1(bytes.toHex());
}

struct TxEingang {
  QByteArray vorgaenger;  // the outpoint: txid as in the transaction, then vout
  QString vorTxid;
  std::uint32_t vout = 0;
  QByteArray sequenz;
  std::vector<QByteArray> zeugen;
};
struct TxAusgang {
  std::int64_t wert = 0;
  QByteArray skript;
};
struct RoheTx {
  QByteArray version;
  std::vector<TxEingang> ein;
  std::vector<TxAusgang> aus;
  QByteArray sperrzeit;
  QString txid;  // of the form without witnesses
};

RoheTx liesTx(const QByteArray& bytes) {
  test::TxLeser l(bytes);
  RoheTx tx;
  tx.version = l.nimm(4);
  const bool zeugen = bytes.size() > 6 && bytes[4] == 0 && bytes[5] == 1;
  if (zeugen) l.nimm(2);
  const qsizetype anfang = l.pos();
  for (std::uint64_t i = 0, n = l.varint(); i < n; ++i) {
    TxEingang e;
    e.vorgaenger = l.nimm(36);
    e.vorTxid = alsTxid(e.vorgaenger.left(32));
    e.vout = static_cast<std::uint32_t>(test::TxLeser(e.vorgaenger.mid(32)).zahl(4));
    if (!l.stueck().isEmpty()) throw std::runtime_error("ein segwit-Eingang hat kein scriptSig");
    e.sequenz = l.nimm(4);
    tx.ein.push_back(std::move(e));
  }
  for (std::uint64_t i = 0, n = l.varint(); i < n; ++i) {
    TxAusgang a;
    a.wert = static_cast<std::int64_t>(l.zahl(8));
    a.skript = l.stueck();
    tx.aus.push_back(std::move(a));
  }
  const qsizetype ende = l.pos();
  if (zeugen) {
    for (TxEingang& e : tx.ein) {
      for (std::uint64_t j = 0, n = l.varint(); j < n; ++j) e.zeugen.push_back(l.stueck());
    }
  }
  tx.sperrzeit = l.nimm(4);
  if (!l.amEnde()) throw std::runtime_error("Bytes nach der Sperrzeit");
  tx.txid = alsTxid(doppelSha(tx.version + bytes.mid(anfang, ende - anfang) + tx.sperrzeit));
  return tx;
}

// The witness program of a native segwit v0 address of regtest.
QByteArray programmVon(const QString& adresse) {
  const std::optional<Bech32Teile> t = bech32::bech32Lesen(adresse);
  if (!t || t->hrp != QLatin1StringView("bcrt") || t->daten.empty() || t->daten.front() != 0) return {};
  QByteArray aus;
  int akku = 0;
  int bits = 0;
  for (std::size_t i = 1; i < t->daten.size(); ++i) {
    akku = (akku << 5) | t->daten[i];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      aus.append(static_cast<char>((akku >> bits) & 0xFF));
    }
  }
  return aus;
}
QByteArray p2wpkhSkript(const QByteArray& programm) { return QByteArray("\x00\x14", 2) + programm; }

// Checks every input's signature (P2WPKH, SIGHASH_ALL, the digest of BIP143) against the
// coin it spends; the coins by "txid:vout" with their address and value. Empty when all hold.
QStringList signaturFehler(const RoheTx& tx, const std::map<QString, std::pair<QString, std::int64_t>>& muenzen) {
  QStringList fehler;
  QByteArray vorgaenger;
  QByteArray sequenzen;
  QByteArray ausgaenge;
  for (const TxEingang& e : tx.ein) {
    vorgaenger += e.vorgaenger;
    sequenzen += e.sequenz;
  }
  for (const TxAusgang& a : tx.aus) {
    ausgaenge += kleinEndig(static_cast<std::uint64_t>(a.wert), 8) +
                 kleinEndig(static_cast<std::uint64_t>(a.skript.size()), 1) + a.skript;
  }
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  for (const TxEingang& e : tx.ein) {
    const QString name = e.vorTxid + QLatin1Char(':') + QString::number(e.vout);
    const auto muenze = muenzen.find(name);
    if (muenze == muenzen.end()) {
      fehler << name + QStringLiteral(": keine bekannte Muenze");
      continue;
    }
    if (e.zeugen.size() != 2 || e.zeugen[0].isEmpty() || e.zeugen[1].size() != 33) {
      fehler << name + QStringLiteral(": kein P2WPKH-Zeuge");
      continue;
    }
    const QByteArray& schluessel = e.zeugen[1];
    const QByteArray pkh = hash160Von(schluessel);
    if (pkh != programmVon(muenze->second.first))
      fehler << name + QStringLiteral(": Schluessel passt nicht zur Adresse");
    if (static_cast<std::uint8_t>(e.zeugen[0].back()) != 0x01) fehler << name + QStringLiteral(": nicht SIGHASH_ALL");
    const QByteArray skriptCode = QByteArray("\x19\x76\xa9\x14", 4) + pkh + QByteArray("\x88\xac", 2);
    const QByteArray vorbild = tx.version + doppelSha(vorgaenger) + doppelSha(sequenzen) + e.vorgaenger + skriptCode +
                               kleinEndig(static_cast<std::uint64_t>(muenze->second.second), 8) + e.sequenz +
                               doppelSha(ausgaenge) + tx.sperrzeit + kleinEndig(1, 4);
    const QByteArray digest = doppelSha(vorbild);
    const QByteArray der = e.zeugen[0].chopped(1);
    secp256k1_pubkey punkt;
    secp256k1_ecdsa_signature sig;
    const auto* s = reinterpret_cast<const unsigned char*>(schluessel.constData());
    const auto* d = reinterpret_cast<const unsigned char*>(der.constData());
    const bool gelesen = secp256k1_ec_pubkey_parse(ctx, &punkt, s, static_cast<std::size_t>(schluessel.size())) == 1 &&
                         secp256k1_ecdsa_signature_parse_der(ctx, &sig, d, static_cast<std::size_t>(der.size())) == 1;
    if (!gelesen ||
        secp256k1_ecdsa_verify(ctx, &sig, reinterpret_cast<const unsigned char*>(digest.constData()), &punkt) != 1)
      fehler << name + QStringLiteral(": Signatur haelt nicht");
  }
  secp256k1_context_destroy(ctx);
  return fehler;
}

// --- two installations ---

// One installation of the program: a folder with the database and vault file, the secret
// storage in memory, the wallet record's place, the application state on the real core for
// the test's relay, and its window.
class Geraet {
 public:
  Geraet(const test::RelayProzess& r, async::ManualClock& uhr) {
    vault = std::make_shared<VaultSecretStore>(std::make_shared<DeviceSecretStore>(speicher),
                                               vault_store::vaultDateiIn(ordner.path()), uhr, kanaele);
    auto echt = std::make_unique<RealMessengerCore>(ordner.path() + QStringLiteral("/kelto.db"), r.lager, r.relay,
                                                    QUrl(), vault);
    echt->setzeQuittungsVerzug([] { return std::chrono::milliseconds(0); });
    walletFach->eintrag.reset();
    AppDienste dienste;
    dienste.uhr = &uhr;
    dienste.meldungen = &meldungen;
    dienste.kanaele = &kanaele;
    dienste.walletAblage = walletFach;
    auto schnitt = std::make_unique<EchterKern>(std::move(echt));
    kern = schnitt.get();
    app = test::appOhneStick(std::move(schnitt), ordner.path(), kanaele, vault, dienste);
    // As on the desktop: the connection stays while the window is in the background.
    app->verbundenBleiben = true;
    fenster = std::make_unique<Hauptfenster>(*app);
    fenster->resize(420, 1400);
    fenster->show();
  }
  ~Geraet() {
    fenster.reset();
    app.reset();
    test::AppUmgebung::laufen();
  }

  Home& h() const { return fenster->home(); }
  test::Hand hand() const { return test::Hand(h()); }
  // The shown text of the named text view, empty while there is none.
  QString text(const QString& name) const {
    auto* t = hand().finde<TextAnsicht>(name);
    return t ? t->text() : QString();
  }
  // The newest message of the kind in the chat.
  std::optional<Message> neueste(const QString& chat, MessageKind art) const {
    const auto& verlauf = app->verlaufVon(chat);
    for (auto it = verlauf.rbegin(); it != verlauf.rend(); ++it) {
      if (it->kind() == art) return *it;
    }
    return std::nullopt;
  }

  QTemporaryDir ordner;
  ChannelRegistry kanaele;
  test::SpeicherImSpeicher speicher;
  Benachrichtigungen meldungen{QDBusConnection(QStringLiteral("kein-bus"))};
  std::shared_ptr<test::WalletFach> walletFach = std::make_shared<test::WalletFach>();
  std::shared_ptr<VaultSecretStore> vault;
  // The core behind the state; gone once its disposal after the state's end has run.
  QPointer<MessengerCore> kern;
  std::unique_ptr<AppState> app;
  std::unique_ptr<Hauptfenster> fenster;
};

class ZahlungEnde : public ::testing::Test {
 protected:
  ZahlungEnde() : _scoped(uhr) {}
  void SetUp() override {
    RealMessengerCore::_erlaubeMehrereKerne(true);
    ASSERT_TRUE(relay.starte(0, {QStringLiteral("--ohne-bremse")})) << relay.log.toStdString();
    Netzweg::zusatzCa = relay.ca();
    server.gebuehren = json::Json{{"1", 8.0}, {"6", 3.0}, {"144", 1.0}};
    a = std::make_unique<Geraet>(relay, uhr);
    b = std::make_unique<Geraet>(relay, uhr);
    for (Geraet* g : {a.get(), b.get()}) {
      runTask(g->app->boot());
      runTask(g->app->identitaetAnlegen());
      runTask(g->app->fuegePasswortHinzu(kPasswort));
      g->app->phraseBestaetigt();
    }
    ASSERT_TRUE(warte([&] {
      return a->app->verbindung == ConnectionState::online && b->app->verbindung == ConnectionState::online;
    }));
  }
  void TearDown() override {
    // Refreshes the payment started end first, so that no request outlives the server.
    for (Geraet* g : {a.get(), b.get()}) {
      if (g) {
        EXPECT_TRUE(warte([&] { return !g->app->walletLaedt; }));
      }
    }
    for (std::unique_ptr<Geraet>* g : {&b, &a}) {
      if (!*g) continue;
      const QPointer<MessengerCore> kern = (*g)->kern;
      g->reset();
      // The core's disposal runs on after the state; it ends while the relay is still there.
      EXPECT_TRUE(warte([&] { return kern.isNull(); }));
    }
    Netzweg::zusatzCa.reset();
    RealMessengerCore::_erlaubeMehrereKerne(false);
  }

  // Waits for `bedingung`, letting timers of the program's clock that are due fire on the way.
  bool warte(const std::function<bool()>& bedingung) {
    return test::warteBis([&] {
      uhr.advance(std::chrono::microseconds(0));
      return bedingung();
    });
  }
  bool tippe(Geraet& g, const QString& name) {
    bool geklickt = false;
    warte([&] { return geklickt || (geklickt = test::klickt(g.hand().finde<Bedienbar>(name))); });
    if (geklickt) return true;
    ADD_FAILURE() << test::verdecktVon(g.hand().finde<Bedienbar>(name));
    return false;
  }
  // A asks B to be a contact through the relay, and B accepts.
  void werdenKontakte() {
    const QString adresseB = b->app->eigeneAdresse;
    const QString adresseA = a->app->eigeneAdresse;
    runTask(a->app->kontaktHinzufuegen(adresseB));
    ASSERT_TRUE(warte([&] {
      return std::any_of(b->app->kontakte.begin(), b->app->kontakte.end(),
                         [&](const Contact& c) { return c.address() == adresseA; });
    }));
    runTask(b->app->anfrageAnnehmen(adresseA));
    const auto aktiv = [](const AppState& app, const QString& adresse) {
      return std::any_of(app.kontakte.begin(), app.kontakte.end(),
                         [&](const Contact& c) { return c.address() == adresse && c.state() == ContactState::active; });
    };
    ASSERT_TRUE(warte([&] { return aktiv(*a->app, adresseB) && aktiv(*b->app, adresseA); }));
  }
  // Opens the chat with `peer` from the chat list.
  bool oeffneChat(Geraet& g, const QString& peer) {
    g.h().go(QStringLiteral("chats"));
    if (!tippe(g, QStringLiteral("zeile-") + peer)) return false;
    return warte([&] { return g.h().screen == QLatin1StringView("chat") && g.h().chatId == peer; });
  }

  async::ManualClock uhr;
  test::RelayProzess relay;
  test::EsploraServer server;
  std::unique_ptr<Geraet> a;
  std::unique_ptr<Geraet> b;

 private:
  async::ScopedClock _scoped;
};

TEST_F(ZahlungEnde, ARequestInTheChatIsPaidFromTheOtherWalletAndItsReceiptChecksOut) {
  ASSERT_NO_FATAL_FAILURE(werdenKontakte());
  const QString adresseA = a->app->eigeneAdresse;
  const QString adresseB = b->app->eigeneAdresse;

  // B sets up a wallet on regtest through the wallet page; the fake chain pays two coins to it.
  walletVon(b->h())->oeffneWallet();
  ASSERT_TRUE(tippe(*b, QStringLiteral("wallet-wahl-regtest")));
  ASSERT_TRUE(warte([&] { return b->hand().finde<QLineEdit>(QStringLiteral("wallet-server")) != nullptr; }));
  b->hand().finde<QLineEdit>(QStringLiteral("wallet-server"))->setText(server.basis());
  ASSERT_TRUE(tippe(*b, QStringLiteral("wallet-anlegen")));
  ASSERT_TRUE(tippe(*b, QStringLiteral("wallet-woerter-fertig")));
  ASSERT_TRUE(b->app->wallet);
  EXPECT_EQ(b->app->walletTestnetz(), QStringLiteral("regtest"));
  std::map<QString, std::pair<QString, std::int64_t>> muenzenB;
  for (const auto& [index, wert] : {std::pair{0u, std::int64_t{20'000}}, std::pair{1u, std::int64_t{25'000}}}) {
    const QString an = b->app->wallet->adresse(0, index);
    muenzenB[server.zahleAn(an, wert, 101) + QStringLiteral(":0")] = {an, wert};
  }
  server.hoehe = 101;
  ASSERT_TRUE(warte([&] { return !b->app->walletLaedt; }));
  ASSERT_TRUE(tippe(*b, QStringLiteral("wallet-aktualisieren")));
  ASSERT_TRUE(warte([&] { return b->text(QStringLiteral("wallet-guthaben")) == QLatin1StringView("0.00045 BTC"); }))
      << b->text(QStringLiteral("wallet-guthaben")).toStdString();
  b->h().routen().nimmOben(false);

  // A has a wallet on the same chain and asks for 0.0003 BTC to its receive address.
  runTask(a->app->legeWalletAn(wallet::BitcoinNetz::regtest, server.basis()));
  ASSERT_TRUE(oeffneChat(*a, adresseB));
  ASSERT_TRUE(tippe(*a, QStringLiteral("plus")));
  ASSERT_TRUE(tippe(*a, QStringLiteral("plus-payReqNew")));
  ASSERT_TRUE(tippe(*a, QStringLiteral("zahlung-aus-wallet")));
  const QString zielA = a->app->wallet->adresse(0, 0);
  ASSERT_TRUE(warte([&] {
    auto* f = a->hand().finde<QLineEdit>(QStringLiteral("zahlung-ziel"));
    return f && f->text() == zielA;
  }));
  auto* betrag = a->hand().finde<QLineEdit>(QStringLiteral("zahlung-betrag"));
  ASSERT_NE(betrag, nullptr);
  QTest::keyClicks(betrag, QStringLiteral("0.0003"));
  ASSERT_TRUE(tippe(*a, QStringLiteral("zahlung-senden")));
  ASSERT_TRUE(warte([&] { return a->neueste(adresseB, MessageKind::zahlung).has_value(); }));
  const QString anfrageId = a->neueste(adresseB, MessageKind::zahlung)->id();

  // The request reaches B's chat, payable from B's wallet.
  ASSERT_TRUE(warte([&] { return b->neueste(adresseA, MessageKind::zahlung).has_value(); }));
  const Message angekommen = *b->neueste(adresseA, MessageKind::zahlung);
  EXPECT_EQ(angekommen.id(), anfrageId);
  const std::optional<Zahlungsanfrage> anfrage = Zahlungsanfrage::lies(angekommen.body());
  ASSERT_TRUE(anfrage);
  EXPECT_EQ(anfrage->ziel(), zielA);
  EXPECT_EQ(anfrage->testnetz(), QStringLiteral("regtest"));
  ASSERT_TRUE(oeffneChat(*b, adresseA));
  ASSERT_TRUE(tippe(*b, QStringLiteral("zahlung-wallet-") + anfrageId));
  ASSERT_TRUE(warte([&] { return b->hand().finde(QStringLiteral("wallet-rueckfrage")) != nullptr; }));
  EXPECT_EQ(b->text(QStringLiteral("wallet-frage-betrag")), QStringLiteral("0.0003 BTC"));
  const QString gebuehr = b->text(QStringLiteral("wallet-frage-gebuehr"));
  ASSERT_TRUE(tippe(*b, QStringLiteral("wallet-jetzt-senden")));

  // The server gets one transaction; read here, it pays A and signs for B's coins.
  ASSERT_TRUE(warte([&] { return !server.gesendet.empty(); }));
  ASSERT_EQ(server.gesendet.size(), 1u);
  const RoheTx tx = liesTx(QByteArray::fromHex(server.gesendet.front()));
  EXPECT_TRUE(server.kennt(tx.txid));
  EXPECT_EQ(tx.ein.size(), 2u);
  EXPECT_EQ(signaturFehler(tx, muenzenB), QStringList());
  // The check is no formality: one satoshi more in an output and neither signature holds.
  RoheTx verfaelscht = tx;
  verfaelscht.aus.front().wert += 1;
  EXPECT_EQ(signaturFehler(verfaelscht, muenzenB).size(), 2);
  ASSERT_EQ(tx.aus.size(), 2u);
  std::int64_t anA = 0;
  std::int64_t summe = 0;
  for (const TxAusgang& aus : tx.aus) {
    if (aus.skript == p2wpkhSkript(programmVon(zielA))) anA += aus.wert;
    summe += aus.wert;
  }
  EXPECT_EQ(anA, 30'000);
  // What the sheet showed as the fee is what the inputs leave over.
  EXPECT_EQ(qRound64(gebuehr.section(u' ', 0, 0).toDouble() * 1e8), 45'000 - summe) << gebuehr.toStdString();

  // B's chat shows the receipt with that txid; it reaches A's chat as well.
  ASSERT_TRUE(warte([&] { return b->neueste(adresseA, MessageKind::zahlungsbeleg).has_value(); }));
  const Message eigener = *b->neueste(adresseA, MessageKind::zahlungsbeleg);
  ASSERT_TRUE(Zahlungsbeleg::lies(eigener.body()));
  EXPECT_EQ(Zahlungsbeleg::lies(eigener.body())->txid(), tx.txid);
  EXPECT_EQ(eigener.antwortAuf(), anfrageId);
  ASSERT_TRUE(warte([&] { return a->neueste(adresseB, MessageKind::zahlungsbeleg).has_value(); }));
  const Message beleg = *a->neueste(adresseB, MessageKind::zahlungsbeleg);
  EXPECT_EQ(beleg.id(), eigener.id());
  const std::optional<Zahlungsbeleg> b2 = Zahlungsbeleg::lies(beleg.body());
  ASSERT_TRUE(b2);
  EXPECT_EQ(b2->txid(), tx.txid);
  EXPECT_EQ(b2->adresse(), zielA);
  EXPECT_EQ(b2->sat(), 30'000);
  EXPECT_EQ(b2->anfrageId(), anfrageId);
  // The txid the receipt bubbles show on both sides is the one the server got.
  const QString gezeigt = QStringLiteral("txid ") + tx.txid.left(16) + QStringLiteral("…");
  for (Geraet* g : {a.get(), b.get()}) {
    ASSERT_TRUE(warte([&] {
      QWidget* blase = g->hand().finde(QStringLiteral("beleg-") + beleg.id());
      if (!blase) return false;
      const auto texte = blase->findChildren<TextAnsicht*>();
      return std::any_of(texte.begin(), texte.end(), [&](TextAnsicht* t) { return t->text() == gezeigt; });
    }));
  }

  // A checks the receipt: waiting in the mempool, then, once mined, found.
  const QString stand = QStringLiteral("beleg-stand-") + beleg.id();
  ASSERT_TRUE(tippe(*a, QStringLiteral("beleg-pruefen-") + beleg.id()));
  ASSERT_TRUE(warte([&] {
    return a->text(stand) == QLatin1StringView("Waiting in the mempool, 0.0003 BTC to this address");
  })) << a->text(stand).toStdString();
  server.bestaetige(102);
  server.hoehe = 103;
  ASSERT_TRUE(tippe(*a, QStringLiteral("beleg-pruefen-") + beleg.id()));
  ASSERT_TRUE(warte([&] { return a->text(stand) == QLatin1StringView("2 confirmations, 0.0003 BTC to this address"); }))
      << a->text(stand).toStdString();
}

}  // namespace
}  // namespace kelto
