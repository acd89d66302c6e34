/*
 * Copies the text character by character, decoding UTF-8: control characters become one blank
 * each, and every other character is copied as it stands.
 */
#include "logging/control_chars.h"

#include "text/utf8.h"

namespace zem {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool IsControlCharacter(char32_t code) { return code < 0x20 || code == 0x7F; }

}  // namespace

std::string RemoveControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const size_t length = DecodeUtf8(text, i, code);
    if (length == 0) {
      AppendUtf8(out, kReplacementCharacter);
      // A byte that does not decode becomes U+FFFD, and only that one byte is skipped.
      ++i;
      continue;
    }
    if (IsControlCharacter(code)) {
      out += ' ';
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace zem
