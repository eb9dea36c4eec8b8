/*
 * Checks what the formats have in common: recognising a file from its first bytes, the neutral
 * file name, and the reason given for each kind of broken input. The detection functions see at
 * most kKopfLaenge bytes, while bereinige gets the whole input. Three outcomes are kept apart:
 * NichtUnterstuetzt for a format that is not handled, Unlesbar with a reason for a handled format
 * that is damaged, and NichtsZuTun. The last test covers _geschuetzt, which turns exceptions into
 * the Unlesbar outcome.
 */
#include "core/anhang/metadaten.h"

#include "base/errors.h"
#include "bauteile.h"
#include "iso_bauteile.h"

#include <gtest/gtest.h>

#include <new>

namespace kelto {
namespace {

using namespace test;
using metadaten::bereinige;

// The empty mdat only gives the file a box after ftyp; the brands alone decide what these rows
// test.
QByteArray isoKopf(QByteArrayView haupt, std::initializer_list<QByteArrayView> kompatibel) {
  return ftyp(haupt, kompatibel) + kasten("mdat", "");
}

TEST(Metadaten, RecognisesFormatsFromTheFirstBytes) {
  struct Fall {
    const char* name;
    QByteArray kopf;
    bool bereinigbar;
    bool video;
    // True for signatures of formats that can carry metadata but are not cleaned. Text and
    // fragments too short to identify give false.
    bool traegtMetadaten;
    // The name ends in the last four hex digits of the number, so 0x1A2B3 gives a2b3. An
    // unrecognised format gets "bild" and no extension, even if it is audio or video.
    const char* dateiname;  // for the number 0x1A2B3
  };
  // A known main brand settles whether the file is image or video: isom stays a video although
  // mif1 is listed. If the main brand is unknown the compatible ones count, and there heic wins
  // over mp42 even when it comes later. With mif1 as main brand, hevc beside avif gives the HEIC
  // name.
  const Fall faelle[] = {
      {"JPEG", jpegDatei({}), true, false, false, "bild-a2b3.jpg"},
      {"PNG", pngDatei({pngIhdr()}), true, false, false, "bild-a2b3.png"},
      {"WebP", webpDatei({webpChunk("VP8 ", "daten")}), true, false, false, "bild-a2b3.webp"},
      {"HEIC", isoKopf("mif1", {"heic"}), true, false, false, "bild-a2b3.heic"},
      {"AVIF", isoKopf("avif", {"mif1"}), true, false, false, "bild-a2b3.avif"},
      {"AVIF brand beside HEVC", isoKopf("mif1", {"avif", "hevc"}), true, false, false, "bild-a2b3.heic"},
      {"MP4", isoKopf("isom", {"iso2", "mp41"}), true, true, false, "video-a2b3.mp4"},
      {"MOV", isoKopf("qt  ", {"qt  "}), true, true, false, "video-a2b3.mov"},
      {"3GP", isoKopf("3gp4", {}), true, true, false, "video-a2b3.3gp"},
      {"3G2", isoKopf("3g2a", {}), true, true, false, "video-a2b3.3g2"},
      {"M4V", isoKopf("M4VH", {}), true, true, false, "video-a2b3.m4v"},
      {"image brand among video brands", isoKopf("isom", {"mif1"}), true, true, false, "video-a2b3.mp4"},
      {"compatible image brand first", isoKopf("xxxx", {"mp42", "heic"}), true, false, false, "bild-a2b3.heic"},
      {"compatible video brand", isoKopf("xxxx", {"yyyy", "mp42"}), true, true, false, "video-a2b3.mp4"},
      {"unknown brands", isoKopf("crx ", {"yyyy"}), false, false, true, "bild-a2b3"},
      {"ftyp longer than the bytes", ftyp("heic", {}).chopped(1), false, false, true, "bild-a2b3"},
      {"PDF", "%PDF-1.7\n", false, false, true, "bild-a2b3"},
      {"ZIP", QByteArray("PK\x03\x04", 4), false, false, true, "bild-a2b3"},
      {"GIF", "GIF89a", false, false, true, "bild-a2b3"},
      {"TIFF little-endian", QByteArray("II\x2A\0", 4), false, false, true, "bild-a2b3"},
      {"TIFF big-endian", QByteArray("MM\0\x2A", 4), false, false, true, "bild-a2b3"},
      {"MP3 with ID3", "ID3\x04", false, false, true, "bild-a2b3"},
      {"MP3 frame", "\xFF\xFB\x90\x64", false, false, true, "bild-a2b3"},
      {"Matroska", "\x1A\x45\xDF\xA3", false, false, true, "bild-a2b3"},
      {"Ogg", "OggS", false, false, true, "bild-a2b3"},
      {"FLAC", "fLaC", false, false, true, "bild-a2b3"},
      {"WAV", QByteArray("RIFF\x24\0\0\0WAVEfmt ", 16), false, false, true, "bild-a2b3"},
      {"too short for a JPEG", QByteArray("\xFF\xD8\xFF\xE0", 4), false, false, false, "bild-a2b3"},
      {"too short for a signature", "%PD", false, false, false, "bild-a2b3"},
      {"plain text", "Hallo, das ist nur Text.", false, false, false, "bild-a2b3"},
      {"nothing", "", false, false, false, "bild-a2b3"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const QByteArrayView kopf =
        QByteArrayView(f.kopf).first(std::min<qsizetype>(f.kopf.size(), metadaten::kKopfLaenge));
    EXPECT_EQ(metadaten::istBereinigbar(kopf), f.bereinigbar);
    EXPECT_EQ(metadaten::istVideo(kopf), f.video);
    EXPECT_EQ(metadaten::traegtUnentfernteMetadaten(kopf), f.traegtMetadaten);
    EXPECT_EQ(metadaten::neutralerBildname(kopf, 0x1A2B3), QString::fromLatin1(f.dateiname));
    // Rows that can be cleaned are only stubs for detection, so their cleaning result is not
    // checked here.
    if (!f.bereinigbar) {
      EXPECT_EQ(bereinige(f.kopf), BereinigungsErgebnis(NichtUnterstuetzt{}));
    }
  }
  // Small numbers are padded with zeros to four digits.
  EXPECT_EQ(metadaten::neutralerBildname(isoKopf("isom", {}), 5), QStringLiteral("video-0005.mp4"));
  // Only the first 256 bytes are looked at: a longer ftyp box is not recognised.
  QByteArray langesFtyp = ftyp("heic", {});
  langesFtyp += QByteArray(300, 'x');
  // The size field is set to the new length, so the box is valid as a whole. Cut to kKopfLaenge it
  // runs past the view, like the row with the ftyp longer than its bytes.
  langesFtyp.replace(0, 4, be32(static_cast<std::uint32_t>(langesFtyp.size())));
  EXPECT_TRUE(metadaten::istBereinigbar(langesFtyp));
  EXPECT_FALSE(metadaten::istBereinigbar(QByteArrayView(langesFtyp).first(metadaten::kKopfLaenge)));
}

TEST(Metadaten, EveryFaultOfTheInputHasItsReason) {
  const QByteArray jpeg = jpegDatei({});
  const QByteArray png = pngDatei({pngIhdr(), pngChunk("IDAT", "daten"), pngChunk("IEND", "")});
  const QByteArray webp = webpDatei({vp8x(0), webpChunk("VP8 ", "daten!")});
  QByteArray zuLang = png;
  // Offset 8 is the length field of the first chunk, right after the 8-byte signature. Read as a
  // signed 32-bit number, this value would be negative and could slip past a bounds check.
  zuLang.replace(8, 4, be32(0x80000000U));
  QByteArray typFehler = png;
  // Signature 8, length field 4, then the third letter of the type: IHDR becomes IH4R.
  typFehler[8 + 4 + 2] = '4';
  const QByteArray ohneIhdr = pngDatei({pngChunk("gAMA", be32(45455)), pngChunk("IEND", "")});
  QByteArray riff3 = webp;
  // A RIFF size of 3 does not even cover the four letters "WEBP" that it has to include.
  riff3.replace(4, 4, le32(3));
  // One byte less than the fixed 16-byte frame header.
  const QByteArray kurzerRahmen = webpDatei({webpChunk("ANMF", QByteArray(15, '\0'))});
  QByteArray abschnittZuGross = webpDatei({webpChunk("VP8 ", "daten!")});
  // The first chunk starts at 12 with its type, so its size is at 16. It now claims 7 bytes where
  // 6 follow.
  abschnittZuGross.replace(16, 4, le32(7));

  struct Fall {
    const char* name;
    QByteArray ein;
    const char* grund;
  };
  // The reasons are compared word for word, so a change of wording in the cleaner has to be made
  // here too. The PNG cut at 10 bytes keeps the type, the 5 data bytes and one byte of the
  // checksum. The ISO box of size 4 is refused because its 8-byte header is complete, while a
  // shorter tail is left alone. The 64-bit size of all ones would wrap round if it were added to a
  // position.
  const Fall faelle[] = {
      {"JPEG without a scan", jpeg.left(jpeg.indexOf("\xFF\xDA")), "JPEG endet vor den Bilddaten"},
      {"JPEG of two bytes and a header", QByteArray("\xFF\xD8\xFF\xE0\x00", 5), "JPEG endet vor den Bilddaten"},
      {"JPEG with bytes between segments", jpeg.left(2) + "x" + jpeg.mid(2), "JPEG: Abschnitt ohne Marke"},
      {"JPEG with a second start marker", jpeg.left(2) + QByteArray("\xFF\xD8", 2) + jpeg.mid(2),
       "JPEG: Marke an unerwarteter Stelle"},
      {"JPEG with FF 00 outside a scan", jpeg.left(2) + QByteArray("\xFF\x00", 2) + jpeg.mid(2),
       "JPEG: Marke an unerwarteter Stelle"},
      {"JPEG segment length 1", jpeg.left(2) + QByteArray("\xFF\xE1\x00\x01", 4) + jpeg.mid(2),
       "JPEG: Abschnittslaenge unter 2"},
      {"PNG length with the top bit", zuLang, "PNG: Abschnitt ragt ueber das Dateiende"},
      {"PNG cut inside IDAT", png.left(png.indexOf("IDAT") + 10), "PNG: Abschnitt ragt ueber das Dateiende"},
      {"PNG type IH4R", typFehler, "PNG: ungueltiger Abschnittstyp"},
      {"PNG starting with gAMA", ohneIhdr, "PNG: IHDR fehlt am Anfang"},
      {"PNG without IEND", png.left(png.indexOf("IEND") - 4), "PNG: kein IEND"},
      {"WebP RIFF size 3", riff3, "WebP: RIFF-Laenge passt nicht zur Datei"},
      {"WebP shorter than its RIFF size", webp.chopped(1), "WebP: RIFF-Laenge passt nicht zur Datei"},
      {"WebP frame of 15 bytes", kurzerRahmen, "WebP: Abschnitt ragt ueber das Ende"},
      {"WebP chunk past the RIFF data", abschnittZuGross, "WebP: Abschnitt ragt ueber das Ende"},
      {"WebP chunk header cut", webpDatei({webpChunk("VP8 ", "daten!"), "VP8"}), "WebP: Abschnitt ragt ueber das Ende"},
      {"ISO box past the end", filmDatei({}).chopped(1), "ISO-BMFF: Kastenlaengen stimmen nicht"},
      {"ISO box below its header", filmDatei({}) + be32(4) + "free", "ISO-BMFF: Kastenlaengen stimmen nicht"},
      {"ISO 64-bit size past the end", filmDatei({}) + be32(1) + "free" + be64(~0ULL),
       "ISO-BMFF: Kastenlaengen stimmen nicht"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(bereinige(f.ein), BereinigungsErgebnis(Unlesbar{QString::fromLatin1(f.grund)}));
  }
}

TEST(Metadaten, InternalFailureBecomesARefusal) {
  // The reason names the type of the exception and leaves out its message "kaputt". The lambda
  // needs its return type written out, because a body that only throws would be deduced as void.
  EXPECT_EQ(metadaten::_geschuetzt([]() -> BereinigungsErgebnis { throw FormatError(QStringLiteral("kaputt")); }),
            BereinigungsErgebnis(Unlesbar{QStringLiteral("Ausnahme beim Zerlegen (FormatError)")}));
  EXPECT_EQ(metadaten::_geschuetzt([]() -> BereinigungsErgebnis { throw std::bad_alloc(); }),
            BereinigungsErgebnis(Unlesbar{QStringLiteral("Ausnahme beim Zerlegen (std::bad_alloc)")}));
  // Without an exception the result passes through unchanged.
  EXPECT_EQ(metadaten::_geschuetzt([]() -> BereinigungsErgebnis { return NichtsZuTun{}; }),
            BereinigungsErgebnis(NichtsZuTun{}));
}

}  // namespace
}  // namespace kelto
