#include "oberflaeche/kit/ansicht/routen.h"

#include <QApplication>
#include <QChildEvent>
#include <QEvent>
#include <QPointer>
#include <QScrollArea>

#include <algorithm>
#include <cstdlib>

namespace kelto {

QList<QWidget*> fokusStellen(QWidget* bereich) {
  QList<QWidget*> stellen;
  QWidget* fenster = bereich->window();
  for (QWidget* w = fenster->nextInFocusChain(); w && w != fenster; w = w->nextInFocusChain()) {
    if (bereich->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy() && w->isVisibleTo(bereich) &&
        w->isEnabled())
      stellen << w;
  }
  return stellen;
}

void fokusReihum(QWidget* bereich, bool vorwaerts) {
  const QList<QWidget*> reihe = fokusStellen(bereich);
  if (reihe.isEmpty()) return;
  const qsizetype jetzt = reihe.indexOf(QApplication::focusWidget());
  const qsizetype n = reihe.size();
  const qsizetype ziel = jetzt < 0 ? (vorwaerts ? 0 : n - 1) : (jetzt + (vorwaerts ? 1 : n - 1)) % n;
  QWidget* w = reihe[ziel];
  w->setFocus(vorwaerts ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  for (QWidget* p = w->parentWidget(); p && p != bereich; p = p->parentWidget()) {
    if (auto* rolle = qobject_cast<QScrollArea*>(p)) rolle->ensureWidgetVisible(w);
  }
}

void reiheEin(QWidget* teil) {
  const auto stelle = [](const QWidget* w) { return (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy(); };
  QList<QWidget*> neu;
  for (QWidget* w : teil->findChildren<QWidget*>()) {
    // Not shown yet, unless hidden on purpose (a widget on its way out).
    if (stelle(w) && !(w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide))) neu << w;
  }
  if (neu.isEmpty()) return;
  // The window's widgets in the order they stand in it, parents before their children.
  QWidget* vorher = nullptr;
  for (QWidget* w : teil->window()->findChildren<QWidget*>()) {
    if (w == teil) break;
    if (stelle(w) && w->isVisible() && !teil->isAncestorOf(w)) vorher = w;
  }
  if (!vorher) return;
  for (QWidget* w : neu) {
    QWidget::setTabOrder(vorher, w);
    vorher = w;
  }
}

RoutenStapel::RoutenStapel(QWidget* wurzel) : QObject(wurzel), _wurzel(wurzel) {
  _wurzel->installEventFilter(this);
  _hinweisZeit.setSingleShot(true);
  connect(&_hinweisZeit, &QTimer::timeout, this, &RoutenStapel::entferneHinweise);
}

void RoutenStapel::schiebe(QWidget* route, std::function<void(bool)> geschlossen) {
  // Where the focus was before the route (whose card may take it as it shows) opened.
  QPointer<QWidget> vorher = _wurzel->window()->focusWidget();
  route->setParent(_wurzel);
  route->setGeometry(_wurzel->rect());
  route->show();
  route->raise();
  // What lies behind the route must not keep the keys: Enter would act on it.
  QWidget* fokus = QApplication::focusWidget();
  _routen.append({route, std::move(geschlossen), vorher});
  if (_hinweis) {
    legeHinweisAn();
    _hinweis->raise();
  }
  if (fokus != route && !route->isAncestorOf(fokus)) {
    const QList<QWidget*> stellen = fokusStellen(route);
    (stellen.isEmpty() ? route : stellen.front())->setFocus(Qt::OtherFocusReason);
  }
}

bool RoutenStapel::nimmOben(bool ergebnis) {
  while (!_routen.isEmpty()) {
    Route r = _routen.takeLast();
    if (!r.widget) continue;
    QWidget* jetzt = _wurzel->window()->focusWidget();
    const bool hatteFokus = jetzt == r.widget || r.widget->isAncestorOf(jetzt);
    r.widget->hide();
    r.widget->deleteLater();
    // Hiding moved the focus to whatever came next in the chain; it goes back where it was.
    bool fokusZurueck = false;
    QWidget* vorher = r.fokusVorher.data();
    if (hatteFokus && vorher && vorher->isVisible() && vorher->isEnabled() && vorher->window() == _wurzel->window()) {
      vorher->setFocus(Qt::OtherFocusReason);
      fokusZurueck = vorher->hasFocus();
    }
    legeHinweisAn();
    if (r.geschlossen) r.geschlossen(ergebnis);
    Q_EMIT geschlossen(fokusZurueck);
    return true;
  }
  return false;
}

void RoutenStapel::nimmAlle() {
  while (nimmOben(false)) {
  }
}

void RoutenStapel::hebe() {
  for (const Route& r : _routen) {
    if (r.widget) r.widget->raise();
  }
  if (_hinweis) _hinweis->raise();
}

void RoutenStapel::legeNeuAn() {
  for (const Route& r : _routen) {
    if (!r.widget) continue;
    QEvent neuAnlegen(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(r.widget, &neuAnlegen);
  }
}

void RoutenStapel::zeigeHinweis(QWidget* leiste, int ms) {
  entferneHinweise();
  leiste->setParent(_wurzel);
  _hinweis = leiste;
  legeHinweisAn();
  leiste->show();
  leiste->raise();
  _hinweisZeit.start(ms);
}

void RoutenStapel::entferneHinweise() {
  _hinweisZeit.stop();
  if (_hinweis) {
    _hinweis->hide();
    _hinweis->deleteLater();
  }
  _hinweis.clear();
}

// The top of what lies along the bottom edge of the top layer (the open route, else the root):
// a bottom sheet's card, a tab bar. The snack bar sits above it, so that it never covers the
// controls a person reaches for while it shows.
int RoutenStapel::bodenFuerHinweis() const {
  const QWidget* ebene = oben() ? oben() : _wurzel;
  int boden = _wurzel->height();
  for (const QObject* o : ebene->children()) {
    const auto* w = qobject_cast<const QWidget*>(o);
    if (!w || w == _hinweis || !w->isVisible() || w->isWindow()) continue;
    if (std::any_of(_routen.begin(), _routen.end(), [w](const Route& r) { return r.widget == w; })) continue;
    const QRect g(w->mapTo(_wurzel, QPoint(0, 0)), w->size());
    const bool amBoden = std::abs(g.y() + g.height() - _wurzel->height()) <= 1;
    if (amBoden && g.height() < _wurzel->height() * 3 / 4) boden = std::min(boden, g.y());
  }
  return boden;
}

void RoutenStapel::legeHinweisAn() {
  if (!_hinweis) return;
  const int rand = 12;
  const int breite = std::min(_wurzel->width() - 2 * rand, 560);
  const int hoehe = _hinweis->hasHeightForWidth() ? _hinweis->heightForWidth(breite) : _hinweis->sizeHint().height();
  int y = bodenFuerHinweis() - hoehe - rand;
  // Where what lies at the bottom leaves no room above it, the bar goes at the bottom edge.
  if (y < rand) y = _wurzel->height() - hoehe - rand;
  _hinweis->setGeometry((_wurzel->width() - breite) / 2, y, breite, hoehe);
}

bool RoutenStapel::eventFilter(QObject* o, QEvent* e) {
  // A view the root adds later (a screen rebuilt on a change of state) goes under the open
  // routes and the snack bar, never over them.
  if (o == _wurzel && e->type() == QEvent::ChildAdded && !_routen.isEmpty()) {
    QObject* kind = static_cast<QChildEvent*>(e)->child();
    const bool eigenes = kind == _hinweis || std::any_of(_routen.begin(), _routen.end(),
                                                         [kind](const Route& r) { return r.widget == kind; });
    if (kind->isWidgetType() && !eigenes) {
      for (const Route& r : _routen)
        if (r.widget) r.widget->raise();
      if (_hinweis) _hinweis->raise();
    }
  }
  if (o == _wurzel && e->type() == QEvent::Resize) {
    for (const Route& r : _routen) {
      if (r.widget) r.widget->setGeometry(_wurzel->rect());
    }
    legeHinweisAn();
  }
  return QObject::eventFilter(o, e);
}

}  // namespace kelto
