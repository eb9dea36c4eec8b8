#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace kelto {

// The controls Tab reaches inside `bereich`, in the window's Tab order: shown, enabled, taking
// the focus by Tab, and keeping it (a widget that hands its focus on to another is passed over,
// as Tab passes over it; else Tab would land on it and the focus fall back where it was).
QList<QWidget*> fokusStellen(QWidget* bereich);
// Tab (or Shift+Tab) inside `bereich`: the focus goes to its next (previous) control, round from
// the last to the first, and a control inside a scrolling area comes into sight. Nothing outside
// the area is reached.
void fokusReihum(QWidget* bereich, bool vorwaerts);
// The controls of a part made anew inside a shown window (they join the window's Tab order at
// its end) go where the part stands: after the last shown control before it in the window.
void reiheEin(QWidget* teil);

// The route and overlay stack above a root view: dialogs, bottom sheets, pickers and
// viewers are pushed as widgets that cover the root; a lock pops them all at once, Escape
// the top one. Routes never run an event loop of their own: whoever opens one learns the
// result from its close callback. Views the root adds while routes are open go under them.
class RoutenStapel : public QObject {
  Q_OBJECT
 public:
  explicit RoutenStapel(QWidget* wurzel);

  // Covers the root with the route; `geschlossen` runs once when the route is popped,
  // with the result it was popped with. The route takes the focus (its first control in the
  // Tab order, else itself), so that keys never act on what lies behind it; when it closes,
  // the focus goes back to the widget that held it before, if that is still shown.
  void schiebe(QWidget* route, std::function<void(bool ergebnis)> geschlossen = {});
  // Pops the top route with a result; false when there is none.
  bool nimmOben(bool ergebnis = false);
  // Pops every route (results false), top first.
  void nimmAlle();
  // Puts the routes back above everything else on the root, in their order, and the snack
  // bar above them: a root that places new children (a rebuilt screen) calls it afterwards.
  void hebe();
  // Every route lays itself out again: what the root placed under them moved.
  void legeNeuAn();
  int anzahl() const { return static_cast<int>(_routen.size()); }
  QWidget* oben() const { return _routen.isEmpty() ? nullptr : _routen.back().widget.data(); }

  // A snack bar shows a short text for its time and replaces the current one, above a sheet
  // or bar along the bottom edge.
  void zeigeHinweis(QWidget* leiste, int ms = 2000);
  void entferneHinweise();
  QWidget* hinweis() const { return _hinweis.data(); }

 Q_SIGNALS:
  // A route went away (its widget is hidden already). `fokusZurueck`: the widget that held the
  // focus before the route opened has it again; else whoever cares for the focus must.
  void geschlossen(bool fokusZurueck);

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  struct Route {
    QPointer<QWidget> widget;
    std::function<void(bool)> geschlossen;
    QPointer<QWidget> fokusVorher;
  };
  void legeHinweisAn();
  int bodenFuerHinweis() const;

  QWidget* _wurzel;
  QList<Route> _routen;
  QPointer<QWidget> _hinweis;
  QTimer _hinweisZeit;
};

}  // namespace kelto
