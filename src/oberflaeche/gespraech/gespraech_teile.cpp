/*
 * Builds small painted widgets, layout helpers and the yes-or-no dialog. Painters and colour
 * sources hold the application object by reference and read the palette when painting, so that
 * object must outlive the widgets. New widgets come without a parent and get their owner when the
 * caller places them. In a dialog the card's buttons close the top route with true or false, and
 * that result travels through a promise object to the awaiting caller.
 */
#include "oberflaeche/gespraech/gespraech_teile.h"

#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/kasten.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"

#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

namespace kelto::gespraech_teile {

TextAnsicht* text(const Home& h, const QString& s, const SchriftStil& stil, Slot slot) {
  auto* t = new TextAnsicht(s, stil);
  t->setzeFarbQuelle([&h, slot] { return h.p().*slot; });
  return t;
}

void leere(QLayout* l) {
  while (QLayoutItem* item = l->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    } else if (QLayout* kind = item->layout()) {
      // Emptied first, because deleting a layout does not delete the widgets it arranges.
      leere(kind);
      kind->deleteLater();
    }
    delete item;
  }
}

void Flaeche::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  _maler(p, QRectF(rect()));
}

bool Flaeche::event(QEvent* e) {
  if (e->type() == QEvent::HoverEnter || e->type() == QEvent::HoverLeave) update();
  return QWidget::event(e);
}

Flaeche* trennlinie(const Home& h) {
  auto* l = new Flaeche([&h](QPainter& p, const QRectF& r) { p.fillRect(r, QColor::fromRgba(h.p().divider)); });
  l->setFixedHeight(1);
  return l;
}

std::pair<QWidget*, QVBoxLayout*> spalte(const QString& name, int abstand) {
  auto* w = new QWidget;
  w->setObjectName(name);
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(abstand);
  return {w, l};
}

void Taste::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r(rect());
  _maler(p, r);
  const Pal pal = _aus.p();
  // The state is drawn after the painter's result and so lies over it, along a centred box when
  // one is set: in an area of 48 by 48, a box of 32 by 32 starts at 8, 8.
  QRectF umriss = r;
  if (_kasten) {
    umriss = QRectF(QPointF(), *_kasten);
    umriss.moveCenter(r.center());
  }
  bausteine::maleZustand(p, pal, umriss, _ecken, fokussiert(), schwebt(), _grund ? _grund() : pal.bg);
}

QCoro::Task<bool> frage(Home& h, QWidget* karte) {
  auto* scrim = new bausteine::Scrim(h, karte, Qt::AlignCenter, [&h] { h.routen().nimmOben(false); });
  auto* zusage = new Zusage;
  h.routen().schiebe(scrim, [zusage](bool antwort) {
    // Delivered through the event loop, so the waiting code goes on after the tap that closed the
    // dialog has returned, and not inside it. With the promise as context, the call is dropped if
    // that object is gone.
    QTimer::singleShot(0, zusage, [zusage, antwort] { zusage->erfuelle(antwort); });
  });
  const bool antwort = co_await qCoro(zusage, &Zusage::erfuellt);
  zusage->deleteLater();
  co_return antwort;
}

QWidget* dialogKarte(Home& h, const QString& titel, const QString& textS, QWidget* mitte, const QString& ja,
                     const char* name, std::function<bool()> pruefe) {
  auto* karte = new Flaeche([&h](QPainter& m, const QRectF& r) {
    Kasten{Kasten::Ecken::alle(12), h.p().surface, h.p().line, 1}.male(m, r);
  });
  karte->setObjectName(QString::fromLatin1(name));
  karte->setFixedWidth(340);
  auto* l = new QVBoxLayout(karte);
  l->setContentsMargins(20, 18, 20, 14);
  l->setSpacing(10);
  // A dialog's title keeps its case, as in every other dialog; headings of screens and sheets
  // are the ones in capitals.
  TextAnsicht* kopf = bausteine::h2(h, titel, 18);
  kopf->setzeGrossbuchstaben(false);
  kopf->setObjectName(QStringLiteral("dialog-titel"));
  l->addWidget(kopf);
  if (!textS.isEmpty()) l->addWidget(text(h, textS, h.mono(h.p().textDim, 12), &Pal::textDim));
  if (mitte) l->addWidget(mitte);
  auto* knoepfe = new QHBoxLayout;
  auto* nein = new bausteine::UmrissKnopf(
      h, h.t(QStringLiteral("cancel")), [&h] { h.routen().nimmOben(false); }, kSchlicht);
  nein->setObjectName(QStringLiteral("nein"));
  auto* jaK = new bausteine::UmrissKnopf(h, ja, [&h, pruefe = std::move(pruefe)] {
    // A missing check counts as passed and is tested first, since calling an empty function
    // throws. When the check answers false the card stays open and the caller goes on waiting.
    if (!pruefe || pruefe()) h.routen().nimmOben(true);
  });
  jaK->setObjectName(QStringLiteral("ja"));
  knoepfe->addWidget(nein);
  knoepfe->addWidget(jaK);
  l->addLayout(knoepfe);
  return karte;
}

}  // namespace kelto::gespraech_teile
