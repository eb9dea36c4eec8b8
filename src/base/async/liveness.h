#pragma once

#include <memory>
#include <utility>

namespace kelto::async {

// Tells work that runs later (a coroutine resuming after an await, a timer, a queued call)
// whether the object it belongs to still exists. The object holds the token as a member; the
// work takes a Watch before it waits and, after each resumption, touches the object only while
// the watch is alive. The token ends when its holder is destroyed or calls end().
class LivenessToken {
 public:
  class Watch {
   public:
    Watch() = default;
    bool alive() const noexcept { return _flag && *_flag; }
    explicit operator bool() const noexcept { return alive(); }

   private:
    friend class LivenessToken;
    explicit Watch(std::shared_ptr<const bool> flag) : _flag(std::move(flag)) {}
    std::shared_ptr<const bool> _flag;
  };

  LivenessToken() = default;
  ~LivenessToken() { end(); }
  LivenessToken(const LivenessToken&) = delete;
  LivenessToken& operator=(const LivenessToken&) = delete;
  LivenessToken(LivenessToken&&) = delete;
  LivenessToken& operator=(LivenessToken&&) = delete;

  Watch watch() const { return Watch(_flag); }
  // Every watch handed out reports the end from now on, also before the holder goes.
  void end() noexcept { *_flag = false; }
  bool alive() const noexcept { return *_flag; }

 private:
  std::shared_ptr<bool> _flag = std::make_shared<bool>(true);
};

}  // namespace kelto::async
