#include "core/zahlung/zahlungsanfrage.h"

#include "base/codec.h"
#include "base/errors.h"
#include "core/crypto/bip39.h"
#include "core/zahlung/base58.h"
#include "core/zahlung/bech32.h"
#include "core/zahlung/zeichen.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cstring>

namespace kelto {

namespace {

struct WaehrungsDaten {
  const char* name;
  const char* code;
  const char* anzeigeName;
  const char* einheit;
  int stellen;
};

constexpr WaehrungsDaten kWaehrungen[] = {
    {"bitcoin", "btc", "Bitcoin", "BTC", 8},
    {"lightning", "ln", "Lightning", "BTC", 11},
    {"monero", "xmr", "Monero", "XMR", 12},
};

constexpr const char* kFehlerNamen[] = {"leer",   "unbekannt", "pruefsumme", "testnetz", "falscheWaehrung",
                                        "betrag", "notiz",     "abgelaufen", "woerter"};

constexpr char kBase58Alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kBech32Zeichen[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

const QStringList kTestnetze = {QStringLiteral("test"), QStringLiteral("signet"), QStringLiteral("regtest")};

// Lightning invoice layout, in 5-bit words.
constexpr int kZeitWorte = 7;
constexpr int kSignaturWorte = 104;
constexpr int kHash256Worte = 52;
constexpr int kKnotenWorte = 53;
constexpr int kLaengsterAblauf = 7;

// Monero address forms.
constexpr qsizetype kMoneroKurz = 95;
constexpr qsizetype kMoneroLang = 106;
constexpr qsizetype kMoneroKurzBytes = 69;
constexpr qsizetype kMoneroLangBytes = 77;
constexpr int kMoneroTestBytes[] = {53, 63, 54, 24, 36, 25};

QString latin(const char* text) { return QString::fromLatin1(text); }

bool istBase58Form(QStringView text) {
  if (text.isEmpty()) return false;
  return std::all_of(text.begin(), text.end(), [](QChar c) {
    return c.unicode() < 128 && c.unicode() != 0 && std::strchr(kBase58Alphabet, static_cast<char>(c.unicode()));
  });
}

bool istAsciiZiffer(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

bool nurZiffern(QStringView text) { return std::all_of(text.begin(), text.end(), istAsciiZiffer); }

bool istUnsichtbar(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0xad || c == 0x34f || c == 0x61c || c == 0x115f || c == 0x1160 ||
         c == 0x17b4 || c == 0x17b5 || (c >= 0x180b && c <= 0x180e) || c == 0x200b || c == 0x200c || c == 0x200e ||
         c == 0x200f || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0x3164 || c == 0xfeff ||
         c == 0xffa0 || (c >= 0xfff9 && c <= 0xfffb);
}

bool istTagZeichen(char32_t c) { return c >= 0xe0000 && c <= 0xe007f; }

// Keeps the code points for which `behalten` holds; a lone surrogate counts as a code point.
template <typename Bedingung>
QString filtere(QStringView text, Bedingung behalten) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size();) {
    char32_t c = text[i].unicode();
    qsizetype n = 1;
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(text[i], text[i + 1]);
      n = 2;
    }
    if (behalten(c)) out.append(text.mid(i, n));
    i += n;
  }
  return out;
}

QString dezimal(GrosseZahl wert) {
  if (wert == 0) return QStringLiteral("0");
  QString out;
  while (wert > 0) {
    out.prepend(QLatin1Char(static_cast<char>('0' + static_cast<int>(wert % 10))));
    wert /= 10;
  }
  return out;
}

// Integer digits and decimals of `wert` in units of 10^-stellen; trailing zeros dropped.
QString festkomma(GrosseZahl wert, int stellen) {
  QString ziffern = dezimal(wert);
  if (ziffern.size() < stellen + 1) ziffern = QString(stellen + 1 - ziffern.size(), QLatin1Char('0')) + ziffern;
  const QString ganz = ziffern.left(ziffern.size() - stellen);
  QString bruch = ziffern.right(stellen);
  while (bruch.endsWith(QLatin1Char('0'))) bruch.chop(1);
  return bruch.isEmpty() ? ganz : ganz + QLatin1Char('.') + bruch;
}

std::uint64_t fuenfBitZahl(const std::vector<int>& worte, std::size_t von, std::size_t anzahl) {
  std::uint64_t wert = 0;
  for (std::size_t i = von; i < von + anzahl; ++i) wert = (wert << 5) | static_cast<std::uint64_t>(worte[i]);
  return wert;
}

int bech32Typ(char zeichen) { return static_cast<int>(std::strchr(kBech32Zeichen, zeichen) - kBech32Zeichen); }

// Witness version 0 (bech32, 20 or 32 bytes) or 1 (bech32m, 32 bytes): the outputs a payer can pay to.
bool bekannteSegwitForm(const Bech32Teile& teile) {
  if (teile.daten.empty()) return false;
  const int version = teile.daten.front();
  const auto programm = bech32::bitsUmpacken(std::vector<int>(teile.daten.begin() + 1, teile.daten.end()), 5, 8);
  if (!programm) return false;
  const std::size_t laenge = programm->size();
  if (version == 0) return teile.art == Bech32Art::bech32 && (laenge == 20 || laenge == 32);
  if (version == 1) return teile.art == Bech32Art::bech32m && laenge == 32;
  return false;
}

bool basisAdresseLaenge(QStringView ziel) { return istBase58Form(ziel) && ziel.size() >= 25 && ziel.size() <= 35; }

int hexZiffer(QChar c) {
  const char16_t u = c.unicode();
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'a' && u <= u'f') return u - u'a' + 10;
  if (u >= u'A' && u <= u'F') return u - u'A' + 10;
  return -1;
}

