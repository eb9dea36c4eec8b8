#pragma once

// Reaching widgets as a person does: by where they are on the window. A click is the kit's
// `klicke`.
#include "support/sicht_test.h"

#include <QApplication>
#include <QScrollArea>
#include <QTest>
#include <QWidget>
#include <QWindow>

namespace kelto::test {

// Whether a person sees the widget's centre: the window's child there is the widget or lies
// inside it.
inline bool obenAuf(QWidget* w) { return erreichbar(w); }

// Scrolls the widget into sight, as a person scrolls to it.
inline void zeigeIn(QWidget* w) {
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (auto* rolle = qobject_cast<QScrollArea*>(p)) {
      rolle->ensureWidgetVisible(w);
      break;
    }
  }
  QCoreApplication::processEvents();
}

}  // namespace kelto::test
