/*
 * Picks coins for a payment, fixes its fee and writes the signed segwit bytes; it also converts
 * between satoshi and BTC text. baueZahlung orders the coins, computes the fee from an estimated
 * size and passes the chosen inputs and outputs through _signiere to signiereTransaktion. There
 * the parts common to the inputs are hashed once, each input is signed over its own preimage, and
 * the result is serialised with and without witnesses. The fee is settled before any signature
 * exists, so it follows the estimate and not the final size. No state is kept between calls.
 */
#include "core/wallet/transaktion.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace kelto::wallet {

QString GebauteZahlung::hex() const { return transaktion::_hex(bytes); }

QString toString(BauFehler fehler) {
  switch (fehler) {
    case BauFehler::zuWenig:
      return QStringLiteral("BauFehler.zuWenig");
    case BauFehler::unterStaubgrenze:
      return QStringLiteral("BauFehler.unterStaubgrenze");
    case BauFehler::keineMuenzen:
      return QStringLiteral("BauFehler.keineMuenzen");
  }
  return {};
}

// The enumerator's text begins with "BauFehler.", which is 10 characters long; mid(10) leaves
// "zuWenig" as the message that alsText puts in brackets.
BauFehlerException::BauFehlerException(BauFehler fehler)
    : KeltoException(QStringLiteral("BauFehlerException"), toString(fehler).mid(10)), _fehler(fehler) {}

QString BauFehlerException::alsText() const { return QStringLiteral("BauFehlerException(%1)").arg(message()); }

namespace transaktion {

namespace {

// Matches an input as signiereTransaktion writes it: 41 bytes outside the witness count four times
// and 108 witness bytes once, 4 × 41 + 108 = 272.
constexpr std::int64_t kGewichtJeEingang = 272;
// Version, lock time and two one-byte counts weigh 4 × 10, marker and flag 2, together 42; the 3
// on top make the truncating division by 4 round up.
constexpr std::int64_t kGewichtFest = 45;

// The order of `ziele` is the order of preference. Missing, zero and negative rates are passed
// over, and a rate below 1 is raised to 1, so 0.4 gives 1.
double ersteRate(const std::map<int, double>& schaetzungen, std::initializer_list<int> ziele, double standard) {
  for (int ziel : ziele) {
    const auto it = schaetzungen.find(ziel);
    if (it != schaetzungen.end() && it->second > 0) return std::max(1.0, it->second);
  }
  return standard;
}

// Leaves out the number of outputs: the sighash covers the bare list, while signiereTransaktion
// puts the count in front itself.
QByteArray serialisiereAusgaenge(const std::vector<Ausgang>& ausgaenge) {
  QByteArray aus;
  for (const Ausgang& a : ausgaenge) {
    aus += _u64(static_cast<std::uint64_t>(a.wert));
    aus += _varint(static_cast<std::uint64_t>(a.skript.size()));
    aus += a.skript;
  }
  return aus;
}

}  // namespace

Gebuehren gebuehrenAus(const std::map<int, double>& schaetzungen) {
  return Gebuehren{.langsam = ersteRate(schaetzungen, {24, 144, 25, 12}, 1),
                   .normal = ersteRate(schaetzungen, {6, 5, 4}, 2),
                   .schnell = ersteRate(schaetzungen, {1, 2, 3}, 5)};
}

// The 9 is an 8-byte value plus a one-byte script length. One input and two 22-byte scripts give
// 272 + 45 + 2 × 124 = 565, hence 141 vbytes.
std::int64_t schaetzeVbytes(std::int64_t eingaenge, const std::vector<QByteArray>& skripte) {
  std::int64_t gewicht = kGewichtJeEingang * eingaenge + kGewichtFest;
  for (const QByteArray& skript : skripte) gewicht += 4 * (skript.size() + 9);
  return gewicht / 4;
}

std::int64_t gebuehrFuer(std::int64_t vbytes, double satProVbyte) {
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(vbytes) * satProVbyte));
}

