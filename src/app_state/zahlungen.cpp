#include "app_state/app_state.h"
#include "core/crypto/bip39.h"
#include "core/wallet/esplora.h"

#include <QRegularExpression>

namespace kelto {

namespace {

QString woerterText(const QStringList& woerter) { return woerter.join(QLatin1Char(' ')); }

}  // namespace

std::function<bool()> AppState::_walletGesperrt() {
  // Asked before every request of the wallet, which may outlive this state: once the state
  // is gone, nothing more goes out.
  return [this, w = _leben.watch()] { return !w.alive() || entsorgt || einstellungen.tor(); };
}

QCoro::Task<> AppState::ladeWallet() {
  if (wallet || !walletAblage) co_return;
  const async::LivenessToken::Watch w = _leben.watch();
  try {
    std::optional<wallet::WalletDaten> daten = wallet::WalletDaten::lies(co_await walletAblage->lies());
    if (!_lebt(w) || !daten || wallet) co_return;
    std::unique_ptr<wallet::Wallet> offen = co_await wallet::Wallet::aus(std::move(*daten), _walletGesperrt());
    if (!_lebt(w) || wallet || gesperrt || !hatIdentitaet) co_return;
    wallet = std::move(offen);
    notifyListeners();
  } catch (...) {
    if (_lebt(w)) walletFehler = std::current_exception();
  }
}

QCoro::Task<QStringList> AppState::legeWalletAn(wallet::BitcoinNetz netz, QString esplora) {
  const QStringList woerter = Bip39::generate();
  co_await _setzeWallet(
      wallet::WalletDaten(SecretBytes::copyOf(woerterText(woerter).toUtf8()), netz, std::move(esplora)));
  co_return woerter;
}

QCoro::Task<std::optional<QString>> AppState::spieleWalletEin(QString text, wallet::BitcoinNetz netz, QString esplora) {
  static const QRegularExpression trenner(QStringLiteral("[\\s,]+"));
  const QStringList woerter = text.trimmed().toLower().split(trenner, Qt::SkipEmptyParts);
  if (!Bip39::validate(woerter)) co_return QStringLiteral("walletWoerterFalsch");
  const async::LivenessToken::Watch w = _leben.watch();
  std::optional<QStringList> identitaet;
  try {
    identitaet = co_await _core->getRecoveryPhrase();
  } catch (...) {
    // Without the identity's words the check is skipped, not the import.
  }
  if (!_lebt(w)) co_return std::nullopt;
  if (identitaet && woerterText(*identitaet) == woerterText(woerter))
    co_return QStringLiteral("walletIdentitaetsWoerter");
  co_await _setzeWallet(
      wallet::WalletDaten(SecretBytes::copyOf(woerterText(woerter).toUtf8()), netz, std::move(esplora)));
  co_return std::nullopt;
}

QCoro::Task<> AppState::_setzeWallet(wallet::WalletDaten daten) {
  if (!wallet::esplora::esploraUrlTaugt(daten.esplora())) throw argumentError("esplora", daten.esplora());
  if (!walletAblage) throw StateError(QStringLiteral("kein Ort fuer den Wallet-Eintrag"));
  if (walletEntsteht) throw StateError(QStringLiteral("es entsteht schon eine Wallet"));
  const async::LivenessToken::Watch w = _leben.watch();
  walletEntsteht = true;
  notifyListeners();
  // Ends the creation however it ends, unless the state is gone.
  struct Ende {
    AppState& app;
    const async::LivenessToken::Watch& w;
    ~Ende() {
      if (!w.alive()) return;
      app.walletEntsteht = false;
      if (!app.entsorgt) app.notifyListeners();
    }
  } ende{*this, w};
  // A failed read reaches the caller, and a record with other words stays: a wallet that
  // merely failed to open must not be replaced by a new one.
  const std::optional<wallet::WalletDaten> da = wallet::WalletDaten::lies(co_await walletAblage->lies());
  if (!_lebt(w)) co_return;
  if (da && !constantTimeEquals(da->woerter().view(), daten.woerter().view()))
    throw StateError(QStringLiteral("es gibt schon eine Wallet; erst loeschen"));
  co_await walletAblage->schreibe(daten.alsJson());
  if (!_lebt(w)) co_return;
  std::unique_ptr<wallet::Wallet> offen = co_await wallet::Wallet::aus(std::move(daten), _walletGesperrt());
  if (!_lebt(w)) co_return;
  wallet = std::move(offen);
  walletStand.reset();
  walletFehler = nullptr;
  walletUnklar.reset();
  notifyListeners();
}

QCoro::Task<> AppState::aktualisiereWallet() {
  if (!wallet || walletLaedt) co_return;
  const async::LivenessToken::Watch w = _leben.watch();
  const std::shared_ptr<wallet::Wallet> offen = wallet;
  walletLaedt = true;
  walletFehler = nullptr;
  notifyListeners();
  std::optional<wallet::WalletStand> neu;
  std::exception_ptr fehlschlag;
  try {
    neu = co_await offen->aktualisiere();
  } catch (...) {
    fehlschlag = std::current_exception();
  }
  // The wallet's requests may end after this state: the watch is asked before `this` is.
  if (!w.alive() || !_lebt(w)) co_return;
  walletLaedt = false;
  // A wallet closed or replaced meanwhile keeps nothing of this refresh.
  if (wallet == offen) {
    if (neu) walletStand = std::move(*neu);
    walletFehler = std::move(fehlschlag);
  }
  notifyListeners();
}

QCoro::Task<QString> AppState::sendeAusWallet(wallet::GebauteZahlung zahlung, std::optional<QString> anfrageId,
                                              std::optional<QString> chatId, QString ziel) {
  if (!wallet) throw StateError(QStringLiteral("keine Wallet offen"));
  const async::LivenessToken::Watch w = _leben.watch();
  const std::shared_ptr<wallet::Wallet> offen = wallet;
  const std::int64_t betrag = zahlung.betrag;
  QString txid;
  bool unklar = false;
  try {
    txid = co_await offen->sende(std::move(zahlung));
  } catch (const wallet::SendeErgebnisUnbekannt& e) {
    // May have been sent: shown so, and the coins are already out of the kept state, so a
    // second attempt cannot pay twice.
    txid = e.txid();
    unklar = true;
  }
  if (!w.alive() || !_lebt(w)) co_return txid;
  if (wallet == offen) walletStand = offen->stand();
  walletUnklar = unklar ? std::optional<QString>(txid) : std::nullopt;
  if (chatId && !unklar) {
    const std::optional<Zahlungsbeleg> beleg = Zahlungsbeleg::baue({ziel, anfrageId, betrag, walletTestnetz(), txid});
    // The money is out: a receipt that fails is kept as a detail, never reported as a failed
    // payment that would invite paying again.
    std::optional<Message> gesendet;
    std::exception_ptr belegFehler;
    try {
      if (beleg) gesendet = co_await _core->sendeZahlungsbeleg(*chatId, *beleg, anfrageId);
    } catch (...) {
      belegFehler = std::current_exception();
    }
    if (!_lebt(w)) co_return txid;
    if (gesendet) _haengeEigeneAn(*chatId, std::move(*gesendet));
    if (belegFehler) _merkeTechnisch(belegFehler);
  }
  _nebenbei(aktualisiereWallet(), "Wallet aktualisieren");
  notifyListeners();
  co_return txid;
}

QCoro::Task<> AppState::loescheWallet() {
  const async::LivenessToken::Watch w = _leben.watch();
  if (walletAblage) co_await walletAblage->loesche();
  if (!_lebt(w)) co_return;
  wallet.reset();
  walletStand.reset();
  walletUnklar.reset();
  notifyListeners();
}

std::optional<QString> AppState::walletTestnetz() const {
  if (!wallet) return std::nullopt;
  switch (wallet->daten().netz()) {
    case wallet::BitcoinNetz::testnet:
      return QStringLiteral("test");
    case wallet::BitcoinNetz::signet:
      return QStringLiteral("signet");
    case wallet::BitcoinNetz::regtest:
      return QStringLiteral("regtest");
    case wallet::BitcoinNetz::mainnet:
      break;
  }
  return std::nullopt;
}

bool AppState::walletKannZahlen(const Zahlungsanfrage& anfrage) const {
  return wallet && anfrage.waehrung() == Waehrung::bitcoin && anfrage.testnetz() == walletTestnetz();
}

bool AppState::zahlungMoeglich(const QString& chatId, const Message& nachricht) const {
  if (nachricht.isMine() || nachricht.kind() != MessageKind::zahlung || nachricht.widerrufen()) return false;
  const QString adresse = gruppeZu(chatId) ? nachricht.senderId() : chatId;
  const auto k =
      std::find_if(kontakte.begin(), kontakte.end(), [&](const Contact& c) { return c.address() == adresse; });
  return k != kontakte.end() && k->state() == ContactState::active;
}

QCoro::Task<> AppState::sendeZahlungsanfrage(QString chatId, Zahlungsanfrage anfrage) {
  const async::LivenessToken::Watch w = _leben.watch();
  Message m = co_await _core->sendeZahlungsanfrage(chatId, std::move(anfrage));
  if (!_lebt(w)) co_return;
  _haengeEigeneAn(chatId, std::move(m));
  notifyListeners();
}

}  // namespace kelto