// One component of a URL query: "+" is a blank, "%XY" a byte; the bytes must be UTF-8.
std::optional<QString> anfrageTeil(QStringView text) {
  QByteArray bytes;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == QLatin1Char('+')) {
      bytes += ' ';
    } else if (c == QLatin1Char('%')) {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hoch = hexZiffer(text[i + 1]);
      const int tief = hexZiffer(text[i + 2]);
      if (hoch < 0 || tief < 0) return std::nullopt;
      bytes += static_cast<char>(hoch * 16 + tief);
      i += 2;
    } else {
      bytes += text.mid(i, 1).toUtf8();
    }
  }
  return codec::strictUtf8(bytes);
}

// The pairs of a URL query; a later key replaces an earlier one.
std::optional<QHash<QString, QString>> anfrageZerlegen(QStringView abfrage) {
  QHash<QString, QString> paare;
  for (const QStringView element : abfrage.split(QLatin1Char('&'))) {
    const qsizetype gleich = element.indexOf(QLatin1Char('='));
    if (element.isEmpty() || gleich == 0) continue;
    const auto schluessel = anfrageTeil(gleich < 0 ? element : element.left(gleich));
    const auto wert = gleich < 0 ? std::optional<QString>(QString()) : anfrageTeil(element.mid(gleich + 1));
    if (!schluessel || !wert) return std::nullopt;
    paare.insert(*schluessel, *wert);
  }
  return paare;
}

const QSet<QString>& bip39Woerter() {
  static const QSet<QString> woerter(Bip39::wordList().begin(), Bip39::wordList().end());
  return woerter;
}

// The amount of a Lightning invoice's human-readable part "lnbc" [digits [m|u|n|p]].
// Fails with `unbekannt` for a malformed part and with `betrag` above the largest amount.
std::optional<ZahlungsFehler> rechnungsBetrag(QStringView hrp, std::optional<std::uint64_t>& msat) {
  QStringView rest = hrp.mid(4);
  msat.reset();
  if (rest.isEmpty()) return std::nullopt;
  QChar multiplikator;
  if (!istAsciiZiffer(rest.back())) {
    multiplikator = rest.back();
    rest.chop(1);
    if (multiplikator != QLatin1Char('m') && multiplikator != QLatin1Char('u') && multiplikator != QLatin1Char('n') &&
        multiplikator != QLatin1Char('p')) {
      return ZahlungsFehler::unbekannt;
    }
  }
  if (rest.isEmpty() || !nurZiffern(rest) || rest.front() == QLatin1Char('0')) return ZahlungsFehler::unbekannt;
  if (multiplikator == QLatin1Char('p') && rest.back() != QLatin1Char('0')) return ZahlungsFehler::unbekannt;
  // 25 digits exceed the largest amount under every multiplier; below that 128 bits cannot overflow.
  if (rest.size() > 25) return ZahlungsFehler::betrag;
  GrosseZahl n = 0;
  for (const QChar c : rest) n = n * 10 + static_cast<unsigned>(c.unicode() - u'0');
  GrosseZahl wert;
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
  if (wert > LightningRechnung::_maxMsat) return ZahlungsFehler::betrag;
  msat = static_cast<std::uint64_t>(wert);
  return std::nullopt;
}

}  // namespace

