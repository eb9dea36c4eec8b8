#pragma once

#include "base/errors.h"
#include "base/json.h"

#include <QDateTime>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace kelto::wallet {

// A failed exchange with the Esplora server: a reason, or the start of a failed reply's body
// with its HTTP status.
class EsploraFehler : public KeltoException {
 public:
  explicit EsploraFehler(QString text, std::optional<int> status = std::nullopt);
  const std::optional<int>& status() const noexcept { return _status; }
  // "EsploraFehler(500): ..." or "EsploraFehler(-): Antwort zu gross".
  QString alsText() const;

 private:
  std::optional<int> _status;
};

// The wallet asks no server while the program runs over Tor.
KELTO_FAILURE_KIND(TorGesperrt, KeltoException);

// One unspent output as the server lists it.
struct Utxo {
  QString txid;
  std::int64_t vout = 0;
  std::int64_t wert = 0;  // satoshi
  bool bestaetigt = false;
  bool operator==(const Utxo&) const = default;
};

// The server's view of one payment to one address.
struct Zahlungspruefung {
  std::int64_t anAdresse = 0;  // satoshi paid to the address
  // The server knows the transaction. It may know it without a usable block height; then
  // the confirmations stay unknown.
  bool gefunden = false;
  std::optional<std::int64_t> bestaetigungen;  // 0 while unconfirmed
  std::optional<QDateTime> zeit;               // block time, UTC
  bool operator==(const Zahlungspruefung&) const = default;
};

// The requests the wallet makes of its Esplora server.
class EsploraZugang {
 public:
  virtual ~EsploraZugang() = default;
  virtual QCoro::Task<std::int64_t> anzahlTransaktionen(QString adresse) = 0;
  virtual QCoro::Task<std::vector<Utxo>> utxos(QString adresse) = 0;
  virtual QCoro::Task<std::vector<json::Json>> transaktionen(QString adresse) = 0;
  virtual QCoro::Task<std::map<int, double>> gebuehren() = 0;
  // POSTs the transaction's hex; the server's answer, trimmed (the txid it computed).
  virtual QCoro::Task<QString> senden(QString hex) = 0;
  virtual QCoro::Task<std::int64_t> blockhoehe() = 0;
  // The transaction as the server knows it; none when it does not know it (404 or 400) or
  // the txid is not 64 lower-case hex digits (then nothing is asked).
  virtual QCoro::Task<std::optional<json::Json>> transaktion(QString txid) = 0;
};

// The Esplora REST interface over plain HTTP/1.1 on the network path, always direct: the
// wallet's traffic never goes through the Tor proxy; while `gesperrt` says so (Tor is on),
// every request fails with TorGesperrt before anything is sent.
//
// Limits: 15 s to connect, 30 s for the reply to begin and 30 s for each further piece of
// its body (a stalled body fails with TimeoutException instead of hanging), 4 MiB of body.
// Redirects are not followed: a 3xx is an EsploraFehler with its status, so that a local
// server cannot send the wallet's addresses on to another host.
class EsploraHttp final : public EsploraZugang {
 public:
  static constexpr std::chrono::seconds kVerbinden{15};
  static constexpr std::chrono::seconds kAntwort{30};
  static constexpr qsizetype kMaxAntwort = 4 * 1024 * 1024;

  // No request is made here. One trailing "/" of `basis` is dropped.
  EsploraHttp(QString basis, std::function<bool()> gesperrt);

  const QString& basis() const { return _basis; }

  QCoro::Task<std::int64_t> anzahlTransaktionen(QString adresse) override;
  QCoro::Task<std::vector<Utxo>> utxos(QString adresse) override;
  QCoro::Task<std::vector<json::Json>> transaktionen(QString adresse) override;
  QCoro::Task<std::map<int, double>> gebuehren() override;
  QCoro::Task<QString> senden(QString hex) override;
  QCoro::Task<std::int64_t> blockhoehe() override;
  QCoro::Task<std::optional<json::Json>> transaktion(QString txid) override;

 private:
  // GET, or POST of `body`; the decoded body of a 200 reply.
  QCoro::Task<QString> _anfrage(QString pfad, std::optional<QString> body = std::nullopt);

  QString _basis;
  std::function<bool()> _gesperrt;
};

namespace esplora {

// Whether an Esplora base address may be used: https anywhere; plain http only to this
// machine, an onion service or a private IPv4 address written as an address.
bool esploraUrlTaugt(const QString& text);

// Readers of the server's replies. Malformed JSON fails with FormatError, a reply of the
// wrong shape with EsploraFehler "kein Objekt" / "keine Liste"; inside a reply a number
// field counts only as a JSON number (a decimal cut to an integer), else as 0.
std::int64_t leseAnzahl(const QString& text);
std::vector<Utxo> leseUtxos(const QString& text);
std::vector<json::Json> leseTransaktionen(const QString& text);
std::map<int, double> leseGebuehren(const QString& text);
// A decimal integer with blanks around it; FormatError otherwise.
std::int64_t leseBlockhoehe(const QString& text);
// The object, or none for any other JSON value.
std::optional<json::Json> leseTransaktion(const QString& text);

// A number field of a reply: a JSON integer unchanged, a decimal cut to an integer (held
// within the 64-bit range), anything else (also a missing field) 0.
std::int64_t zahl(const json::Json* wert);
// a + b and a - b held within the 64-bit range, for sums over values a server gave.
std::int64_t summe(std::int64_t a, std::int64_t b);
std::int64_t differenz(std::int64_t a, std::int64_t b);
// A block time in seconds as a UTC time, when the field is a JSON integer.
std::optional<QDateTime> blockzeit(const json::Json* sekunden);

// The payment check of a transaction `tx` (none: unknown to the server) for `adresse`,
// with the tip height `hoehe` for a confirmed transaction.
Zahlungspruefung pruefung(const std::optional<json::Json>& tx, const QString& adresse,
                          std::optional<std::int64_t> hoehe);
// Whether the check of `tx` needs the tip height (the transaction is in a block).
bool brauchtHoehe(const std::optional<json::Json>& tx);

}  // namespace esplora

}  // namespace kelto::wallet
