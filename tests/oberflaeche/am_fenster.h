#pragma once

// What a person at the window does and sees: presses and clicks at a point of the top-level
// window, delivered as the window system delivers them (to whatever lies on top there), and
// whether a widget can be seen and reached where it is. A click is the kit's `klicke`.
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "support/sicht_test.h"

#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <cstdlib>

namespace kelto::test {

// Where a widget's centre lies on its top-level window.
inline QPoint mitteAmFenster(const QWidget* w) { return w->mapTo(w->window(), w->rect().center()); }

inline QWindow* fensterVon(QWidget* w) {
  QWidget* oben = w->window();
  if (!oben->windowHandle()) oben->winId();
  return oben->windowHandle();
}

inline void drueckeAm(QWidget* fenster, QPoint p) { QTest::mousePress(fensterVon(fenster), Qt::LeftButton, {}, p); }
inline void zieheAm(QWidget* fenster, QPoint p) { QTest::mouseMove(fensterVon(fenster), p); }
inline void loslassenAm(QWidget* fenster, QPoint p) { QTest::mouseRelease(fensterVon(fenster), Qt::LeftButton, {}, p); }

// Why a person cannot see or reach the widget; empty when they can. It must have a size, lie
// inside the window and inside every widget around it, be what the window shows at its
// centre, and a text must get the height its lines need at its width.
inline QString nichtZuSehen(const QWidget* w) {
  if (!w) return QStringLiteral("missing");
  const QString name = w->objectName() + QLatin1Char(' ');
  if (!w->isVisible()) return name + QStringLiteral("is hidden");
  if (w->width() <= 0 || w->height() <= 0) return name + QStringLiteral("has no size");
  const QWidget* oben = w->window();
  const QRect imFenster(w->mapTo(oben, QPoint(0, 0)), w->size());
  for (const QWidget* a = w->parentWidget(); a; a = a->parentWidget()) {
    const QRect aussen(a->mapTo(oben, QPoint(0, 0)), a->size());
    if (!aussen.contains(imFenster)) {
      return name + QStringLiteral("is cut by %1: %2,%3 %4x%5 outside %6,%7 %8x%9")
                        .arg(a->objectName())
                        .arg(imFenster.x())
                        .arg(imFenster.y())
                        .arg(imFenster.width())
                        .arg(imFenster.height())
                        .arg(aussen.x())
                        .arg(aussen.y())
                        .arg(aussen.width())
                        .arg(aussen.height());
    }
    if (a == oben) break;
  }
  const QWidget* dort = oben->childAt(mitteAmFenster(w));
  if (dort != w && !w->isAncestorOf(dort)) {
    return name + QStringLiteral("is covered by ") + (dort ? dort->objectName() : QStringLiteral("nothing"));
  }
  if (const auto* t = qobject_cast<const TextAnsicht*>(w)) {
    const int noetig = t->heightForWidth(t->width());
    if (t->height() < noetig) {
      return name + QStringLiteral("shows %1 of %2 px of \"%3\"").arg(t->height()).arg(noetig).arg(t->text());
    }
  }
  return {};
}

// Why a one-line field does not show as the kit's field: a stock frame or a base of its own,
// or no box around it whose top edge has the colour `rand` (the line colour, the accent while
// the field has the focus).
inline QString keinKitFeld(QLineEdit* f, QRgb rand) {
  if (!f) return QStringLiteral("missing");
  if (f->hasFrame()) return f->objectName() + QStringLiteral(" has the stock frame");
  if (f->palette().color(QPalette::Base).alpha() != 0) return f->objectName() + QStringLiteral(" paints its own base");
  const QImage bild = f->parentWidget()->grab().toImage();
  const QColor oben = bild.pixelColor(bild.width() / 2, 0);
  const QColor soll = QColor::fromRgba(rand);
  const int abstand = std::abs(oben.red() - soll.red()) + std::abs(oben.green() - soll.green()) +
                      std::abs(oben.blue() - soll.blue()) + std::abs(oben.alpha() - soll.alpha());
  if (abstand > 60) {
    return f->objectName() + QStringLiteral(" has no outline of %1 around it: %2").arg(soll.name(), oben.name());
  }
  return {};
}

}  // namespace kelto::test
