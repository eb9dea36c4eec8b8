#pragma once

// A stand-in for the toolkit's engine: a real child window as its view, a messenger that
// delivers calls synchronously, frames drawn when the test (or the message queue) says so,
// and a log of everything the host asked of it.

#include "host/windows/embedding.h"

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelto::win::test {

// What a handler answered; `count` shows that it answered exactly once.
struct Answer {
  enum class Kind { None, Success, Error, NotImplemented };
  Kind kind = Kind::None;
  EncodableValue value;
  std::string code;
  std::string message;
  int count = 0;
};

class StubMessenger : public Messenger {
 public:
  explicit StubMessenger(std::vector<std::string>* log = nullptr) : _log(log) {}
  void setMethodHandler(const std::string& channel, std::weak_ptr<const MethodHandler> handler) override;
  // Whether a live handler serves the channel.
  bool serves(const std::string& channel) const;
  Answer call(const std::string& channel, const std::string& method, EncodableValue arguments = {});
  std::function<void(const std::string& channel)> onSetHandler;

 private:
  std::vector<std::string>* _log;
  std::map<std::string, std::weak_ptr<const MethodHandler>> _handlers;
};

class StubEmbedding;

class StubEngine : public Engine {
 public:
  explicit StubEngine(StubEmbedding& owner);
  Messenger& messenger() override { return _messenger; }
  PluginRegistrar* registrar(const std::string& name) override;
  void setNextFrameCallback(std::function<void()> callback) override;
  void reloadSystemFonts() override;
  // Draws a frame: runs the next-frame callback once.
  void drawFrame();
  StubMessenger& stubMessenger() { return _messenger; }

 private:
  StubEmbedding& _owner;
  StubMessenger _messenger;
  PluginRegistrar _registrar;
  std::function<void()> _nextFrame;
};

class StubController : public ViewController {
 public:
  StubController(StubEmbedding& owner, bool withEngine, bool withView);
  ~StubController() override;
  Engine* engine() override { return _engine.get(); }
  HWND viewHandle() override { return _view; }
  void forceRedraw() override;
  std::optional<LRESULT> handleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
  StubEngine* stubEngine() { return _engine.get(); }
  // Whether the view has left the parent it was created under.
  bool viewEmbedded() const;

 private:
  StubEmbedding& _owner;
  std::unique_ptr<StubEngine> _engine;
  HWND _view = nullptr;
  HWND _createdUnder = nullptr;
};

class StubEmbedding : public Embedding {
 public:
  StubEmbedding();
  ~StubEmbedding() override;

  std::unique_ptr<ViewController> createViewController(int width, int height, const Project& project) override;
  UINT dpiForMonitor(HMONITOR monitor) override;
  void resyncOutputStreams() override { log.push_back("resync"); }
  std::vector<NativePlugin> nativePlugins() override;

  // Settings of the stub.
  bool startEngine = true;
  bool makeView = true;
  UINT dpi = 96;
  // A redraw posts a frame to the message queue instead of waiting for drawFrame().
  bool drawOnRedraw = false;
  // Runs after each drawn frame's callback, with the top-level window.
  std::function<void(HWND window)> afterFrame;
  // Claims top-level messages: a value means handled.
  std::function<std::optional<LRESULT>(UINT message)> topLevel;

  // What happened.
  std::vector<std::string> log;
  StubController* controller = nullptr;  // the live one, if any
  std::optional<Project> project;
  int viewWidth = 0;
  int viewHeight = 0;
  HWND hiddenParent() const { return _hiddenParent; }

 private:
  HWND _hiddenParent = nullptr;
};

}  // namespace kelto::win::test
