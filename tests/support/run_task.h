#pragma once

#include "base/async/clock.h"
#include "base/errors.h"
#include "support/fehler_text.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace kelto::test {

namespace detail {
template <typename T>
struct TaskOutcome {
  bool finished = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
  QPointer<QEventLoop> loop;
};

// Owns everything it touches, so a task that outlives a timed-out runTask can still
// finish later without writing into a dead stack frame.
template <typename T>
QCoro::Task<> await(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome->result.emplace(0);
    } else {
      outcome->result.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->finished = true;
  if (outcome->loop) outcome->loop->quit();
}
}  // namespace detail

// A hang guard: generous, since a loaded machine runs sanitizer builds many times slower
// (a 32 MiB piece through TLS took over two minutes under load). It only turns a hang into
// a failure; limits themselves are tested on a ManualClock.
inline constexpr std::chrono::milliseconds kHangGuard = std::chrono::minutes(10);

// Runs the event loop until `task` ends, for at most `limit` of real time; a task that
// does not end throws "timed out" instead of hanging the test. Returns the task's result
// or rethrows its exception.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = kHangGuard) {
  QEventLoop loop;
  auto outcome = std::make_shared<detail::TaskOutcome<T>>();
  outcome->loop = &loop;
  detail::await<T>(std::move(task), outcome);
  if (!outcome->finished) {
    QTimer guard;  // real time on purpose: a test's ManualClock may stand still
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
    guard.start(limit);
    loop.exec();
  }
  if (!outcome->finished) throw std::runtime_error("timed out");
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->result);
}

// Like runTask, for a task that waits on `uhr`: whenever the task waits and a timer of the
// clock is pending, the clock moves to that timer. Time passes only while the task waits.
template <typename T>
T runTaskMitUhr(QCoro::Task<T> task, async::ManualClock& uhr, std::chrono::milliseconds limit = kHangGuard) {
  auto outcome = std::make_shared<detail::TaskOutcome<T>>();
  detail::await<T>(std::move(task), outcome);
  const QDeadlineTimer guard(limit);  // real time on purpose, as in runTask
  while (!outcome->finished && !guard.hasExpired()) {
    QCoreApplication::processEvents();
    if (outcome->finished) break;
    if (const std::optional<std::int64_t> due = uhr.nextDueMicros()) {
      uhr.advance(std::chrono::microseconds(std::max<std::int64_t>(0, *due - uhr.nowMicros())));
    } else {
      (void)QTest::qWaitFor([&] { return outcome->finished || uhr.nextDueMicros().has_value(); },
                            static_cast<int>(std::max<qint64>(1, guard.remainingTime())));
    }
  }
  if (!outcome->finished) throw std::runtime_error("timed out");
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->result);
}

// The text form of the failure of kind E `task` ends with, or "kein Fehler" when it succeeds.
template <typename E = KeltoException, typename T>
QString fehlerTextVon(QCoro::Task<T> task) {
  return fehlerTextVon<E>([&task] { runTask(std::move(task)); });
}

// Runs the event loop until `done` holds; false only when the hang guard ran out first.
template <typename F>
bool waitUntil(F done) {
  return QTest::qWaitFor(done, static_cast<int>(kHangGuard.count()));
}

}  // namespace kelto::test