// ---- Waehrung ----

QString Waehrung::name() const { return latin(kWaehrungen[index()].name); }
QString Waehrung::code() const { return latin(kWaehrungen[index()].code); }
QString Waehrung::anzeigeName() const { return latin(kWaehrungen[index()].anzeigeName); }
QString Waehrung::einheit() const { return latin(kWaehrungen[index()].einheit); }
int Waehrung::stellen() const { return kWaehrungen[index()].stellen; }
QString Waehrung::toString() const { return QStringLiteral("Waehrung.") + name(); }

const std::array<Waehrung, 3>& Waehrung::werte() {
  static const std::array<Waehrung, 3> alle = {Waehrung::bitcoin, Waehrung::lightning, Waehrung::monero};
  return alle;
}

std::optional<Waehrung> Waehrung::vonCode(const json::Json& wert) {
  if (!wert.is_string()) return std::nullopt;
  const auto& text = wert.get_ref<const std::string&>();
  for (const Waehrung w : werte()) {
    if (text == kWaehrungen[w.index()].code) return w;
  }
  return std::nullopt;
}

// ---- ZahlungsFehler ----

QString name(ZahlungsFehler fehler) { return latin(kFehlerNamen[static_cast<int>(fehler)]); }
QString toString(ZahlungsFehler fehler) { return QStringLiteral("ZahlungsFehler.") + name(fehler); }
QString textSchluessel(ZahlungsFehler fehler) { return QStringLiteral("payErr_") + name(fehler); }

// ---- LightningRechnung ----

Zeit LightningRechnung::ablauf() const { return _zeitstempel + _gueltigkeit; }

bool LightningRechnung::abgelaufen(Zeit jetzt) const { return jetzt >= ablauf(); }

RechnungsErgebnis LightningRechnung::lies(QStringView text) {
  const auto fehler = [](ZahlungsFehler f) { return RechnungsErgebnis{f, std::nullopt}; };
  const QString klein = text.toString().toLower();
  if (!klein.startsWith(QLatin1String("ln"))) return fehler(ZahlungsFehler::unbekannt);
  if (klein.startsWith(QLatin1String("lnbcrt")) || klein.startsWith(QLatin1String("lntb")) ||
      klein.startsWith(QLatin1String("lnsb"))) {
    return fehler(ZahlungsFehler::testnetz);
  }
  if (!klein.startsWith(QLatin1String("lnbc"))) return fehler(ZahlungsFehler::unbekannt);

  const auto teile = bech32::bech32Lesen(text, static_cast<int>(kLaengste));
  if (!teile || teile->art != Bech32Art::bech32) return fehler(ZahlungsFehler::pruefsumme);
  if (!teile->hrp.startsWith(QLatin1String("lnbc"))) return fehler(ZahlungsFehler::unbekannt);

  LightningRechnung r;
  if (const auto f = rechnungsBetrag(teile->hrp, r._betragMsat)) return fehler(*f);

  const std::vector<int>& w = teile->daten;
  if (w.size() < static_cast<std::size_t>(kZeitWorte + kSignaturWorte)) return fehler(ZahlungsFehler::unbekannt);
  // 35 bits of seconds, far inside the range of Zeit.
  r._zeitstempel = Zeit(std::chrono::seconds(static_cast<std::int64_t>(fuenfBitZahl(w, 0, kZeitWorte))));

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
    const std::size_t laenge = static_cast<std::size_t>(w[pos + 1]) * 32 + static_cast<std::size_t>(w[pos + 2]);
    const std::size_t daten = pos + 3;
    if (daten + laenge > ende) return fehler(ZahlungsFehler::unbekannt);
    pos = daten + laenge;
    if (typ == bech32Typ('p')) {
      if (laenge == kHash256Worte) ++zahlHashes;
    } else if (typ == bech32Typ('s')) {
      if (laenge == kHash256Worte) ++geheimnisse;
    } else if (typ == bech32Typ('h')) {
      if (laenge == kHash256Worte) beschreibungsHash = true;
    } else if (typ == bech32Typ('n')) {
      if (laenge != kKnotenWorte) return fehler(ZahlungsFehler::unbekannt);
    } else if (typ == bech32Typ('d')) {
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
      hatBeschreibung = true;
    } else if (typ == bech32Typ('x')) {
      if (laenge > kLaengsterAblauf) return fehler(ZahlungsFehler::unbekannt);
      ablaufSekunden = fuenfBitZahl(w, daten, laenge);
    }
  }
  if (zahlHashes != 1 || geheimnisse != 1 || !(hatBeschreibung || beschreibungsHash)) {
    return fehler(ZahlungsFehler::unbekannt);
  }
  const std::uint64_t gueltig = ablaufSekunden.value_or(static_cast<std::uint64_t>(kStandardGueltigkeit.count()));
  r._gueltigkeit = std::chrono::seconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(gueltig, static_cast<std::uint64_t>(kLaengsteGueltigkeit.count()))));
  const QString sauber = Zahlungsanfrage::bereinigeText(beschreibung);
  if (!sauber.isEmpty()) r._beschreibung = sauber;
  return RechnungsErgebnis{std::nullopt, std::move(r)};
}

