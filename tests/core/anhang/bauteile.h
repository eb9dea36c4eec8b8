#pragma once

// Builders for small image and video files, byte by byte, for the metadata cleaner's tests
// and fuzz seeds.
#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace kelto::test {

QByteArray be16(std::uint32_t v);
QByteArray be32(std::uint32_t v);
QByteArray be64(std::uint64_t v);
QByteArray le16(std::uint32_t v);
QByteArray le32(std::uint32_t v);
QByteArray verbinde(std::initializer_list<QByteArrayView> teile);

// JPEG
QByteArray jpegSegment(std::uint8_t marke, QByteArrayView inhalt);
// APP0 "JFIF" with a thumbnail of the given width and height (3 bytes a pixel).
QByteArray jfif(int daumenBreite = 0, int daumenHoehe = 0);
// APP1 Exif: a TIFF in the given byte order whose IFD0 holds Make, Orientation (when
// given) and a pointer to a GPS IFD with a latitude.
QByteArray exifSegment(std::optional<int> drehung, bool kleinEndian = false);
QByteArray iccSegment(QByteArrayView profil = "profil-bytes");
// SOI, then the given segments, then DQT, SOF0, DHT, SOS, scan data and EOI.
QByteArray jpegDatei(std::initializer_list<QByteArrayView> vorDenTabellen);
// DQT, SOF0 and DHT, each a small but well-formed segment.
QByteArray jpegTabellen();
QByteArray jpegScanKopf();
// Entropy-coded data with stuffed FF 00 and a restart marker in it.
QByteArray jpegScanDaten();

// PNG
QByteArray pngChunk(QByteArrayView typ, QByteArrayView daten);
QByteArray pngDatei(std::initializer_list<QByteArrayView> chunks);
QByteArray pngIhdr();

// WebP
QByteArray webpChunk(QByteArrayView typ, QByteArrayView inhalt, char pad = '\0');
QByteArray webpDatei(std::initializer_list<QByteArrayView> chunks);
QByteArray vp8x(std::uint8_t flags);

// ISO-BMFF
QByteArray kasten(QByteArrayView typ, QByteArrayView inhalt);
QByteArray vollKasten(QByteArrayView typ, int version, QByteArrayView inhalt);  // flags 0
QByteArray kasten64(QByteArrayView typ, QByteArrayView inhalt);                 // size field 1
QByteArray ftyp(QByteArrayView haupt, std::initializer_list<QByteArrayView> kompatibel);

}  // namespace kelto::test

#include "core/anhang/metadaten.h"

namespace kelto::test {
// The cleaned bytes; a test failure (and empty bytes) for any other result.
QByteArray gereinigt(const BereinigungsErgebnis& ergebnis);
}  // namespace kelto::test

#include <ostream>

namespace kelto {
// Readable results in test failures.
inline void PrintTo(const Bereinigt& b, std::ostream* os) { *os << "Bereinigt " << b.daten.toHex().toStdString(); }
inline void PrintTo(const NichtsZuTun&, std::ostream* os) { *os << "NichtsZuTun"; }
inline void PrintTo(const NichtUnterstuetzt&, std::ostream* os) { *os << "NichtUnterstuetzt"; }
inline void PrintTo(const Unlesbar& u, std::ostream* os) { *os << "Unlesbar: " << u.grund.toStdString(); }
}  // namespace kelto
