#include "host/windows/clipboard_channel.h"
#include "host/windows/win32_api.h"
#include "stub_embedding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelto::win {
namespace {

using test::Answer;
using test::StubMessenger;

// Reads the clipboard the way another program would.
struct ClipboardContent {
  std::optional<std::wstring> text;
  std::optional<std::int32_t> excludeFromMonitoring;
  std::optional<std::int32_t> inHistory;
  std::optional<std::int32_t> toCloud;
  int formats = 0;
};

std::optional<std::int32_t> readFlag(const wchar_t* name) {
  HANDLE data = GetClipboardData(RegisterClipboardFormatW(name));
  if (!data || GlobalSize(data) != sizeof(std::int32_t)) return std::nullopt;
  std::int32_t value = *static_cast<const std::int32_t*>(GlobalLock(data));
  GlobalUnlock(data);
  return value;
}

ClipboardContent readClipboard() {
  ClipboardContent content;
  if (!OpenClipboard(nullptr)) {
    ADD_FAILURE() << "clipboard not available to the test";
    return content;
  }
  content.formats = CountClipboardFormats();
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    content.text = std::wstring(static_cast<const wchar_t*>(GlobalLock(data)));
    GlobalUnlock(data);
  }
  content.excludeFromMonitoring = readFlag(L"ExcludeClipboardContentFromMonitorProcessing");
  content.inHistory = readFlag(L"CanIncludeInClipboardHistory");
  content.toCloud = readFlag(L"CanUploadToCloudClipboard");
  CloseClipboard();
  return content;
}

// Puts a plain text on the clipboard, as another program would have left it.
void putPlainText(const std::wstring& text) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  memcpy(GlobalLock(block), text.c_str(), bytes);
  GlobalUnlock(block);
  SetClipboardData(CF_UNICODETEXT, block);
  CloseClipboard();
}

// Another process of this test program that holds the clipboard open until released.
class ClipboardHolder {
 public:
  ClipboardHolder() {
    const std::wstring tag = std::to_wstring(GetCurrentProcessId());
    const std::wstring holdingName = L"kelto-ablage-haelt-" + tag;
    const std::wstring letGoName = L"kelto-ablage-frei-" + tag;
    _holding = CreateEventW(nullptr, TRUE, FALSE, holdingName.c_str());
    _letGo = CreateEventW(nullptr, TRUE, FALSE, letGoName.c_str());
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --halte-ablage " + holdingName + L" " + letGoName;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &_process)) {
      return;
    }
    // Waits for the event, not for a time; the limit only guards against a hang.
    HANDLE waitFor[] = {_holding, _process.hProcess};
    _holds = WaitForMultipleObjects(2, waitFor, FALSE, 120000) == WAIT_OBJECT_0;
  }
  ~ClipboardHolder() {
    SetEvent(_letGo);
    if (_process.hProcess) {
      WaitForSingleObject(_process.hProcess, 120000);
      CloseHandle(_process.hProcess);
      CloseHandle(_process.hThread);
    }
    CloseHandle(_holding);
    CloseHandle(_letGo);
  }
  bool holds() const { return _holds; }

 private:
  HANDLE _holding = nullptr;
  HANDLE _letGo = nullptr;
  PROCESS_INFORMATION _process{};
  bool _holds = false;
};

class ClipboardChannelTest : public testing::Test {
 protected:
  ClipboardChannelTest()
      : _owner(CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, GetModuleHandleW(nullptr),
                               nullptr)),
        _scoped(api()),
        channel(messenger, [this] { return _owner; }) {}
  ~ClipboardChannelTest() override { DestroyWindow(_owner); }

  Win32Api api() {
    Win32Api table = Win32Api::system();
    table.sleep = [this](DWORD milliseconds) { sleeps.push_back(milliseconds); };
    table.openClipboard = [this](HWND owner) {
      owners.push_back(owner);
      return OpenClipboard(owner);
    };
    table.setClipboardData = [this](UINT format, HANDLE data) -> HANDLE {
      if (format == refuseFormat) return nullptr;
      return SetClipboardData(format, data);
    };
    return table;
  }

  Answer call(const std::string& method, EncodableValue arguments = {}) {
    return messenger.call("kelto/ablage", method, std::move(arguments));
  }

  HWND _owner;
  std::vector<DWORD> sleeps;
  std::vector<HWND> owners;
  UINT refuseFormat = 0;

 private:
  ScopedWin32Api _scoped;

 protected:
  StubMessenger messenger;
  ClipboardChannel channel;
};

