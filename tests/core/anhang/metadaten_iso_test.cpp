/*
 * Checks the cleaning of HEIF and MP4 files by comparing whole files byte for byte. A test builds
 * an input with filmDatei or heicDatei, runs it through bereinige, and compares with a file from
 * the same builder in its cleaned state, or with a refusal and its exact reason. The common rule
 * is that cleaning overwrites in place: boxes and items keep their length, so offsets in stco and
 * iloc stay valid. Where the references cannot be read, the tests expect a refusal rather than a
 * guess.
 */
#include "core/anhang/metadaten.h"

#include "bauteile.h"
#include "iso_bauteile.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using namespace test;
using metadaten::bereinige;

const BereinigungsErgebnis kNichts = NichtsZuTun{};

Unlesbar unlesbar(const char* grund) { return Unlesbar{QString::fromUtf8(grund)}; }

// The default film has times in three headers and user data at two levels, in moov and in trak.
// The expected film differs only in these.
TEST(IsoBereinigung, FilmLosesUserDataAndTimesAndKeepsItsLayout) {
  const QByteArray ein = filmDatei({});
  const QByteArray aus = gereinigt(bereinige(ein));
  EXPECT_EQ(aus, filmDatei({.zeitenNull = true, .udtaAlsFrei = true}));
  EXPECT_EQ(aus.size(), ein.size());
  // Cleaning the result again finds nothing.
  EXPECT_EQ(bereinige(aus), kNichts);
}

// Version 1 stores two 8-byte times where version 0 stores two 4-byte ones. Clearing only 8 bytes
// would leave the second time readable.
TEST(IsoBereinigung, LongMovieHeaderHasSixteenTimeBytes) {
  const QByteArray aus = gereinigt(bereinige(filmDatei({.mvhdVersion = 1})));
  EXPECT_EQ(aus, filmDatei({.mvhdVersion = 1, .zeitenNull = true, .udtaAlsFrei = true}));
}

TEST(IsoBereinigung, FillersAreWipedUnlessMediaDataLiesInThem) {
  const QByteArray rest = kasten("free", "alte-metadaten-reste");
  // Twenty zeros, as long as the text in `rest`, because a wiped filler keeps its size.
  const QByteArray leer = kasten("free", QByteArray(20, '\0'));
  const QByteArray ausgeraeumt = filmDatei({.zeitenNull = true, .udtaAlsFrei = true, .zwischen = leer});
  EXPECT_EQ(gereinigt(bereinige(filmDatei({.zwischen = rest}))), ausgeraeumt);
  // A chunk offset points into the filler: it holds media data and stays.
  const QByteArray belegt = gereinigt(bereinige(filmDatei({.zwischen = rest, .stcoInZwischen = true})));
  EXPECT_EQ(belegt, filmDatei({.zeitenNull = true, .udtaAlsFrei = true, .zwischen = rest, .stcoInZwischen = true}));
  // "skip" and "wide" are fillers too; a "uuid" box becomes a free box.
  const QByteArray uuid = kasten("uuid", QByteArray(16, '\x0A') + "hersteller-daten");
  const QByteArray ein = filmDatei({.zwischen = kasten("skip", "x") + kasten("wide", "") + uuid});
  const QByteArray erwartet = filmDatei({.zeitenNull = true,
                                         .udtaAlsFrei = true,
                                         .zwischen = kasten("skip", QByteArray(1, '\0')) + kasten("wide", "") +
                                                     kasten("free", QByteArray(uuid.size() - 8, '\0'))});
  EXPECT_EQ(gereinigt(bereinige(ein)), erwartet);
}

TEST(IsoBereinigung, BoxSizesOfZeroAndSixtyFourBits) {
  // The last box may run to the end with size 0; a 64-bit size is read after the type.
  const QByteArray ohneMdat = filmDatei({.zwischen = kasten64("free", "rest")}).chopped(64 + 8);
  const QByteArray ein = ohneMdat + be32(0) + "mdat" + QByteArray(64, '\x33');
  const QByteArray aus = gereinigt(bereinige(ein));
  EXPECT_EQ(aus.size(), ein.size());
  EXPECT_EQ(aus.right(64 + 8), be32(0) + "mdat" + QByteArray(64, '\x33'));
  // The 20 bytes before mdat are the free box: a 16-byte header with the 64-bit size and 4 content
  // bytes. The header must survive in its long form.
  EXPECT_EQ(aus.right(64 + 8 + 20), kasten64("free", QByteArray(4, '\0')) + be32(0) + "mdat" + QByteArray(64, '\x33'));
  // Fewer than 8 bytes after the last box are left alone.
  EXPECT_EQ(bereinige(gereinigt(bereinige(filmDatei({}))) + "1234567"), kNichts);
}