// ---- Zahlungsanfrage: target checks ----

ZielErgebnis Zahlungsanfrage::_pruefeZiel(Waehrung waehrung, const QString& ziel,
                                          const std::optional<QString>& testnetz) {
  switch (waehrung.wert()) {
    case Waehrung::monero:
      return _pruefeMonero(ziel);
    case Waehrung::lightning:
      return _pruefeLightning(ziel);
    case Waehrung::bitcoin:
      break;
  }
  return testnetz ? _pruefeBitcoinTest(ziel, *testnetz) : _pruefeBitcoin(ziel);
}

ZielErgebnis Zahlungsanfrage::_pruefeBitcoin(const QString& ziel) {
  const QString klein = ziel.toLower();
  if (klein.startsWith(QLatin1String("bc1")) || klein.startsWith(QLatin1String("tb1")) ||
      klein.startsWith(QLatin1String("bcrt1"))) {
    const auto teile = bech32::bech32Lesen(ziel);
    if (!teile) return ZielErgebnis::schlecht(ZahlungsFehler::pruefsumme);
    if (teile->hrp == QLatin1String("tb") || teile->hrp == QLatin1String("bcrt")) {
      return ZielErgebnis::schlecht(ZahlungsFehler::testnetz);
    }
    if (teile->hrp == QLatin1String("bc") && bekannteSegwitForm(*teile)) return ZielErgebnis::gut(klein);
    return ZielErgebnis::schlecht(ZahlungsFehler::unbekannt);
  }
  if (basisAdresseLaenge(ziel)) {
    const auto nutzlast = base58::base58CheckLesen(ziel);
    if (!nutzlast) return ZielErgebnis::schlecht(ZahlungsFehler::pruefsumme);
    if (nutzlast->size() == 21) {
      const auto version = static_cast<unsigned char>(nutzlast->at(0));
      if (version == 0 || version == 5) return ZielErgebnis::gut(ziel);
      if (version == 111 || version == 196) return ZielErgebnis::schlecht(ZahlungsFehler::testnetz);
    }
  }
  return ZielErgebnis::schlecht(ZahlungsFehler::unbekannt);
}

ZielErgebnis Zahlungsanfrage::_pruefeBitcoinTest(const QString& ziel, const QString& testnetz) {
  const bool regtest = testnetz == QLatin1String("regtest");
  const QString hrp = regtest ? QStringLiteral("bcrt") : QStringLiteral("tb");
  const QString klein = ziel.toLower();
  if (klein.startsWith(hrp + QLatin1Char('1'))) {
    const auto teile = bech32::bech32Lesen(ziel);
    if (!teile) return ZielErgebnis::schlecht(ZahlungsFehler::pruefsumme);
    if (teile->hrp == hrp && bekannteSegwitForm(*teile)) return ZielErgebnis::gut(klein);
    return ZielErgebnis::schlecht(ZahlungsFehler::unbekannt);
  }
  if (!regtest && basisAdresseLaenge(ziel)) {
    const auto nutzlast = base58::base58CheckLesen(ziel);
    if (!nutzlast) return ZielErgebnis::schlecht(ZahlungsFehler::pruefsumme);
    const auto version = nutzlast->isEmpty() ? 0 : static_cast<unsigned char>(nutzlast->at(0));
    if (nutzlast->size() == 21 && (version == 111 || version == 196)) return ZielErgebnis::gut(ziel);
  }
  return ZielErgebnis::schlecht(ZahlungsFehler::unbekannt);
}