TEST_F(ClipboardChannelTest, CopyPutsTheTextWithTheThreePrivacyFlags) {
  putPlainText(L"vorher");
  const Answer answer =
      call("kopiere", EncodableMap{{"text", "abend \xc3\xa4pfel zebra \xf0\x9f\x98\x80"}, {"sekunden", 60}});
  EXPECT_EQ(answer.count, 1);
  EXPECT_EQ(answer.value, EncodableValue(true));
  const ClipboardContent content = readClipboard();
  EXPECT_EQ(content.text, std::wstring(L"abend \u00e4pfel zebra ") + wchar_t(0xD83D) + wchar_t(0xDE00));
  EXPECT_EQ(content.excludeFromMonitoring, 1);
  EXPECT_EQ(content.inHistory, 0);
  EXPECT_EQ(content.toCloud, 0);
  EXPECT_EQ(owners, std::vector<HWND>{_owner});
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(ClipboardChannelTest, UnusableTextLeavesThePreviousContent) {
  const std::vector<std::pair<const char*, EncodableValue>> rows = {
      {"text missing", EncodableMap{{"sekunden", 30}}},
      {"text as number", EncodableMap{{"text", 42}}},
      {"empty text", EncodableMap{{"text", ""}}},
      {"invalid UTF-8", EncodableMap{{"text", "wort \xc3\x28"}}},
      {"no arguments", EncodableValue()},
  };
  for (const auto& [name, arguments] : rows) {
    SCOPED_TRACE(name);
    putPlainText(L"vorher");
    const Answer answer = call("kopiere", arguments);
    EXPECT_EQ(answer.count, 1);
    EXPECT_EQ(answer.value, EncodableValue(false));
    const ClipboardContent content = readClipboard();
    EXPECT_EQ(content.text, std::wstring(L"vorher"));
    EXPECT_FALSE(content.excludeFromMonitoring);
  }
  EXPECT_TRUE(owners.empty()) << "the clipboard was opened";
}

TEST_F(ClipboardChannelTest, ClipboardHeldByAnotherProgramGivesFalseAfterFiveTries) {
  putPlainText(L"vorher");
  {
    ClipboardHolder holder;
    ASSERT_TRUE(holder.holds());
    for (const char* method : {"kopiere", "leere"}) {
      SCOPED_TRACE(method);
      sleeps.clear();
      owners.clear();
      const Answer answer = call(method, EncodableMap{{"text", "geheim"}});
      EXPECT_EQ(answer.count, 1);
      EXPECT_EQ(answer.value, EncodableValue(false));
      EXPECT_EQ(owners.size(), 5u);
      // 5 waits of 20 ms: about 100 ms in all.
      EXPECT_EQ(sleeps, std::vector<DWORD>(5, 20));
    }
  }
  EXPECT_EQ(readClipboard().text, std::wstring(L"vorher"));
}

TEST_F(ClipboardChannelTest, ClearEmptiesTheClipboard) {
  ASSERT_EQ(call("kopiere", EncodableMap{{"text", "geheim"}}).value, EncodableValue(true));
  const Answer answer = call("leere", EncodableMap{{"egal", 1}});
  EXPECT_EQ(answer.count, 1);
  EXPECT_EQ(answer.value, EncodableValue(true));
  const ClipboardContent content = readClipboard();
  EXPECT_EQ(content.formats, 0);
  EXPECT_FALSE(content.text);
}

TEST_F(ClipboardChannelTest, RefusedDataLeavesAnEmptyClipboardNotHalfAMarkedSecret) {
  struct Row {
    const char* name;
    UINT refused;
  };
  const Row rows[] = {
      {"text refused", CF_UNICODETEXT},
      {"history flag refused", RegisterClipboardFormatW(L"CanIncludeInClipboardHistory")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    putPlainText(L"vorher");
    refuseFormat = row.refused;
    EXPECT_EQ(call("kopiere", EncodableMap{{"text", "geheim"}}).value, EncodableValue(false));
    EXPECT_EQ(readClipboard().formats, 0);
  }
}

TEST_F(ClipboardChannelTest, OtherMethodsAreNotImplemented) {
  putPlainText(L"vorher");
  for (const char* method : {"raeume", "Kopiere", ""}) {
    SCOPED_TRACE(method);
    const Answer answer = call(method, EncodableMap{{"text", "geheim"}});
    EXPECT_EQ(answer.count, 1);
    EXPECT_EQ(answer.kind, Answer::Kind::NotImplemented);
  }
  EXPECT_EQ(readClipboard().text, std::wstring(L"vorher"));
}

}  // namespace
}  // namespace kelto::win