TEST(IsoBereinigung, HeifMetadataItemsGetPlaceholdersOfTheirLength) {
  QByteArray exif(2000, '\x45');
  exif.replace(0, 10,
               QByteArray("\0\0\0\x06"
                          "Exif\0\0",
                          10));
  // Padded to 100 bytes, more than the 37 the XMP placeholder needs, so the rest of the item must
  // turn into spaces.
  const QByteArray xmp = QByteArray("<x:xmpmeta><GPS>52.52,13.40</GPS></x:xmpmeta>").leftJustified(100, 'x');
  const Ware bild{1, "hvc1", {}, "hevc-kachel"};
  const QByteArray ein = heicDatei({bild, {2, "Exif", {}, exif}, {3, "mime", "application/rdf+xml", xmp}});
  const QByteArray erwartet = heicDatei(
      {bild, {2, "Exif", {}, exifPlatzhalter(2000)}, {3, "mime", "application/rdf+xml", xmpPlatzhalter(100)}});
  // Pins the placeholder as literal bytes, since the comparison below would not notice a mistake
  // made alike in the builder and the cleaner.
  EXPECT_EQ(exifPlatzhalter(2000).left(18).toHex(), "000000004d4d002a00000008000000000000");
  EXPECT_EQ(gereinigt(bereinige(ein)), erwartet);
  EXPECT_EQ(bereinige(erwartet), kNichts);
}

// Each case changes one thing about how an item is stored or declared. The cleaner has to write
// the placeholder through the extents, in the order in which the item is read, not the order in
// which its bytes lie in the file.
TEST(IsoBereinigung, HeifPlaceholdersFollowExtentsAndStorage) {
  const Ware bild{1, "hvc1", {}, "hevc-kachel"};
  struct Fall {
    const char* name;
    Ware ware;
    IlocArt art;
  };
  const QByteArray xmp = QByteArray("<x:xmpmeta/>").leftJustified(60, '.');
  const Fall faelle[] = {
      {"Exif over two extents", {2, "Exif", {}, QByteArray(30, 'E'), 2}, {}},
      {"short Exif", {2, "Exif", {}, QByteArray(10, 'E')}, {}},
      {"XMP in idat", {3, "mime", "application/rdf+xml", xmp, 1, 0, 1}, {}},
      {"XMP by content type", {3, {}, "application/rdf+xml", xmp, 1, 0, 0, 1}, {.version = 0}},
      {"iloc version 2, 64-bit offsets", {2, "Exif", {}, QByteArray(40, 'E')}, {.version = 2, .versatzBreite = 8}},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    Ware leer = f.ware;
    // The item without a type falls to the XMP side, as its content type demands.
    leer.daten = leer.typ == "Exif" ? exifPlatzhalter(static_cast<int>(leer.daten.size()))
                                    : xmpPlatzhalter(static_cast<int>(leer.daten.size()));
    EXPECT_EQ(gereinigt(bereinige(heicDatei({bild, f.ware}, f.art))), heicDatei({bild, leer}, f.art));
  }
  // Items of other types keep their bytes: nothing to do.
  EXPECT_EQ(bereinige(heicDatei({bild, {4, "mime", "image/jpeg", "vorschau"}})), kNichts);
}

