#pragma once

#include "core/wallet/wallet.h"
#include "core/zahlung/zahlungsanfrage.h"
#include "oberflaeche/gespraech/gespraech_dienste.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <optional>

namespace kelto {

// What the wallet page and the payment cards of a chat need of the application state, and
// all they may call. The application state implements it; tests hand the screens a fake.
class WalletDienste {
 public:
  virtual ~WalletDienste() = default;

  // --- the open wallet; none of it without one ---
  virtual std::optional<wallet::BitcoinNetz> walletNetz() const = 0;
  // "test", "signet" or "regtest"; none on the main network.
  virtual std::optional<QString> walletTestnetz() const = 0;
  // The last refresh as changed by payments; none before the first refresh.
  virtual std::optional<wallet::WalletStand> walletStand() const = 0;
  // "tor" or the text form of the last refresh's failure.
  virtual std::exception_ptr walletFehler() const = 0;
  virtual bool walletLaedt() const = 0;
  // The txid of the last payment whose broadcast ended without a clear answer.
  virtual std::optional<QString> walletUnklar() const = 0;
  // The open wallet's words (for the words dialog only).
  virtual QStringList walletWoerter() const = 0;

  virtual QCoro::Task<> ladeWallet() = 0;
  virtual QCoro::Task<> aktualisiereWallet() = 0;
  // The 12 new words; the record is stored and the wallet opened.
  virtual QCoro::Task<QStringList> legeWalletAn(wallet::BitcoinNetz netz, QString esplora) = 0;
  // None on success, else the text key of the refusal.
  virtual QCoro::Task<std::optional<QString>> spieleWalletEin(QString woerter, wallet::BitcoinNetz netz,
                                                              QString esplora) = 0;
  virtual QCoro::Task<> loescheWallet() = 0;
  // The three fee levels; TorGesperrt while Tor is on.
  virtual QCoro::Task<wallet::Gebuehren> gebuehren() = 0;
  // Builds and signs from the kept state (BauFehlerException, ArgumentError, StateError).
  virtual wallet::GebauteZahlung baue(std::optional<std::int64_t> betrag, const QString& ziel, double satProVbyte) = 0;
  // Broadcasts; the txid (see walletUnklar for a broadcast of unknown outcome).
  virtual QCoro::Task<QString> sendeAusWallet(wallet::GebauteZahlung zahlung, std::optional<QString> anfrageId,
                                              std::optional<QString> chatId, QString ziel) = 0;
  virtual QCoro::Task<wallet::Zahlungspruefung> pruefeZahlung(QString txid, QString adresse) = 0;

  // --- payments in chats ---
  virtual bool walletKannZahlen(const Zahlungsanfrage& anfrage) const = 0;
  // The message is a payment request of an accepted contact that was not revoked.
  virtual bool zahlungMoeglich(const QString& chatId, const GNachricht& n) const = 0;
  virtual QCoro::Task<> sendeZahlungsanfrage(QString chatId, Zahlungsanfrage anfrage) = 0;
  virtual QList<GNachricht> zahlungsVerlauf(const QString& chatId) const = 0;
  virtual QString eigeneAdresse() const = 0;
  virtual QString adresseFormatiert(const QString& adresse) const = 0;
  // Whether the system names an application for links of the scheme ("bitcoin",
  // "lightning", "monero"); true when that cannot be asked, so that the link is still tried.
  virtual QCoro::Task<bool> hatZustaendigen(QString schema) = 0;
  // Hands the payment link to the system; whether that worked.
  virtual bool oeffneZahlLink(const QString& link) = 0;
};

}  // namespace kelto
