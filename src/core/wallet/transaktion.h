#pragma once

#include "base/errors.h"
#include "core/wallet/schluessel.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace kelto::wallet {

// One spendable coin.
struct Muenze {
  QString txid;  // as the server gives it (display order)
  std::uint32_t vout = 0;
  std::int64_t wert = 0;  // satoshi
  HdSchluessel schluessel;
  bool bestaetigt = false;
};

// One transaction output.
struct Ausgang {
  QByteArray skript;
  std::int64_t wert = 0;  // satoshi
  bool operator==(const Ausgang&) const = default;
};

// A built and signed payment.
struct GebauteZahlung {
  QByteArray bytes;  // the full serialisation with witnesses
  QString txid;      // 64 lower-case hex digits, display order
  std::int64_t gebuehr = 0;
  std::int64_t vbytes = 0;
  std::int64_t betrag = 0;      // paid to the target
  std::vector<Muenze> muenzen;  // the spent coins, in input order

  QString hex() const;
};

enum class BauFehler { zuWenig, unterStaubgrenze, keineMuenzen };
QString toString(BauFehler fehler);  // "BauFehler.zuWenig"

// A payment that cannot be built from the coins; nothing was touched.
class BauFehlerException : public KeltoException {
 public:
  explicit BauFehlerException(BauFehler fehler);
  BauFehler fehler() const { return _fehler; }
  // "BauFehlerException(zuWenig)"
  QString alsText() const;

 private:
  BauFehler _fehler;
};

// Fee rates in sat/vB for the three levels offered before a payment.
struct Gebuehren {
  double langsam = 1;
  double normal = 2;
  double schnell = 5;
};

namespace transaktion {

inline constexpr std::int64_t kStaubgrenze = 294;
inline constexpr std::uint32_t kSequenz = 0xFFFFFFFDu;

// The fee levels from a map of confirmation target to estimated rate.
Gebuehren gebuehrenAus(const std::map<int, double>& schaetzungen);

// (272 × inputs + Σ 4 × (script length + 9) + 45) / 4, rounded down.
std::int64_t schaetzeVbytes(std::int64_t eingaenge, const std::vector<QByteArray>& skripte);
// ceil(vbytes × rate).
std::int64_t gebuehrFuer(std::int64_t vbytes, double satProVbyte);

// Coin selection and signing; a null amount sends everything. BauFehlerException when the
// coins do not suffice.
GebauteZahlung baueZahlung(std::optional<std::int64_t> betrag, const std::vector<Muenze>& muenzen,
                           const QByteArray& wechselSkript, const QByteArray& zielSkript, double satProVbyte);

struct Signiert {
  QByteArray bytes;
  QString txid;
  std::int64_t vbytes = 0;
};
// Serialises and signs (BIP143 sighash, SIGHASH_ALL) a version-2 transaction spending P2WPKH
// coins. StateError "Signatur verifiziert nicht" when a signature does not check.
Signiert signiereTransaktion(const std::vector<Muenze>& muenzen, const std::vector<Ausgang>& ausgaenge);
GebauteZahlung _signiere(const std::vector<Muenze>& muenzen, const std::vector<Ausgang>& ausgaenge,
                         std::int64_t gebuehr, std::int64_t betrag);

// The parts of the signature-hash preimage, open for a transaction of any version, sequences
// and lock time.
struct Eingang {
  QByteArray vorher;  // previous txid, 32 bytes in serialisation order
  std::uint32_t vout = 0;
  std::uint32_t sequenz = kSequenz;
};
struct Rohform {
  std::uint32_t version = 2;
  std::vector<Eingang> eingaenge;
  std::vector<Ausgang> ausgaenge;
  std::uint32_t sperrzeit = 0;
};
struct Zwischenhashes {
  QByteArray prevouts;
  QByteArray sequenzen;
  QByteArray ausgaenge;
};
Zwischenhashes _zwischenhashes(const Rohform& tx);
// The 182-byte preimage of input `index` that spends a P2WPKH output of `pubKeyHash` worth `wert`.
QByteArray _vorbild(const Rohform& tx, const Zwischenhashes& hashes, std::size_t index, QByteArrayView pubKeyHash,
                    std::int64_t wert);

// The 32 bytes of a txid text in display order; ArgumentError named "txid" unless it is 64 hex digits.
QByteArray _ausHex(const QString& txid);
QByteArray _varint(std::uint64_t wert);
QByteArray _u32(std::uint32_t wert);
QByteArray _u64(std::uint64_t wert);
QString _hex(QByteArrayView bytes);

}  // namespace transaktion

// Satoshi of a BTC amount typed by the user ("0,0015" -> 150000); none when malformed or
// outside 1 sat to 21 million BTC.
std::optional<std::int64_t> satAusBtc(const QString& text);
// A satoshi amount as BTC text without trailing zeros ("0.0015", "1", "-0.000025").
QString btcText(std::int64_t sat);

}  // namespace kelto::wallet
