/*
 * Tests Win32Window with real windows: scaling at creation, the shared window class, content
 * resizing, DPI and theme messages, and the quit message. StubEmbedding supplies the DPI and a
 * hidden parent. The theme tests write the user's real registry value, guarded by ThemeValue, and
 * catch the title-bar calls with ThemeRecorder. Both have to be in place before a window is
 * created, because creation already reads the theme.
 */
#include "host/windows/win32_window.h"
#include "host/windows/win32_api.h"
#include "stub_embedding.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace kelto::win {
namespace {

using test::StubEmbedding;

constexpr wchar_t kPersonalize[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kLightTheme[] = L"AppsUseLightTheme";

struct AttributeCall {
  HWND window;
  DWORD attribute;
  BOOL value;
};

// Records the title-bar attribute calls; the real call is not wanted here (wine stubs it).
class ThemeRecorder {
 public:
  // The replaced call keeps a reference to calls. Members are built in declaration order and
  // destroyed in reverse, so calls must stay declared before _scoped.
  ThemeRecorder() : _scoped(api(calls)) {}
  std::vector<AttributeCall> calls;

 private:
  static Win32Api api(std::vector<AttributeCall>& calls) {
    Win32Api table = Win32Api::system();
    table.dwmSetWindowAttribute = [&calls](HWND window, DWORD attribute, const void* value, DWORD size) {
      // A value of unexpected size is recorded as -1, which equals neither TRUE nor FALSE and so
      // fails the comparison in the tests.
      calls.push_back({window, attribute, size == sizeof(BOOL) ? *static_cast<const BOOL*>(value) : -1});
      return S_OK;
    };
    return table;
  }
  ScopedWin32Api _scoped;
};

// Sets the user's theme value for one test and puts the old state back afterwards.
class ThemeValue {
 public:
  ThemeValue() {
    DWORD size = sizeof(_saved);
    DWORD value = 0;
    // The type filter makes the read fail for anything but a DWORD, and _saved then stays empty.
    if (RegGetValueW(HKEY_CURRENT_USER, kPersonalize, kLightTheme, RRF_RT_REG_DWORD, nullptr, &value, &size) ==
        ERROR_SUCCESS) {
      _saved = value;
    }
  }
  ~ThemeValue() {
    if (_saved) {
      setDword(*_saved);
    } else {
      remove();
    }
  }
  static void setDword(DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalize, kLightTheme, REG_DWORD, &value, sizeof(value)),
              ERROR_SUCCESS);
  }
  static void setText(const wchar_t* text) {
    // The size is in bytes and includes the terminating zero: L"0" is (1 + 1) * 2 = 4 bytes.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalize, kLightTheme, REG_SZ, text,
                              static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  // The result is ignored because the value may already be missing, which is the state wanted
  // here.
  static void remove() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kPersonalize, kLightTheme); }

 private:
  std::optional<DWORD> _saved;
};

RECT windowRect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

TEST(Win32Window, OriginAndSizeAreScaledToTheMonitorDpi) {
  struct Row {
    UINT dpi;
    RECT expected;  // left, top, right, bottom
  };
  // At 168 DPI the factor is 168 / 96 = 1.75. The origin 10 becomes 17.5 and is cut to 17, the
  // size becomes 2240 by 1260, so the right edge is 17 + 2240 = 2257 and the bottom 17 + 1260 =
  // 1277.
  const Row rows[] = {
      {96, {10, 10, 1290, 730}},
      {120, {12, 12, 1612, 912}},  // 12.5 truncates to 12
      {144, {15, 15, 1935, 1095}},
      {168, {17, 17, 2257, 1277}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dpi);
    StubEmbedding embedding;
    embedding.dpi = row.dpi;
    Win32Window window(embedding);
    ASSERT_TRUE(window.create(L"kelto", POINT{10, 10}, SIZE{1280, 720}));
    const RECT rect = windowRect(window.handle());
    EXPECT_EQ(rect.left, row.expected.left);
    EXPECT_EQ(rect.top, row.expected.top);
    EXPECT_EQ(rect.right, row.expected.right);
    EXPECT_EQ(rect.bottom, row.expected.bottom);
    EXPECT_FALSE(IsWindowVisible(window.handle())) << "created visible";
  }
}

