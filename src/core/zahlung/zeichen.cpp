#include "core/zahlung/zeichen.h"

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
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
    ++anzahl;
  }
  return anzahl;
}

}  // namespace kelto::zeichen
