#pragma once

#include <QLoggingCategory>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <exception>
#include <utility>

Q_DECLARE_LOGGING_CATEGORY(kelUi)

namespace kelto {

// Held by a fire-and-forget task of a view: after every co_await the task asks whether
// its view still exists before it touches it.
template <typename Ansicht>
class UiWache {
 public:
  explicit UiWache(Ansicht* ansicht) : _ansicht(ansicht) {}
  explicit operator bool() const { return !_ansicht.isNull(); }
  Ansicht* operator->() const { return _ansicht.data(); }
  Ansicht* get() const { return _ansicht.data(); }

 private:
  QPointer<Ansicht> _ansicht;
};

// A result that a route hands to whoever awaits it: the opener co_awaits
// qCoro(zusage, &Zusage::erfuellt) instead of running an event loop of its own.
class Zusage : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  void erfuelle(bool ergebnis) { Q_EMIT erfuellt(ergebnis); }

 Q_SIGNALS:
  void erfuellt(bool ergebnis);
};

namespace ui_aufgabe {
void melde(const char* wo, const std::exception* fehler);
}

// Starts a task that the view does not await. Everything it throws is logged and dropped:
// a failure of a button's action must never end the program.
template <typename Fn>
void starteAufgabe(const char* wo, Fn&& fn) {
  [](const char* w, std::decay_t<Fn> f) -> QCoro::Task<> {
    try {
      co_await f();
    } catch (const std::exception& e) {
      ui_aufgabe::melde(w, &e);
    } catch (...) {
      ui_aufgabe::melde(w, nullptr);
    }
  }(wo, std::forward<Fn>(fn));
}

}  // namespace kelto
