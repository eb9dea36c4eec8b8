#pragma once

#include <QtGui/qrgb.h>
#include <QPainterPath>
#include <QRectF>

#include <optional>

class QPainter;

namespace kelto {

// A box with a radius per corner, a fill and a border drawn inside its rectangle.
struct Kasten {
  struct Ecken {
    double obenLinks = 0, obenRechts = 0, untenRechts = 0, untenLinks = 0;
    static Ecken alle(double r) { return {r, r, r, r}; }
  };
  Ecken ecken;
  std::optional<QRgb> fuellung;
  std::optional<QRgb> rand;
  double randBreite = 1;

  // The outline of a rectangle with these corners (radii larger than half a side shrink).
  static QPainterPath umriss(const QRectF& r, Ecken e);
  void male(QPainter& maler, const QRectF& r) const;
};

}  // namespace kelto