GebauteZahlung baueZahlung(std::optional<std::int64_t> betrag, const std::vector<Muenze>& muenzen,
                           const QByteArray& wechselSkript, const QByteArray& zielSkript, double satProVbyte) {
  if (muenzen.empty()) throw BauFehlerException(BauFehler::keineMuenzen);
  if (betrag && *betrag < kStaubgrenze) throw BauFehlerException(BauFehler::unterStaubgrenze);
  std::vector<Muenze> sortiert = muenzen;
  // Confirmed coins come first, larger before smaller; the stable sort keeps equal coins in their
  // given order, so equal arguments select equal coins.
  std::stable_sort(sortiert.begin(), sortiert.end(), [](const Muenze& a, const Muenze& b) {
    if (a.bestaetigt != b.bestaetigt) return a.bestaetigt;
    return a.wert > b.wert;
  });

  // Without an amount every coin is spent, unconfirmed ones too, into a single output. The fee
  // comes out of the sum, and a negative remainder ends in zuWenig as well.
  if (!betrag) {
    std::int64_t summe = 0;
    for (const Muenze& m : sortiert) summe += m.wert;
    const std::int64_t gebuehr =
        gebuehrFuer(schaetzeVbytes(static_cast<std::int64_t>(sortiert.size()), {zielSkript}), satProVbyte);
    const std::int64_t rest = summe - gebuehr;
    if (rest < kStaubgrenze) throw BauFehlerException(BauFehler::zuWenig);
    return _signiere(sortiert, {Ausgang{zielSkript, rest}}, gebuehr, rest);
  }

  const std::int64_t b = *betrag;
  std::int64_t summe = 0;
  // Takes one more coin per round until the amount and the fee for that many inputs are covered;
  // the fee grows with k and has to be computed anew.
  for (std::size_t k = 1; k <= sortiert.size(); ++k) {
    summe += sortiert[k - 1].wert;
    const std::vector<Muenze> genommen(sortiert.begin(), sortiert.begin() + static_cast<std::ptrdiff_t>(k));
    const auto n = static_cast<std::int64_t>(k);
    const std::int64_t mitWechsel = gebuehrFuer(schaetzeVbytes(n, {zielSkript, wechselSkript}), satProVbyte);
    if (summe >= b + mitWechsel) {
      const std::int64_t wechsel = summe - b - mitWechsel;
      if (wechsel >= kStaubgrenze) {
        return _signiere(genommen, {Ausgang{zielSkript, b}, Ausgang{wechselSkript, wechsel}}, mitWechsel, b);
      }
      // Change below kStaubgrenze is left to the fee. At 1 sat/vB with 22-byte scripts, 100000
      // from a coin of 100300 needs 141 with change; the 159 left over are too few, so the fee
      // becomes 300.
      return _signiere(genommen, {Ausgang{zielSkript, b}}, summe - b, b);
    }
    const std::int64_t ohneWechsel = gebuehrFuer(schaetzeVbytes(n, {zielSkript}), satProVbyte);
    // Reached when the sum cannot carry a change output. The fee is the whole surplus, not the
    // estimate, so that inputs minus outputs equals the reported fee.
    if (summe >= b + ohneWechsel) return _signiere(genommen, {Ausgang{zielSkript, b}}, summe - b, b);
  }
  throw BauFehlerException(BauFehler::zuWenig);
}

Zwischenhashes _zwischenhashes(const Rohform& tx) {
  QByteArray prevouts;
  QByteArray sequenzen;
  for (const Eingang& e : tx.eingaenge) {
    prevouts += e.vorher + _u32(e.vout);
    sequenzen += _u32(e.sequenz);
  }
  return {schluessel::sha256d(prevouts), schluessel::sha256d(sequenzen),
          schluessel::sha256d(serialisiereAusgaenge(tx.ausgaenge))};
}

