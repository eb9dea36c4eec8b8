/*
 * Checks the host window and the whole program run against a stub engine, with real Win32 windows.
 * The stub writes each step into one log, and the tests compare that log exactly, so the order of
 * starting and of tearing down is fixed here. SendMessageW returns only after the window has
 * handled the message, which lets a test look at the result on the next line. The later tests
 * replace single entries of the system table to steer the screenshot block and the console.
 */
#include "host/windows/host_window.h"
#include "host/windows/host_main.h"
#include "host/windows/win32_api.h"
#include "stub_embedding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelto::win {
namespace {

using test::Answer;
using test::StubEmbedding;

// The window keeps using the embedding, so a test declares the embedding first and thereby
// destroys it last. A failed create is reported, but the window is returned all the same.
std::unique_ptr<HostWindow> createdWindow(StubEmbedding& embedding) {
  auto window = std::make_unique<HostWindow>(embedding, makeProject(L"data"));
  EXPECT_TRUE(window->create(L"kelto", POINT{10, 10}, SIZE{800, 600}));
  return window;
}

// Each plugin gets its registrar directly before it is registered, and the channels open only once
// the view sits in the window. The request for the next frame comes before the redraw, so the
// frame that the redraw brings about can't be missed. A new plugin or channel has to be added to
// this list at its place.
TEST(HostWindow, StartsTheEngineThenPluginsThenEmbedsThenOpensTheChannels) {
  StubEmbedding embedding;
  auto window = createdWindow(embedding);
  const std::vector<std::string> expected = {
      "create controller",
      "registrar sicherer_speicher",
      "plugin sicherer_speicher",
      "registrar bildschirme",
      "plugin bildschirme",
      "registrar links",
      "plugin links",
      "registrar webkrypto",
      "plugin webkrypto",
      "registrar fensterverwaltung",
      "plugin fensterverwaltung",
      "channel kelto/fenster (view embedded)",
      "channel kelto/dateien (view embedded)",
      "channel kelto/ablage (view embedded)",
      "next frame",
      "redraw",
  };
  EXPECT_EQ(embedding.log, expected);
  // The view fills the client area, which is smaller than the 800 by 600 asked for by the frame
  // and title bar.
  const RECT client = window->clientRect();
  EXPECT_EQ(embedding.viewWidth, client.right - client.left);
  EXPECT_EQ(embedding.viewHeight, client.bottom - client.top);
  EXPECT_EQ(GetParent(embedding.controller->viewHandle()), window->handle());
}

TEST(HostWindow, StaysHiddenUntilTheEngineHasDrawnAFrame) {
  StubEmbedding embedding;
  auto window = createdWindow(embedding);
  EXPECT_FALSE(IsWindowVisible(window->handle()));
  // Plays the part of the first finished frame; the window is shown from within this call, without
  // a message loop.
  embedding.controller->stubEngine()->drawFrame();
  EXPECT_TRUE(IsWindowVisible(window->handle()));
  WINDOWPLACEMENT placement{};
  // GetWindowPlacement requires the length to be set beforehand.
  placement.length = sizeof(placement);
  GetWindowPlacement(window->handle(), &placement);
  EXPECT_EQ(placement.showCmd, static_cast<UINT>(SW_SHOWNORMAL));
}

// A missing engine and a missing view are treated alike. The log ends after the controller, so no
// plugin is registered and no channel opened on a half-built host.
TEST(HostWindow, WithoutEngineOrViewCreationFailsBeforeAnythingElse) {
  struct Row {
    const char* name;
    bool engine;
    bool view;
  };
  for (const Row& row : {Row{"no engine", false, true}, Row{"no view", true, false}, Row{"neither", false, false}}) {
    SCOPED_TRACE(row.name);
    StubEmbedding embedding;
    embedding.startEngine = row.engine;
    embedding.makeView = row.view;
    HostWindow window(embedding, makeProject(L"data"));
    EXPECT_FALSE(window.create(L"kelto", POINT{10, 10}, SIZE{800, 600}));
    EXPECT_EQ(embedding.log, (std::vector<std::string>{"create controller"}));
    // Either outcome is accepted: no window at all, or one that was never shown.
    EXPECT_FALSE(window.handle() && IsWindowVisible(window.handle()));
  }
}

// The engine's hook is asked before the base handler. A value ends the handling and becomes the
// message's result, while nullopt passes the message on. WM_DPICHANGED suits this because the base
// handler leaves a visible trace: it moves the window.
TEST(HostWindow, MessagesGoToTheEngineFirst) {
  StubEmbedding embedding;
  auto window = createdWindow(embedding);
  RECT before{};
  GetWindowRect(window->handle(), &before);
  // 400 by 300 at another place than the window was created, so taking it over can't go unnoticed.
  RECT suggested{50, 60, 450, 360};

  // Handled by the engine: its result comes back and the base handler never moves the window.
  embedding.topLevel = [](UINT message) -> std::optional<LRESULT> {
    // 77 has no meaning of its own; it only has to differ from the 0 that the base handler
    // returns.
    if (message == WM_DPICHANGED) return 77;
    return std::nullopt;
  };
  EXPECT_EQ(SendMessageW(window->handle(), WM_DPICHANGED, 0, reinterpret_cast<LPARAM>(&suggested)), 77);
  RECT after{};
  GetWindowRect(window->handle(), &after);
  EXPECT_TRUE(EqualRect(&before, &after));

  // Not handled: the base handler takes the suggested rectangle.
  embedding.topLevel = nullptr;
  EXPECT_EQ(SendMessageW(window->handle(), WM_DPICHANGED, 0, reinterpret_cast<LPARAM>(&suggested)), 0);
  GetWindowRect(window->handle(), &after);
  EXPECT_TRUE(EqualRect(&suggested, &after));
}

TEST(HostWindow, FontChangeReloadsTheSystemFonts) {
  StubEmbedding embedding;
  auto window = createdWindow(embedding);
  // Drops the entries from the start, so the comparison sees just what the message caused.
  embedding.log.clear();
  SendMessageW(window->handle(), WM_FONTCHANGE, 0, 0);
  EXPECT_EQ(embedding.log, (std::vector<std::string>{"fonts"}));
}

// Here the window goes first, while the HostWindow object lives on: the handle is cleared and the
// engine destroyed, with the channels still registered. The next test takes the other way round.
TEST(HostWindow, ClosingDestroysTheEngineBeforeTheChannels) {
  StubEmbedding embedding;
  auto window = createdWindow(embedding);
  embedding.log.clear();

  SendMessageW(window->handle(), WM_CLOSE, 0, 0);
  // The engine went with the window while all three channel objects still existed.
  EXPECT_EQ(embedding.log,
            (std::vector<std::string>{"controller destroyed; serving: kelto/fenster kelto/dateien kelto/ablage"}));
  EXPECT_EQ(window->handle(), nullptr);
  EXPECT_EQ(embedding.controller, nullptr);

  // With the last window object gone the window class is unregistered too. A window left over from
  // another test would make both checks fail.
  window.reset();
  EXPECT_EQ(Win32Window::liveWindowCount(), 0);
  EXPECT_FALSE(Win32Window::classRegistered());
}

// Without WM_CLOSE before it, the destructor removes the channels first, so the log line names
// none after "serving:". The two ways of ending therefore leave different lines.
TEST(HostWindow, DestroyingTheOpenWindowObjectRemovesTheChannelsBeforeTheEngine) {
  StubEmbedding embedding;
  auto window = createdWindow(embedding);
  // Belongs to the stub engine, which goes with the window, so it is used only before the reset.
  test::StubMessenger& messenger = embedding.controller->stubEngine()->stubMessenger();
  for (const char* name : {"kelto/fenster", "kelto/dateien", "kelto/ablage"}) EXPECT_TRUE(messenger.serves(name));
  embedding.log.clear();
  window.reset();
  EXPECT_EQ(embedding.log, (std::vector<std::string>{"controller destroyed; serving:"}));
}

struct AffinityRow {
  const char* name;
  std::string method;
  EncodableValue arguments;
  std::vector<BOOL> affinityResults;  // what each SetWindowDisplayAffinity call answers, in turn
  Answer::Kind kind;
  // Without a value the answer's content is not compared, as for methods that are not implemented.
  std::optional<bool> answer;
  std::vector<DWORD> affinityCalls;
};

// Switching on tries 0x11 first and 1 only if that fails: results FALSE, TRUE give the calls 0x11,
// 1 and the answer true. Switching off makes one call with 0 and answers false whether or not it
// succeeds. Only a real boolean true under "an" switches on; the text "true", the number 1, a
// missing key or arguments of another shape all count as off.
TEST(WindowChannel, ScreenshotBlockTable) {
  const EncodableMap on{{"an", true}};
  const std::vector<AffinityRow> rows = {
      {"exclude from capture works", "setzeScreenshotSperre", on, {TRUE}, Answer::Kind::Success, true, {0x11}},
      {"falls back to monitor", "setzeScreenshotSperre", on, {FALSE, TRUE}, Answer::Kind::Success, true, {0x11, 1}},
      {"both fail", "setzeScreenshotSperre", on, {FALSE, FALSE}, Answer::Kind::Success, false, {0x11, 1}},
      {"off", "setzeScreenshotSperre", EncodableMap{{"an", false}}, {TRUE}, Answer::Kind::Success, false, {0}},
      {"off and the call fails",
       "setzeScreenshotSperre",
       EncodableMap{{"an", false}},
       {FALSE},
       Answer::Kind::Success,
       false,
       {0}},
      {"an as text", "setzeScreenshotSperre", EncodableMap{{"an", "true"}}, {TRUE}, Answer::Kind::Success, false, {0}},
      {"an as number", "setzeScreenshotSperre", EncodableMap{{"an", 1}}, {TRUE}, Answer::Kind::Success, false, {0}},
      {"no an", "setzeScreenshotSperre", EncodableMap{{"aus", true}}, {TRUE}, Answer::Kind::Success, false, {0}},
      {"no arguments", "setzeScreenshotSperre", EncodableValue(), {TRUE}, Answer::Kind::Success, false, {0}},
      {"arguments not a map", "setzeScreenshotSperre", EncodableList{true}, {TRUE}, Answer::Kind::Success, false, {0}},
      {"oeffneApp", "oeffneApp", EncodableMap{{"paket", "x"}}, {}, Answer::Kind::NotImplemented, std::nullopt, {}},
      {"systemAkzent", "systemAkzent", EncodableValue(), {}, Answer::Kind::NotImplemented, std::nullopt, {}},
      {"name differs in case", "SetzeScreenshotSperre", on, {}, Answer::Kind::NotImplemented, std::nullopt, {}},
  };
  StubEmbedding embedding;
  auto window = createdWindow(embedding);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<DWORD> calls;
    std::size_t next = 0;
    // Replaced anew for each row while the window stays the same, so the channel has to look the
    // function up at the time of the call.
    Win32Api api = Win32Api::system();
    api.setWindowDisplayAffinity = [&](HWND target, DWORD affinity) {
      EXPECT_EQ(target, window->handle());
      calls.push_back(affinity);
      // A call beyond the planned results fails, and since it was recorded above, it also shows up
      // as a difference in the list.
      return next < row.affinityResults.size() ? row.affinityResults[next++] : FALSE;
    };
    ScopedWin32Api scoped(api);
    const Answer answer =
        embedding.controller->stubEngine()->stubMessenger().call("kelto/fenster", row.method, row.arguments);
    EXPECT_EQ(answer.count, 1);
    EXPECT_EQ(answer.kind, row.kind);
    if (row.answer) {
      EXPECT_EQ(answer.value, EncodableValue(*row.answer));
    }
    EXPECT_EQ(calls, row.affinityCalls);
  }
}

