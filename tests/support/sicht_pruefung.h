#pragma once

// What a person sees and can reach in a top-level window: every control a person works
// (buttons, rows that act, fields, links, switches, chips) and every label with text must
// have a size, lie inside the window, be on top where it is drawn and show its whole text.
#include <QList>
#include <QString>

class QWidget;

namespace kelto::test {

struct SichtFehler {
  QString objekt;  // the widget's object name, else its class
  QString text;    // what it shows or is called
  QString grund;
};

// A known fault of a scene that is mended elsewhere: failures of widgets with this object
// name are expected (and reported apart) until the entry is taken out.
struct SichtAusnahme {
  QString objekt;
  QString grund;
};

struct SichtBefund {
  QList<SichtFehler> fehler;
  QList<SichtFehler> erwartet;  // failures an exception covers
  int geprueft = 0;             // widgets looked at
  bool ok() const { return fehler.isEmpty(); }
};

// Looks at every visible widget of the window's top level. Widgets scrolled out of their
// scroll area's view are skipped: a person scrolls to them.
SichtBefund pruefeSicht(QWidget* fenster, const QList<SichtAusnahme>& ausnahmen = {});

// Whether a click at the widget's centre reaches it (or a child of it, or it lets the click
// through to the control it is drawn in).
bool erreichbar(const QWidget* w);

// The failures as lines that name the scene; with failures the window is rendered to
// `<ordner>/<scene>.png` and the path given in the text.
QString beschreibe(const QString& szene, QWidget* fenster, const SichtBefund& befund, const QString& ordner);

}  // namespace kelto::test