QByteArray _vorbild(const Rohform& tx, const Zwischenhashes& hashes, std::size_t index, QByteArrayView pubKeyHash,
                    std::int64_t wert) {
  const Eingang& e = tx.eingaenge.at(index);
  QByteArray aus;
  aus.reserve(182);
  aus += _u32(tx.version);
  aus += hashes.prevouts;
  aus += hashes.sequenzen;
  aus += e.vorher + _u32(e.vout);
  // BIP143 signs a P2WPKH input over the matching pay-to-pubkey-hash script; its length byte
  // covers 3 + 20 + 2 = 25 bytes.
  aus += QByteArray("\x19\x76\xa9\x14", 4);
  aus += pubKeyHash;
  aus += QByteArray("\x88\xac", 2);
  // The signature commits to the coin's value. A wrong `wert` still passes the check in
  // signiereTransaktion, which uses the same hash, but not the network's.
  aus += _u64(static_cast<std::uint64_t>(wert));
  aus += _u32(e.sequenz);
  aus += hashes.ausgaenge;
  aus += _u32(tx.sperrzeit);
  aus += _u32(1);  // SIGHASH_ALL
  return aus;
}

Signiert signiereTransaktion(const std::vector<Muenze>& muenzen, const std::vector<Ausgang>& ausgaenge) {
  Rohform tx;
  tx.ausgaenge = ausgaenge;
  for (const Muenze& m : muenzen) {
    QByteArray vorher = _ausHex(m.txid);
    std::reverse(vorher.begin(), vorher.end());
    tx.eingaenge.push_back(Eingang{vorher, m.vout, kSequenz});
  }
  const Zwischenhashes hashes = _zwischenhashes(tx);

  QByteArray zeugen;
  // Input, coin and witness share the index i, so witnesses must be appended in the order in which
  // tx.eingaenge was filled.
  for (std::size_t i = 0; i < muenzen.size(); ++i) {
    const QByteArray& pub = muenzen[i].schluessel.oeffentlicherSchluessel();
    const QByteArray sighash = schluessel::sha256d(_vorbild(tx, hashes, i, schluessel::hash160(pub), muenzen[i].wert));
    const QByteArray signatur = schluessel::signiere(sighash, muenzen[i].schluessel.privat());
    if (!schluessel::pruefeSignatur(sighash, signatur, pub)) {
      throw StateError(QStringLiteral("Signatur verifiziert nicht"));
    }
    zeugen += '\x02';
    // The hash type byte 0x01 follows the DER signature and counts towards its length, but is no
    // part of what pruefeSignatur checks.
    zeugen += _varint(static_cast<std::uint64_t>(signatur.size() + 1)) + signatur + '\x01';
    zeugen += _varint(static_cast<std::uint64_t>(pub.size())) + pub;
  }

  QByteArray eingaenge = _varint(tx.eingaenge.size());
  for (const Eingang& e : tx.eingaenge) eingaenge += e.vorher + _u32(e.vout) + '\0' + _u32(e.sequenz);
  const QByteArray ausgabeTeil = _varint(ausgaenge.size()) + serialisiereAusgaenge(ausgaenge);

  // The txid is the hash of this form without marker, flag and witnesses, so it does not depend on
  // the signatures.
  const QByteArray basis = _u32(tx.version) + eingaenge + ausgabeTeil + _u32(tx.sperrzeit);
  const QByteArray voll =
      _u32(tx.version) + QByteArray("\x00\x01", 2) + eingaenge + ausgabeTeil + zeugen + _u32(tx.sperrzeit);

  QByteArray id = schluessel::sha256d(basis);
  std::reverse(id.begin(), id.end());
  // Bytes outside the witness count four times, witness bytes once, rounded up: 113 base and 222
  // full bytes give (339 + 222 + 3) / 4 = 141.
  return Signiert{voll, _hex(id), (3 * basis.size() + voll.size() + 3) / 4};
}

