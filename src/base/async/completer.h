#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelto::async {

namespace detail {
// Resumes a waiting coroutine from the event loop, never from inside the step that
// completed it, so a completer's caller finishes its own step first.
inline void resumeLater(std::coroutine_handle<> h) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
}
struct Unit {};
}  // namespace detail

// A value that arrives later, awaited by any number of coroutines. The first
// complete() or fail() wins; later calls are ignored and return false.
template <typename T = void>
class Completer {
  using Value = std::conditional_t<std::is_void_v<T>, detail::Unit, T>;

  struct State {
    std::optional<Value> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
    bool done() const { return value.has_value() || error; }
    void wake() {
      auto waiting = std::move(waiters);
      for (auto h : waiting) detail::resumeLater(h);
    }
  };

 public:
  Completer() : _state(std::make_shared<State>()) {}

  template <typename... Args>
  bool complete(Args&&... args) {
    if (_state->done()) return false;
    _state->value.emplace(std::forward<Args>(args)...);
    _state->wake();
    return true;
  }
  bool fail(std::exception_ptr error) {
    if (_state->done()) return false;
    _state->error = std::move(error);
    _state->wake();
    return true;
  }
  bool isCompleted() const { return _state->done(); }

  // Awaiting gives the value (copied for every waiter) or rethrows the failure.
  auto operator co_await() const {
    struct Awaiter {
      std::shared_ptr<State> state;
      bool await_ready() const noexcept { return state->done(); }
      void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
      T await_resume() {
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) return *state->value;
      }
    };
    return Awaiter{_state};
  }

 private:
  std::shared_ptr<State> _state;
};

}  // namespace kelto::async
