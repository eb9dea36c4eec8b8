#pragma once

#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace kelto::async {

// Time as the program sees it. Code that waits or reads the time takes a Clock so
// that tests can move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  // Microseconds since the Unix epoch.
  virtual std::int64_t nowMicros() const = 0;
  // Rounded down, also before 1970.
  std::int64_t nowMillis() const {
    const std::int64_t us = nowMicros();
    return us / 1000 - (us % 1000 < 0 ? 1 : 0);
  }
  // Calls `fire` once after `delay`; cancelled when the returned handle is dropped.
  virtual std::shared_ptr<void> after(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
  // Resumes after `delay`.
  QCoro::Task<> sleep(std::chrono::milliseconds delay);
};

// The wall clock and real timers on the event loop.
class SystemClock final : public Clock {
 public:
  std::int64_t nowMicros() const override;
  std::shared_ptr<void> after(std::chrono::milliseconds delay, std::function<void()> fire) override;
};

// A clock that moves only when told; timers fire from advance() in due order.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t startMicros = 1'700'000'000'000'000) : _now(startMicros) {}
  std::int64_t nowMicros() const override { return _now; }
  std::shared_ptr<void> after(std::chrono::milliseconds delay, std::function<void()> fire) override;
  void advance(std::chrono::microseconds by);
  void set(std::int64_t micros) { _now = micros; }
  std::size_t pendingTimers() const;

 private:
  struct Timer {
    std::function<void()> fire;
    std::weak_ptr<void> handle;
  };
  std::int64_t _now;
  std::uint64_t _sequence = 0;
  std::multimap<std::pair<std::int64_t, std::uint64_t>, Timer> _timers;
};

// The clock of the running program; tests may replace it.
Clock& systemClock();

}  // namespace kelto::async
