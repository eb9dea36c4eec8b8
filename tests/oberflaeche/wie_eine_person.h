#pragma once

// Reaching widgets as a person does: by where they are on the window.
#include <QApplication>
#include <QScrollArea>
#include <QTest>
#include <QWidget>
#include <QWindow>

namespace kelto::test {

// Whether a person sees the widget's centre: the window's child there is the widget or lies
// inside it.
inline bool obenAuf(QWidget* w) {
  QWidget* fenster = w->window();
  const QPoint mitte = w->mapTo(fenster, w->rect().center());
  QWidget* dort = fenster->childAt(mitte);
  return dort && (dort == w || w->isAncestorOf(dort));
}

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

// A click where a person would click: at the widget's centre, through the window.
inline void klicke(QWidget* w) {
  QWidget* fenster = w->window();
  QTest::mouseClick(fenster->windowHandle(), Qt::LeftButton, {}, w->mapTo(fenster, w->rect().center()));
  QCoreApplication::processEvents();
}

}  // namespace kelto::test
