#pragma once

#include "base/async/clock.h"

#include <cstdint>

namespace kelto::relay {

// The server's time: its clock, moved forward by the control port.
class Serverzeit {
 public:
  explicit Serverzeit(async::Clock& uhr) : _uhr(uhr) {}

  std::int64_t jetztMikros() const { return _uhr.nowMicros() + _versatz * 1'000'000; }
  // Whole seconds, rounded down.
  std::int64_t jetzt() const {
    const std::int64_t us = jetztMikros();
    return us / 1'000'000 - (us % 1'000'000 < 0 ? 1 : 0);
  }
  void vor(std::int64_t sekunden) { _versatz += sekunden; }
  async::Clock& uhr() const { return _uhr; }

 private:
  async::Clock& _uhr;
  std::int64_t _versatz = 0;
};

}  // namespace kelto::relay
