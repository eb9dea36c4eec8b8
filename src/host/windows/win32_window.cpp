/*
 * Manages a native top-level window on behalf of a C++ object. create passes the object's pointer
 * to CreateWindowExW; windowProcedure stores it with the window on WM_NCCREATE and from then on
 * routes messages to the virtual handleMessage. Subclasses hook in through afterCreate and
 * beforeDestroy. All window objects share one window class, registered on the first create and
 * dropped when no object is left, which the live count and the registrar flag track.
 */
#include "host/windows/win32_window.h"

#include "host/windows/win32_api.h"

namespace kelto::win {
namespace {

// Counts Win32Window objects, not native windows: an object counts from its constructor on, even
// if create was never called.
int gLiveWindows = 0;

// Created on first use and never freed, so that it outlives every window object.
struct ClassRegistrar {
  bool registered = false;
};
ClassRegistrar& registrar() {
  static auto* instance = new ClassRegistrar;
  return *instance;
}

void registerWindowClass() {
  WNDCLASSW windowClass{};
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  // Every window of this class enters through this one procedure, which finds the object behind
  // it.
  windowClass.lpfnWndProc = Win32Window::windowProcedure;
  windowClass.cbClsExtra = 0;
  windowClass.cbWndExtra = 0;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(kIconResource));
  windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  windowClass.lpszClassName = kWindowClassName;
  // A failure shows as CreateWindowExW failing.
  RegisterClassW(&windowClass);
}

// The function is looked up at run time because older Windows versions do not export it; linking
// to it directly would keep the program from starting there. If it is missing, nothing happens.
void enableNonClientDpiScaling(HWND window) {
  HMODULE user32 = LoadLibraryA("User32.dll");
  if (!user32) return;
  using EnableFn = BOOL(WINAPI*)(HWND);
  if (auto enable =
          reinterpret_cast<EnableFn>(reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")))) {
    enable(window);
  }
  FreeLibrary(user32);
}

// Logical to physical pixels, with the fraction cut off: at 144 DPI the factor is 1.5 and 1280
// becomes 1920; at 1.25, 10 becomes 12.
int scale(int value, double factor) { return static_cast<int>(value * factor); }

}  // namespace

Win32Window::Win32Window(Embedding& embedding) : _embedding(embedding) { ++gLiveWindows; }

Win32Window::~Win32Window() {
  // Lowered before destroy, so that the last object already sees a count of 0 there and the class
  // is unregistered.
  --gLiveWindows;
  destroy();
}

int Win32Window::liveWindowCount() { return gLiveWindows; }
bool Win32Window::classRegistered() { return registrar().registered; }

void Win32Window::unregisterClassIfUnused() {
  if (gLiveWindows != 0) return;
  UnregisterClassW(kWindowClassName, nullptr);
  registrar().registered = false;
}

bool Win32Window::create(const std::wstring& title, POINT origin, SIZE size) {
  // Any earlier native window of this object goes first, since _window can hold just one.
  destroy();
  if (!registrar().registered) {
    registerWindowClass();
    registrar().registered = true;
  }
  HMONITOR monitor = MonitorFromPoint(origin, MONITOR_DEFAULTTONEAREST);
  // 96 DPI is the unscaled size, so 144 gives 1.5. The monitor is the one nearest to the unscaled
  // origin.
  const double factor = _embedding.dpiForMonitor(monitor) / 96.0;
  // The last argument, this, comes back in WM_NCCREATE as lpCreateParams. No WS_VISIBLE is given,
  // so the window stays hidden until show.
  HWND window = CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, scale(origin.x, factor),
                                scale(origin.y, factor), scale(size.cx, factor), scale(size.cy, factor), nullptr,
                                nullptr, GetModuleHandleW(nullptr), this);
  if (!window) return false;
  followSystemTheme(window);
  return afterCreate();
}

// Can be called repeatedly and without a window; beforeDestroy runs each time, so overrides have
// to cope with that.
void Win32Window::destroy() {
  beforeDestroy();
  if (_window) {
    HWND window = _window;
    // Cleared before DestroyWindow, which delivers WM_DESTROY to handleMessage before it returns;
    // code running there then no longer sees a handle to a dying window.
    _window = nullptr;
    DestroyWindow(window);
  }
  unregisterClassIfUnused();
}

// Needs an existing window: the view becomes its child, is stretched over the client area and gets
// the keyboard focus. _content is what later size and activation messages act on.
void Win32Window::embedContent(HWND content) {
  _content = content;
  SetParent(content, _window);
  const RECT frame = clientRect();
  MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
  SetFocus(content);
}

bool Win32Window::show() { return ShowWindow(_window, SW_SHOWNORMAL) != 0; }

RECT Win32Window::clientRect() const {
  RECT frame{};
  GetClientRect(_window, &frame);
  return frame;
}

void Win32Window::followSystemTheme(HWND window) {
  DWORD lightTheme = 0;
  DWORD size = sizeof(lightTheme);
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &lightTheme, &size) != ERROR_SUCCESS) {
    // Without the registry value the title bar keeps its present look.
    return;
  }
  // The value says whether apps use the light theme, so 0 means dark.
  const BOOL dark = lightTheme == 0 ? TRUE : FALSE;
  win32().dwmSetWindowAttribute(window, kDwmUseImmersiveDarkMode, &dark, sizeof(dark));
}

LRESULT CALLBACK Win32Window::windowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* createStruct = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* self = static_cast<Win32Window*>(createStruct->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    enableNonClientDpiScaling(window);
    // Set this early so that messages sent while CreateWindowExW is still running already find a
    // valid handle.
    self->_window = window;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  // Messages that arrive before WM_NCCREATE find no pointer yet and get the default handling
  // below.
  if (auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
    return self->handleMessage(window, message, wparam, lparam);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      // Covers a window closed by the user too: with the handle cleared, a later destroy does not
      // try to destroy it again.
      _window = nullptr;
      beforeDestroy();
      // Has an effect only while the object's destructor is running; until then the object itself
      // keeps the count above 0.
      unregisterClassIfUnused();
      if (_quitWhenClosed) PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      // Size messages also come during creation, before embedContent has supplied a view.
      if (_content) {
        const RECT frame = clientRect();
        MoveWindow(_content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
      }
      return 0;
    case WM_ACTIVATE:
      if (_content) SetFocus(_content);
      return 0;
    case WM_DPICHANGED: {
      // Windows suggests a rectangle already scaled for the new DPI. Applying it changes the
      // window's size, and the WM_SIZE that follows fits the view to it.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      followSystemTheme(window);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace kelto::win
