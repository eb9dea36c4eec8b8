/*
 * Reads a Lightning invoice into its amount, timestamp, lifetime and description.
 * LightningRechnung::lies sorts out foreign networks by prefix, has bech32Lesen verify the
 * checksum, passes the prefix to rechnungsBetrag for the amount, and then walks the tagged fields
 * between the timestamp and the signature. Any refusal ends the reading with a ZahlungsFehler, so
 * a caller gets a fully read invoice or none. Expiry does not affect reading; it is asked for
 * afterwards through abgelaufen.
 */
#include "core/zahlung/zahlungsanfrage.h"

#include "base/codec.h"
#include "core/zahlung/bech32.h"
#include "core/zahlung/zeichen.h"

#include <algorithm>

namespace kelto {

namespace {

// Lightning invoice layout, in 5-bit words.
constexpr int kZeitWorte = 7;
constexpr int kSignaturWorte = 104;
constexpr int kHash256Worte = 52;
constexpr int kKnotenWorte = 53;
constexpr int kLaengsterAblauf = 7;

// Joins words with the most significant first: 3 16 16 gives 3 * 1024 + 16 * 32 + 16 = 3600.
// Twelve words fit into 64 bits; the callers here pass at most seven. Zero words give 0.
std::uint64_t fuenfBitZahl(const std::vector<int>& worte, std::size_t von, std::size_t anzahl) {
  std::uint64_t wert = 0;
  for (std::size_t i = von; i < von + anzahl; ++i) wert = (wert << 5) | static_cast<std::uint64_t>(worte[i]);
  return wert;
}

// The amount of a Lightning invoice's human-readable part "lnbc" [digits [m|u|n|p]].
// Fails with `unbekannt` for a malformed part and with `betrag` above the largest amount.
std::optional<ZahlungsFehler> rechnungsBetrag(QStringView hrp, std::optional<std::uint64_t>& msat) {
  // Skips "lnbc", so the caller must have checked that prefix. Nothing after it means an invoice
  // without a fixed amount, which is a success with msat left empty.
  QStringView rest = hrp.mid(4);
  msat.reset();
  if (rest.isEmpty()) return std::nullopt;
  QChar multiplikator;
  if (!zeichen::istAsciiZiffer(rest.back())) {
    multiplikator = rest.back();
    rest.chop(1);
    if (multiplikator != QLatin1Char('m') && multiplikator != QLatin1Char('u') && multiplikator != QLatin1Char('n') &&
        multiplikator != QLatin1Char('p')) {
      return ZahlungsFehler::unbekannt;
    }
  }
  // Catches a multiplier without digits as well as a leading zero, so "lnbcm" and "lnbc0" are both
  // malformed.
  if (rest.isEmpty() || !zeichen::nurZiffern(rest) || rest.front() == QLatin1Char('0'))
    return ZahlungsFehler::unbekannt;
  // One "p" unit is a tenth of a millisatoshi, so only multiples of ten are whole: "10p" is 1
  // msat, while "15p" is refused.
  if (multiplikator == QLatin1Char('p') && rest.back() != QLatin1Char('0')) return ZahlungsFehler::unbekannt;
  // 25 digits exceed the largest amount under every multiplier; below that 128 bits cannot overflow.
  if (rest.size() > 25) return ZahlungsFehler::betrag;
  GrosseZahl n = 0;
  for (const QChar c : rest) n = n * 10 + static_cast<unsigned>(c.unicode() - u'0');
  GrosseZahl wert;
  // Each factor is the number of millisatoshi in one unit, a whole bitcoin being 100,000,000,000.
  // "2500u" gives 2500 * 100,000 = 250,000,000 msat, or 250,000 sat.
  if (multiplikator == QLatin1Char('m')) {
    wert = n * 100'000'000;
  } else if (multiplikator == QLatin1Char('u')) {
    wert = n * 100'000;
  } else if (multiplikator == QLatin1Char('n')) {
    wert = n * 100;
  } else if (multiplikator == QLatin1Char('p')) {
    wert = n / 10;
  } else {
    wert = n * 100'000'000'000ULL;
  }
  // The comparison must come before the cast, since wert can be far beyond 64 bits and would be
  // cut to a plausible small amount.
  if (wert > LightningRechnung::_maxMsat) return ZahlungsFehler::betrag;
  msat = static_cast<std::uint64_t>(wert);
  return std::nullopt;
}

}  // namespace

Zeit LightningRechnung::ablauf() const { return _zeitstempel + _gueltigkeit; }

// The end itself already counts as expired: a timestamp of 1000 s with 3600 s of validity is
// expired from 4600 s on.
bool LightningRechnung::abgelaufen(Zeit jetzt) const { return jetzt >= ablauf(); }

RechnungsErgebnis LightningRechnung::lies(QStringView text) {
  const auto fehler = [](ZahlungsFehler f) { return RechnungsErgebnis(RechnungsErgebnis::failed(f)); };
  const QString klein = text.toString().toLower();
  if (!klein.startsWith(QLatin1String("ln"))) return fehler(ZahlungsFehler::unbekannt);
  // "lnbcrt" also begins with "lnbc", so this test has to precede the main network test below.
  if (klein.startsWith(QLatin1String("lnbcrt")) || klein.startsWith(QLatin1String("lntb")) ||
      klein.startsWith(QLatin1String("lnsb"))) {
    return fehler(ZahlungsFehler::testnetz);
  }
  if (!klein.startsWith(QLatin1String("lnbc"))) return fehler(ZahlungsFehler::unbekannt);

  // Takes the original text, not the lowered copy, so that bech32Lesen can still refuse mixed
  // case. The longer limit replaces the default of 90 characters.
  const auto teile = bech32::bech32Lesen(text, static_cast<int>(kLaengste));
  if (!teile || teile->art != Bech32Art::bech32) return fehler(ZahlungsFehler::pruefsumme);
  if (!teile->hrp.startsWith(QLatin1String("lnbc"))) return fehler(ZahlungsFehler::unbekannt);

  LightningRechnung r;
  if (const auto f = rechnungsBetrag(teile->hrp, r._betragMsat)) return fehler(*f);

  const std::vector<int>& w = teile->daten;
  if (w.size() < static_cast<std::size_t>(kZeitWorte + kSignaturWorte)) return fehler(ZahlungsFehler::unbekannt);
  // 35 bits of seconds, far inside the range of Zeit.
  r._zeitstempel = Zeit(std::chrono::seconds(static_cast<std::int64_t>(fuenfBitZahl(w, 0, kZeitWorte))));

  // The last 104 words are the signature; no field may reach into them.
  const std::size_t ende = w.size() - kSignaturWorte;
  int zahlHashes = 0;
  int geheimnisse = 0;
  bool beschreibungsHash = false;
  bool hatBeschreibung = false;
  QString beschreibung;
  std::optional<std::uint64_t> ablaufSekunden;
  for (std::size_t pos = kZeitWorte; pos < ende;) {
    if (pos + 3 > ende) return fehler(ZahlungsFehler::unbekannt);
    const int typ = w[pos];
    // The length is two words in base 32: 1 20 means 32 + 20 = 52 words.
    const std::size_t laenge = static_cast<std::size_t>(w[pos + 1]) * 32 + static_cast<std::size_t>(w[pos + 2]);
    const std::size_t daten = pos + 3;
    if (daten + laenge > ende) return fehler(ZahlungsFehler::unbekannt);
    // Moves on before the field is interpreted, so unknown tags and ignored lengths are skipped
    // without further code.
    pos = daten + laenge;
    if (typ == bech32::wortWert('p')) {
      // A hash field of another length is passed over, not refused, but does not count towards the
      // exactly one demanded after the loop. The "s" field works the same way.
      if (laenge == kHash256Worte) ++zahlHashes;
    } else if (typ == bech32::wortWert('s')) {
      if (laenge == kHash256Worte) ++geheimnisse;
    } else if (typ == bech32::wortWert('h')) {
      if (laenge == kHash256Worte) beschreibungsHash = true;
    } else if (typ == bech32::wortWert('n')) {
      // Unlike the hash fields, a wrong length here rejects the invoice.
      if (laenge != kKnotenWorte) return fehler(ZahlungsFehler::unbekannt);
    } else if (typ == bech32::wortWert('d')) {
      const auto bytes = bech32::bitsUmpacken(std::vector<int>(w.begin() + static_cast<std::ptrdiff_t>(daten),
                                                               w.begin() + static_cast<std::ptrdiff_t>(pos)),
                                              5, 8);
      if (!bytes) return fehler(ZahlungsFehler::unbekannt);
      QByteArray roh;
      roh.reserve(static_cast<qsizetype>(bytes->size()));
      for (const int b : *bytes) roh += static_cast<char>(b);
      const auto utf8 = codec::strictUtf8(roh);
      if (!utf8) return fehler(ZahlungsFehler::unbekannt);
      beschreibung = *utf8;
      // An empty description still counts as present. If the field repeats, the last text wins.
      hatBeschreibung = true;
    } else if (typ == bech32::wortWert('x')) {
      // Seven words are 35 bits, so the number stays well inside 64 bits. An empty field gives 0
      // seconds, not the default validity.
      if (laenge > kLaengsterAblauf) return fehler(ZahlungsFehler::unbekannt);
      ablaufSekunden = fuenfBitZahl(w, daten, laenge);
    }
  }
  if (zahlHashes != 1 || geheimnisse != 1 || !(hatBeschreibung || beschreibungsHash)) {
    return fehler(ZahlungsFehler::unbekannt);
  }
  const std::uint64_t gueltig = ablaufSekunden.value_or(static_cast<std::uint64_t>(kStandardGueltigkeit.count()));
  // Seven words could state over 34 billion seconds; the cap of 315,360,000 keeps the sum in
  // ablauf within bounds.
  r._gueltigkeit = std::chrono::seconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(gueltig, static_cast<std::uint64_t>(kLaengsteGueltigkeit.count()))));
  // A description that is empty after cleaning is stored as absent, although it satisfied the
  // check above.
  const QString sauber = Zahlungsanfrage::bereinigeText(beschreibung);
  if (!sauber.isEmpty()) r._beschreibung = sauber;
  return RechnungsErgebnis(RechnungsErgebnis::ok(std::move(r)));
}

}  // namespace kelto
