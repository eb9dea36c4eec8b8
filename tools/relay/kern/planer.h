#pragma once

#include "base/async/clock.h"

#include <chrono>
#include <functional>
#include <list>
#include <memory>

namespace kelto::relay {

// Work for later on the server's clock. Its timers end with it; each is kept until it fired
// and dropped by `raeume`, never inside its own callback.
class Planer {
 public:
  explicit Planer(async::Clock& uhr) : _uhr(uhr) {}

  void plane(std::chrono::milliseconds ms, std::function<void()> tat) {
    auto g = std::make_shared<Geplant>();
    std::weak_ptr<Geplant> schwach = g;
    g->handle = _uhr.after(ms, [schwach, tat = std::move(tat)] {
      if (auto p = schwach.lock()) p->fertig = true;
      tat();
    });
    _geplant.push_back(std::move(g));
  }
  // Drops the timers that fired; call it from outside every timer callback.
  void raeume() {
    _geplant.remove_if([](const auto& g) { return g->fertig; });
  }
  async::Clock& uhr() const { return _uhr; }

 private:
  struct Geplant {
    async::TimerHandle handle;
    bool fertig = false;
  };

  async::Clock& _uhr;
  std::list<std::shared_ptr<Geplant>> _geplant;
};

}  // namespace kelto::relay
