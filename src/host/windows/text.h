#pragma once

#include <string>
#include <string_view>

namespace kelto::win {

// Strict UTF-16 -> UTF-8. nullptr, an empty text and text that is not valid UTF-16 (an
// unpaired surrogate) all give "". Only the first 32,767 code units before the terminating
// zero are converted.
std::string toUtf8(const wchar_t* text);

// Strict UTF-8 -> UTF-16; an empty or invalid input gives an empty text.
std::wstring toUtf16(std::string_view text);

}  // namespace kelto::win
