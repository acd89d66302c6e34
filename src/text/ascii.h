// ASCII character tests for texts in fixed forms (dates, times, numbers, names), where only the
// ASCII digits count: unlike std::isdigit, no locale and no undefined behaviour for bytes above
// 0x7F. Thread-safe: no state.
#pragma once

#include <string_view>

namespace zem {

// True for '0' to '9'.
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// True when text is not empty and every byte of it is '0' to '9' (no sign, point or blank).
bool IsAsciiDigits(std::string_view text);

// True when a and b are equal but for the letter case of a to z (names that client libraries spell
// differently: WIDTH and Width, CompressMoreThan and compressmorethan).
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace zem
