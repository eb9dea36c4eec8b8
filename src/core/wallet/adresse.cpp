/*
 * Turns public keys into addresses and addresses back into output scripts for the four Bitcoin
 * networks. Every network-dependent value comes from one constant table, indexed by the enum's
 * number. On the way out a key is hashed, split into 5-bit words and given a checksum. On the way
 * back the network's prefix picks the bech32 or the Base58Check reading, and the decoded version
 * and length pick the script.
 */
#include "core/wallet/adresse.h"

#include "core/wallet/schluessel.h"
#include "core/zahlung/base58.h"
#include "core/zahlung/bech32.h"

#include <array>

namespace kelto::wallet {

namespace {

struct Konstanten {
  const char* name;
  const char* code;
  const char* praefix;
  int muenzTyp;
  int p2pkh;
  int p2sh;
  const char* esplora;
};

// The public service behind the three HTTPS defaults serves each network under its own path.
constexpr std::array<Konstanten, 4> kNetze = {{
    {"mainnet", "main", "bc", 0, 0, 5, "https://mempool.space/api"},
    {"testnet", "test", "tb", 1, 111, 196, "https://mempool.space/testnet4/api"},
    {"signet", "signet", "tb", 1, 111, 196, "https://mempool.space/signet/api"},
    {"regtest", "regtest", "bcrt", 1, 111, 196, "http://127.0.0.1:3002"},
}};

// The row number is the enum's number, so rows and enumerators must keep the same order; vonCode
// relies on it in the other direction.
const Konstanten& von(BitcoinNetz netz) { return kNetze[static_cast<std::size_t>(netz)]; }

constexpr char kZeichen[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

QByteArray ausWorten(const std::vector<int>& werte) {
  QByteArray aus;
  aus.reserve(static_cast<qsizetype>(werte.size()));
  for (int w : werte) aus.append(static_cast<char>(w));
  return aus;
}

}  // namespace

QString toString(BitcoinNetz netz) { return QStringLiteral("BitcoinNetz.") + QLatin1String(von(netz).name); }

namespace netz {
QString code(BitcoinNetz netz) { return QLatin1String(von(netz).code); }
QString praefix(BitcoinNetz netz) { return QLatin1String(von(netz).praefix); }
int muenzTyp(BitcoinNetz netz) { return von(netz).muenzTyp; }
int p2pkhVersion(BitcoinNetz netz) { return von(netz).p2pkh; }
int p2shVersion(BitcoinNetz netz) { return von(netz).p2sh; }
QString esploraStandard(BitcoinNetz netz) { return QLatin1String(von(netz).esplora); }

QString kontoPfad(BitcoinNetz netz) { return QStringLiteral("m/84'/%1'/0'").arg(muenzTyp(netz)); }

std::optional<BitcoinNetz> vonCode(QStringView text) {
  for (std::size_t i = 0; i < kNetze.size(); ++i) {
    if (text == QLatin1String(kNetze[i].code)) return static_cast<BitcoinNetz>(i);
  }
  return std::nullopt;
}
}  // namespace netz

namespace adresse {

// Words must lie in 0 to 31: the mask only bounds the table index, while the checksum is computed
// over the words as given.
QString bech32Kodieren(const QString& praefix, const std::vector<int>& daten) {
  QString aus = praefix + QLatin1Char('1');
  for (int w : daten) aus += QLatin1Char(kZeichen[w & 31]);
  for (int w : bech32::bech32Pruefsumme(praefix, daten)) aus += QLatin1Char(kZeichen[w & 31]);
  return aus;
}

QString p2wpkhAdresse(const QByteArray& oeffentlicherSchluessel, BitcoinNetz netz) {
  const QByteArray h = schluessel::hash160(oeffentlicherSchluessel);
  std::vector<int> acht;
  acht.reserve(static_cast<std::size_t>(h.size()));
  for (char c : h) acht.push_back(static_cast<std::uint8_t>(c));
  // The witness version is a 5-bit word of its own, so it goes in front of the regrouped hash. The
  // 20-byte hash is 160 bits, exactly 32 words: 33 with the version, and 42 characters on mainnet
  // (2 + 1 + 33 + 6).
  std::vector<int> worte{0};
  const std::vector<int> fuenf = *bech32::bitsUmpacken(acht, 8, 5, true);
  worte.insert(worte.end(), fuenf.begin(), fuenf.end());
  return bech32Kodieren(netz::praefix(netz), worte);
}

std::optional<QByteArray> skriptFuer(const QString& adresse, BitcoinNetz netz) {
  const QString praefix = netz::praefix(netz);
  // Lower-cased for this test because bech32 text may be all capitals. The "1" in the comparison
  // keeps "bcrt1..." from matching mainnet's "bc".
  if (adresse.toLower().startsWith(praefix + QLatin1Char('1'))) {
    const std::optional<Bech32Teile> teile = bech32::bech32Lesen(adresse);
    if (!teile || teile->hrp != praefix || teile->daten.empty()) return std::nullopt;
    const int version = teile->daten.front();
    const std::optional<std::vector<int>> programm =
        bech32::bitsUmpacken(std::vector<int>(teile->daten.begin() + 1, teile->daten.end()), 5, 8);
    if (!programm) return std::nullopt;
    const QByteArray bytes = ausWorten(*programm);
    // The push length is the program's size: 00 14 and 20 bytes, or 00 20 and 32 bytes.
    if (version == 0 && teile->art == Bech32Art::bech32 && (bytes.size() == 20 || bytes.size() == 32)) {
      return QByteArray(1, '\0') + static_cast<char>(bytes.size()) + bytes;
    }
    if (version == 1 && teile->art == Bech32Art::bech32m && bytes.size() == 32) {
      return QByteArray("\x51\x20", 2) + bytes;
    }
    return std::nullopt;
  }
  const std::optional<QByteArray> nutzlast = base58::base58CheckLesen(adresse);
  if (!nutzlast || nutzlast->size() != 21) return std::nullopt;
  // Read as unsigned: where char is signed, version 196 would be -60 and match no network.
  const int version = static_cast<std::uint8_t>(nutzlast->front());
  const QByteArray hash = nutzlast->sliced(1);
  if (version == netz::p2pkhVersion(netz)) return QByteArray("\x76\xa9\x14", 3) + hash + QByteArray("\x88\xac", 2);
  if (version == netz::p2shVersion(netz)) return QByteArray("\xa9\x14", 2) + hash + QByteArray(1, '\x87');
  return std::nullopt;
}

}  // namespace adresse

}  // namespace kelto::wallet
