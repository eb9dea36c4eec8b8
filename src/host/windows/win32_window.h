#pragma once

#include "host/windows/embedding.h"

#include <windows.h>

#include <string>

namespace kelto::win {

// Title-bar attribute that follows the dark app theme; older SDK headers lack it.
inline constexpr DWORD kDwmUseImmersiveDarkMode = 20;
inline constexpr wchar_t kWindowClassName[] = L"HOST_RUNNER_WINDOW";
inline constexpr int kIconResource = 101;

// A top-level window, sized in logical pixels and scaled to its monitor, whose only child
// (the engine's view) always covers the client area.
class Win32Window {
 public:
  // `embedding` answers the monitor DPI query and must outlive the window.
  explicit Win32Window(Embedding& embedding);
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the window hidden, replacing an earlier one of this object. False when the window
  // could not be created or afterCreate refused.
  bool create(const std::wstring& title, POINT origin, SIZE size);
  void destroy();
  void embedContent(HWND content);
  // True when the window was visible before.
  bool show();
  void setQuitWhenClosed(bool quitWhenClosed) { _quitWhenClosed = quitWhenClosed; }
  HWND handle() const { return _window; }
  RECT clientRect() const;

  static void followSystemTheme(HWND window);
  static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  // Number of window objects alive, and whether the window class is registered now.
  static int liveWindowCount();
  static bool classRegistered();

 protected:
  virtual LRESULT handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  virtual bool afterCreate() { return true; }
  virtual void beforeDestroy() {}

  Embedding& embedding() { return _embedding; }

 private:
  static void unregisterClassIfUnused();

  Embedding& _embedding;
  bool _quitWhenClosed = false;
  HWND _window = nullptr;
  HWND _content = nullptr;
};

}  // namespace kelto::win
