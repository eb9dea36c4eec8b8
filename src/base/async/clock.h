#pragma once

#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace kelto::async {

// A pending timer of a Clock: cancelled by cancel() or when the handle goes. Move-only,
// so an owner that keeps it in a member cancels the timer with its own end.
class [[nodiscard]] TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<void> token) : _token(std::move(token)) {}
  TimerHandle(TimerHandle&&) noexcept = default;
  TimerHandle& operator=(TimerHandle&&) noexcept = default;
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle() = default;

  void cancel() { _token.reset(); }
  // True from after() until cancelled or dropped (also after the timer fired).
  bool isSet() const { return _token != nullptr; }

 private:
  std::shared_ptr<void> _token;
};

// Time as the program sees it. Code that waits or reads the time takes a Clock (or
// systemClock()) so that tests can move time by hand.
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
  // Calls `fire` once after `delay`, from the event loop (a ManualClock: from advance());
  // cancelled through the handle.
  virtual TimerHandle after(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
  // Resumes after `delay`.
  QCoro::Task<> sleep(std::chrono::milliseconds delay);
};

// The wall clock and real timers on the event loop. A delay past about 24 days never fires.
class SystemClock final : public Clock {
 public:
  std::int64_t nowMicros() const override;
  TimerHandle after(std::chrono::milliseconds delay, std::function<void()> fire) override;
};

// A clock that moves only when told; timers fire from advance() in due order.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t startMicros = 1'700'000'000'000'000) : _now(startMicros) {}
  std::int64_t nowMicros() const override { return _now; }
  TimerHandle after(std::chrono::milliseconds delay, std::function<void()> fire) override;
  void advance(std::chrono::microseconds by);
  void set(std::int64_t micros) { _now = micros; }
  std::size_t pendingTimers() const;
  // When the earliest live timer is due; none without one. Lets a test wait for a
  // particular pause before moving time.
  std::optional<std::int64_t> nextDueMicros() const;

 private:
  struct Timer {
    std::function<void()> fire;
    std::weak_ptr<void> handle;
  };
  std::int64_t _now;
  std::uint64_t _sequence = 0;
  std::multimap<std::pair<std::int64_t, std::uint64_t>, Timer> _timers;
};

// The clock of the running program: a SystemClock unless a ScopedClock replaced it.
Clock& systemClock();

// Makes `clock` the program's clock (systemClock()) while it lives; the one before comes
// back at its end. For tests: every time limit, "now" and sleep then runs on `clock`.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* _previous;
};

}  // namespace kelto::async