GebauteZahlung _signiere(const std::vector<Muenze>& muenzen, const std::vector<Ausgang>& ausgaenge,
                         std::int64_t gebuehr, std::int64_t betrag) {
  Signiert s = signiereTransaktion(muenzen, ausgaenge);
  return GebauteZahlung{std::move(s.bytes), std::move(s.txid), gebuehr, s.vbytes, betrag, muenzen};
}

QByteArray _ausHex(const QString& txid) {
  static const QRegularExpression kHex(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-fA-F]{64}")));
  // The check has to come first, because fromHex skips invalid characters and would return fewer
  // than 32 bytes.
  if (!kHex.match(txid).hasMatch()) throw argumentError("txid", txid);
  return QByteArray::fromHex(txid.toLatin1());
}

// Bitcoin's compact size: 252 is one byte, 300 becomes fd 2c 01. The longest form here carries 32
// bits, so `wert` must stay below 2^32.
QByteArray _varint(std::uint64_t wert) {
  if (wert < 253) return QByteArray(1, static_cast<char>(wert));
  if (wert <= 0xFFFF) {
    return QByteArray("\xfd", 1) + _u32(static_cast<std::uint32_t>(wert)).left(2);
  }
  return QByteArray("\xfe", 1) + _u32(static_cast<std::uint32_t>(wert));
}

QByteArray _u32(std::uint32_t wert) {
  QByteArray aus(4, '\0');
  for (int i = 0; i < 4; ++i) aus[i] = static_cast<char>(wert >> (8 * i));
  return aus;
}

QByteArray _u64(std::uint64_t wert) {
  QByteArray aus(8, '\0');
  for (int i = 0; i < 8; ++i) aus[i] = static_cast<char>(wert >> (8 * i));
  return aus;
}

QString _hex(QByteArrayView bytes) { return QString::fromLatin1(bytes.toByteArray().toHex()); }

}  // namespace transaktion

std::optional<std::int64_t> satAusBtc(const QString& text) {
  static const QRegularExpression kBetrag(
      QRegularExpression::anchoredPattern(QStringLiteral("([0-9]{1,8})(?:\\.([0-9]{1,8}))?")));
  QString t = text.trimmed();
  const qsizetype komma = t.indexOf(QLatin1Char(','));
  if (komma >= 0) t[komma] = QLatin1Char('.');
  const QRegularExpressionMatch m = kBetrag.match(t);
  if (!m.hasMatch()) return std::nullopt;
  // Padding the fraction on the right makes it satoshi without floating point: "0015" becomes
  // "00150000", 150000. A missing fraction counts as zero, and eight digits before the point
  // cannot overflow.
  const std::int64_t sat =
      m.captured(1).toLongLong() * 100'000'000 + m.captured(2).leftJustified(8, QLatin1Char('0')).toLongLong();
  if (sat < 1 || sat > 2'100'000'000'000'000) return std::nullopt;
  return sat;
}

QString btcText(std::int64_t sat) {
  // Adding 1 before negating keeps the smallest int64 from overflowing.
  const std::uint64_t betrag = sat < 0 ? static_cast<std::uint64_t>(-(sat + 1)) + 1 : static_cast<std::uint64_t>(sat);
  // Nine digits leave at least one before the point: -2500 gives "000002500", split into "0" and
  // "00002500", and ends as "-0.000025".
  const QString ziffern = QString::number(betrag).rightJustified(9, QLatin1Char('0'));
  QString nachkomma = ziffern.right(8);
  while (nachkomma.endsWith(QLatin1Char('0'))) nachkomma.chop(1);
  QString aus = (sat < 0 ? QStringLiteral("-") : QString()) + ziffern.left(ziffern.size() - 8);
  if (!nachkomma.isEmpty()) aus += QLatin1Char('.') + nachkomma;
  return aus;
}

}  // namespace kelto::wallet
