#pragma once

#include "oberflaeche/wallet/wallet_dienste.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <optional>

class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

namespace kelto {
class Home;

// The wallet page: its set-up while the device has no wallet, the wallet view with the
// send section once one is open, the words dialog and the confirm sheet of a payment.
class WalletSeite : public QObject {
  Q_OBJECT
 public:
  WalletSeite(Home& home, WalletDienste& dienste);

  Home& h;
  WalletDienste& d;

  // Pushes the page and loads the stored wallet beside it.
  void oeffneWallet();
  // The words dialog while the screen counts as showing a secret.
  QCoro::Task<> zeigeWalletWoerter(QStringList woerter);
  // The confirm sheet; the txid once sent, else none. A null amount sends everything.
  QCoro::Task<std::optional<QString>> walletRueckfrage(std::optional<std::int64_t> betrag, QString ziel,
                                                       std::optional<QString> anfrageId = std::nullopt,
                                                       std::optional<QString> chatId = std::nullopt,
                                                       std::optional<QString> von = std::nullopt);
  // Pays a payment request of a chat from the wallet (asks for the amount of an open one).
  QCoro::Task<> zahleMitWallet(QString chatId, GNachricht nachricht, Zahlungsanfrage anfrage);

  // The page while it is shown, for tests and the screenshot tool.
  QWidget* seite() const { return _seite.data(); }

  // Set-up state (lives as long as the page).
  wallet::BitcoinNetz netz = wallet::BitcoinNetz::signet;
  bool mainnetOk = false;
  std::optional<QString> einrichtFehler;
  // A creation or import runs: both buttons wait for its end.
  bool entsteht = false;
  // Send section state.
  bool alles = false;
  std::optional<QString> sendeFehler;

  // Rebuilds the page's body from the state (every notification does).
  void baueInhalt();

 private:
  QWidget* einrichtung();
  QWidget* ansicht();
  QWidget* sendeTeil();
  void waehleNetz(wallet::BitcoinNetz n);
  // Runs a creation or import with the set-up's buttons inactive.
  template <typename T>
  QCoro::Task<T> einzeln(QCoro::Task<T> aufgabe);
  // The trimmed server text, or none after showing why it is refused.
  std::optional<QString> serverOderFehler();
  QCoro::Task<> lege();
  QCoro::Task<> spieleEin();
  QCoro::Task<> bereite();
  QCoro::Task<> zeigeWoerter();
  QCoro::Task<> loesche();

  QPointer<QWidget> _seite;
  QPointer<QWidget> _inhalt;
  QPointer<QVBoxLayout> _rumpf;
  QPointer<QLineEdit> _server;
  QPointer<QPlainTextEdit> _woerter;
  QPointer<QLineEdit> _ziel;
  QPointer<QLineEdit> _betrag;
};

// The wallet page of the home view; none before registriereWallet.
WalletSeite* walletVon(Home& home);
void registriereWallet(Home& home, WalletDienste& dienste);

namespace wallet_seite {
// A fee rate as the chips show it: one decimal below 10, else a whole number.
QString rateText(double rate);
}  // namespace wallet_seite

}  // namespace kelto
