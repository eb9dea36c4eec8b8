#pragma once

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/errors.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>

namespace kelto::async {

// Receives the exception of a task that nobody awaited. The default prints it on the
// standard error stream; tests install their own.
using UnhandledReporter = std::function<void(const QString& what, std::exception_ptr error)>;
void setUnhandledReporter(UnhandledReporter reporter);
void reportUnhandled(const QString& what, std::exception_ptr error);

// Starts a task that nobody awaits; its exception, if any, goes to the reporter.
void spawn(QCoro::Task<> task, QString what);

KELTO_FAILURE_KIND(TimeoutException, KeltoException);

namespace detail {
QCoro::Task<> spawnGuard(QCoro::Task<> task, QString what);

template <typename T>
QCoro::Task<> forward(QCoro::Task<T> task, Completer<T> target) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      target.complete();
    } else {
      target.complete(co_await std::move(task));
    }
  } catch (...) {
    target.fail(std::current_exception());
  }
}
}  // namespace detail

// Awaits `task` for at most `limit` on systemClock(); then fails with TimeoutException
// carrying `message`. The task itself runs on to its end and its late result is dropped;
// the timer is cancelled as soon as either side ends.
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit, QString message) {
  Completer<T> result;
  detail::forward<T>(std::move(task), result);  // eager: runs until it first waits
  if (result.isCompleted()) co_return co_await result;
  std::function<void()> fire = [result, message]() mutable {
    result.fail(std::make_exception_ptr(TimeoutException(message)));
  };
  const TimerHandle timer = systemClock().after(limit, std::move(fire));
  co_return co_await result;
}

}  // namespace kelto::async
