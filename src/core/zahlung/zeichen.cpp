/*
 * Classifies single characters and applies those classes to whole texts. The classes take full
 * code points, while `QString` stores UTF-16 units, so `behalte` and `codepunkte` join surrogate
 * pairs themselves. White space and invisible characters overlap, for example at U+2028 and
 * U+FEFF, so the order in which a caller applies them matters.
 */
#include "core/zahlung/zeichen.h"

#include <algorithm>

namespace kelto::zeichen {

bool istLeerraum(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000 ||
         c == 0xfeff;
}

QString ohneRandLeerraum(QStringView text) {
  qsizetype anfang = 0;
  qsizetype ende = text.size();
  while (anfang < ende && istLeerraum(text[anfang].unicode())) ++anfang;
  while (ende > anfang && istLeerraum(text[ende - 1].unicode())) --ende;
  return text.mid(anfang, ende - anfang).toString();
}

qsizetype codepunkte(QStringView text) {
  qsizetype anzahl = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Skips the low half, so a pair counts once and a lone surrogate still counts.
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
    ++anzahl;
  }
  return anzahl;
}

// `QChar::isDigit` would also accept digits of other scripts, which breaks arithmetic with '0'.
bool istAsciiZiffer(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

bool nurZiffern(QStringView text) { return std::all_of(text.begin(), text.end(), istAsciiZiffer); }

// U+200D, the joiner inside many emoji, is not in the list.
bool istUnsichtbar(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0xad || c == 0x34f || c == 0x61c || c == 0x115f || c == 0x1160 ||
         c == 0x17b4 || c == 0x17b5 || (c >= 0x180b && c <= 0x180e) || c == 0x200b || c == 0x200c || c == 0x200e ||
         c == 0x200f || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0x3164 || c == 0xfeff ||
         c == 0xffa0 || (c >= 0xfff9 && c <= 0xfffb);
}

bool istTagZeichen(char32_t c) { return c >= 0xe0000 && c <= 0xe007f; }

QString behalte(QStringView text, const std::function<bool(char32_t)>& behalten) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size();) {
    char32_t c = text[i].unicode();
    qsizetype n = 1;
    // Tag characters lie beyond U+FFFF, so `behalten` can recognise them only after the pair is
    // joined.
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(text[i], text[i + 1]);
      n = 2;
    }
    if (behalten(c)) out.append(text.mid(i, n));
    i += n;
  }
  return out;
}

}  // namespace kelto::zeichen