// Asks Windows itself, so the tests can compare the real state with what classRegistered() claims.
bool classExists() {
  WNDCLASSW info{};
  return GetClassInfoW(GetModuleHandleW(nullptr), kWindowClassName, &info) != 0;
}

// The class follows the number of Win32Window objects, not of open windows: an object whose window
// has been destroyed still counts until it is deleted.
TEST(Win32Window, ClassIsSharedAndUnregisteredWithTheLastWindowObject) {
  StubEmbedding embedding;
  auto first = std::make_unique<Win32Window>(embedding);
  auto second = std::make_unique<Win32Window>(embedding);
  ASSERT_TRUE(first->create(L"eins", POINT{0, 0}, SIZE{200, 100}));
  ASSERT_TRUE(second->create(L"zwei", POINT{0, 0}, SIZE{200, 100}));
  EXPECT_TRUE(Win32Window::classRegistered());
  EXPECT_TRUE(classExists());

  // Closing a window while another object lives keeps the class.
  DestroyWindow(first->handle());
  EXPECT_EQ(first->handle(), nullptr);
  EXPECT_TRUE(classExists());
  first.reset();
  EXPECT_TRUE(classExists());
  EXPECT_EQ(Win32Window::liveWindowCount(), 1);

  // Windows refuses to unregister a class that still has windows, so this also shows that the
  // destructor gets rid of its open window first.
  second.reset();
  EXPECT_EQ(Win32Window::liveWindowCount(), 0);
  EXPECT_FALSE(Win32Window::classRegistered());
  EXPECT_FALSE(classExists());

  // A later creation registers it again.
  Win32Window third(embedding);
  EXPECT_TRUE(third.create(L"drei", POINT{0, 0}, SIZE{200, 100}));
  EXPECT_TRUE(classExists());
}

TEST(Win32Window, ContentKeepsCoveringTheClientArea) {
  StubEmbedding embedding;
  Win32Window window(embedding);
  ASSERT_TRUE(window.create(L"kelto", POINT{10, 10}, SIZE{640, 480}));
  // Starts small and under another parent, so the checks below pass only if embedContent moves it
  // and later size changes stretch it.
  HWND content = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 5, 5, embedding.hiddenParent(),
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
  window.embedContent(content);
  EXPECT_EQ(GetParent(content), window.handle());

  for (const SIZE size : {SIZE{800, 600}, SIZE{333, 222}, SIZE{1200, 700}}) {
    SCOPED_TRACE(size.cx);
    // This sets the outer size. The client area can be smaller because of the frame, so the
    // expected values come from clientRect() and not from the row.
    SetWindowPos(window.handle(), nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT client = window.clientRect();
    RECT child{};
    GetWindowRect(content, &child);
    // GetWindowRect gives screen coordinates. Mapping the rectangle as two points turns both
    // corners into client coordinates of the window.
    MapWindowPoints(nullptr, window.handle(), reinterpret_cast<POINT*>(&child), 2);
    EXPECT_EQ(child.left, client.left);
    EXPECT_EQ(child.top, client.top);
    EXPECT_EQ(child.right, client.right);
    EXPECT_EQ(child.bottom, client.bottom);
    // Without this, an empty child in an empty client area would pass the comparisons above.
    EXPECT_GT(client.right, 0);
  }
}

TEST(Win32Window, DpiChangeTakesTheSuggestedRectangle) {
  StubEmbedding embedding;
  Win32Window window(embedding);
  ASSERT_TRUE(window.create(L"kelto", POINT{10, 10}, SIZE{640, 480}));
  // The rectangle is 1000 by 800, unlike the 640 by 480 the window was created with, so both
  // position and size must come from the message.
  RECT suggested{30, 40, 1030, 840};
  EXPECT_EQ(SendMessageW(window.handle(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested)),
            0);
  const RECT rect = windowRect(window.handle());
  EXPECT_EQ(rect.left, 30);
  EXPECT_EQ(rect.top, 40);
  EXPECT_EQ(rect.right, 1030);
  EXPECT_EQ(rect.bottom, 840);
}

TEST(Win32Window, TitleBarFollowsTheAppTheme) {
  struct Row {
    const char* name;
    std::function<void()> setUp;
    std::optional<BOOL> dark;  // nullopt: no attribute call at all
  };
  // The text L"0" would mean dark if it were parsed as a number; the row demands that the type is
  // respected and the title bar left alone.
  const std::vector<Row> rows = {
      {"dark", [] { ThemeValue::setDword(0); }, TRUE},
      {"light", [] { ThemeValue::setDword(1); }, FALSE},
      {"any other number is light", [] { ThemeValue::setDword(7); }, FALSE},
      {"missing value", [] { ThemeValue::remove(); }, std::nullopt},
      {"value of another type", [] { ThemeValue::setText(L"0"); }, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared first so that it is destroyed last: the registry value goes back only after the
    // window and the recorder are gone.
    ThemeValue restore;
    row.setUp();
    ThemeRecorder recorder;
    StubEmbedding embedding;
    Win32Window window(embedding);
    ASSERT_TRUE(window.create(L"kelto", POINT{10, 10}, SIZE{300, 200}));
    // No call at all differs from a call with FALSE, which is what the light rows expect.
    if (!row.dark) {
      EXPECT_TRUE(recorder.calls.empty());
      continue;
    }
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].window, window.handle());
    EXPECT_EQ(recorder.calls[0].attribute, 20u);
    EXPECT_EQ(recorder.calls[0].value, *row.dark);
  }
}

