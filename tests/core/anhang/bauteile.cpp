/*
 * Builds small JPEG, PNG, WebP and ISO-BMFF byte strings in memory as test input. Integer writers
 * and a concatenator feed one wrapper per format, which works out the length field; the file
 * builders then join finished pieces in the order given. The formats differ in what a length
 * counts, so each wrapper has its own sum. Nothing here keeps state or validates arguments, so
 * badly ordered or incomplete files can be built too.
 */
#include "bauteile.h"

#include <QList>

namespace kelto::test {

namespace {
// The casts keep only the low 8 bits, so callers can pass unmasked shifts: be16(0x1234) passes
// 0x12 and 0x1234 and gets 12 34.
QByteArray zwei(std::uint32_t erstes, std::uint32_t zweites) {
  QByteArray b(2, '\0');
  b[0] = static_cast<char>(erstes);
  b[1] = static_cast<char>(zweites);
  return b;
}
}  // namespace

QByteArray be16(std::uint32_t v) { return zwei(v >> 8, v); }
QByteArray be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
QByteArray be64(std::uint64_t v) {
  return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}
QByteArray le16(std::uint32_t v) { return zwei(v, v >> 8); }
QByteArray le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// The views may point at temporaries such as be16(...), which live until the calling expression
// ends; the bytes are copied before that.
QByteArray verbinde(std::initializer_list<QByteArrayView> teile) {
  QByteArray aus;
  for (QByteArrayView t : teile) aus.append(t);
  return aus;
}

// The length counts its own two bytes but not the marker, so 6 bytes of content give 8. Content
// over 65533 bytes would wrap the 16-bit field.
QByteArray jpegSegment(std::uint8_t marke, QByteArrayView inhalt) {
  return verbinde({zwei(0xFF, marke), be16(static_cast<std::uint32_t>(inhalt.size() + 2)), inhalt});
}

QByteArray jfif(int daumenBreite, int daumenHoehe) {
  QByteArray inhalt("JFIF\0\x01\x02\x01\x00\x48\x00\x48", 12);
  inhalt.append(static_cast<char>(daumenBreite));
  inhalt.append(static_cast<char>(daumenHoehe));
  inhalt.append(QByteArray(3 * daumenBreite * daumenHoehe, '\x7F'));
  return jpegSegment(0xE0, inhalt);
}

QByteArray exifSegment(std::optional<int> drehung, bool klein) {
  const auto u16 = [&](std::uint32_t v) { return klein ? le16(v) : be16(v); };
  const auto u32 = [&](std::uint32_t v) { return klein ? le32(v) : be32(v); };
  const auto eintrag = [&](std::uint32_t tag, std::uint32_t typ, std::uint32_t zahl, QByteArray wert) {
    // Short values are padded behind, in both byte orders, to fill the 4-byte field. A longer
    // value would break the 12 bytes per entry that the offsets below rely on.
    if (wert.size() < 4) wert.append(QByteArray(4 - wert.size(), '\0'));
    return verbinde({u16(tag), u16(typ), u32(zahl), wert});
  };
  const std::uint32_t eintraege = drehung ? 3 : 2;
  // Offsets count from the TIFF header, not from the "Exif" prefix. Header 8, entry count 2,
  // entries, next-IFD link 4: three entries put the Make text at 50 and, with its 18 bytes, the
  // GPS IFD at 68; two entries give 38 and 56.
  const std::uint32_t make = 8 + 2 + 12 * eintraege + 4;
  const QByteArray makeText("Kamera-Hersteller", 18);
  const std::uint32_t gps = make + static_cast<std::uint32_t>(makeText.size());
  QByteArray tiff = klein ? QByteArray("II\x2A\0", 4) : QByteArray("MM\0\x2A", 4);
  tiff += u32(8) + u16(eintraege);
  tiff += eintrag(0x010F, 2, static_cast<std::uint32_t>(makeText.size()), u32(make));
  if (drehung) tiff += eintrag(0x0112, 3, 1, u16(static_cast<std::uint32_t>(*drehung)));
  tiff += eintrag(0x8825, 4, 1, u32(gps));
  tiff += u32(0);
  tiff += makeText;
  tiff += u16(1) + eintrag(0x0001, 2, 2, QByteArray("N", 2)) + u32(0);
  return jpegSegment(0xE1, QByteArray("Exif\0\0", 6) + tiff);
}

// The last two prefix bytes mark this as chunk 1 of 1, so the whole profile has to fit in one
// segment.
QByteArray iccSegment(QByteArrayView profil) {
  return jpegSegment(0xE2, verbinde({QByteArrayView("ICC_PROFILE\0\x01\x01", 14), profil}));
}

QByteArray jpegTabellen() {
  QByteArray dqt(65, '\x01');
  dqt[0] = 0;
  const QByteArray sof = verbinde({"\x08", be16(16), be16(16), "\x01", QByteArrayView("\x01\x11\x00", 3)});
  QByteArray dht(17, '\0');
  dht[1] = 1;  // one code of length 1
  dht.append('\0');
  return jpegSegment(0xDB, dqt) + jpegSegment(0xC0, sof) + jpegSegment(0xC4, dht);
}

QByteArray jpegScanKopf() { return jpegSegment(0xDA, QByteArray("\x01\x01\x00\x00\x3F\x00", 6)); }

QByteArray jpegScanDaten() { return QByteArray("\x12\x34\xFF\x00\x56\xFF\xD0\x78\x9A", 9); }

QByteArray jpegDatei(std::initializer_list<QByteArrayView> vorDenTabellen) {
  QByteArray aus("\xFF\xD8", 2);
  for (QByteArrayView s : vorDenTabellen) aus.append(s);
  return aus + jpegTabellen() + jpegScanKopf() + jpegScanDaten() + QByteArray("\xFF\xD9", 2);
}

namespace {
std::uint32_t crc32(QByteArrayView daten) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (char c : daten) {
    crc ^= static_cast<std::uint8_t>(c);
    // The subtraction gives an all-ones mask when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}
}  // namespace

// The CRC covers type and data but not the length, which counts the data alone. An empty IEND
// chunk ends in AE 42 60 82.
QByteArray pngChunk(QByteArrayView typ, QByteArrayView daten) {
  const QByteArray typUndDaten = verbinde({typ, daten});
  return verbinde({be32(static_cast<std::uint32_t>(daten.size())), typUndDaten, be32(crc32(typUndDaten))});
}

QByteArray pngIhdr() {
  return pngChunk("IHDR", verbinde({be32(2), be32(2), QByteArrayView("\x08\x02\x00\x00\x00", 5)}));
}

// Adds only the signature; IHDR and IEND must come from the caller.
QByteArray pngDatei(std::initializer_list<QByteArrayView> chunks) {
  QByteArray aus("\x89PNG\r\n\x1A\n", 8);
  for (QByteArrayView c : chunks) aus.append(c);
  return aus;
}

// The size field leaves out the pad byte: 3 bytes of content store size 3 but take up 12 bytes
// with header and pad.
QByteArray webpChunk(QByteArrayView typ, QByteArrayView inhalt, char pad) {
  QByteArray aus = verbinde({typ, le32(static_cast<std::uint32_t>(inhalt.size())), inhalt});
  if (inhalt.size() % 2 == 1) aus.append(pad);
  return aus;
}

QByteArray webpDatei(std::initializer_list<QByteArrayView> chunks) {
  QByteArray koerper("WEBP");
  for (QByteArrayView c : chunks) koerper.append(c);
  // The RIFF size includes "WEBP" and chunk padding, but not the 8 bytes before it.
  return verbinde({"RIFF", le32(static_cast<std::uint32_t>(koerper.size())), koerper});
}

QByteArray vp8x(std::uint8_t flags) {
  // Canvas width and height are stored minus one in 24 bits, so 1 and 1 mean 2 by 2.
  return webpChunk("VP8X", verbinde({QByteArray(1, static_cast<char>(flags)), QByteArray(3, '\0'),
                                     QByteArray("\x01\x00\x00\x01\x00\x00", 6)}));
}

QByteArray kasten(QByteArrayView typ, QByteArrayView inhalt) {
  return verbinde({be32(static_cast<std::uint32_t>(inhalt.size() + 8)), typ, inhalt});
}

QByteArray vollKasten(QByteArrayView typ, int version, QByteArrayView inhalt) {
  return kasten(typ, verbinde({QByteArray(1, static_cast<char>(version)) + QByteArray(3, '\0'), inhalt}));
}

// Size 1 sends the reader to the 64-bit size after the type; the header is then 16 bytes, all
// counted.
QByteArray kasten64(QByteArrayView typ, QByteArrayView inhalt) {
  return verbinde({be32(1), typ, be64(static_cast<std::uint64_t>(inhalt.size()) + 16), inhalt});
}

QByteArray ftyp(QByteArrayView haupt, std::initializer_list<QByteArrayView> kompatibel) {
  QByteArray inhalt = verbinde({haupt, be32(0)});
  for (QByteArrayView m : kompatibel) inhalt.append(m);
  return kasten("ftyp", inhalt);
}

}  // namespace kelto::test

#include <gtest/gtest.h>

namespace kelto::test {
QByteArray gereinigt(const BereinigungsErgebnis& ergebnis) {
  if (const auto* b = std::get_if<Bereinigt>(&ergebnis)) return b->daten;
  // ADD_FAILURE is non-fatal and, unlike the ASSERT macros, works in a function that returns a
  // value; the calling test runs on with empty bytes.
  ADD_FAILURE() << "expected Bereinigt, got " << toString(ergebnis).toStdString();
  return {};
}
}  // namespace kelto::test