// The whole program with the stub engine: from the start to the end of the message loop.
class HostMain : public testing::Test {
 protected:
  // No parent console and no debugger, so hostMain leaves the test's own output alone. The lambdas
  // keep a reference to the list, which therefore has to be declared before the scoped table.
  static Win32Api quietConsole(std::vector<std::string>& calls) {
    Win32Api api = Win32Api::system();
    api.attachConsole = [&calls](DWORD process) {
      calls.push_back(process == ATTACH_PARENT_PROCESS ? "attach parent" : "attach other");
      return FALSE;
    };
    api.isDebuggerPresent = [] { return FALSE; };
    api.allocConsole = [&calls] {
      calls.push_back("alloc");
      return FALSE;
    };
    // The first word is the program itself; only the two words after it may reach the engine as
    // arguments.
    api.commandLine = [] { return L"kelto.exe --eins zwei"; };
    return api;
  }
};

// A failed start still cleans up: neither a window nor the window class is left for the next run
// in the same process.
TEST_F(HostMain, ExitCodeOneWhenTheEngineDoesNotStart) {
  std::vector<std::string> calls;
  ScopedWin32Api scoped(quietConsole(calls));
  StubEmbedding embedding;
  embedding.startEngine = false;
  EXPECT_EQ(hostMain(embedding), 1);
  EXPECT_EQ(Win32Window::liveWindowCount(), 0);
  EXPECT_FALSE(Win32Window::classRegistered());
}

