/*
 * Checks the cleaning of JPEG files, which unlike the ISO formats are rebuilt and may change in
 * length. Inputs are put together from segments, and the expected output is spelled out segment by
 * segment, so both the choice and the order of what remains are fixed. Orientation is the one Exif
 * value that survives: _drehungAusExif reads it and _minimalesExif writes it into a new segment.
 * The last tests cover damaged ends and the limits of the orientation reader.
 */
#include "core/anhang/metadaten.h"

#include "bauteile.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using namespace test;
using metadaten::bereinige;

const QByteArray kSoi("\xFF\xD8", 2);
const QByteArray kEoi("\xFF\xD9", 2);

QByteArray scan() { return jpegScanKopf() + jpegScanDaten(); }

TEST(JpegBereinigung, PhotoLosesExifThumbnailAndGpsAndKeepsOrientationBeforeTheScan) {
  const QByteArray ein = jpegDatei({jfif(3, 3), exifSegment(6)});
  // The segment length 0x0010 covers 16 bytes, the marker adds 2. The last two zeros are the
  // thumbnail's width and height, 3 by 3 in the input.
  const QByteArray jfifOhneDaumen = QByteArray("\xFF\xE0\x00\x10JFIF\0\x01\x02\x01\x00\x48\x00\x48\x00\x00", 18);
  const QByteArray erwartet = kSoi + jfifOhneDaumen + jpegTabellen() + metadaten::_minimalesExif(6) + scan() + kEoi;
  EXPECT_EQ(gereinigt(bereinige(ein)), erwartet);
}

// The order of the input decides the place: here the new Exif comes before the tables, while in
// the test above, with JFIF first, it comes after them.
TEST(JpegBereinigung, ExifBeforeJfifFollowsTheRebuiltJfifDirectly) {
  const QByteArray aus = gereinigt(bereinige(jpegDatei({exifSegment(8, true), jfif()})));
  EXPECT_EQ(aus, kSoi + jfif() + metadaten::_minimalesExif(8) + jpegTabellen() + scan() + kEoi);
}

TEST(JpegBereinigung, MinimalExifIsTheFixedThirtySixBytes) {
  const QByteArray exif = metadaten::_minimalesExif(6);
  ASSERT_EQ(exif.size(), 36);
  // The length field 0x0022 is 34, the 36 bytes without the marker. The single entry 0x0112 holds
  // the orientation 6 as a 16-bit value.
  EXPECT_EQ(exif.toHex(), QByteArray("ffe100224578696600004d4d002a00000008000101120003000000010006000000000000"));
  // It reads back as what it carries.
  EXPECT_EQ(metadaten::_drehungAusExif(QByteArrayView(exif).sliced(4)), 6);
}

// Orientation 1 is the normal position, which viewers assume without Exif, so a segment for it
// would add nothing.
TEST(JpegBereinigung, OrientationOneWritesNoExif) {
  EXPECT_EQ(gereinigt(bereinige(jpegDatei({jfif(), exifSegment(1)}))), jpegDatei({jfif()}));
  EXPECT_EQ(bereinige(jpegDatei({jfif()})), BereinigungsErgebnis(NichtsZuTun{}));
  // Without an orientation entry nothing is written either.
  EXPECT_EQ(gereinigt(bereinige(jpegDatei({exifSegment(std::nullopt)}))), jpegDatei({}));
}

TEST(JpegBereinigung, FirstExifWithAnOrientationCounts) {
  // The first Exif has no orientation and is passed over; the 3 wins over the later 5.
  const QByteArray ein = jpegDatei({exifSegment(std::nullopt), exifSegment(3), exifSegment(5)});
  EXPECT_EQ(gereinigt(bereinige(ein)), kSoi + jpegTabellen() + metadaten::_minimalesExif(3) + scan() + kEoi);
}

TEST(JpegBereinigung, SegmentsByKindAndPlace) {
  const QByteArray icc = iccSegment();
  const QByteArray adobe = jpegSegment(0xEE, QByteArrayView("Adobe\x00\x64\x00\x00\x00\x00\x01", 12));
  const QByteArray mpf = jpegSegment(0xE2, QByteArrayView("MPF\0II*\0", 8));
  // APP2 is kept only for a colour profile, and this identifier is cut short, so the segment goes
  // like the MPF one.
  const QByteArray kurzesIcc = jpegSegment(0xE2, "ICC_PROFIL");
  const QByteArray kommentar = jpegSegment(0xFE, "aufgenommen in Berlin");
  const QByteArray xmp = jpegSegment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>");
  const QByteArray iptc = jpegSegment(0xED, "Photoshop 3.0\0");
  const QByteArray app15 = jpegSegment(0xEF, "x");
  // The restart interval has to stay: without it a decoder cannot place the restart markers in the
  // scan.
  const QByteArray dri = jpegSegment(0xDD, QByteArrayView("\x00\x04", 2));
  // The profile, `adobe` and the comment appear again after the scan. There even the kinds kept
  // before the scan are dropped.
  const QByteArray ein = kSoi + icc + adobe + mpf + kurzesIcc + kommentar + xmp + iptc + app15 + dri + jpegTabellen() +
                         scan() + icc + adobe + kommentar + kEoi;
  EXPECT_EQ(gereinigt(bereinige(ein)), kSoi + icc + adobe + dri + jpegTabellen() + scan() + kEoi);
}