TEST(IsoBereinigung, RefusesWhatItCannotLocateOrRead) {
  const Ware bild{1, "hvc1", {}, "hevc-kachel"};
  const Ware exif{2, "Exif", {}, QByteArray(40, 'E')};
  const auto mitExif = [&](Ware w, IlocArt art = {}) { return heicDatei({bild, w}, art); };
  Ware fremd = exif;
  // A data reference other than 0 means that the bytes lie outside this file.
  fremd.verweis = 1;
  Ware gebaut = exif;
  gebaut.methode = 2;
  QByteArray version3 = mitExif(exif);
  const qsizetype iloc = version3.indexOf("iloc");
  // The version is the first byte after the four letters of the type.
  version3[iloc + 4] = 3;
  QByteArray breite2 = mitExif(exif);
  // Behind the type come 4 bytes of version and flags, then the size nibbles: 0x24 means 2-byte
  // offsets and 4-byte lengths.
  breite2[iloc + 8] = 0x24;
  const QByteArray ohneIloc = [&] {
    QByteArray d = mitExif(exif);
    // The position found in version3 holds here too, because both start from the same
    // mitExif(exif) bytes.
    d.replace(iloc, 4, "xloc");
    return d;
  }();

  QByteArray kaputteSpur = filmDatei({});
  // The size field lies 4 bytes before the type; 3 is less than the 8 bytes of a box header.
  kaputteSpur.replace(kaputteSpur.indexOf("tkhd") - 4, 4, be32(3));

  struct Fall {
    const char* name;
    QByteArray ein;
    const char* grund;
  };
  const char* heif = "HEIF: Metadaten-Waren nicht sicher auffindbar";
  const Fall faelle[] = {
      {"data reference 1", mitExif(fremd), heif},
      {"construction method 2", mitExif(gebaut), heif},
      {"iloc version 3", version3, heif},
      {"offset size 2", breite2, heif},
      {"no iloc", ohneIloc, heif},
      {"track header shorter than its header", kaputteSpur, "Video: moov-Kasten kaputt"},
      {"top-level box past the end", filmDatei({}).chopped(1), "ISO-BMFF: Kastenlaengen stimmen nicht"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(bereinige(f.ein), BereinigungsErgebnis(unlesbar(f.grund)));
  }
}

// Fillers are searched 32 containers deep; one that may lie deeper is never kept silently.
TEST(IsoBereinigung, FillersNestedTooDeepAreRefused) {
  // Wraps the filler from the inside out, so `ebenen` counts the containers around it. With 32 it
  // is still found and wiped, with 33 the file is refused.
  const auto verschachtelt = [](int ebenen, const QByteArray& innen) {
    QByteArray k = kasten("free", innen);
    for (int i = 0; i < ebenen; ++i) k = kasten("dinf", k);
    return k;
  };
  const QByteArray rest("alte-metadaten-reste");
  const QByteArray leer(rest.size(), '\0');
  EXPECT_EQ(gereinigt(bereinige(filmDatei({.zwischen = verschachtelt(32, rest)}))),
            filmDatei({.zeitenNull = true, .udtaAlsFrei = true, .zwischen = verschachtelt(32, leer)}));
  for (const int ebenen : {33, 200}) {
    SCOPED_TRACE(ebenen);
    EXPECT_EQ(bereinige(filmDatei({.zwischen = verschachtelt(ebenen, rest)})),
              BereinigungsErgebnis(unlesbar("ISO-BMFF: Kaesten zu tief verschachtelt")));
  }
}

TEST(IsoBereinigung, UnsureReferencesAllowOnlyEmptyFillers) {
  // No metadata items, but an unreadable iloc: nothing tells where media data lies.
  const Ware bild{1, "hvc1", {}, "hevc-kachel"};
  const auto mitFueller = [&](const QByteArray& fueller) {
    QByteArray d = heicDatei({bild}, {}, fueller);
    // Version 3 makes the iloc unreadable. With no Exif or XMP item present this alone is no
    // reason to refuse; the filler's content decides.
    d[d.indexOf("iloc") + 4] = 3;
    return d;
  };
  EXPECT_EQ(bereinige(mitFueller(kasten("free", QByteArray(12, '\0')))), kNichts);
  EXPECT_EQ(bereinige(mitFueller(kasten("free", "nicht-leer"))),
            BereinigungsErgebnis(unlesbar("ISO-BMFF: Fuellkasten mit Inhalt, Verweise unklar")));
  // A uuid box is turned into a free box all the same.
  const QByteArray mitUuid = mitFueller(kasten("uuid", QByteArray(16, '\x0B')));
  QByteArray erwartet = mitUuid;
  const qsizetype u = erwartet.indexOf("uuid");
  // Type and extended type are replaced and the size field in front stays, so the box remains 24
  // bytes long.
  erwartet.replace(u, 4 + 16, "free" + QByteArray(16, '\0'));
  EXPECT_EQ(gereinigt(bereinige(mitUuid)), erwartet);
}

TEST(IsoBereinigung, InPlaceEditLeavesAHeldCopyUnchanged) {
  const QByteArray ein = filmDatei({});
  // QByteArray shares its buffer between copies until one is written to. If the cleaner wrote
  // without detaching, `ein` would change together with `aus`, and the check that they differ
  // would fail.
  const QByteArray kopie = ein;
  const QByteArray aus = gereinigt(bereinige(kopie));
  EXPECT_NE(aus, ein);
  EXPECT_EQ(kopie, ein);
}

}  // namespace
}  // namespace kelto
