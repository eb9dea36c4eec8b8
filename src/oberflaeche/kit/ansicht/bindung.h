#pragma once

#include "oberflaeche/kit/ansicht/routen.h"

#include <QLayout>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kelto {

// Widgets bound to values of the state: each binding holds a widget, the function of the
// state it shows and how the widget takes a value. `erneuere` (after every notification)
// computes each value and applies only those that differ from the value applied last, so a
// notification that changes nothing a widget shows leaves it as it is: its focus, selection,
// typed text and scroll position stay. A binding ends with its widget.
class Bindungen {
 public:
  template <typename T, typename W>
  void binde(W* widget, std::function<T()> wert, std::function<void(W&, const T&)> setze) {
    auto b = std::make_unique<Art<T, W>>(widget, std::move(wert), std::move(setze));
    b->erneuere();
    _bindungen.push_back(std::move(b));
  }

  // A part of a screen made anew, in place, when its value changes: the returned container
  // keeps its place in the screen's layout and only its content is replaced, so the rest of
  // the screen (its scroll position, the focused control elsewhere) stays. `fuelle` may bind
  // widgets of the part in turn. Its controls take the part's place in the Tab order.
  template <typename T>
  QWidget* teil(std::function<T()> wert, std::function<void(QVBoxLayout&, const T&)> fuelle) {
    auto* behaelter = new QWidget;
    auto* l = new QVBoxLayout(behaelter);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    binde<T, QWidget>(behaelter, std::move(wert), [fuelle = std::move(fuelle)](QWidget& b, const T& v) {
      auto& inhalt = static_cast<QVBoxLayout&>(*b.layout());
      leere(inhalt);
      fuelle(inhalt, v);
      if (b.isVisible()) reiheEin(&b);
      // A new content shows now, as a screen built anew would, not after the next turn of the
      // event loop.
      if (!b.isVisible()) return;
      for (QWidget* w : b.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!w->testAttribute(Qt::WA_WState_ExplicitShowHide)) w->show();
      }
    });
    return behaelter;
  }

  // Applies the bindings whose value changed; answers how many were applied.
  int erneuere() {
    int angewandt = 0;
    std::erase_if(_bindungen, [](const std::unique_ptr<Basis>& b) { return !b->lebt(); });
    // A binding's setter may add bindings (a part made anew): walk by index.
    for (std::size_t i = 0; i < _bindungen.size(); ++i) {
      if (_bindungen[i]->lebt() && _bindungen[i]->erneuere()) ++angewandt;
    }
    return angewandt;
  }
  std::size_t anzahl() const { return _bindungen.size(); }

 private:
  static void leere(QLayout& l) {
    while (QLayoutItem* alt = l.takeAt(0)) {
      if (QWidget* w = alt->widget()) {
        w->hide();
        w->deleteLater();
      }
      if (QLayout* innen = alt->layout()) leere(*innen);
      delete alt;
    }
  }
  struct Basis {
    virtual ~Basis() = default;
    virtual bool lebt() const = 0;
    virtual bool erneuere() = 0;
  };
  template <typename T, typename W>
  struct Art : Basis {
    Art(W* w, std::function<T()> f, std::function<void(W&, const T&)> s)
        : widget(w), wert(std::move(f)), setze(std::move(s)) {}
    bool lebt() const override { return !widget.isNull(); }
    bool erneuere() override {
      T neu = wert();
      if (zuletzt && *zuletzt == neu) return false;
      zuletzt = std::move(neu);
      setze(*widget, *zuletzt);
      return true;
    }
    QPointer<W> widget;
    std::function<T()> wert;
    std::function<void(W&, const T&)> setze;
    std::optional<T> zuletzt;
  };
  std::vector<std::unique_ptr<Basis>> _bindungen;
};

}  // namespace kelto
