/*
 * Computes single frames of the decrypting-text effect without any stored state: the caller keeps
 * the start time, takes a progress from fortschritt and a frame number, and hands both to bild.
 * That function asks zeichenIndex for the noise of each cluster still hidden, so the same inputs
 * give the same picture.
 */
#include "oberflaeche/kit/text/entschluesseln.h"

#include <QList>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace kelto::entschluesseln {

// 20 code units give 780 ms; from 58 units on (500 + 812) the upper bound of 1300 holds.
std::int64_t dauerMs(QStringView klartext) {
  return std::clamp<std::int64_t>(500 + 14 * static_cast<std::int64_t>(klartext.size()), 500, 1300);
}

double fortschritt(QStringView klartext, std::int64_t seitMs, std::int64_t jetztMs) {
  return std::clamp(static_cast<double>(jetztMs - seitMs) / static_cast<double>(dauerMs(klartext)), 0.0, 1.0);
}

qsizetype zeichenIndex(std::int64_t f, std::int64_t i, qsizetype L) {
  // Two's-complement wrap-around, arithmetic shifts: done on unsigned words, shifted as signed.
  const auto mal = [](std::uint64_t a, std::uint64_t b) { return a * b; };
  const auto sra = [](std::uint64_t h, int n) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(h) >> n); };
  std::uint64_t h =
      mal(static_cast<std::uint64_t>(f), 668265263u) + mal(static_cast<std::uint64_t>(i), 374761393u) + 6442450941u;
  h ^= sra(h, 13);
  h = mal(h, 1274126177u);
  const std::uint64_t v = (h ^ sra(h, 16)) & 0xFFFFu;
  const auto index = static_cast<qsizetype>(static_cast<double>(v) / 65535.0 * static_cast<double>(L));
  // v = 65535 gives index L, one past the end, which the remainder turns into 0. L must not be 0;
  // bild returns early for an empty set.
  return index % L;
}

QString bild(QStringView klartext, QStringView zeichen, double fortschritt, std::int64_t f) {
  if (fortschritt >= 1.0 || zeichen.isEmpty()) return klartext.toString();
  QList<QStringView> cluster;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, klartext.toString());
  qsizetype von = 0;
  // The views point into klartext, not into the finder's copy. At the end toNextBoundary gives -1,
  // which stops the loop.
  for (qsizetype bis = finder.toNextBoundary(); bis > 0; bis = finder.toNextBoundary()) {
    cluster.append(klartext.sliced(von, bis - von));
    von = bis;
  }
  const auto n = static_cast<double>(cluster.size());
  QString aus;
  aus.reserve(klartext.size());
  for (qsizetype i = 0; i < cluster.size(); ++i) {
    const QStringView c = cluster[i];
    const bool nurLeer = std::all_of(c.begin(), c.end(), [](QChar z) { return z.isSpace(); });
    if (nurLeer || fortschritt >= static_cast<double>(i + 1) / n) {
      aus += c;
    } else {
      aus += zeichen[zeichenIndex(f, i, zeichen.size())];
    }
  }
  return aus;
}

}  // namespace kelto::entschluesseln
