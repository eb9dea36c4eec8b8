/*
 * Provides waiting and timers on real time or on time moved by hand. A timer lives only as long as
 * the handle from after(): for SystemClock the handle owns the QTimer itself, while ManualClock
 * keeps a weak reference and skips the callback once the handle is gone. sleep() builds on either
 * one.
 */
#include "base/async/clock.h"

#include "base/async/completer.h"

#include <QTimer>

#include <algorithm>
#include <limits>

namespace kelto::async {

QCoro::Task<> Clock::sleep(std::chrono::milliseconds delay) {
  Completer<> done;
  std::function<void()> fire = [done]() mutable { done.complete(); };
  // Kept in the coroutine's frame, so destroying a sleeping task also cancels its timer.
  TimerHandle handle = after(delay, std::move(fire));
  co_await done;
}

std::int64_t SystemClock::nowMicros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TimerHandle SystemClock::after(std::chrono::milliseconds delay, std::function<void()> fire) {
  // QTimer counts in int milliseconds.
  constexpr std::chrono::milliseconds kLongest{std::numeric_limits<int>::max()};
  // The handle holds a dummy token: isSet() is true, but nothing will fire.
  if (delay > kLongest) return TimerHandle(std::make_shared<int>(0));
  auto timer = std::make_shared<QTimer>();
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer.get(), &QTimer::timeout, timer.get(), std::move(fire));
  timer->start(std::max(delay, std::chrono::milliseconds(0)));
  return TimerHandle(std::move(timer));
}

TimerHandle ManualClock::after(std::chrono::milliseconds delay, std::function<void()> fire) {
  auto handle = std::make_shared<int>(0);
  // Saturates: a delay too long to count in microseconds is never due.
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  const std::int64_t ms = std::max<std::int64_t>(delay.count(), 0);
  // Compares by division so that the sum cannot overflow. With _now at 5000 and 2 ms, due is 7000.
  const std::int64_t due = ms > (kNever - _now) / 1000 ? kNever : _now + ms * 1000;
  // The sequence number keeps timers with the same due time in the order they were set.
  _timers.emplace(std::make_pair(due, _sequence++), Timer{std::move(fire), handle});
  return TimerHandle(std::move(handle));
}

void ManualClock::advance(std::chrono::microseconds by) {
  const std::int64_t target = _now + by.count();
  while (!_timers.empty() && _timers.begin()->first.first <= target) {
    // Taken out before firing, so the callback may add timers; those due by target still fire in
    // this call.
    auto node = _timers.extract(_timers.begin());
    _now = node.key().first;
    if (!node.mapped().handle.expired()) node.mapped().fire();
  }
  _now = target;
}

std::size_t ManualClock::pendingTimers() const {
  std::size_t n = 0;
  for (const auto& [key, t] : _timers) n += t.handle.expired() ? 0 : 1;
  return n;
}

std::optional<std::int64_t> ManualClock::nextDueMicros() const {
  for (const auto& [key, t] : _timers) {
    if (!t.handle.expired()) return key.first;
  }
  return std::nullopt;
}

namespace {
Clock*& currentClock() {
  static SystemClock system;
  static Clock* current = &system;
  return current;
}
}  // namespace

Clock& systemClock() { return *currentClock(); }

ScopedClock::ScopedClock(Clock& clock) : _previous(currentClock()) { currentClock() = &clock; }

// Nested ScopedClocks must end in reverse order, or a replaced clock comes back.
ScopedClock::~ScopedClock() { currentClock() = _previous; }

}  // namespace kelto::async
