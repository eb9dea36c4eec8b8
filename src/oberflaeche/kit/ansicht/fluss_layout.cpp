/*
 * Flows items into rows and works out the height this takes. One routine, ordne, does both the
 * measuring and the placing, so heightForWidth and setGeometry break rows at the same spots for
 * the same width. The layout owns its items: takeAt hands one over to the caller, and the
 * destructor deletes those that remain.
 */
#include "oberflaeche/kit/ansicht/fluss_layout.h"

#include <QWidget>

#include <algorithm>
#include <cmath>

namespace kelto {

FlussLayout::FlussLayout(double abstand, double zeilenAbstand, QWidget* eltern)
    : QLayout(eltern), _abstand(abstand), _zeilenAbstand(zeilenAbstand) {
  setContentsMargins(0, 0, 0, 0);
}

FlussLayout::~FlussLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlussLayout::addItem(QLayoutItem* item) { _items.append(item); }

QLayoutItem* FlussLayout::takeAt(int i) { return i >= 0 && i < _items.size() ? _items.takeAt(i) : nullptr; }

int FlussLayout::heightForWidth(int breite) const { return ordne(QRect(0, 0, breite, 0), false); }

QSize FlussLayout::sizeHint() const { return minimumSize(); }

QSize FlussLayout::minimumSize() const {
  QSize s;
  for (const QLayoutItem* item : _items) s = s.expandedTo(item->minimumSize());
  return s;
}

void FlussLayout::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  ordne(r, true);
}

int FlussLayout::ordne(const QRect& r, bool setzen) const {
  double x = r.x();
  double y = r.y();
  double zeilenHoehe = 0;
  // Three columns with a gap of 10 in a width of 300 give cells of 93.33; items are 93 wide and
  // start at 0, 103 and 207, because x keeps the fraction.
  const double zelle = _spalten > 0 ? (r.width() - _abstand * (_spalten - 1)) / _spalten : 0;
  int inZeile = 0;
  for (QLayoutItem* item : _items) {
    if (item->isEmpty()) continue;
    const double b = _spalten > 0 ? zelle : std::min<double>(item->sizeHint().width(), r.width());
    // The 0.5 absorbs rounding, and inZeile > 0 keeps an overwide first item from leaving an empty
    // row.
    const bool umbruch = _spalten > 0 ? inZeile == _spalten : (x + b > r.x() + r.width() + 0.5 && inZeile > 0);
    if (umbruch) {
      x = r.x();
      y += zeilenHoehe + _zeilenAbstand;
      zeilenHoehe = 0;
      inZeile = 0;
    }
    const int bi = static_cast<int>(std::floor(b));
    const int h = item->hasHeightForWidth() ? item->heightForWidth(bi) : item->sizeHint().height();
    if (setzen) item->setGeometry(QRect(static_cast<int>(std::round(x)), static_cast<int>(std::round(y)), bi, h));
    x += b + _abstand;
    zeilenHoehe = std::max<double>(zeilenHoehe, h);
    ++inZeile;
  }
  return static_cast<int>(std::ceil(y + zeilenHoehe - r.y()));
}

}  // namespace kelto
