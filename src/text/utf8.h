// UTF-8 as the gateway reads and writes it: the one decoder and encoder that the TIS-620 codec,
// the packet's XML text and the remote log share.
//
// Decoding is strict (RFC 3629, Unicode's "well-formed UTF-8"): only the shortest form of each
// code point counts, and only code points that are Unicode scalar values (U+0000..U+10FFFF without
// the surrogates U+D800..U+DFFF). Everything else is not UTF-8: overlong forms (C0 80 for U+0000,
// F0 80 B8 81 for U+0E01), surrogates (ED A0 80), code points above U+10FFFF (F4 90 80 80), the
// lead bytes C0, C1 and F5..FF, a stray continuation byte (80..BF) and a sequence cut short. A
// lenient decoder would let such bytes stand for a character they do not spell, past any check
// made on the text's characters. Thread-safe: no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zem {

// Decodes the character that starts at text[offset] (offset < text.size()): returns its length in
// bytes (1 to 4) and stores its code point in code. Returns 0 and leaves code alone when the bytes
// there are not a well-formed UTF-8 character; a caller that goes on skips one byte.
size_t DecodeUtf8(std::string_view text, size_t offset, char32_t& code);

// The offset of the first byte at which text is not well-formed UTF-8, or std::string_view::npos
// when all of it is.
size_t FindInvalidUtf8(std::string_view text);

// Appends code as UTF-8. A value that is not a Unicode scalar value (a surrogate, or above
// U+10FFFF) is written as U+FFFD, so the output is always well-formed.
void AppendUtf8(std::string& out, char32_t code);

}  // namespace zem
