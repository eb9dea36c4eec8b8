#pragma once

#include "base/async/clock.h"

#include <cstdint>
#include <optional>

namespace kelto::relay {

// The server's time: its clock, moved forward by the control port, which may also hold it where
// it stands (a test on a busy machine whose limits must pass only when it moves the clock).
class Serverzeit {
 public:
  explicit Serverzeit(async::Clock& uhr) : _uhr(uhr) {}

  std::int64_t jetztMikros() const { return (_gehalten ? *_gehalten : _uhr.nowMicros()) + _versatz; }
  // Whole seconds, rounded down.
  std::int64_t jetzt() const {
    const std::int64_t us = jetztMikros();
    return us / 1'000'000 - (us % 1'000'000 < 0 ? 1 : 0);
  }
  void vor(std::int64_t sekunden) { _versatz += sekunden * 1'000'000; }
  // Held, the time moves only by vor(); let go, it runs on from where it stood.
  void halte(bool halten) {
    if (halten == _gehalten.has_value()) return;
    if (halten) {
      _gehalten = _uhr.nowMicros();
    } else {
      _versatz -= _uhr.nowMicros() - *_gehalten;
      _gehalten.reset();
    }
  }
  async::Clock& uhr() const { return _uhr; }

 private:
  async::Clock& _uhr;
  std::int64_t _versatz = 0;  // microseconds
  std::optional<std::int64_t> _gehalten;
};

}  // namespace kelto::relay
