/*
 * The shared input behaviour of clickable widgets: mouse, keys and long press all end in one of
 * two stored callbacks, _aktion and _lang. A left press arms _gedrueckt and starts the hold timer;
 * the release then runs the action, unless the hold fired first, which _gehalten records.
 * Callbacks are copied to a local before they run, because they may replace the widget that holds
 * them.
 */
#include "oberflaeche/kit/ansicht/bedienbar.h"

#include "oberflaeche/kit/ansicht/zugang.h"
#include "oberflaeche/kit/bewegung/bewegung.h"

#include <QAccessible>

#include <QGuiApplication>
#include <QStyleHints>

#include <QKeyEvent>
#include <QMouseEvent>

#include <utility>

namespace kelto {

// The keypad's Enter carries the keypad modifier, so that one is masked out; with Ctrl, Shift or
// Alt held the key does not activate.
bool istAktivierung(const QKeyEvent* e) {
  const auto mods = e->modifiers() & ~Qt::KeypadModifier;
  if (mods != Qt::NoModifier) return false;
  return e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space;
}

Bedienbar::Bedienbar(QWidget* eltern) : QWidget(eltern) {
  zugang::installiere();
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::NoFocus);
}

void Bedienbar::setzeMarkiert(std::optional<bool> an) {
  if (an == _markiert) return;
  _markiert = an;
  if (!isVisible()) return;
  // The event names which states changed, not their new values, so the bit is true even when the
  // mark was taken away.
  QAccessible::State geaendert;
  if (_art == Art::schalter || _art == Art::wahl) {
    geaendert.checked = true;
  } else {
    geaendert.selected = true;
  }
  QAccessibleStateChangeEvent ereignis(this, geaendert);
  zugang::melde(ereignis);
}

void Bedienbar::setzeAktion(std::function<void()> aktion) {
  // Read before and after the swap, so replacing one action with another reports no change to
  // accessibility.
  const bool vorher = aktiv();
  _aktion = std::move(aktion);
  if (vorher != aktiv() && isVisible()) {
    QAccessible::State geaendert;
    geaendert.disabled = true;
    QAccessibleStateChangeEvent ereignis(this, geaendert);
    zugang::melde(ereignis);
  }
  setFocusPolicy(_aktion ? Qt::StrongFocus : Qt::NoFocus);
  if (_aktion) {
    setCursor(Qt::PointingHandCursor);
  } else {
    unsetCursor();
    // Changing the focus policy does not take away a focus already held, so it is dropped here.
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

void Bedienbar::setzeLangDruck(std::function<void()> lang) {
  _lang = std::move(lang);
  // The timer is made once; later calls only swap _lang. Clearing _lang leaves the timer in place,
  // hence the check when it fires.
  if (_lang && !_halten) {
    _halten = new Steuerung(QGuiApplication::styleHints()->mousePressAndHoldInterval(), this);
    connect(_halten, &Steuerung::fertig, this, [this] {
      // Both flags are set before the callback runs, so the release that follows is swallowed and
      // does not trigger the action too.
      _gehalten = true;
      _gedrueckt = false;
      if (_lang) {
        const auto halten = _lang;  // the action may replace this button
        halten();
      }
    });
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
  // Cleared on each press, so a hold whose release never arrived here cannot swallow the next
  // click.
  _gehalten = false;
  if (_lang && e->button() == Qt::RightButton) {
    e->accept();
    const auto lang = _lang;
    lang();
    return;
  }
  // _halten exists whenever _lang is set, since setzeLangDruck creates it.
  if (_lang && e->button() == Qt::LeftButton) _halten->vorwaerts();
  if (aktiv() && e->button() == Qt::LeftButton) {
    _gedrueckt = true;
    e->accept();
    return;
  }
  QWidget::mousePressEvent(e);
}

void Bedienbar::mouseReleaseEvent(QMouseEvent* e) {
  // Stopped first, so a short click cannot turn into a hold after the button is up.
  if (_halten) _halten->stop();
  if (std::exchange(_gehalten, false)) {
    e->accept();
    return;
  }
  if (_gedrueckt && e->button() == Qt::LeftButton) {
    _gedrueckt = false;
    e->accept();
    // Letting go outside the widget cancels the click. The flag is cleared beforehand because the
    // action may replace this widget.
    if (rect().contains(e->position().toPoint())) ausloesen();
    return;
  }
  QWidget::mouseReleaseEvent(e);
}

void Bedienbar::contextMenuEvent(QContextMenuEvent* e) {
  // The mouse's secondary click is handled on press; this is the keyboard's menu key.
  if (_lang && e->reason() == QContextMenuEvent::Keyboard) {
    e->accept();
    const auto lang = _lang;
    lang();
    return;
  }
  QWidget::contextMenuEvent(e);
}

}  // namespace kelto
