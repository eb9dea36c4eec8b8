#pragma once

#include "oberflaeche/wallet/wallet_dienste.h"

#include <QObject>

#include <optional>

class QWidget;

namespace kelto {
class Home;

// Payments in a conversation: the dialog that creates a payment request, the bodies of the
// bubbles of requests and receipts with their actions, paying through another application
// and checking a receipt against the own wallet's server.
class Zahlung : public QObject {
  Q_OBJECT
 public:
  Zahlung(Home& home, WalletDienste& dienste);

  Home& h;
  WalletDienste& d;

  // The request dialog for a chat; the chat's plus menu calls it.
  QCoro::Task<> legeZahlungsanfrageAn(QString chatId);
  // The bodies of bubbles of kind zahlung and zahlungsbeleg.
  QWidget* zahlungInhalt(const QString& chatId, const GNachricht& n);
  QWidget* belegInhalt(const QString& chatId, const GNachricht& n);
  // What a payment card shows beyond its message; the bubble is rebuilt when it changes.
  QString signatur(const QString& chatId, const GNachricht& n) const;
  // Checks a receipt against the wallet's server; the status lands in the home view's
  // belegPruefung.
  QCoro::Task<> pruefeBeleg(QString chatId, GNachricht n);
  // "Pay": asks, then hands the payment link to the system's application for its scheme.
  QCoro::Task<> bestaetigeZahlung(GNachricht n, Zahlungsanfrage anfrage);
  QCoro::Task<bool> oeffneWalletApp(QString link);

 private:
  QString zahlungVon(const GNachricht& n) const;
  void kopiereZiel(const Zahlungsanfrage& anfrage);
  QCoro::Task<> keineWallet(Zahlungsanfrage anfrage);
};

// The payment part of the home view; none before registriereZahlung.
Zahlung* zahlungVon(const Home& home);
void registriereZahlung(Home& home, WalletDienste& dienste);

namespace zahlung {
// The status key of a receipt check (with the values it fills in): the first rule that
// applies of Missing, Old, Short, Mempool and Found. `grenze`: the request's sending time
// less two hours.
struct BelegStand {
  QString key;
  std::optional<QDateTime> zeit;  // for Old
  bool operator==(const BelegStand&) const = default;
};
BelegStand belegStand(const wallet::Zahlungspruefung& p, std::int64_t sat, const QDateTime& grenze);
}  // namespace zahlung

}  // namespace kelto
