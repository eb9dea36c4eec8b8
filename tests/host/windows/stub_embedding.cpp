/*
 * Stands in for the toolkit's engine so that host tests can run without it. createViewController
 * builds a StubController, which may own a StubEngine and a real child window placed under a
 * hidden parent. They all hold a reference to the one StubEmbedding, which must therefore outlive
 * them, and write to its log, so the order of entries shows the order of the host's calls. Frames
 * run through drawFrame, called directly or through a message posted to the view.
 */
#include "stub_embedding.h"

namespace kelto::win::test {
namespace {

constexpr wchar_t kViewClass[] = L"KeltoStubView";
constexpr UINT kDrawFrame = WM_APP + 1;

// Writes into a shared Answer, which outlives this object when the handler drops its result. Each
// reply raises the count, so a handler answering twice leaves 2.
class RecordingResult : public MethodResult {
 public:
  explicit RecordingResult(std::shared_ptr<Answer> answer) : _answer(std::move(answer)) {}
  void success(EncodableValue value) override {
    _answer->kind = Answer::Kind::Success;
    _answer->value = std::move(value);
    ++_answer->count;
  }
  void error(const std::string& code, const std::string& message) override {
    _answer->kind = Answer::Kind::Error;
    _answer->code = code;
    _answer->message = message;
    ++_answer->count;
  }
  void notImplemented() override {
    _answer->kind = Answer::Kind::NotImplemented;
    ++_answer->count;
  }

 private:
  std::shared_ptr<Answer> _answer;
};

LRESULT CALLBACK viewProcedure(HWND view, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kDrawFrame) {
    // The user data holds the embedding, not the controller, so the live controller is looked up
    // for each frame. Without a controller or an engine the message is swallowed.
    auto* owner = reinterpret_cast<StubEmbedding*>(GetWindowLongPtrW(view, GWLP_USERDATA));
    if (owner && owner->controller && owner->controller->stubEngine()) owner->controller->stubEngine()->drawFrame();
    return 0;
  }
  return DefWindowProcW(view, message, wparam, lparam);
}

}  // namespace

void StubMessenger::setMethodHandler(const std::string& channel, std::weak_ptr<const MethodHandler> handler) {
  // The hook runs before the map changes, so inside it serves() still reports the previous
  // handler.
  if (onSetHandler) onSetHandler(channel);
  _handlers[channel] = std::move(handler);
}

bool StubMessenger::serves(const std::string& channel) const {
  auto it = _handlers.find(channel);
  // An entry stays in the map after its handler has died, so finding the channel is not enough.
  return it != _handlers.end() && !it->second.expired();
}

Answer StubMessenger::call(const std::string& channel, const std::string& method, EncodableValue arguments) {
  auto answer = std::make_shared<Answer>();
  auto it = _handlers.find(channel);
  // Locking keeps the handler alive for the whole call, even if its owner lets go of it meanwhile.
  std::shared_ptr<const MethodHandler> handler = it == _handlers.end() ? nullptr : it->second.lock();
  if (!handler) {
    answer->kind = Answer::Kind::NotImplemented;  // what the engine answers for an unserved channel
    ++answer->count;
    return *answer;
  }
  (*handler)(MethodCall{method, std::move(arguments)}, std::make_unique<RecordingResult>(answer));
  // This is a copy taken when the handler returns. With no reply by then it has kind None and
  // count 0, and a later reply does not reach it.
  return *answer;
}

StubEngine::StubEngine(StubEmbedding& owner) : _owner(owner), _messenger(&owner.log) {}

PluginRegistrar* StubEngine::registrar(const std::string& name) {
  _owner.log.push_back("registrar " + name);
  return &_registrar;
}

void StubEngine::setNextFrameCallback(std::function<void()> callback) {
  _owner.log.push_back("next frame");
  _nextFrame = std::move(callback);
}

void StubEngine::reloadSystemFonts() { _owner.log.push_back("fonts"); }

