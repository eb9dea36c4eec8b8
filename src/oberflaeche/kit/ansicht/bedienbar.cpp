#include "oberflaeche/kit/ansicht/bedienbar.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace kelto {

bool istAktivierung(const QKeyEvent* e) {
  const auto mods = e->modifiers() & ~Qt::KeypadModifier;
  if (mods != Qt::NoModifier) return false;
  return e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space;
}

Bedienbar::Bedienbar(QWidget* eltern) : QWidget(eltern) {
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::NoFocus);
}

void Bedienbar::setzeAktion(std::function<void()> aktion) {
  _aktion = std::move(aktion);
  setFocusPolicy(_aktion ? Qt::StrongFocus : Qt::NoFocus);
  if (_aktion) {
    setCursor(Qt::PointingHandCursor);
  } else {
    unsetCursor();
    if (hasFocus()) clearFocus();
  }
  update();
}

void Bedienbar::ausloesen() {
  if (_aktion) {
    // The action may replace this button; keep a copy alive while it runs.
    const auto aktion = _aktion;
    aktion();
  }
}

void Bedienbar::focusInEvent(QFocusEvent* e) {
  _fokussiert = true;
  update();
  QWidget::focusInEvent(e);
}

void Bedienbar::focusOutEvent(QFocusEvent* e) {
  _fokussiert = false;
  update();
  QWidget::focusOutEvent(e);
}

void Bedienbar::enterEvent(QEnterEvent* e) {
  _schwebt = true;
  update();
  QWidget::enterEvent(e);
}

void Bedienbar::leaveEvent(QEvent* e) {
  _schwebt = false;
  update();
  QWidget::leaveEvent(e);
}

void Bedienbar::keyPressEvent(QKeyEvent* e) {
  if (aktiv() && istAktivierung(e)) {
    e->accept();
    ausloesen();
    return;
  }
  QWidget::keyPressEvent(e);
}

void Bedienbar::mousePressEvent(QMouseEvent* e) {
  if (aktiv() && e->button() == Qt::LeftButton) {
    _gedrueckt = true;
    e->accept();
    return;
  }
  QWidget::mousePressEvent(e);
}

void Bedienbar::mouseReleaseEvent(QMouseEvent* e) {
  if (_gedrueckt && e->button() == Qt::LeftButton) {
    _gedrueckt = false;
    e->accept();
    if (rect().contains(e->position().toPoint())) ausloesen();
    return;
  }
  QWidget::mouseReleaseEvent(e);
}

}  // namespace kelto
