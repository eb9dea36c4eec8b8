#pragma once

// The check of what a person sees, as a step of a window test: a failure names the test and
// the step, lists every widget that is not seen whole, and leaves the window's picture in
// the temporary folder.
#include "support/sicht_pruefung.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QScrollArea>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <optional>

#include <gtest/gtest.h>

namespace kelto::test {

inline void erwarteSichtbar(QWidget* fenster, const QString& schritt, const QList<SichtAusnahme>& ausnahmen = {}) {
  ASSERT_NE(fenster, nullptr);
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  const QString szene = QStringLiteral("%1.%2 %3")
                            .arg(QString::fromLatin1(info ? info->test_suite_name() : "test"),
                                 QString::fromLatin1(info ? info->name() : "-"), schritt);
  const SichtBefund befund = pruefeSicht(fenster->window(), ausnahmen);
  EXPECT_GT(befund.geprueft, 0) << szene.toStdString() << ": nothing to see";
  if (!befund.ok())
    ADD_FAILURE() << beschreibe(szene, fenster->window(), befund, QDir::temp().filePath(QStringLiteral("kelto-sicht")))
                         .toStdString();
}

// A click as a person makes it: scrolled to, then at the widget's centre (or a point of it)
// on the window, which must reach the widget.
inline void klicke(QWidget* w, Qt::MouseButton knopf = Qt::LeftButton, std::optional<QPoint> bei = std::nullopt) {
  ASSERT_NE(w, nullptr);
  for (QWidget* a = w->parentWidget(); a; a = a->parentWidget()) {
    if (auto* flaeche = qobject_cast<QScrollArea*>(a)) flaeche->ensureWidgetVisible(w, 0, 0);
  }
  QCoreApplication::processEvents();
  ASSERT_TRUE(erreichbar(w)) << w->objectName().toStdString() << " is covered";
  QWidget* fenster = w->window();
  QTest::mouseClick(fenster->windowHandle(), knopf, {}, w->mapTo(fenster, bei.value_or(w->rect().center())));
  QCoreApplication::processEvents();
}

// A key to the widget that has the focus in the window.
inline void drueckeTaste(QWidget* fenster, int key, Qt::KeyboardModifiers m = Qt::NoModifier) {
  QWidget* ziel = fenster->window()->focusWidget();
  QTest::keyClick(ziel ? ziel : fenster->window(), Qt::Key(key), m);
  QCoreApplication::processEvents();
}

// Switches a home view to the theme with that id at once; false when it has none.
template <typename Ansicht>
bool zeigeThema(Ansicht& h, const char* id) {
  for (const auto& thema : h.themen) {
    if (thema->id != QLatin1StringView(id)) continue;
    h.wechsleThema(thema, 0, true);
    QCoreApplication::processEvents();
    return true;
  }
  return false;
}

// The tab stops Tab reaches in the window, from the widget that has the focus now, in order;
// each once.
inline QList<QWidget*> tabStopps(QWidget* fenster, int hoechstens = 60) {
  QList<QWidget*> stopps;
  for (int i = 0; i < hoechstens; ++i) {
    drueckeTaste(fenster, Qt::Key_Tab);
    QWidget* jetzt = fenster->window()->focusWidget();
    if (!jetzt || stopps.contains(jetzt)) break;
    stopps.append(jetzt);
  }
  return stopps;
}

// The tab stops whose picture is the same with the focus and without it: a person working
// the keyboard cannot see where the focus is. `weg` is where the focus goes meanwhile.
inline QStringList fokusUnsichtbar(const QList<QWidget*>& stopps, QWidget* weg) {
  QStringList ohne;
  for (QWidget* w : stopps) {
    w->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    const QImage mit = w->grab().toImage();
    weg->setFocus(Qt::OtherFocusReason);
    QCoreApplication::processEvents();
    const QImage ohneFokus = w->grab().toImage();
    if (w->size().isEmpty() || mit == ohneFokus)
      ohne << (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName());
  }
  return ohne;
}

}  // namespace kelto::test