TEST(Win32Window, ColourSchemeChangeReReadsTheTheme) {
  ThemeValue restore;
  ThemeValue::setDword(1);
  ThemeRecorder recorder;
  StubEmbedding embedding;
  Win32Window window(embedding);
  ASSERT_TRUE(window.create(L"kelto", POINT{10, 10}, SIZE{300, 200}));
  ThemeValue::setDword(0);
  // SendMessageW returns only after the window has handled the message, so the new call is already
  // recorded without a message loop.
  SendMessageW(window.handle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
  // The first call comes from creation with the light theme, the second from the message after the
  // value became 0.
  ASSERT_EQ(recorder.calls.size(), 2u);
  EXPECT_EQ(recorder.calls[1].window, window.handle());
  EXPECT_EQ(recorder.calls[1].value, TRUE);
}

bool quitPosted(int* code) {
  MSG message;
  // Looks only for the quit message and does not wait. Taking it out of the queue keeps it from
  // affecting a later check or test; code is left untouched when there is none.
  if (!PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) return false;
  *code = static_cast<int>(message.wParam);
  return true;
}

TEST(Win32Window, DestructionPostsQuitOnlyWhenAsked) {
  StubEmbedding embedding;
  // Starts at -1 so that the final 0 can only have come from a quit message.
  int code = -1;
  {
    Win32Window window(embedding);
    ASSERT_TRUE(window.create(L"kelto", POINT{10, 10}, SIZE{300, 200}));
    DestroyWindow(window.handle());
    EXPECT_FALSE(quitPosted(&code));
  }
  Win32Window window(embedding);
  ASSERT_TRUE(window.create(L"kelto", POINT{10, 10}, SIZE{300, 200}));
  window.setQuitWhenClosed(true);
  // Goes through WM_CLOSE rather than DestroyWindow, so it also covers the way from closing to
  // destruction; the handle must be null afterwards.
  SendMessageW(window.handle(), WM_CLOSE, 0, 0);
  EXPECT_EQ(window.handle(), nullptr);
  ASSERT_TRUE(quitPosted(&code));
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kelto::win