ZielErgebnis Zahlungsanfrage::_pruefeLightning(const QString& ziel) {
  if (ziel.size() > LightningRechnung::kLaengste) return ZielErgebnis::schlecht(ZahlungsFehler::unbekannt);
  const RechnungsErgebnis gelesen = LightningRechnung::lies(ziel);
  if (gelesen.fehler) return ZielErgebnis::schlecht(*gelesen.fehler);
  return ZielErgebnis::gut(ziel.toLower());
}

ZielErgebnis Zahlungsanfrage::_pruefeMonero(const QString& ziel) {
  if (!istBase58Form(ziel) || (ziel.size() != kMoneroKurz && ziel.size() != kMoneroLang)) {
    return ZielErgebnis::schlecht(ZahlungsFehler::unbekannt);
  }
  const auto bytes = base58::moneroBase58Lesen(ziel);
  if (!bytes) return ZielErgebnis::schlecht(ZahlungsFehler::pruefsumme);
  const bool kurz = ziel.size() == kMoneroKurz;
  if (bytes->size() != (kurz ? kMoneroKurzBytes : kMoneroLangBytes)) {
    return ZielErgebnis::schlecht(ZahlungsFehler::unbekannt);
  }
  const QByteArray inhalt = bytes->left(bytes->size() - 4);
  if (base58::keccak256(inhalt).left(4) != bytes->right(4)) return ZielErgebnis::schlecht(ZahlungsFehler::pruefsumme);
  const int netz = static_cast<unsigned char>(bytes->at(0));
  if ((kurz && (netz == 18 || netz == 42)) || (!kurz && netz == 19)) return ZielErgebnis::gut(ziel);
  if (std::find(std::begin(kMoneroTestBytes), std::end(kMoneroTestBytes), netz) != std::end(kMoneroTestBytes)) {
    return ZielErgebnis::schlecht(ZahlungsFehler::testnetz);
  }
  return ZielErgebnis::schlecht(ZahlungsFehler::unbekannt);
}

// ---- Zahlungsanfrage: amounts ----

std::optional<GrosseZahl> Zahlungsanfrage::_kleinsteEinheit(const QString& text, Waehrung waehrung) {
  const qsizetype punkt = text.indexOf(QLatin1Char('.'));
  const QStringView ganz = QStringView(text).left(punkt < 0 ? text.size() : punkt);
  const QStringView bruch = punkt < 0 ? QStringView() : QStringView(text).mid(punkt + 1);
  if (ganz.isEmpty() || ganz.size() > 12 || !nurZiffern(ganz)) return std::nullopt;
  if (punkt >= 0 && (bruch.isEmpty() || !nurZiffern(bruch))) return std::nullopt;
  const int stellen = waehrung.stellen();
  if (bruch.size() > stellen &&
      !std::all_of(bruch.begin() + stellen, bruch.end(), [](QChar c) { return c == QLatin1Char('0'); })) {
    return std::nullopt;
  }
  GrosseZahl wert = 0;
  for (const QChar c : ganz) wert = wert * 10 + static_cast<unsigned>(c.unicode() - u'0');
  for (int i = 0; i < stellen; ++i) {
    wert = wert * 10 + (i < bruch.size() ? static_cast<unsigned>(bruch[i].unicode() - u'0') : 0u);
  }
  return wert;
}

