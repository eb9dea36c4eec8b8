/*
 * Puts the engine's view into the top-level window and connects the engine to the host. The base
 * class calls afterCreate once the native window exists; that builds the view controller, then the
 * plugins, the embedded view and the channels, all of which need the engine. The window stays
 * hidden until the engine's next frame calls show. Later messages go to the engine first and reach
 * the base class only if it leaves them unhandled.
 */
#include "host/windows/host_window.h"

#include "host/windows/win32_api.h"

namespace kelto::win {

void registerNativePlugins(Embedding& embedding, Engine& engine) {
  for (const NativePlugin& plugin : embedding.nativePlugins()) {
    plugin.registerWith(engine.registrar(plugin.registrarName));
  }
}

HostWindow::HostWindow(Embedding& embedding, const Project& project) : Win32Window(embedding), _project(project) {}

// The teardown has to happen here and not in the base destructor: by then this part of the object
// is gone, and its virtual call to beforeDestroy reaches only the empty base version.
HostWindow::~HostWindow() {
  // The channels first: their handlers and window-handle sources refer to this window.
  _clipboardChannel.reset();
  _filesChannel.reset();
  _windowChannel.reset();
  _viewController.reset();
}

bool HostWindow::afterCreate() {
  if (!Win32Window::afterCreate()) return false;
  const RECT frame = clientRect();
  _viewController = embedding().createViewController(frame.right - frame.left, frame.bottom - frame.top, _project);
  Engine* engine = _viewController->engine();
  HWND view = _viewController->viewHandle();
  // Without an engine or a view nothing can be shown. False travels back through create, and
  // hostMain then ends with 1.
  if (!engine || !view) return false;

  registerNativePlugins(embedding(), *engine);
  embedContent(view);

  _windowChannel = std::make_unique<MethodChannel>(engine->messenger(), "kelto/fenster");
  _windowChannel->setHandler(
      [this](const MethodCall& call, std::unique_ptr<MethodResult> result) { onWindowCall(call, std::move(result)); });
  // The handle is fetched at each use, so the channels see the current window, or null once it has
  // been destroyed.
  _filesChannel = std::make_unique<FilesChannel>(engine->messenger(), [this] { return handle(); });
  _clipboardChannel = std::make_unique<ClipboardChannel>(engine->messenger(), [this] { return handle(); });

  engine->setNextFrameCallback([this] { show(); });
  // Makes sure a frame follows the callback just set.
  _viewController->forceRedraw();
  return true;
}

// Runs while the native window is going away and can run twice for one window, from destroy and
// again from WM_DESTROY; resetting an empty pointer does nothing.
void HostWindow::beforeDestroy() { _viewController.reset(); }

LRESULT HostWindow::handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Messages also arrive before afterCreate has built the controller and after beforeDestroy has
  // released it, so each use checks the pointer.
  if (_viewController) {
    if (std::optional<LRESULT> handled = _viewController->handleTopLevelWindowProc(window, message, wparam, lparam)) {
      return *handled;
    }
  }
  // Reached only if the engine did not handle the message itself. It then goes on to the base
  // class as usual.
  if (message == WM_FONTCHANGE && _viewController) {
    if (Engine* engine = _viewController->engine()) engine->reloadSystemFonts();
  }
  return Win32Window::handleMessage(window, message, wparam, lparam);
}

void HostWindow::onWindowCall(const MethodCall& call, std::unique_ptr<MethodResult> result) {
  if (call.method != "setzeScreenshotSperre") {
    result->notImplemented();
    return;
  }
  // A missing or non-bool argument counts as off and lifts the protection.
  const EncodableValue* value = findArgument(call.arguments, "an");
  const auto* flag = value ? std::get_if<bool>(value) : nullptr;
  bool blocked = false;
  // The second call is made only if the first fails, and the reply is true if either took effect.
  // Switching off replies false whatever the call returns.
  if (flag && *flag) {
    // Hidden from captures entirely where the system can; else at least shown without content.
    blocked = win32().setWindowDisplayAffinity(handle(), WDA_EXCLUDEFROMCAPTURE) ||
              win32().setWindowDisplayAffinity(handle(), WDA_MONITOR);
  } else {
    win32().setWindowDisplayAffinity(handle(), WDA_NONE);
  }
  result->success(blocked);
}

}  // namespace kelto::win