void StubEngine::drawFrame() {
  // The callback is taken out before it runs, so it can set one for the following frame without
  // that being cleared here.
  auto callback = std::move(_nextFrame);
  _nextFrame = nullptr;
  if (callback) callback();
  if (_owner.afterFrame && _owner.controller) {
    _owner.afterFrame(GetAncestor(_owner.controller->viewHandle(), GA_ROOT));
  }
}

StubController::StubController(StubEmbedding& owner, bool withEngine, bool withView) : _owner(owner) {
  if (withEngine) _engine = std::make_unique<StubEngine>(owner);
  if (withView) {
    // Remembered because viewEmbedded() detects embedding by comparing the view's present parent
    // with this one.
    _createdUnder = owner.hiddenParent();
    _view = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, _createdUnder, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    SetWindowLongPtrW(_view, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&owner));
  }
  if (_engine) {
    _engine->stubMessenger().onSetHandler = [this](const std::string& channel) {
      _owner.log.push_back("channel " + channel + (viewEmbedded() ? " (view embedded)" : ""));
    };
  }
}

StubController::~StubController() {
  std::string alive;
  if (_engine) {
    // The body runs before the members are destroyed, so the messenger can still be asked which
    // handlers are alive.
    for (const char* name : {"kelto/fenster", "kelto/dateien", "kelto/ablage"}) {
      if (_engine->stubMessenger().serves(name)) alive += std::string(" ") + name;
    }
  }
  _owner.log.push_back("controller destroyed; serving:" + alive);
  // Destroying a parent window also destroys its children, so the view may already be gone.
  if (_view && IsWindow(_view)) DestroyWindow(_view);
  // A newer controller may have taken the place and must stay registered.
  if (_owner.controller == this) _owner.controller = nullptr;
}

bool StubController::viewEmbedded() const { return _view && GetParent(_view) != _createdUnder; }

void StubController::forceRedraw() {
  _owner.log.push_back("redraw");
  // Posted rather than sent: the frame is drawn when the message loop gets to it, after
  // forceRedraw() has returned.
  if (_owner.drawOnRedraw && _view) PostMessageW(_view, kDrawFrame, 0, 0);
}

std::optional<LRESULT> StubController::handleTopLevelWindowProc(HWND, UINT message, WPARAM, LPARAM) {
  return _owner.topLevel ? _owner.topLevel(message) : std::nullopt;
}

StubEmbedding::StubEmbedding() {
  WNDCLASSW viewClass{};
  viewClass.lpfnWndProc = viewProcedure;
  viewClass.hInstance = GetModuleHandleW(nullptr);
  viewClass.lpszClassName = kViewClass;
  RegisterClassW(&viewClass);  // fails harmlessly when an earlier stub registered it
  _hiddenParent =
      CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

StubEmbedding::~StubEmbedding() { DestroyWindow(_hiddenParent); }

std::unique_ptr<ViewController> StubEmbedding::createViewController(int width, int height, const Project& started) {
  log.push_back("create controller");
  project = started;
  viewWidth = width;
  viewHeight = height;
  auto created = std::make_unique<StubController>(*this, startEngine, makeView);
  // The caller owns the controller. This plain pointer only observes it and is cleared by the
  // controller's destructor.
  controller = created.get();
  return created;
}

UINT StubEmbedding::dpiForMonitor(HMONITOR) { return dpi; }

std::vector<NativePlugin> StubEmbedding::nativePlugins() {
  std::vector<NativePlugin> plugins;
  for (const char* name : {"sicherer_speicher", "bildschirme", "links", "webkrypto", "fensterverwaltung"}) {
    // The name is copied into the callback, while the controller is looked up when the callback
    // runs, so the log shows whether the view was embedded at that moment.
    plugins.push_back(NativePlugin{name, [this, plugin = std::string(name)](PluginRegistrar* registrar) {
                                     const bool embedded = controller && controller->viewEmbedded();
                                     log.push_back("plugin " + plugin + (registrar ? "" : " without registrar") +
                                                   (embedded ? " (view embedded)" : ""));
                                   }});
  }
  return plugins;
}

}  // namespace kelto::win::test
