/*
 * Builds a rounded outline as a path and paints a box from it. With a border, male calls umriss
 * twice, for the outer and the inset outline, and fills the areas separately; without one, a
 * single filled outline is enough.
 */
#include "oberflaeche/kit/ansicht/kasten.h"

#include <QPainter>

#include <algorithm>

namespace kelto {

QPainterPath Kasten::umriss(const QRectF& r, Ecken e) {
  // Limits each radius to half the shorter side, so neighbouring corners cannot overlap: in a 100
  // × 20 box a radius of 30 becomes 10.
  const double grenze = std::min(r.width(), r.height()) / 2;
  const auto k = [grenze](double x) { return std::clamp(x, 0.0, grenze); };
  const double ol = k(e.obenLinks), orr = k(e.obenRechts), ur = k(e.untenRechts), ul = k(e.untenLinks);
  QPainterPath p;
  p.moveTo(r.left() + ol, r.top());
  p.lineTo(r.right() - orr, r.top());
  if (orr > 0) p.arcTo(QRectF(r.right() - 2 * orr, r.top(), 2 * orr, 2 * orr), 90, -90);
  p.lineTo(r.right(), r.bottom() - ur);
  if (ur > 0) p.arcTo(QRectF(r.right() - 2 * ur, r.bottom() - 2 * ur, 2 * ur, 2 * ur), 0, -90);
  p.lineTo(r.left() + ul, r.bottom());
  if (ul > 0) p.arcTo(QRectF(r.left(), r.bottom() - 2 * ul, 2 * ul, 2 * ul), 270, -90);
  p.lineTo(r.left(), r.top() + ol);
  if (ol > 0) p.arcTo(QRectF(r.left(), r.top(), 2 * ol, 2 * ol), 180, -90);
  p.closeSubpath();
  return p;
}

void Kasten::male(QPainter& maler, const QRectF& r) const {
  maler.save();
  maler.setRenderHint(QPainter::Antialiasing);
  maler.setPen(Qt::NoPen);
  if (rand && randBreite > 0) {
    // The border is the ring between the outline and the outline inset by its width, so
    // both edges stay crisp and the fill never shows beyond it.
    const QPainterPath aussen = umriss(r, ecken);
    const double b = randBreite;
    // Reducing the radius by the border width keeps the ring even around the corners: 12 with a
    // border of 2 gives 10. A radius below the border width gives a square inner corner.
    const Ecken innen{std::max(0.0, ecken.obenLinks - b), std::max(0.0, ecken.obenRechts - b),
                      std::max(0.0, ecken.untenRechts - b), std::max(0.0, ecken.untenLinks - b)};
    const QPainterPath innenPfad = umriss(r.adjusted(b, b, -b, -b), innen);
    if (fuellung) maler.fillPath(innenPfad, QColor::fromRgba(*fuellung));
    maler.fillPath(aussen.subtracted(innenPfad), QColor::fromRgba(*rand));
  } else if (fuellung) {
    maler.fillPath(umriss(r, ecken), QColor::fromRgba(*fuellung));
  }
  maler.restore();
}

}  // namespace kelto
