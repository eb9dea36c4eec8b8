#pragma once

#include "base/async/completer.h"

#include <qcoro/qcorotask.h>

#include <functional>

namespace kelto::async {

// Runs asynchronous jobs one at a time in the order they were handed in. Each caller
// gets its own job's result or exception; a failed job does not stop the ones after it.
class SerialExecutor {
 public:
  template <typename T>
  QCoro::Task<T> run(std::function<QCoro::Task<T>()> job) {
    Completer<> previous = _tail;
    Completer<> mine;
    _tail = mine;
    ++_pending;
    // The previous job's outcome belongs to its own caller; here only its end counts.
    try {
      co_await previous;
    } catch (...) {
    }
    struct Finish {
      SerialExecutor* self;
      Completer<> done;
      ~Finish() {
        --self->_pending;
        done.complete();
      }
    } finish{this, mine};
    co_return co_await job();
  }

  // Convenience for lambdas: run(lambda) deduces the task type.
  template <typename F>
  auto operator()(F&& job) -> decltype(job()) {
    using TaskT = decltype(job());
    using T = typename TaskT::value_type;
    return run<T>(std::function<TaskT()>(std::forward<F>(job)));
  }

  // Jobs handed in and not finished yet (the running one included).
  int pending() const { return _pending; }

 private:
  Completer<> _tail = [] {
    Completer<> c;
    c.complete();
    return c;
  }();
  int _pending = 0;
};

}  // namespace kelto::async
