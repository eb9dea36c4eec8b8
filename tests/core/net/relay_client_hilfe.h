/*
 * Test helpers that turn a task's failure and a client's event stream into plain values to
 * compare.
 */
#pragma once

#include "core/net/relay_client/relay_client.h"
#include "support/run_task.h"

#include <memory>
#include <vector>

namespace kelto::test {

// The reason a task fails with, or "(kein RelayException)".
template <typename T>
QString grundVon(QCoro::Task<T> task) {
  try {
    runTask(std::move(task));
  } catch (const RelayException& e) {
    return e.reason();
  }
  // Reached when the task succeeds; other exception types propagate to the test.
  return QStringLiteral("(kein RelayException)");
}

// Collects a client's events.
struct Mitschrift {
  // The listener captures this, so the object must not be copied or moved.
  explicit Mitschrift(RelayClient& c) : abo(c.events().listen([this](const RelayEreignis& e) { alle.push_back(e); })) {}
  template <typename E>
  std::vector<std::shared_ptr<const E>> von() const {
    std::vector<std::shared_ptr<const E>> out;
    for (const auto& e : alle) {
      if (auto x = std::dynamic_pointer_cast<const E>(e)) out.push_back(x);
    }
    return out;
  }
  std::vector<RelayEreignis> alle;
  // Declared after alle, so the vector exists before listening starts and is destroyed after the
  // subscription.
  async::Subscription abo;
};

}  // namespace kelto::test
