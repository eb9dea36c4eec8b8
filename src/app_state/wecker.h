#pragma once

#include "base/async/clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace kelto {

// One pending timer of one purpose on a clock. Setting it replaces the previous timer. A due
// time far ahead (an expiry weeks away) is reached in steps of at most a day, and a timer
// that fires before its due time plans itself again, so the callback never runs early.
class Wecker {
 public:
  static constexpr std::chrono::hours kLaengsterSchritt{24};

  explicit Wecker(async::Clock& uhr) : _uhr(uhr) {}
  Wecker(const Wecker&) = delete;
  Wecker& operator=(const Wecker&) = delete;

  // Runs `wenn` once at `faelligMikros` (microseconds since the epoch on the clock).
  void stelleAuf(std::int64_t faelligMikros, std::function<void()> wenn);
  void stelleIn(std::chrono::milliseconds abstand, std::function<void()> wenn) {
    stelleAuf(_uhr.nowMicros() + std::chrono::duration_cast<std::chrono::microseconds>(abstand).count(),
              std::move(wenn));
  }
  void aus();
  bool gestellt() const { return _faellig.has_value(); }
  std::optional<std::int64_t> faellig() const { return _faellig; }

 private:
  void _plane();

  async::Clock& _uhr;
  async::TimerHandle _handle;
  std::function<void()> _wenn;
  std::optional<std::int64_t> _faellig;
};

}  // namespace kelto
