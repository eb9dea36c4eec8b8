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

std::optional<QString> strengesUtf8(QByteArrayView bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const qsizetype n = bytes.size();
  for (qsizetype i = 0; i < n;) {
    const unsigned char b = p[i];
    int folge = 0;
    unsigned char min2 = 0x80;
    unsigned char max2 = 0xbf;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      folge = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      folge = 2;
      if (b == 0xe0) min2 = 0xa0;  // overlong
      if (b == 0xed) max2 = 0x9f;  // surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      folge = 3;
      if (b == 0xf0) min2 = 0x90;  // overlong
      if (b == 0xf4) max2 = 0x8f;  // above U+10FFFF
    } else {
      return std::nullopt;
    }
    if (i + folge >= n) return std::nullopt;
    if (p[i + 1] < min2 || p[i + 1] > max2) return std::nullopt;
    for (int k = 2; k <= folge; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return std::nullopt;
    }
    i += folge + 1;
  }
  return QString::fromUtf8(bytes);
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
