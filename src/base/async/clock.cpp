#include "base/async/clock.h"

#include "base/async/completer.h"

#include <QDateTime>
#include <QTimer>

namespace kelto::async {

QCoro::Task<> Clock::sleep(std::chrono::milliseconds delay) {
  Completer<> done;
  std::function<void()> fire = [done]() mutable { done.complete(); };
  auto handle = after(delay, std::move(fire));
  co_await done;
}

std::int64_t SystemClock::nowMicros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<void> SystemClock::after(std::chrono::milliseconds delay, std::function<void()> fire) {
  auto timer = std::make_shared<QTimer>();
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer.get(), &QTimer::timeout, timer.get(), std::move(fire));
  timer->start(delay);
  return timer;
}

std::shared_ptr<void> ManualClock::after(std::chrono::milliseconds delay, std::function<void()> fire) {
  auto handle = std::make_shared<int>(0);
  const auto due = _now + std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
  _timers.emplace(std::make_pair(due, _sequence++), Timer{std::move(fire), handle});
  return handle;
}

void ManualClock::advance(std::chrono::microseconds by) {
  const std::int64_t target = _now + by.count();
  while (!_timers.empty() && _timers.begin()->first.first <= target) {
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

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace kelto::async
