#include "logging/control_chars.h"

#include "text/utf8.h"

namespace zem {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool IsControlCodeUnit(char32_t code_unit) {
  const char32_t low_byte = code_unit & 0xFF;
  return low_byte < 0x20 || low_byte == 0x7F;
}

}  // namespace

std::string RemoveControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const size_t length = DecodeUtf8(text, i, code);
    if (length == 0) {
      AppendUtf8(out, kReplacementCharacter);
      ++i;
      continue;
    }
    bool blank = false;
    size_t code_units = 1;
    if (code < 0x10000) {
      blank = IsControlCodeUnit(code);
    } else {
      const char32_t offset = code - 0x10000;
      const char32_t high_surrogate = 0xD800 + (offset >> 10);
      const char32_t low_surrogate = 0xDC00 + (offset & 0x3FF);
      blank = IsControlCodeUnit(high_surrogate) || IsControlCodeUnit(low_surrogate);
      code_units = 2;
    }
    if (blank) {
      out.append(code_units, ' ');
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace zem
