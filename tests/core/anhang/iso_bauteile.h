#pragma once

// Small HEIF and MP4 files built box by box, with the offsets their tables point at.
#include <QByteArray>

#include <cstdint>
#include <vector>

namespace kelto::test {

// One item of a HEIF file.
struct Ware {
  std::uint32_t id = 0;
  QByteArray typ{};         // "Exif", "mime", "hvc1"
  QByteArray inhaltsTyp{};  // for "mime": "application/rdf+xml"
  QByteArray daten{};
  int teile = 1;        // 2: two extents, the second half stored before the first
  int verweis = 0;      // data reference index
  int methode = 0;      // 0: in the file, 1: in "idat"
  int infeVersion = 2;  // 0 or 1: no item type, the content type decides
};

struct IlocArt {
  int version = 1;
  int versatzBreite = 4;
};

// ftyp "heic", meta (hdlr, iinf, iloc, idat when needed), extra top-level boxes, mdat.
QByteArray heicDatei(const std::vector<Ware>& waren, IlocArt art = {}, const QByteArray& zusatz = {});
// The placeholders that stand in for Exif and XMP items of the given length.
QByteArray exifPlatzhalter(int laenge);
QByteArray xmpPlatzhalter(int laenge);

struct Film {
  int mvhdVersion = 0;
  bool zeitenNull = false;      // the times as the cleaner leaves them
  bool udtaAlsFrei = false;     // the user data as the cleaner leaves it
  QByteArray zwischen{};        // top-level boxes between moov and mdat
  bool stcoInZwischen = false;  // the chunk offset points into `zwischen` (8 bytes in)
  QByteArray marke = "isom";
};
// ftyp, moov (mvhd, trak with tkhd, udta and mdia/mdhd/minf/stbl/stco; udta), `zwischen`, mdat.
QByteArray filmDatei(const Film& film);

}  // namespace kelto::test
