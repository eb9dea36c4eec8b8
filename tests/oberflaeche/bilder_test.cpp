/*
 * Paints small pictures into images and compares single pixels with positions worked out by hand:
 * a key picture on a board of cells, a nine-cell icon and a QR code. Each group first checks the
 * plain function that computes the cells or modules, then the widget that paints them, so a
 * failure shows whether the data or the painting went wrong. The painters' repaint decisions are
 * checked without a widget. The last test hands the painted code to the external program zbarimg
 * and expects the text back.
 */
#include "oberflaeche/kit/bilder/identicon.h"
#include "oberflaeche/kit/bilder/qr_bild.h"
#include "oberflaeche/kit/bilder/schluesselbild.h"

#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

#include <numeric>

namespace kelto {
namespace {

// The alpha channel survives the grab, so a pixel nothing was painted on reads as alpha 0. The
// tests below use that to tell bare background from paint.
QImage gegriffen(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

// --- key art ---

TEST(Schluesselbild, FormattingDoesNotChangeTheBoard) {
  using namespace schluesselbild;
  const Brett brett = felder(u"abc");
  EXPECT_EQ(felder(u"Abc"), brett);
  EXPECT_EQ(felder(u"a-b-c"), brett);
  // The board is stored row by row, so a cell's index is row × columns + column; with 17 columns
  // this is 3 × 17 + 3 = 54, and the start is 4 × 17 + 8 = 76.
  EXPECT_EQ(brett[3 * kSpalten + 3], kEnde);
  EXPECT_EQ(brett[4 * kSpalten + 8], kStart);
  EXPECT_EQ(*std::max_element(brett.begin(), brett.end()), 8);
  int summe = 0;
  // Negative entries count as 0, so only visits enter the sum and a marker below zero cannot lower
  // it.
  for (const int v : brett) summe += std::max(v, 0);
  EXPECT_EQ(summe, 126);
  // Nothing left after normalising: the digest of the empty input.
  EXPECT_EQ(felder(u"-- ÄÖ --"), felder(u""));
  // Without this, a function that returned the same board for any text would pass the equalities
  // above.
  EXPECT_NE(felder(u""), brett);
}

TEST(Schluesselbild, PaintsEndSquareStartRingAndVisitsInTheMainColour) {
  const QColor haupt(0xFF, 0x20, 0x40);
  const QColor dunkel(0x10, 0x80, 0xFF);
  // Cell side in pixels: 17 columns × 20 give the width 340, and 9 rows × 20 the height 180.
  const double a = 20;
  SchluesselbildAnsicht ansicht(QStringLiteral("abc"), haupt, dunkel, QStringLiteral("Schlüsselbild"), a);
  EXPECT_EQ(ansicht.size(), QSize(340, 180));
  EXPECT_EQ(ansicht.accessibleName(), QStringLiteral("Schlüsselbild"));
  const QImage b = gegriffen(ansicht);
  ASSERT_EQ(b.size(), QSize(340, 180));

  // End square at column 3, row 3: side 0.76 × a around (70, 70).
  for (const QPoint p : {QPoint(70, 70), QPoint(63, 63), QPoint(76, 76)}) {
    // Half the side is 7.6, so the square runs from 62.4 to 77.6 on both axes; pixels 63 and 76
    // are the outermost ones it covers fully.
    EXPECT_EQ(b.pixelColor(p), haupt) << p.x() << "," << p.y();
  }
  EXPECT_EQ(b.pixelColor(QPoint(60, 70)).alpha(), 0);  // beyond 0.38 × a
  // Start ring at column 8, row 4, centre (170, 90): radius 0.38 × a, stroke 0.14 × a.
  EXPECT_EQ(b.pixelColor(QPoint(170, 90)).alpha(), 0);
  // The stroke covers distances 6.2 to 9.0 from the centre. Pixel 177 spans 7 to 8 to the right
  // and pixel 162 spans 7 to 8 to the left, so all four lie fully inside it.
  for (const QPoint p : {QPoint(177, 90), QPoint(162, 90), QPoint(170, 97), QPoint(170, 82)}) {
    EXPECT_EQ(b.pixelColor(p), haupt) << p.x() << "," << p.y();
  }
  // Nothing outside the cells' marks: no background, no frame.
  EXPECT_EQ(b.pixelColor(QPoint(0, 0)).alpha(), 0);
  EXPECT_EQ(b.pixelColor(QPoint(339, 179)).alpha(), 0);

  // Visits: the most visited cell fully opaque, a cell visited once at 0.43125.
  const auto brett = schluesselbild::felder(u"abc");
  // -1 means not found; the assertions after the loop stop the test before it could become a pixel
  // position.
  int einmal = -1;
  int meist = -1;
  for (int i = 0; i < static_cast<int>(brett.size()); ++i) {
    if (brett[static_cast<std::size_t>(i)] == 1 && einmal < 0) einmal = i;
    if (brett[static_cast<std::size_t>(i)] == 8) meist = i;
  }
  ASSERT_GE(einmal, 0);
  ASSERT_GE(meist, 0);
  // Turns a board index into the pixel at the cell's centre: 76 gives column 8, row 4 and so (170,
  // 90), the centre of the start ring.
  const auto innen = [a](int index) {
    return QPoint(static_cast<int>((index % 17 + 0.5) * a), static_cast<int>((index / 17 + 0.5) * a));
  };
  EXPECT_EQ(b.pixelColor(innen(meist)), haupt);
  const QColor blass = b.pixelColor(innen(einmal));
  EXPECT_NEAR(blass.alpha(), 110, 2);  // 0.43125 × 255
  EXPECT_NEAR(blass.red(), haupt.red(), 3);
  EXPECT_NEAR(blass.blue(), haupt.blue(), 3);
  // Unvisited cells: a small dot in the dim colour.
  const int leer = static_cast<int>(std::find(brett.begin(), brett.end(), 0) - brett.begin());
  // find gives the end of the board, 17 × 9 = 153, when no cell is unvisited.
  ASSERT_LT(leer, 153);
  EXPECT_EQ(b.pixelColor(innen(leer)).alpha() > 0, true);
  EXPECT_NEAR(b.pixelColor(innen(leer)).blue(), dunkel.blue(), 3);
}

TEST(Schluesselbild, RepaintOnlyForAnotherBoardOrColour) {
  const auto brett = schluesselbild::felder(u"abc");
  const BildMaler a(brett, Qt::red, Qt::blue, 9);
  // Only the last number differs, 5 against 9, and that alone is no reason to repaint.
  EXPECT_FALSE(BildMaler(brett, Qt::red, Qt::blue, 5).shouldRepaint(a));
  EXPECT_TRUE(BildMaler(schluesselbild::felder(u"abd"), Qt::red, Qt::blue, 9).shouldRepaint(a));
  EXPECT_TRUE(BildMaler(brett, Qt::green, Qt::blue, 9).shouldRepaint(a));
  EXPECT_TRUE(BildMaler(brett, Qt::red, Qt::green, 9).shouldRepaint(a));
}

// --- identicon ---

const QList<QColor> kSechs{QColor(0xFF0000), QColor(0x00FF00), QColor(0x0000FF),
                           QColor(0xFFFF00), QColor(0x00FFFF), QColor(0xFF00FF)};

// Reads the icon back as colour indices from the centre pixel of each cell. At edge 40, cell 5 is
// column 2, row 1 and is read at (33, 20). A blended or transparent pixel gives -1, and the
// colours must be distinct because indexOf stops at the first match.
std::array<int, 9> zellenAusBild(const QImage& b, double kante, const QList<QColor>& farben) {
  std::array<int, 9> ergebnis{};
  for (int j = 0; j < 9; ++j) {
    const QPoint mitte(static_cast<int>((j % 3 + 0.5) * kante / 3), static_cast<int>((j / 3 + 0.5) * kante / 3));
    ergebnis[static_cast<std::size_t>(j)] = static_cast<int>(farben.indexOf(b.pixelColor(mitte)));
  }
  return ergebnis;
}

TEST(Identicon, AbcWithSixColoursAtEverySize) {
  EXPECT_EQ(identicon::hash(u"abc"), 0x1A47E90Bu);
  // Row by row from the top left: the first row is 5, 2, 2.
  const std::array<int, 9> erwartet{5, 2, 2, 1, 4, 2, 1, 1, 4};
  EXPECT_EQ(identicon::indizes(u"abc", 6), erwartet);
  for (const double kante : {90.0, 40.0, 24.0}) {
    Identicon icon(QStringLiteral("abc"), kante, kSechs, 0);
    EXPECT_EQ(zellenAusBild(gegriffen(icon), kante, kSechs), erwartet) << kante;
  }
}

TEST(Identicon, RoundedCornersOneColourAndNoColours) {
  Identicon rund(QStringLiteral("abc"), 40, kSechs, 8);
  const QImage b = gegriffen(rund);
  // The corner pixel lies wholly outside an arc of radius 8: even its inner corner (1, 1) is about
  // 9.9 from the arc's centre (8, 8).
  EXPECT_EQ(b.pixelColor(0, 0).alpha(), 0);
  EXPECT_EQ(b.pixelColor(39, 39).alpha(), 0);
  EXPECT_EQ(b.pixelColor(20, 0).alpha(), 255);

  const QList<QColor> eine{QColor(0x336699)};
  Identicon einfarbig(QStringLiteral("irgendeine adresse"), 30, eine, 0);
  // With one colour every index must be 0, which is what the empty braces produce.
  EXPECT_EQ(zellenAusBild(gegriffen(einfarbig), 30, eine), (std::array<int, 9>{}));

  EXPECT_FALSE(identicon::indizes(u"abc", 0));
  Identicon ohne(QStringLiteral("abc"), 30, {}, 4);
  const QImage leer = gegriffen(ohne);
  for (int y = 0; y < leer.height(); ++y) {
    for (int x = 0; x < leer.width(); ++x) ASSERT_EQ(leer.pixelColor(x, y).alpha(), 0) << x << "," << y;
  }
}

// Cells of 40/3 px meet inside a pixel; no pixel of the square may let the background
// through or mix two cell colours, at scale 1 and 2 (corners square here).
TEST(Identicon, CellEdgesLeaveNoSeams) {
  for (const double dpr : {1.0, 2.0}) {
    for (const double kante : {40.0, 25.0}) {
      Identicon icon(QStringLiteral("abc"), kante, kSechs, 0);
      // The products are 40, 25, 80 and 50, all whole, so the image ends exactly at the icon's
      // edge and no pixel is only partly covered.
      QImage b(QSize(static_cast<int>(std::ceil(kante * dpr)), static_cast<int>(std::ceil(kante * dpr))),
               QImage::Format_ARGB32_Premultiplied);
      // Must be set before rendering, or the icon would fill just a quarter of the image at scale
      // 2.
      b.setDevicePixelRatio(dpr);
      // A new QImage holds undefined pixels, which could hide a seam by chance.
      b.fill(Qt::transparent);
      icon.render(&b);
      for (int y = 0; y < b.height(); ++y) {
        for (int x = 0; x < b.width(); ++x) {
          ASSERT_TRUE(kSechs.contains(b.pixelColor(x, y)))
              << "scale " << dpr << " size " << kante << " at " << x << "," << y << ": "
              << b.pixelColor(x, y).name(QColor::HexArgb).toStdString();
        }
      }
    }
  }
}

// --- QR ---

bool einfarbig(const QImage& b, const QColor& farbe) {
  for (int y = 0; y < b.height(); ++y) {
    for (int x = 0; x < b.width(); ++x) {
      if (b.pixelColor(x, y) != farbe) return false;
    }
  }
  // Reached also by an image without pixels, which counts as one colour.
  return true;
}

TEST(QrBild, VersionOneModulesAndOffset) {
  const auto m = QrBild::matrix(QStringLiteral("abc"));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 21);
  for (const auto& zeile : *m) ASSERT_EQ(zeile.size(), 21);
  // The numbers fit 21 modules plus a margin of 4 on each side: 220 / 29 gives 7 whole pixels, and
  // the 220 - 203 = 17 left over are halved to 8.
  EXPECT_EQ(QrMaler::modulGroesse(220, 21), 7);
  EXPECT_EQ(QrMaler::versatz(220, 21), 8);
  EXPECT_EQ(QrMaler::modulGroesse(10, 21), 1);  // never below one pixel
  // A NUL character does not end the text early.
  const auto mitNull = QrBild::matrix(QStringLiteral("ab") + QChar(0) + QStringLiteral("cd"));
  ASSERT_TRUE(mitNull);
  // If the NUL ended the text, both codes would be the same.
  EXPECT_NE(*mitNull, *QrBild::matrix(QStringLiteral("ab")));

  QrBild qr(QStringLiteral("abc"), Qt::black, Qt::white, 220);
  const QImage b = gegriffen(qr);
  ASSERT_EQ(b.size(), QSize(220, 220));
  // The finder pattern's corner module starts at 4 × 7 + 8 = 36 on both axes.
  EXPECT_EQ(b.pixelColor(36, 36), QColor(Qt::black));
  // A module is 7 pixels wide, so the first one covers 36 to 42; pixel 35 is still margin.
  EXPECT_EQ(b.pixelColor(42, 42), QColor(Qt::black));
  EXPECT_EQ(b.pixelColor(35, 36), QColor(Qt::white));
  EXPECT_EQ(b.pixelColor(36, 35), QColor(Qt::white));
  EXPECT_EQ(b.pixelColor(36 + 21 * 7, 36), QColor(Qt::white));  // quiet zone on the right
  EXPECT_EQ(b.pixelColor(36 + 21 * 7 - 1, 36), QColor(Qt::black));
}

TEST(QrBild, EmptyOrTooLongTextShowsThePlainSquare) {
  EXPECT_FALSE(QrBild::matrix(QString()));
  // The largest QR code holds 2953 bytes, so 5000 letters cannot fit.
  EXPECT_FALSE(QrBild::matrix(QString(5000, QLatin1Char('x'))));
  for (const QString& text : {QString(), QString(5000, QLatin1Char('x'))}) {
    QrBild qr(text, Qt::black, QColor(0xF2F2F2), 120);
    EXPECT_TRUE(einfarbig(gegriffen(qr), QColor(0xF2F2F2))) << text.size();
  }
}

TEST(QrBild, RepaintForAnotherMatrixObjectOrColour) {
  const auto m = QrBild::matrix(QStringLiteral("abc"));
  const QrMaler a(m, Qt::black, Qt::white);
  EXPECT_FALSE(QrMaler(m, Qt::black, Qt::white).shouldRepaint(a));
  // Equal content in a newly built matrix still asks for a repaint: the object is compared, not
  // its modules.
  EXPECT_TRUE(QrMaler(QrBild::matrix(QStringLiteral("abc")), Qt::black, Qt::white).shouldRepaint(a));
  EXPECT_TRUE(QrMaler(m, Qt::red, Qt::white).shouldRepaint(a));
  EXPECT_TRUE(QrMaler(m, Qt::black, Qt::red).shouldRepaint(a));
}

// What a camera would read back from the painted code.
TEST(QrBild, ScannerReadsTheTextBack) {
  const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  ASSERT_FALSE(zbarimg.isEmpty()) << "zbarimg (zbar-tools) is not installed; scripts/setup.sh installs it";
  QTemporaryDir ordner;
  ASSERT_TRUE(ordner.isValid());
  const QString adresse = QStringLiteral("k7zq2mvwd3hx5ypf6rtn4jcb8gse9lua2mvwd3hx5ypf6rtn4jcb8gse");
  for (const auto& [text, kante] : {std::pair{adresse, 220.0}, std::pair{QStringLiteral("bitcoin:bc1qar0srrr7xfkvy5l643"
                                                                                        "lydnw9re59gtzzwf5mdq?amount="
                                                                                        "0.0015"),
                                                                         168.0}}) {
    QrBild qr(text, QColor(0xFF0B0B10), QColor(0xFFF2F2F2), kante);
    const QString datei = ordner.filePath(QStringLiteral("qr.png"));
    // Both rounds write to the same file name, so the second picture replaces the first.
    ASSERT_TRUE(qr.grab().save(datei));
    QProcess zbar;
    // With --raw the program prints the bare content without the name of the code type in front.
    zbar.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), datei});
    // Also false when the program could not be started, not just after the 60 seconds.
    ASSERT_TRUE(zbar.waitForFinished(60000));
    EXPECT_EQ(zbar.exitCode(), 0) << zbar.readAllStandardError().toStdString();
    // The program ends its output with a line break, which trimmed removes.
    EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), text);
  }
}

}  // namespace
}  // namespace kelto
