#pragma once

#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace kelto::test {

// Runs the event loop until `task` ends, for at most `limit`; a task that does not
// end throws "timed out" instead of hanging the test. Returns the task's result or
// rethrows its exception.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  QEventLoop loop;
  bool finished = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
  auto wrapper = [&]() -> QCoro::Task<> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        result.emplace(0);
      } else {
        result.emplace(co_await std::move(task));
      }
    } catch (...) {
      error = std::current_exception();
    }
    finished = true;
    loop.quit();
  };
  auto running = wrapper();
  if (!finished) {
    QTimer::singleShot(limit, &loop, [&loop] { loop.exit(1); });
    loop.exec();
  }
  if (!finished) throw std::runtime_error("timed out");
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace kelto::test
