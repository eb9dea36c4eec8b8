#pragma once

#include "base/json.h"
#include "core/wallet/esplora.h"
#include "core/wallet/schluessel.h"
#include "core/wallet/transaktion.h"
#include "core/wallet/wallet_daten.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kelto::wallet {

// One entry of the wallet's history.
struct WalletBuchung {
  QString txid;
  std::int64_t netto = 0;  // to own addresses minus from own addresses; negative for a payment out
  bool bestaetigt = false;
  std::optional<std::int64_t> hoehe;
  std::optional<QDateTime> zeit;  // block time, UTC
};

// A broadcast whose outcome the server did not make clear, and whose transaction it did not
// know when asked afterwards: it may still be on its way. The spent coins are taken out of
// the kept state all the same, so that a second attempt cannot pay twice.
class SendeErgebnisUnbekannt : public KeltoException {
 public:
  SendeErgebnisUnbekannt(QString txid, QString grund);
  const QString& txid() const noexcept { return _txid; }

 private:
  QString _txid;
};

// What a refresh found.
struct WalletStand {
  std::int64_t bestaetigt = 0;    // satoshi in confirmed coins
  std::int64_t unbestaetigt = 0;  // satoshi in unconfirmed coins
  QString empfangsAdresse;        // the next unused receive address
  QString wechselAdresse;         // the next unused change address
  std::vector<Muenze> muenzen;
  std::vector<WalletBuchung> buchungen;  // unconfirmed first, then the highest block first
  QDateTime zeit;                        // when the refresh finished, UTC
};

// The open wallet: its record, its account key, its Esplora client, the address keys derived
// so far and the state of the last refresh. Nothing of the state is stored.
class Wallet {
 public:
  static constexpr int kLuecke = 20;  // unused addresses in a row that end a chain's scan
  static constexpr int kStapel = 10;  // addresses looked up at once

  // Derives the account key from the record's words; asks no server.
  static QCoro::Task<std::unique_ptr<Wallet>> aus(WalletDaten daten, std::function<bool()> gesperrt);

  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;

  const WalletDaten& daten() const { return _daten; }
  const HdSchluessel& konto() const { return _konto; }
  EsploraZugang& zugang() { return *_zugang; }
  // The last refresh as changed by broadcasts; none before the first refresh.
  const std::optional<WalletStand>& stand() const { return _stand; }

  // The key of (chain, index): 0 receives, 1 takes change. Derived once, then cached.
  HdSchluessel schluessel(std::uint32_t kette, std::uint32_t index);
  QString adresse(std::uint32_t kette, std::uint32_t index);

  // Scans both chains up to the gap limit, collects the coins and the history and keeps the
  // result. Any failed request fails the whole refresh, once the requests running beside it
  // have ended; the state before stays.
  QCoro::Task<WalletStand> aktualisiere();
  // How much `tx` brought to the addresses in `eigene`, less what it took from them.
  static WalletBuchung _buchung(const json::Json& tx, const QSet<QString>& eigene);

  // What the server knows of the payment `txid` to `adresse`.
  QCoro::Task<Zahlungspruefung> pruefeZahlung(QString txid, QString adresse);

  // The three fee levels from the server's estimates.
  QCoro::Task<Gebuehren> gebuehren();
  // Selects coins of the kept state and signs a payment of `betragSat` (none: everything)
  // to `ziel` at `satProVbyte`, change to the kept next change address. StateError "erst
  // aktualisieren" before a refresh, ArgumentError ("ziel", "satProVbyte") for an address of
  // another network or a rate outside 1 to 1000, BauFehlerException when the coins do not
  // suffice. Touches nothing.
  GebauteZahlung baue(std::optional<std::int64_t> betragSat, const QString& ziel, double satProVbyte);
  // Hands the payment to the server; its txid once the server has it. A refusal (HTTP 4xx),
  // Tor and a refused base address pass unchanged and leave the kept state as it was. Any
  // other outcome (another txid in the answer, a failed or cut-off answer, a time-out) is
  // settled by asking the server for the txid: known, the payment went out; unknown,
  // SendeErgebnisUnbekannt. In both cases the spent coins leave the kept state.
  QCoro::Task<QString> sende(GebauteZahlung zahlung);

 private:
  Wallet(WalletDaten daten, HdSchluessel konto, std::function<bool()> gesperrt);

  // The receive or change chain up to the gap limit: its used addresses are appended to
  // `benutzt`; every address looked at goes into `gesehen`. The next unused index.
  QCoro::Task<std::uint32_t> _durchsuche(std::uint32_t kette, std::vector<QString>* benutzt,
                                         QHash<QString, std::pair<std::uint32_t, std::uint32_t>>* gesehen);
  // Takes the payment's coins out of the kept state.
  void _gibAus(const GebauteZahlung& zahlung);

  WalletDaten _daten;
  HdSchluessel _konto;
  std::unique_ptr<EsploraZugang> _zugang;
  QHash<QString, HdSchluessel> _schluesselCache;
  std::optional<WalletStand> _stand;
};

}  // namespace kelto::wallet
