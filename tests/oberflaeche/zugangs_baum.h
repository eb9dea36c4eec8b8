#pragma once

// The accessibility tree of a window as a screen reader walks it, from the window's node down,
// and the controls in it that a person working with one cannot use.
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/zugang.h"

#include <QAccessible>
#include <QFile>
#include <QMetaEnum>
#include <QSet>
#include <QWidget>

#include <functional>

namespace kelto::test {

inline QString rollenName(QAccessible::Role r) {
  const char* name = QMetaEnum::fromType<QAccessible::Role>().valueToKey(r);
  return name ? QString::fromLatin1(name) : QString::number(r);
}

// Each node once, parents before their children, with its depth.
inline void jederKnoten(QAccessibleInterface* knoten, const std::function<void(QAccessibleInterface*, int)>& tu,
                        int tiefe = 0) {
  if (!knoten || !knoten->isValid()) return;
  if (const auto* w = qobject_cast<const QWidget*>(knoten->object()); w && !w->isVisible()) return;
  tu(knoten, tiefe);
  for (int i = 0; i < knoten->childCount(); ++i) jederKnoten(knoten->child(i), tu, tiefe + 1);
}

inline QStringList zustaende(const QAccessibleInterface* k) {
  const QAccessible::State s = k->state();
  QStringList z;
  if (s.checkable) z << (s.checked ? QStringLiteral("checked") : QStringLiteral("unchecked"));
  if (s.selectable) z << (s.selected ? QStringLiteral("selected") : QStringLiteral("not selected"));
  if (s.disabled) z << QStringLiteral("disabled");
  if (s.focused) z << QStringLiteral("focused");
  return z;
}

inline QStringList aktionen(QAccessibleInterface* k) {
  return k->actionInterface() ? k->actionInterface()->actionNames() : QStringList();
}

// One line a node: role, "name", [states], (actions) and the element key.
inline QString zugangsBaum(QWidget* fenster) {
  QStringList zeilen;
  jederKnoten(QAccessible::queryAccessibleInterface(fenster), [&](QAccessibleInterface* k, int tiefe) {
    QString z =
        QString(tiefe * 2, u' ') + rollenName(k->role()) + QStringLiteral(" \"") + k->text(QAccessible::Name) + u'"';
    if (const QStringList s = zustaende(k); !s.isEmpty())
      z += QStringLiteral(" [") + s.join(QStringLiteral(", ")) + u']';
    if (const QStringList a = aktionen(k); !a.isEmpty())
      z += QStringLiteral(" (") + a.join(QStringLiteral(", ")) + u')';
    if (!k->object()->objectName().isEmpty()) z += QStringLiteral("  #") + k->object()->objectName();
    zeilen << z;
  });
  return zeilen.join(u'\n');
}

// The controls a screen reader cannot use: every widget the keyboard reaches or that runs an
// action, whose node is a bare client area (a filler to the desktop's tools), has no name, as a button has no press
// action, or is not in the tree at all (hidden inside another node; what a page, sheet or dialog
// covers is rightly out of it).
inline QStringList unbrauchbar(QWidget* fenster) {
  QStringList fehler;
  QSet<const QObject*> gesehen;
  const QSet<QAccessible::Role> druecken{QAccessible::Button, QAccessible::CheckBox, QAccessible::RadioButton,
                                         QAccessible::PageTab, QAccessible::Link};
  jederKnoten(QAccessible::queryAccessibleInterface(fenster), [&](QAccessibleInterface* k, int) {
    gesehen.insert(k->object());
    auto* w = qobject_cast<QWidget*>(k->object());
    if (!w || w == fenster) return;
    const auto* b = qobject_cast<const Bedienbar*>(w);
    const bool steuerung = (b && b->aktiv()) || ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled());
    if (!steuerung) return;
    const QString wer =
        (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName()) +
        QStringLiteral(" (") + rollenName(k->role()) + QStringLiteral(" \"") + k->text(QAccessible::Name) +
        QStringLiteral("\")");
    if (k->role() == QAccessible::Client || k->role() == QAccessible::NoRole)
      fehler << wer + QStringLiteral(": no role");
    if (k->text(QAccessible::Name).trimmed().isEmpty()) fehler << wer + QStringLiteral(": no name");
    if (druecken.contains(k->role()) && !aktionen(k).contains(QAccessibleActionInterface::pressAction()))
      fehler << wer + QStringLiteral(": no press action");
  });
  for (QWidget* w : fenster->findChildren<QWidget*>()) {
    const auto* b = qobject_cast<const Bedienbar*>(w);
    const bool steuerung = (b && b->aktiv()) || ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled());
    if (steuerung && w->isVisible() && !gesehen.contains(w) && !zugang::verdeckt(w))
      fehler << (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName()) +
                    QStringLiteral(": not in the accessibility tree");
  }
  return fehler;
}

// The text fields shown in the window that a screen reader finds no name for (a placeholder
// alone is no name), by their element keys.
inline QStringList namenloseFelder(QWidget* fenster) {
  QStringList fehler;
  for (QWidget* w : fenster->findChildren<QWidget*>()) {
    if (!w->isVisible() || !(w->inherits("QLineEdit") || w->inherits("QPlainTextEdit"))) continue;
    QAccessibleInterface* k = QAccessible::queryAccessibleInterface(w);
    if (!k || k->text(QAccessible::Name).trimmed().isEmpty())
      fehler << (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName());
  }
  return fehler;
}

// The tree of the window to a file named by the environment (KELTO_ZUGANGSBAUM), for a look.
inline void schreibeZugangsBaum(QWidget* fenster) {
  const QString pfad = qEnvironmentVariable("KELTO_ZUGANGSBAUM");
  if (pfad.isEmpty()) return;
  QFile datei(pfad);
  if (datei.open(QIODevice::WriteOnly | QIODevice::Truncate)) datei.write(zugangsBaum(fenster).toUtf8() + '\n');
}

}  // namespace kelto::test
