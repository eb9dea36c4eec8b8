/*
 * Checks the cleaning of PNG and WebP files, two formats made of chunks with a length and a type.
 * Chunks are kept by type and the others dropped, so the tests mix known, metadata and made-up
 * types. PNG chunks are expected back as they were, while WebP also needs its RIFF size, the VP8X
 * flags and the frame sizes to match what is left.
 */
#include "core/anhang/metadaten.h"

#include "bauteile.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using namespace test;
using metadaten::bereinige;

// Plain text instead of a compressed stream: these tests depend on the cleaner copying image data
// without decoding it.
const QByteArray kIdat = pngChunk("IDAT", "komprimierte-bilddaten");
const QByteArray kIend = pngChunk("IEND", "");

TEST(PngBereinigung, KeepsOnlyTheChunksAnImageNeeds) {
  const QByteArray text = pngChunk("tEXt", QByteArrayView("Author\0Jemand", 13));
  const QByteArray gama = pngChunk("gAMA", be32(45455));
  const QByteArray iccp = pngChunk("iCCP", QByteArrayView("icc\0\0profil", 11));
  const QByteArray ein =
      pngDatei({pngIhdr(), text, gama, iccp, pngChunk("zTXt", "z"), pngChunk("iTXt", "i"), pngChunk("eXIf", "MM"),
                pngChunk("tIME", "1234567"), pngChunk("prVt", "x"), kIdat, kIend});
  EXPECT_EQ(gereinigt(bereinige(ein)), pngDatei({pngIhdr(), gama, iccp, kIdat, kIend}));
}

TEST(PngBereinigung, AnimationChunksStayAndCleanFilesNeedNothing) {
  // fcTL and fdAT share one running number, here 0, 1, 2. Dropping one of them would leave a gap
  // that breaks the animation.
  const QByteArray apng = pngDatei({pngIhdr(), pngChunk("acTL", be32(2) + be32(0)), pngChunk("fcTL", be32(0)), kIdat,
                                    pngChunk("fcTL", be32(1)), pngChunk("fdAT", be32(2) + "daten"), kIend});
  EXPECT_EQ(bereinige(apng), BereinigungsErgebnis(NichtsZuTun{}));
  // Whatever follows IEND goes.
  EXPECT_EQ(gereinigt(bereinige(apng + "anhang")), apng);
}

TEST(WebpBereinigung, DropsExifAndXmpAndClearsTheirFlags) {
  const QByteArray iccp = webpChunk("ICCP", "icc-profil");
  const QByteArray vp8 = webpChunk("VP8 ", "vp8-bilddaten");  // odd size: one pad byte
  const QByteArray ein =
      webpDatei({vp8x(0x2C), iccp, vp8, webpChunk("EXIF", "MM\0*exif"), webpChunk("XMP ", "<x:xmpmeta/>")});
  const QByteArray aus = gereinigt(bereinige(ein));
  EXPECT_EQ(aus, webpDatei({vp8x(0x20), iccp, vp8}));
  // The RIFF size leaves out its own 8 header bytes and must shrink with the file.
  EXPECT_EQ(aus.mid(4, 4), le32(static_cast<std::uint32_t>(aus.size() - 8)));
  // An ICC flag without its chunk goes too; alpha and animation stay.
  EXPECT_EQ(gereinigt(bereinige(webpDatei({vp8x(0x3E), vp8}))), webpDatei({vp8x(0x12), vp8}));
}

TEST(WebpBereinigung, AnimationFramesAreRebuiltWithTheirImageChunksOnly) {
  const QByteArray kopf(16, '\x05');
  const QByteArray alph = webpChunk("ALPH", "alpha");
  const QByteArray vp8l = webpChunk("VP8L", "verlustfrei");
  // An ANMF chunk holds 16 bytes of frame header and then chunks of its own, so metadata can hide
  // one level down.
  const QByteArray rahmen = webpChunk("ANMF", kopf + alph + webpChunk("EXIF", "x") + vp8l + webpChunk("XYZW", ""));
  const QByteArray anim = webpChunk("ANIM", QByteArray(6, '\0'));
  // Two equal frames show that the walk goes on correctly after a frame that got shorter.
  const QByteArray aus = gereinigt(bereinige(webpDatei({vp8x(0x12), anim, rahmen, rahmen})));
  const QByteArray neuerRahmen = webpChunk("ANMF", kopf + alph + vp8l);
  EXPECT_EQ(aus, webpDatei({vp8x(0x12), anim, neuerRahmen, neuerRahmen}));
}

TEST(WebpBereinigung, PadBytesAndTrailingData) {
  const QByteArray gerade = webpDatei({webpChunk("VP8 ", "bilddaten!")});
  EXPECT_EQ(bereinige(gerade), BereinigungsErgebnis(NichtsZuTun{}));
  // Bytes after the RIFF data go.
  EXPECT_EQ(gereinigt(bereinige(gerade + "nachspann")), gerade);
  // Nine data bytes need a pad byte. The value 0x55 could carry data, so it is replaced by the
  // builder's default.
  const QByteArray ungerade = webpDatei({webpChunk("VP8 ", "bilddaten", '\x55')});
  EXPECT_EQ(gereinigt(bereinige(ungerade)), webpDatei({webpChunk("VP8 ", "bilddaten")}));
  // An odd last chunk whose pad byte is missing gets one.
  QByteArray ohnePad = webpDatei({webpChunk("VP8 ", "bilddaten")}).chopped(1);
  // The RIFF size is lowered to match the cut, since otherwise the file would be refused for its
  // length before the missing pad byte mattered.
  ohnePad.replace(4, 4, le32(static_cast<std::uint32_t>(ohnePad.size() - 8)));
  EXPECT_EQ(gereinigt(bereinige(ohnePad)), webpDatei({webpChunk("VP8 ", "bilddaten")}));
}

}  // namespace
}  // namespace kelto
