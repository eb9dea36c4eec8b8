#pragma once

// The check of what a person sees, as a step of a window test: a failure names the test and
// the step, lists every widget that is not seen whole, and leaves the window's picture in
// the temporary folder.
#include "oberflaeche/kit/thema/themen.h"
#include "support/sicht_pruefung.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QScrollArea>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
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
// on the window. False, and nothing clicked, when the window's point does not reach the widget.
[[nodiscard]] inline bool klickt(QWidget* w, Qt::MouseButton knopf = Qt::LeftButton,
                                 std::optional<QPoint> bei = std::nullopt) {
  if (!w) return false;
  // Scrolled as a person scrolls to what they want: into the middle of the view where the
  // content allows, clear of bars that float over its edges.
  for (QWidget* a = w->parentWidget(); a; a = a->parentWidget()) {
    if (auto* flaeche = qobject_cast<QScrollArea*>(a))
      flaeche->ensureWidgetVisible(w, 0, std::max(0, (flaeche->viewport()->height() - w->height()) / 2));
  }
  QCoreApplication::processEvents();
  QWidget* fenster = w->window();
  if (!erreichbar(w) || !fenster->windowHandle()) return false;
  QTest::mouseClick(fenster->windowHandle(), knopf, {}, w->mapTo(fenster, bei.value_or(w->rect().center())));
  QCoreApplication::processEvents();
  return true;
}

// What a click at the widget's centre reaches instead of it.
inline std::string verdecktVon(const QWidget* w) {
  if (!w) return "the widget is not there";
  const QWidget* fenster = w->window();
  const QRect hier(w->mapTo(fenster, QPoint(0, 0)), w->size());
  const QWidget* oben = fenster->childAt(hier.center());
  QString wer = QStringLiteral("nothing");
  for (const QWidget* a = oben; a && a != fenster; a = a->parentWidget()) {
    if (a == oben) wer = QString::fromLatin1(a->metaObject()->className());
    if (!a->objectName().isEmpty()) {
      wer += QStringLiteral(" in ") + a->objectName();
      break;
    }
  }
  QString kette;
  for (const QWidget* a = w; a && a != fenster; a = a->parentWidget()) {
    kette += QStringLiteral("\n  %1 %2 x=%3 w=%4 min=%5 hint=%6")
                 .arg(QString::fromLatin1(a->metaObject()->className()), a->objectName())
                 .arg(a->x())
                 .arg(a->width())
                 .arg(a->minimumSizeHint().width())
                 .arg(a->sizeHint().width());
  }
  return QStringLiteral("%1 at (%2,%3 %4x%5) is covered by %6, window %7x%8%9")
      .arg(w->objectName())
      .arg(hier.x())
      .arg(hier.y())
      .arg(hier.width())
      .arg(hier.height())
      .arg(wer)
      .arg(fenster->width())
      .arg(fenster->height())
      .arg(kette)
      .toStdString();
}

inline void klicke(QWidget* w, Qt::MouseButton knopf = Qt::LeftButton, std::optional<QPoint> bei = std::nullopt) {
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(klickt(w, knopf, bei)) << verdecktVon(w);
}

// How much room a button's label leaves to the box's left and right sides, as the window
// shows it: the first and last columns in the middle band that differ from the box's own
// fill (read just inside its top edge). Absent when nothing is drawn there.
struct Luft {
  int links = 0;
  int rechts = 0;
};
inline std::optional<Luft> luftUmBeschriftung(QWidget* knopf) {
  QWidget* fenster = knopf->window();
  const QImage b = fenster->grab(QRect(knopf->mapTo(fenster, QPoint(0, 0)), knopf->size())).toImage();
  if (b.width() < 8 || b.height() < 8) return std::nullopt;
  const QColor grund = b.pixelColor(b.width() / 2, 3);
  const auto tinte = [&](int x, int y) {
    const QColor c = b.pixelColor(x, y);
    return std::abs(c.red() - grund.red()) + std::abs(c.green() - grund.green()) + std::abs(c.blue() - grund.blue()) >
           90;
  };
  // The border and its rounded corners lie within 3 px of the sides.
  int erste = -1;
  int letzte = -1;
  for (int x = 3; x < b.width() - 3; ++x) {
    for (int y = b.height() / 4; y < b.height() * 3 / 4; ++y) {
      if (!tinte(x, y)) continue;
      if (erste < 0) erste = x;
      letzte = x;
      break;
    }
  }
  if (erste < 0) return std::nullopt;
  return Luft{erste, b.width() - 1 - letzte};
}

// The mouse wheel turned `rasten` notches away from the user (negative: towards) over a point
// of the window: to the widget under the pointer, then up its parents until one takes it, as
// the system's wheel events go.
inline void dreheRad(QWidget* fenster, QPoint imFenster, int rasten) {
  for (QWidget* w = fenster->childAt(imFenster); w; w = w->parentWidget()) {
    QWheelEvent rad(QPointF(w->mapFrom(fenster, imFenster)), QPointF(fenster->mapToGlobal(imFenster)), QPoint(),
                    QPoint(0, 120 * rasten), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(w, &rad);
    if (rad.isAccepted() || w == fenster) break;
  }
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

// What changes between two pictures of the same place: how many pixels differ, how many of
// them differ by a contrast of at least 3:1 (what a person with low vision still tells apart),
// and the highest contrast among them.
struct Unterschied {
  int pixel = 0;
  int deutlich = 0;
  double hoechsterKontrast = 1;
};
inline Unterschied unterschied(const QImage& vorher, const QImage& nachher) {
  Unterschied u;
  const QImage a = vorher.convertToFormat(QImage::Format_RGB32);
  const QImage b = nachher.convertToFormat(QImage::Format_RGB32);
  if (a.size() != b.size()) return u;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb va = a.pixel(x, y);
      const QRgb vb = b.pixel(x, y);
      if (va == vb) continue;
      ++u.pixel;
      const double k = themen::kontrast(va, vb);
      if (k >= 3) ++u.deutlich;
      u.hoechsterKontrast = std::max(u.hoechsterKontrast, k);
    }
  }
  return u;
}

}  // namespace kelto::test
