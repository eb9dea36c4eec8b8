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

// One round of the keyboard's focus from the control that has it now: the stops Tab (or
// Shift+Tab) reaches, in order, until the focus is back where it began (that one last). A
// press that keeps the focus on its control (a time field going to its next part) adds no
// stop. Empty when it never comes back within `hoechstens` presses.
inline QList<QWidget*> tabRunde(QWidget* fenster, bool vorwaerts = true, int hoechstens = 60) {
  QWidget* start = fenster->window()->focusWidget();
  QList<QWidget*> runde;
  QWidget* zuletzt = start;
  for (int i = 0; i < hoechstens; ++i) {
    QTest::keyClick(zuletzt ? zuletzt : fenster->window(), vorwaerts ? Qt::Key_Tab : Qt::Key_Backtab,
                    vorwaerts ? Qt::NoModifier : Qt::ShiftModifier);
    QCoreApplication::processEvents();
    QWidget* jetzt = fenster->window()->focusWidget();
    if (jetzt == zuletzt) continue;
    runde.append(jetzt);
    zuletzt = jetzt;
    if (jetzt == start) return runde;
  }
  return {};
}

// The widgets' names, for messages that say which control it was.
inline QStringList namenVon(const QList<QWidget*>& widgets) {
  QStringList namen;
  for (const QWidget* w : widgets)
    namen << (!w                          ? QStringLiteral("<none>")
              : w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                          : w->objectName());
  return namen;
}

}  // namespace kelto::test