TEST(JpegBereinigung, ScanDataRunsToTheNextRealMarker) {
  // Stuffed FF 00 and restart markers stay inside the scan; a progressive file keeps its
  // second scan and the tables between the scans.
  const QByteArray zweiterScan =
      jpegSegment(0xC4, QByteArray(18, '\x02')) + jpegScanKopf() + QByteArray("\xAB\xFF\x00\xFF\xD7\xCD", 6);
  const QByteArray ein = jpegDatei({}).chopped(2) + zweiterScan + kEoi;
  EXPECT_EQ(bereinige(ein), BereinigungsErgebnis(NichtsZuTun{}));
  // Fill bytes before a marker go; a standalone marker stays.
  const QByteArray mitFuellung = jpegDatei({}).chopped(2) + QByteArray("\xFF\xFF\xFF\x01", 4) + kEoi;
  EXPECT_EQ(gereinigt(bereinige(mitFuellung)), jpegDatei({}).chopped(2) + QByteArray("\xFF\x01", 2) + kEoi);
}

TEST(JpegBereinigung, EndsAreRepairedOrRefused) {
  const QByteArray ganz = jpegDatei({});
  // Bytes after the end marker (an appended file) are dropped.
  EXPECT_EQ(gereinigt(bereinige(ganz + "PK\x03\x04 angehaengt")), ganz);
  // Cut inside the scan data, or with a fragment of a segment after it: an end marker is added.
  EXPECT_EQ(gereinigt(bereinige(ganz.chopped(3))), ganz.chopped(3) + kEoi);
  // The segment announces 64 bytes but only 4 follow its length field. It is dropped whole, so
  // nothing of it reaches the output.
  EXPECT_EQ(gereinigt(bereinige(ganz.chopped(2) + QByteArray("\xFF\xE1\x00\x40"
                                                             "Exif",
                                                             8))),
            ganz);
  EXPECT_EQ(gereinigt(bereinige(ganz.chopped(2) + QByteArray("\xFF\xE1\x00", 3))), ganz);
}

TEST(JpegBereinigung, OrientationReaderRefusesWhatItCannotRead) {
  // Skips marker and length, as the reader expects content that starts with "Exif". The view
  // points into the argument, so with a temporary it is valid only within the same expression.
  const auto inhalt = [](const QByteArray& segment) { return QByteArrayView(segment).sliced(4); };
  const QByteArray gut = exifSegment(7, true);
  EXPECT_EQ(metadaten::_drehungAusExif(inhalt(gut)), 7);
  // Valid orientations run from 1 to 8; 9 and 0 are the nearest values outside.
  EXPECT_EQ(metadaten::_drehungAusExif(inhalt(exifSegment(9))), std::nullopt);
  EXPECT_EQ(metadaten::_drehungAusExif(inhalt(exifSegment(0))), std::nullopt);
  // Cut before the orientation entry ends.
  EXPECT_EQ(metadaten::_drehungAusExif(inhalt(gut).first(6 + 8 + 2 + 12 + 11)), std::nullopt);
  QByteArray andereOrdnung = gut;
  // Index 10 is the first byte-order letter: 4 bytes of marker and length plus 6 of identifier.
  andereOrdnung[10] = 'X';
  EXPECT_EQ(metadaten::_drehungAusExif(inhalt(andereOrdnung)), std::nullopt);
  // An IFD offset far outside the data.
  QByteArray weit = gut;
  // Bytes 14 to 17 hold the IFD offset. Setting both outer bytes makes it huge in either byte
  // order.
  weit[14] = '\xFF';
  weit[17] = '\x7F';
  EXPECT_EQ(metadaten::_drehungAusExif(inhalt(weit)), std::nullopt);
  // The IFD offset 8 points exactly at the end of the TIFF data, where not even the entry count
  // can be read.
  EXPECT_EQ(metadaten::_drehungAusExif(QByteArrayView("Exif\0\0MM\0\x2A\0\0\0\x08", 14)), std::nullopt);
}

}  // namespace
}  // namespace kelto
