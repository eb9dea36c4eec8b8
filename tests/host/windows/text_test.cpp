/*
 * Checks the host's conversions between UTF-16 and UTF-8 and the command-line arguments built on
 * them, each with a table of named rows. The rule throughout is that invalid input gives an empty
 * text instead of a partial or repaired one. The command-line test swaps in a Win32Api table that
 * returns a prepared line.
 */
#include "host/windows/text.h"
#include "host/windows/host_main.h"
#include "host/windows/win32_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::win {
namespace {

struct Utf8Row {
  const char* name;
  std::wstring input;
  std::string expected;
};

TEST(TextConversion, ToUtf8ConvertsValidTextAndGivesEmptyForInvalid) {
  const std::wstring units32767(32767, L'a');
  // The surrogate pair D83D DE00 stands for 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is f0
  // 9f 98 80 in UTF-8. The last row has 32770 units, and the three beyond the limit must be
  // missing from the result.
  const std::vector<Utf8Row> rows = {
      {"empty", L"", ""},
      {"ascii", L"Bericht.pdf", "Bericht.pdf"},
      {"umlaut", L"M\u00fcller", "M\xc3\xbcller"},
      {"surrogate pair", std::wstring{L'x', wchar_t(0xD83D), wchar_t(0xDE00)}, "x\xf0\x9f\x98\x80"},
      {"unpaired high surrogate", std::wstring{L'a', wchar_t(0xD800), L'b'}, ""},
      {"unpaired low surrogate", std::wstring{wchar_t(0xDC00), L'b'}, ""},
      {"high surrogate at the end", std::wstring{L'a', wchar_t(0xDBFF)}, ""},
      {"stops at the terminating zero", std::wstring(L"ab\0cd", 5), "ab"},
      {"at most 32767 units", units32767 + L"bcd", std::string(32767, 'a')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(toUtf8(row.input.c_str()), row.expected);
  }
  EXPECT_EQ(toUtf8(nullptr), "");
}

TEST(TextConversion, ToUtf16ConvertsValidTextAndGivesEmptyForInvalid) {
  struct Row {
    const char* name;
    std::string input;
    std::wstring expected;
  };
  // One bad sequence empties the whole text: "a\x80" must not come back as "a".
  const std::vector<Row> rows = {
      {"empty", "", L""},
      {"ascii", "C:\\Daten\\a.txt", L"C:\\Daten\\a.txt"},
      {"umlaut", "M\xc3\xbcller", L"M\u00fcller"},
      {"four bytes", "\xf0\x9f\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
      {"stray continuation byte", "a\x80", L""},
      {"byte ff", "\xff", L""},
      {"overlong slash", "\xc0\xaf", L""},
      {"cut off sequence", "a\xe2\x82", L""},
      {"encoded surrogate", "\xed\xa0\x80", L""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(toUtf16(row.input), row.expected);
  }
}

TEST(CommandLine, ArgumentsAfterTheProgramNameBecomeUtf8) {
  struct Row {
    const char* name;
    std::wstring commandLine;
    std::vector<std::string> expected;
  };
  const std::wstring surrogate{L'x', wchar_t(0xD800)};
  // The expected umlaut text is split in two because a hex escape takes in every hex digit after
  // it, here the "de" of "de.txt".
  const std::vector<Row> rows = {
      {"no arguments", L"\"C:\\Programme\\kelto\\kelto.exe\"", {}},
      {"unpaired surrogate stays as an empty text", L"kelto.exe a " + surrogate + L" b", {"a", "", "b"}},
      {"quoted argument with space and umlaut",
       L"kelto.exe \"Datei m\u00fcde.txt\" --x",
       {"Datei m\xc3\xbc"
        "de.txt",
        "--x"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Win32Api api = Win32Api::system();
    const std::wstring line = row.commandLine;
    // The lambda refers to the local line, which is declared before the scoped table and so
    // outlives it.
    api.commandLine = [&line] { return line.c_str(); };
    ScopedWin32Api scoped(api);
    EXPECT_EQ(commandLineArguments(), row.expected);
  }
}

}  // namespace
}  // namespace kelto::win
