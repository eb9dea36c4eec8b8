#pragma once

#include "oberflaeche/wallet/wallet_dienste.h"

#include <QStringList>

#include <functional>
#include <memory>

namespace kelto {

class AppState;

// Asks xdg-mime for the default application of a URL scheme: true when one is named,
// false when none is, and true when the question cannot be asked (so the link is still
// tried). The scheme must be one of bitcoin, lightning and monero; anything else is false
// without asking. `programm` lets tests put a stand-in in place of xdg-mime.
QCoro::Task<bool> hatSchemaZustaendigen(QString schema, QString programm = QStringLiteral("xdg-mime"));

// The wallet page's and payment cards' services over the application state.
class WalletAnbindung final : public WalletDienste {
 public:
  explicit WalletAnbindung(AppState& app) : _app(app) {}

  std::optional<wallet::BitcoinNetz> walletNetz() const override;
  std::optional<QString> walletTestnetz() const override;
  std::optional<wallet::WalletStand> walletStand() const override;
  std::exception_ptr walletFehler() const override;
  bool walletLaedt() const override;
  std::optional<QString> walletUnklar() const override;
  QStringList walletWoerter() const override;
  QCoro::Task<> ladeWallet() override;
  QCoro::Task<> aktualisiereWallet() override;
  QCoro::Task<QStringList> legeWalletAn(wallet::BitcoinNetz netz, QString esplora) override;
  QCoro::Task<std::optional<QString>> spieleWalletEin(QString woerter, wallet::BitcoinNetz netz,
                                                      QString esplora) override;
  QCoro::Task<> loescheWallet() override;
  QCoro::Task<wallet::Gebuehren> gebuehren() override;
  wallet::GebauteZahlung baue(std::optional<std::int64_t> betrag, const QString& ziel, double satProVbyte) override;
  QCoro::Task<QString> sendeAusWallet(wallet::GebauteZahlung zahlung, std::optional<QString> anfrageId,
                                      std::optional<QString> chatId, QString ziel) override;
  QCoro::Task<wallet::Zahlungspruefung> pruefeZahlung(QString txid, QString adresse) override;
  bool walletKannZahlen(const Zahlungsanfrage& anfrage) const override;
  bool zahlungMoeglich(const QString& chatId, const GNachricht& n) const override;
  QCoro::Task<> sendeZahlungsanfrage(QString chatId, Zahlungsanfrage anfrage) override;
  QList<GNachricht> zahlungsVerlauf(const QString& chatId) const override;
  QString eigeneAdresse() const override;
  QString adresseFormatiert(const QString& adresse) const override;
  QCoro::Task<bool> hatZustaendigen(QString schema) override;
  bool oeffneZahlLink(const QString& link) override;

 private:
  std::shared_ptr<wallet::Wallet> offen() const;
  AppState& _app;
};

}  // namespace kelto
