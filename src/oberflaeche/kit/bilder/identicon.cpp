/*
 * Hashes a text into nine colour indices and paints them as a 3 by 3 grid. The indices are worked
 * out again at every paint from the stored address and the palette size, so equal text and palette
 * give an equal picture.
 */
#include "oberflaeche/kit/bilder/identicon.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace kelto {
namespace identicon {

std::uint32_t hash(QStringView text) {
  std::uint32_t h = 0x811C9DC5u;
  for (const QChar c : text) h = (h ^ c.unicode()) * 16777619u;
  return h;
}

std::optional<std::array<int, 9>> indizes(QStringView adresse, int farben) {
  if (farben <= 0) return std::nullopt;
  const std::uint32_t h = hash(adresse);
  const auto n = static_cast<std::uint32_t>(farben);
  std::array<int, 9> ergebnis{};
  // Cell j reads the hash from bit 3j upwards; the largest shift is 24, within the 32 bits. Adding
  // j varies the cells even where the shifted hash is 0. With h = 100, n = 5 and j = 2: 100 >> 6
  // is 1, and (1 + 2) % 5 gives 3.
  for (std::uint32_t j = 0; j < 9; ++j) ergebnis[j] = static_cast<int>(((h >> (3 * j)) % n + j) % n);
  return ergebnis;
}

}  // namespace identicon

Identicon::Identicon(QString adresse, double kante, QList<QColor> farben, double radius, QWidget* eltern)
    : QWidget(eltern), _adresse(std::move(adresse)), _kante(kante), _farben(std::move(farben)), _radius(radius) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(sizeHint());
}

QSize Identicon::sizeHint() const {
  const int seite = static_cast<int>(std::ceil(_kante));
  return QSize(seite, seite);
}

void Identicon::paintEvent(QPaintEvent*) {
  const auto zellen = identicon::indizes(_adresse, static_cast<int>(_farben.size()));
  if (!zellen) return;
  QPainter maler(this);
  // Cell edges sit on device pixels: two cells meeting inside a pixel would each cover it
  // partly, and the background would show through as a hairline seam. Only the rounded
  // clip is antialiased.
  const double dpr = devicePixelRatioF();
  std::array<double, 4> kanten{};
  for (std::size_t k = 0; k < 4; ++k) kanten[k] = std::round(_kante * dpr * static_cast<double>(k) / 3.0) / dpr;
  if (_radius > 0) {
    maler.setRenderHint(QPainter::Antialiasing);
    QPainterPath rand;
    rand.addRoundedRect(QRectF(0, 0, _kante, _kante), _radius, _radius);
    maler.setClipPath(rand);
  }
  maler.setPen(Qt::NoPen);
  for (int j = 0; j < 9; ++j) {
    const auto spalte = static_cast<std::size_t>(j % 3);
    const auto zeile = static_cast<std::size_t>(j / 3);
    maler.setBrush(_farben[(*zellen)[static_cast<std::size_t>(j)]]);
    maler.drawRect(QRectF(QPointF(kanten[spalte], kanten[zeile]), QPointF(kanten[spalte + 1], kanten[zeile + 1])));
  }
}

}  // namespace kelto
