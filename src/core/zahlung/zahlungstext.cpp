/*
 * Looks at free text before any address is checked: it tidies the text, tells whether it resembles
 * a list of recovery words, and guesses the currency. The guess in `erkenne` rests on prefix,
 * length and first character alone, so a match does not mean that the address is valid.
 */
#include "core/zahlung/zahlungsanfrage.h"

#include "core/crypto/bip39.h"
#include "core/zahlung/base58.h"
#include "core/zahlung/zeichen.h"

#include <QSet>

#include <algorithm>

namespace kelto {

namespace {

const QSet<QString>& bip39Woerter() {
  static const QSet<QString> woerter(Bip39::wordList().begin(), Bip39::wordList().end());
  return woerter;
}

}  // namespace

// Line breaks and tabs turn into spaces first, because the filter after that would drop them as
// invisible and join the words: "a\nb" must become "a b", not "ab".
QString Zahlungsanfrage::bereinigeText(const QString& text) {
  QString zeilenlos = text;
  for (QChar& c : zeilenlos) {
    const char16_t u = c.unicode();
    if (u == u'\r' || u == u'\n' || u == u'\t' || u == 0x2028 || u == 0x2029) c = QLatin1Char(' ');
  }
  const QString sichtbar =
      zeichen::behalte(zeilenlos, [](char32_t c) { return !zeichen::istUnsichtbar(c) && !zeichen::istTagZeichen(c); });
  QString out;
  out.reserve(sichtbar.size());
  // Remembers a gap and writes it only before the next visible character, so runs shrink to one
  // space and both ends stay bare.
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
  // Runs one step past the end to close a word that ends the text. Digits and punctuation only
  // separate pieces, so numbered lists work too.
  for (qsizetype i = 0; i <= klein.size(); ++i) {
    const bool buchstabe = i < klein.size() && klein[i] >= QLatin1Char('a') && klein[i] <= QLatin1Char('z');
    if (buchstabe && anfang < 0) anfang = i;
    if (!buchstabe && anfang >= 0) {
      ++stuecke;
      if (bip39Woerter().contains(klein.mid(anfang, i - anfang))) ++treffer;
      anfang = -1;
    }
  }
  // At least three quarters must be list words: 12 hits among 16 pieces pass (48 >= 48), among 17
  // they fail (48 < 51).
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
  // Base58 is case-sensitive, so this part tests the trimmed text, not the lower-case copy.
  if (base58::istBase58Form(getrimmt)) {
    const QChar erstes = getrimmt.front();
    if ((getrimmt.size() == _moneroKurz || getrimmt.size() == _moneroLang) &&
        QStringLiteral("45789AB").contains(erstes)) {
      return Waehrung::monero;
    }
    if (getrimmt.size() >= 25 && getrimmt.size() <= 35 && QStringLiteral("13mn2").contains(erstes)) {
      return Waehrung::bitcoin;
    }
  }
  return std::nullopt;
}

}  // namespace kelto
