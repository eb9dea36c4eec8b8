// JPEG: the file is rebuilt segment by segment from slices of the input. Kept are the
// segments a decoder needs (tables, frame and scan headers, scan data), a JFIF header
// without its thumbnail, ICC profiles and the Adobe colour-transform segment; the
// orientation of a dropped Exif segment comes back as a minimal Exif segment.
#include "core/anhang/metadaten.h"

#include "core/anhang/metadaten_lesen.h"

#include <cstring>

namespace kelto::metadaten {
namespace {

QString unlesbarGrund(const char* text) { return QString::fromLatin1(text); }

// End of the entropy-coded data that starts at `von`: the next FF followed by a byte other
// than 00 (stuffing) and D0 to D7 (restart markers), or the end of the input.
std::uint64_t scanEnde(const QByteArray& ein, std::uint64_t von) {
  const auto n = static_cast<std::uint64_t>(ein.size());
  const char* d = ein.constData();
  std::uint64_t i = von;
  while (i < n) {
    const void* ff = std::memchr(d + i, 0xFF, n - i);
    if (!ff) return n;
    i = static_cast<std::uint64_t>(static_cast<const char*>(ff) - d);
    if (i + 1 >= n) return n;
    const auto folge = static_cast<std::uint8_t>(d[i + 1]);
    if (folge != 0x00 && (folge < 0xD0 || folge > 0xD7)) return i;
    i += 2;
  }
  return n;
}

}  // namespace

std::optional<int> _drehungAusExif(QByteArrayView inhalt) {
  if (inhalt.size() < 14 || !inhalt.startsWith("Exif")) return std::nullopt;
  const Bytes tiff(inhalt.sliced(6));
  bool klein;
  if (tiff.gleich(0, "II")) {
    klein = true;
  } else if (tiff.gleich(0, "MM")) {
    klein = false;
  } else {
    return std::nullopt;
  }
  const auto u16 = [&](std::uint64_t at) -> std::uint32_t {
    return klein ? tiff.u8(at) | (tiff.u8(at + 1) << 8) : tiff.be16(at);
  };
  const std::uint64_t ifd = klein ? tiff.le32(4) : tiff.be32(4);
  if (!tiff.hat(ifd, 2)) return std::nullopt;
  const std::uint32_t eintraege = u16(ifd);
  for (std::uint32_t j = 0; j < eintraege; ++j) {
    const std::uint64_t eintrag = ifd + 2 + 12 * static_cast<std::uint64_t>(j);
    if (!tiff.hat(eintrag, 12)) return std::nullopt;
    if (u16(eintrag) != 0x0112) continue;
    const std::uint32_t wert = u16(eintrag + 8);
    if (wert >= 1 && wert <= 8) return static_cast<int>(wert);
    return std::nullopt;
  }
  return std::nullopt;
}

QByteArray _minimalesExif(int drehung) {
  static const char kVorlage[36] = {'\xFF', '\xE1', 0x00, 0x22, 'E',  'x',  'i',  'f',  0x00, 0x00, 'M',  'M',
                                    0x00,   0x2A,   0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01, 0x12, 0x00, 0x03,
                                    0x00,   0x00,   0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  QByteArray segment(kVorlage, sizeof kVorlage);
  segment[29] = static_cast<char>(drehung);
  return segment;
}

BereinigungsErgebnis _jpeg(const QByteArray& ein) {
  const Bytes b(ein);
  const std::uint64_t n = b.groesse();
  QByteArray aus;
  aus.reserve(ein.size());
  aus.append("\xFF\xD8", 2);
  const auto anhaengen = [&](std::uint64_t von, std::uint64_t bis) { aus.append(b.teil(von, bis - von)); };

  std::uint64_t p = 2;
  bool bilddaten = false;
  std::optional<int> drehung;
  bool exifGeschrieben = false;
  const auto exifWennFaellig = [&] {
    if (drehung && *drehung >= 2 && *drehung <= 8 && !exifGeschrieben) {
      aus.append(_minimalesExif(*drehung));
      exifGeschrieben = true;
    }
  };
  // A file cut short after its scan data, or with a trailing fragment, gets an end marker.
  const auto amEnde = [&]() -> BereinigungsErgebnis {
    if (!bilddaten) return Unlesbar{unlesbarGrund("JPEG endet vor den Bilddaten")};
    aus.append("\xFF\xD9", 2);
    return _ergebnis(ein, std::move(aus));
  };

  for (;;) {
    while (p + 1 < n && b.u8(p) == 0xFF && b.u8(p + 1) == 0xFF) ++p;
    if (p + 2 > n) return amEnde();
    if (b.u8(p) != 0xFF) return Unlesbar{unlesbarGrund("JPEG: Abschnitt ohne Marke")};
    const std::uint8_t m = b.u8(p + 1);
    if (m == 0xD9) {
      aus.append("\xFF\xD9", 2);
      return _ergebnis(ein, std::move(aus));
    }
    if (m == 0x00 || m == 0xD8) return Unlesbar{unlesbarGrund("JPEG: Marke an unerwarteter Stelle")};
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      anhaengen(p, p + 2);
      p += 2;
      continue;
    }
    if (p + 4 > n) return amEnde();
    const std::uint32_t laenge = b.be16(p + 2);
    if (laenge < 2) return Unlesbar{unlesbarGrund("JPEG: Abschnittslaenge unter 2")};
    const std::uint64_t e = p + 2 + laenge;
    if (e > n) return amEnde();
    const QByteArrayView inhalt = b.teil(p + 4, e - (p + 4));

    if (m == 0xDA) {
      if (!bilddaten) exifWennFaellig();
      anhaengen(p, e);
      const std::uint64_t ende = scanEnde(ein, e);
      anhaengen(e, ende);
      p = ende;
      bilddaten = true;
      continue;
    }
    if (m == 0xE0) {
      if (!bilddaten && inhalt.size() >= 14 && inhalt.startsWith(QByteArrayView("JFIF\0", 5))) {
        // The JFIF header without its thumbnail: width and height 0.
        aus.append("\xFF\xE0\x00\x10", 4);
        aus.append(inhalt.first(12));
        aus.append("\x00\x00", 2);
        exifWennFaellig();
      }
    } else if (m == 0xE1) {
      if (!bilddaten && !drehung) drehung = _drehungAusExif(inhalt);
    } else if (m == 0xE2) {
      if (!bilddaten && inhalt.size() >= 11 && inhalt.startsWith("ICC_PROFILE")) anhaengen(p, e);
    } else if (m == 0xEE) {
      if (!bilddaten && inhalt.size() >= 5 && inhalt.startsWith("Adobe")) anhaengen(p, e);
    } else if ((m >= 0xE3 && m <= 0xED) || m == 0xEF || m == 0xFE) {
      // Other application segments and comments carry nothing a decoder needs.
    } else {
      anhaengen(p, e);
    }
    p = e;
  }
}

}  // namespace kelto::metadaten