TEST_F(HostMain, RunsUntilTheWindowIsClosedAndEndsWithZero) {
  std::vector<std::string> calls;
  ScopedWin32Api scoped(quietConsole(calls));
  StubEmbedding embedding;
  embedding.drawOnRedraw = true;
  bool visibleAtFirstFrame = false;
  RECT rect{};
  // Ends the run; without it the message loop would wait forever. The close is posted, not sent,
  // so the frame callback returns before the window and the engine are destroyed.
  embedding.afterFrame = [&](HWND window) {
    visibleAtFirstFrame = IsWindowVisible(window);
    GetWindowRect(window, &rect);
    PostMessageW(window, WM_CLOSE, 0, 0);
  };
  EXPECT_EQ(hostMain(embedding), 0);
  EXPECT_TRUE(visibleAtFirstFrame);
  EXPECT_EQ(rect.left, 10);
  EXPECT_EQ(rect.top, 10);
  EXPECT_EQ(rect.right - rect.left, 1280);
  EXPECT_EQ(rect.bottom - rect.top, 720);
  EXPECT_EQ(calls, (std::vector<std::string>{"attach parent"}));

  ASSERT_TRUE(embedding.project);
  EXPECT_EQ(embedding.project->dataFolder, L"data");
  EXPECT_EQ(embedding.project->icuDataPath, L"data\\icudtl.dat");
  EXPECT_EQ(embedding.project->appLibraryPath, L"data\\app.so");
  // rfind with position 0 looks at the beginning only, so this is a test for the prefix.
  EXPECT_EQ(embedding.project->assetsPath.rfind(L"data\\", 0), 0u);
  EXPECT_EQ(embedding.project->entryPoint, "");
  EXPECT_EQ(embedding.project->entryPointArguments, (std::vector<std::string>{"--eins", "zwei"}));
  // Closing through the message loop ends as WM_CLOSE does in the test above, with the engine
  // going while the channels are still registered.
  EXPECT_EQ(embedding.log.back(), "controller destroyed; serving: kelto/fenster kelto/dateien kelto/ablage");
}