GrosseZahl Zahlungsanfrage::_hoechstens(Waehrung waehrung) {
  if (waehrung == Waehrung::monero) return static_cast<GrosseZahl>(UINT64_MAX);
  return static_cast<GrosseZahl>(2'100'000'000'000'000ULL);
}

std::optional<QString> Zahlungsanfrage::_betragNormal(const QString& text, Waehrung waehrung) {
  const auto wert = _kleinsteEinheit(text, waehrung);
  if (!wert || *wert == 0 || *wert > _hoechstens(waehrung)) return std::nullopt;
  return festkomma(*wert, waehrung.stellen());
}

QString Zahlungsanfrage::_tausender(const QString& ziffern) {
  QString out;
  for (qsizetype i = 0; i < ziffern.size(); ++i) {
    if (i > 0 && (ziffern.size() - i) % 3 == 0) out += QLatin1Char(' ');
    out += ziffern[i];
  }
  return out;
}

QString Zahlungsanfrage::btcAusMsat(std::uint64_t msat) { return festkomma(msat, 11); }

// ---- Zahlungsanfrage: texts ----

QString Zahlungsanfrage::bereinigeText(const QString& text) {
  QString zeilenlos = text;
  for (QChar& c : zeilenlos) {
    const char16_t u = c.unicode();
    if (u == u'\r' || u == u'\n' || u == u'\t' || u == 0x2028 || u == 0x2029) c = QLatin1Char(' ');
  }
  const QString sichtbar = filtere(zeilenlos, [](char32_t c) { return !istUnsichtbar(c) && !istTagZeichen(c); });
  QString out;
  out.reserve(sichtbar.size());
  bool leerraum = false;
  for (const QChar c : sichtbar) {
    if (zeichen::istLeerraum(c.unicode())) {
      leerraum = true;
      continue;
    }
    if (leerraum && !out.isEmpty()) out += QLatin1Char(' ');
    leerraum = false;
    out += c;
  }
  return out;
}

bool Zahlungsanfrage::siehtAusWieWoerter(const QString& text) {
  const QString klein = text.toLower();
  int stuecke = 0;
  int treffer = 0;
  qsizetype anfang = -1;
  for (qsizetype i = 0; i <= klein.size(); ++i) {
    const bool buchstabe = i < klein.size() && klein[i] >= QLatin1Char('a') && klein[i] <= QLatin1Char('z');
    if (buchstabe && anfang < 0) anfang = i;
    if (!buchstabe && anfang >= 0) {
      ++stuecke;
      if (bip39Woerter().contains(klein.mid(anfang, i - anfang))) ++treffer;
      anfang = -1;
    }
  }
  return stuecke >= 6 && treffer >= 6 && 4 * treffer >= 3 * stuecke;
}

std::optional<Waehrung> Zahlungsanfrage::erkenne(const QString& text) {
  const QString getrimmt = zeichen::ohneRandLeerraum(text);
  const QString klein = getrimmt.toLower();
  const auto beginnt = [&](std::initializer_list<const char*> anfaenge) {
    return std::any_of(anfaenge.begin(), anfaenge.end(),
                       [&](const char* a) { return klein.startsWith(QLatin1String(a)); });
  };
  if (beginnt({"lightning:", "lnbc", "lntb", "lnsb"})) return Waehrung::lightning;
  if (beginnt({"monero:"})) return Waehrung::monero;
  if (beginnt({"bitcoin:", "bc1", "tb1", "bcrt1"})) return Waehrung::bitcoin;
  if (istBase58Form(getrimmt)) {
    const QChar erstes = getrimmt.front();
    if ((getrimmt.size() == kMoneroKurz || getrimmt.size() == kMoneroLang) &&
        QStringLiteral("45789AB").contains(erstes)) {
      return Waehrung::monero;
    }
    if (getrimmt.size() >= 25 && getrimmt.size() <= 35 && QStringLiteral("13mn2").contains(erstes)) {
      return Waehrung::bitcoin;
    }
  }
  return std::nullopt;
}

// ---- Zahlungsanfrage: record ----

Zahlungsanfrage::Zahlungsanfrage(Waehrung waehrung, QString ziel, std::optional<QString> betrag,
                                 std::optional<QString> notiz, std::optional<QString> testnetz)
    : _waehrung(waehrung),
      _ziel(std::move(ziel)),
      _betrag(std::move(betrag)),
      _notiz(std::move(notiz)),
      _testnetz(std::move(testnetz)) {}

ZahlungsPruefung Zahlungsanfrage::pruefe(Waehrung waehrung, const QString& ziel, const std::optional<QString>& testnetz,
                                         const QString& betragEingabe, const QString& notizEingabe,
                                         std::optional<Zeit> jetzt) {
  if (testnetz) {
    if (waehrung != Waehrung::bitcoin) {
      throw argumentError("testnetz", QStringLiteral("nur fuer Bitcoin, war \"%1\"").arg(*testnetz));
    }
    if (!kTestnetze.contains(*testnetz)) {
      throw argumentError("testnetz", QStringLiteral("unbekanntes Testnetz \"%1\"").arg(*testnetz));
    }
  }
  const auto fehlschlag = [](ZahlungsFehler f, std::optional<Waehrung> erkannt = std::nullopt) {
    return ZahlungsPruefung{std::nullopt, f, erkannt};
  };
  if (siehtAusWieWoerter(ziel) || siehtAusWieWoerter(notizEingabe)) return fehlschlag(ZahlungsFehler::woerter);

  QString sauber = filtere(ziel, [](char32_t c) { return !istUnsichtbar(c); });
  sauber = filtere(sauber, [](char32_t c) { return !istTagZeichen(c); });
  sauber = filtere(sauber, [](char32_t c) { return !zeichen::istLeerraum(c); });
  if (sauber.isEmpty()) return fehlschlag(ZahlungsFehler::leer);

  QString betragText = zeichen::ohneRandLeerraum(betragEingabe);

  // A payment link: the target is its path; its amount counts only when none was typed.
  const qsizetype doppelpunkt = sauber.indexOf(QLatin1Char(':'));
  const QString schema = doppelpunkt < 0 ? QString() : sauber.left(doppelpunkt).toLower();
  if (schema == QLatin1String("bitcoin") || schema == QLatin1String("lightning") || schema == QLatin1String("monero")) {
    const QString rest = sauber.mid(doppelpunkt + 1);
    const qsizetype frage = rest.indexOf(QLatin1Char('?'));
    sauber = frage < 0 ? rest : rest.left(frage);
    if (frage >= 0 && betragText.isEmpty()) {
      const auto paare = anfrageZerlegen(QStringView(rest).mid(frage + 1));
      if (!paare) return fehlschlag(ZahlungsFehler::unbekannt);
      if (paare->contains(QStringLiteral("amount"))) {
        betragText = paare->value(QStringLiteral("amount"));
      } else {
        betragText = paare->value(QStringLiteral("tx_amount"));
      }
    }
  }
  if (sauber.isEmpty()) return fehlschlag(ZahlungsFehler::leer);
  if (std::any_of(sauber.begin(), sauber.end(), [](QChar c) { return c.unicode() < 33 || c.unicode() > 126; })) {
    return fehlschlag(ZahlungsFehler::unbekannt);
  }

  const std::optional<Waehrung> erkannt = erkenne(sauber);
  const ZielErgebnis geprueft = _pruefeZiel(waehrung, sauber, testnetz);
  if (geprueft.fehler) {
    if (erkannt && *erkannt != waehrung && !_pruefeZiel(*erkannt, sauber).fehler) {
      return fehlschlag(ZahlungsFehler::falscheWaehrung, erkannt);
    }
    return fehlschlag(*geprueft.fehler, erkannt);
  }

  std::optional<QString> betrag;
  if (waehrung == Waehrung::lightning) {
    const auto rechnung = LightningRechnung::lies(*geprueft.ziel).rechnung;
    const Zeit zeitpunkt =
        jetzt.value_or(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
    if (rechnung && rechnung->abgelaufen(zeitpunkt)) {
      return fehlschlag(ZahlungsFehler::abgelaufen, erkannt);
    }
  } else if (!betragText.isEmpty()) {
    if (betragText.count(QLatin1Char(',')) == 1 && !betragText.contains(QLatin1Char('.'))) {
      betragText.replace(QLatin1Char(','), QLatin1Char('.'));
    }
    betrag = _betragNormal(betragText, waehrung);
    if (!betrag) return fehlschlag(ZahlungsFehler::betrag, erkannt);
  }

  const QString notiz = bereinigeText(notizEingabe);
  if (zeichen::codepunkte(notiz) > kLaengsteNotiz) return fehlschlag(ZahlungsFehler::notiz, erkannt);

  return ZahlungsPruefung{Zahlungsanfrage(waehrung, *geprueft.ziel, betrag,
                                          notiz.isEmpty() ? std::nullopt : std::optional(notiz), testnetz),
                          std::nullopt, erkannt};
}

std::optional<Zahlungsanfrage> Zahlungsanfrage::lies(const QString& text) {
  if (text.isEmpty() || text.size() > kLaengsterText) return std::nullopt;
  const auto json = json::tryParse(text.toUtf8());
  if (!json || !json->is_object()) return std::nullopt;
  const auto mitglied = [&](const char* key) -> const json::Json* {
    const auto it = json->find(key);
    return it == json->end() || it->is_null() ? nullptr : &*it;
  };
  const json::Json* v = mitglied("v");
  if (!v || !v->is_number_integer() || v->get<std::int64_t>() != 1) return std::nullopt;
  const json::Json* w = mitglied("w");
  const auto waehrung = w ? Waehrung::vonCode(*w) : std::nullopt;
  const json::Json* a = mitglied("a");
  if (!waehrung || !a || !a->is_string()) return std::nullopt;
  const QString ziel = QString::fromStdString(a->get<std::string>());

  std::optional<QString> testnetz;
  if (const json::Json* t = mitglied("t")) {
    if (*waehrung != Waehrung::bitcoin || !t->is_string()) return std::nullopt;
    testnetz = QString::fromStdString(t->get<std::string>());
    if (!kTestnetze.contains(*testnetz)) return std::nullopt;
  }
  const ZielErgebnis geprueft = _pruefeZiel(*waehrung, ziel, testnetz);
  if (geprueft.fehler || *geprueft.ziel != ziel) return std::nullopt;

  std::optional<QString> betrag;
  if (const json::Json* b = mitglied("b")) {
    if (!b->is_string() || *waehrung == Waehrung::lightning) return std::nullopt;
    betrag = QString::fromStdString(b->get<std::string>());
    if (_betragNormal(*betrag, *waehrung) != betrag) return std::nullopt;
  }
  std::optional<QString> notiz;
  if (const json::Json* n = mitglied("n")) {
    if (!n->is_string()) return std::nullopt;
    const QString sauber = bereinigeText(QString::fromStdString(n->get<std::string>()));
    if (zeichen::codepunkte(sauber) > kLaengsteNotiz) return std::nullopt;
    if (!sauber.isEmpty()) notiz = sauber;
  }
  return Zahlungsanfrage(*waehrung, ziel, betrag, notiz, testnetz);
}

QString Zahlungsanfrage::alsJson() const {
  json::Json j = json::Json::object();
  j["v"] = 1;
  j["w"] = json::str(_waehrung.code());
  j["a"] = json::str(_ziel);
  if (_betrag) j["b"] = json::str(*_betrag);
  if (_notiz) j["n"] = json::str(*_notiz);
  if (_testnetz) j["t"] = json::str(*_testnetz);
  return QString::fromUtf8(json::compact(j));
}

QString Zahlungsanfrage::bezahlLink() const {
  switch (_waehrung.wert()) {
    case Waehrung::lightning:
      return QStringLiteral("lightning:") + _ziel;
    case Waehrung::monero:
      return QStringLiteral("monero:") + _ziel + (_betrag ? QStringLiteral("?tx_amount=") + *_betrag : QString());
    case Waehrung::bitcoin:
      break;
  }
  return QStringLiteral("bitcoin:") + _ziel + (_betrag ? QStringLiteral("?amount=") + *_betrag : QString());
}

QString Zahlungsanfrage::qrInhalt() const {
  if (_waehrung == Waehrung::lightning) return QStringLiteral("LIGHTNING:") + _ziel.toUpper();
  return bezahlLink();
}

std::optional<LightningRechnung> Zahlungsanfrage::rechnung() const {
  if (_waehrung != Waehrung::lightning) return std::nullopt;
  return LightningRechnung::lies(_ziel).rechnung;
}

std::optional<QString> Zahlungsanfrage::betragText() const {
  if (_waehrung == Waehrung::lightning) {
    const auto r = rechnung();
    if (!r || !r->betragMsat()) return std::nullopt;
    return btcAusMsat(*r->betragMsat()) + QStringLiteral(" BTC");
  }
  if (!_betrag) return std::nullopt;
  return *_betrag + QLatin1Char(' ') + _waehrung.einheit();
}

std::optional<QString> Zahlungsanfrage::satText() const {
  const auto r = rechnung();
  if (!r || !r->betragMsat()) return std::nullopt;
  const std::uint64_t msat = *r->betragMsat();
  const QString sat = _tausender(QString::number(msat / 1000));
  const std::uint64_t rest = msat % 1000;
  if (rest == 0) return sat + QStringLiteral(" sat");
  QString bruch = QStringLiteral("%1").arg(rest, 3, 10, QLatin1Char('0'));
  while (bruch.endsWith(QLatin1Char('0'))) bruch.chop(1);
  return sat + QLatin1Char('.') + bruch + QStringLiteral(" sat");
}

QString Zahlungsanfrage::alsKlartext() const {
  QStringList zeilen = {QStringLiteral("Zahlungsanfrage / Payment request")};
  if (_testnetz)
    zeilen << QStringLiteral("TESTNETZ ") + *_testnetz + QStringLiteral(", kein echtes Geld / TESTNET, not real money");
  const auto betrag = betragText();
  zeilen << (betrag ? _waehrung.anzeigeName() + QStringLiteral(" \u00b7 ") + *betrag : _waehrung.anzeigeName());
  if (_notiz) zeilen << *_notiz;
  zeilen << QLatin1Char('`') + bezahlLink() + QLatin1Char('`');
  zeilen << QStringLiteral(
      "Neuere Kelto-Fassungen zeigen hier eine Karte mit QR-Code. / Newer Kelto versions show a card with a QR code.");
  return zeilen.join(QLatin1Char('\n'));
}

}  // namespace kelto
