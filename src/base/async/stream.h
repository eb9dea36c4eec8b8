#pragma once

#include "base/async/completer.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kelto::async {

// Ends a listener's subscription when cancelled or destroyed. Move-only.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<bool> active) : _active(std::move(active)) {}
  ~Subscription() { cancel(); }
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      _active = std::move(other._active);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void cancel() {
    if (_active) *_active = false;
    _active.reset();
  }
  bool isActive() const { return _active && *_active; }

 private:
  std::shared_ptr<bool> _active;
};

// A broadcast stream of events. Values reach the listeners subscribed at the moment of
// emit(), each delivery queued on the event loop after the emitting step; late
// listeners get no replay. close() tells every listener once, after pending values.
template <typename T>
class Stream {
  struct Listener {
    std::function<void(const T&)> onValue;
    std::function<void()> onDone;
    std::shared_ptr<bool> active;
  };

 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Subscription listen(std::function<void(const T&)> onValue, std::function<void()> onDone = {}) {
    auto active = std::make_shared<bool>(!_closed);
    if (!_closed) _listeners.push_back(Listener{std::move(onValue), std::move(onDone), active});
    return Subscription(active);
  }

  void add(T value) {
    if (_closed) return;
    prune();
    auto shared = std::make_shared<const T>(std::move(value));
    for (const Listener& l : _listeners) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [active = l.active, onValue = l.onValue, shared] {
            if (*active) onValue(*shared);
          },
          Qt::QueuedConnection);
    }
  }

  void close() {
    if (_closed) return;
    _closed = true;
    for (Listener& l : _listeners) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [active = l.active, onDone = l.onDone] {
            if (*active) {
              *active = false;
              if (onDone) onDone();
            }
          },
          Qt::QueuedConnection);
    }
    _listeners.clear();
  }

  bool isClosed() const { return _closed; }
  bool hasListeners() {
    prune();
    return !_listeners.empty();
  }

  // The next value emitted after this call, or nullopt when the stream closes first.
  QCoro::Task<std::optional<T>> next() {
    Completer<std::optional<T>> result;
    Subscription sub = listen([result](const T& v) mutable { result.complete(v); },
                              [result]() mutable { result.complete(std::nullopt); });
    if (_closed) co_return std::nullopt;
    co_return co_await result;
  }

 private:
  void prune() {
    std::erase_if(_listeners, [](const Listener& l) { return !*l.active; });
  }

  std::vector<Listener> _listeners;
  bool _closed = false;
};

}  // namespace kelto::async