// The debugger counts only when attaching to the parent console has failed, so the first row opens
// nothing although both are present. Without an engine hostMain returns 1 before any message loop,
// which keeps the rows short.
TEST_F(HostMain, OpensAConsoleOnlyWithoutParentConsoleAndWithADebugger) {
  struct Row {
    const char* name;
    BOOL attached;
    BOOL debugger;
    bool opens;
  };
  const Row rows[] = {
      {"parent console", TRUE, TRUE, false},
      {"no console, debugger", FALSE, TRUE, true},
      {"no console, no debugger", FALSE, FALSE, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool opened = false;
    Win32Api api = Win32Api::system();
    api.attachConsole = [&](DWORD) { return row.attached; };
    api.isDebuggerPresent = [&] { return row.debugger; };
    // A failing AllocConsole leaves the streams alone, which keeps this test's output intact.
    api.allocConsole = [&] {
      opened = true;
      return FALSE;
    };
    ScopedWin32Api scoped(api);
    StubEmbedding embedding;
    embedding.startEngine = false;
    EXPECT_EQ(hostMain(embedding), 1);
    EXPECT_EQ(opened, row.opens);
    // Checked in every row: neither an attached parent console nor a failed AllocConsole leads to
    // a resync.
    EXPECT_EQ(std::count(embedding.log.begin(), embedding.log.end(), "resync"), 0);
  }
}

}  // namespace
}  // namespace kelto::win
