/*
 * Converts between UTF-16 and UTF-8, each way in two passes: the first call only measures, the
 * second fills a string of exactly that size.
 */
#include "host/windows/text.h"

#include <windows.h>

namespace kelto::win {

std::string toUtf8(const wchar_t* text) {
  if (!text) return {};
  constexpr std::size_t kMaxUnits = 32767;
  // The length is passed explicitly, so the terminating zero is neither converted nor counted: one
  // unit "ä" gives a size of 2. The cap also keeps the cast to int in range.
  const int units = static_cast<int>(wcsnlen(text, kMaxUnits));
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, nullptr, 0, nullptr, nullptr);
  // 0 stands for an empty text as well as for invalid input, since the strict flag makes the call
  // fail instead of inserting replacement characters.
  if (size == 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, out.data(), size, nullptr, nullptr) == 0) {
    return {};
  }
  return out;
}

std::wstring toUtf16(std::string_view text) {
  // MultiByteToWideChar rejects a length of 0 as an error, so empty input is answered beforehand.
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size == 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), size) == 0) return {};
  return out;
}

}  // namespace kelto::win
