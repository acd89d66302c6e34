// RemoveControlChars: the clean-up the log view applies to a text before it stores it (when
// RemoveControlCharacters is on), so that a line feed or a TAB in a log line cannot break the
// view's one-line rows or the saved file's lines.
//
// The rule works on 16-bit code units, as the view's text always has: a code unit counts as a
// control character when its LOW 8 BITS are 0-31 or 127, and each such code unit becomes one
// blank. So besides U+0000-U+001F and U+007F, every code point whose low byte falls in that
// range becomes a blank too: U+0100-U+011F (Latin Extended-A), U+0E00-U+0E1F and U+0E7F (the
// Thai consonants KO KAI to FO FAN among them), and so on for every block of 256. The C1
// controls U+0080-U+009F stay (their low byte is 0x80-0x9F).
//
// Texts are UTF-8 here, so each character is decoded and its UTF-16 form tested:
// - a character of the Basic Multilingual Plane is one code unit: a blank or itself;
// - a character beyond U+FFFF is two code units (a surrogate pair). When the low byte of either
//   surrogate is in the range, the character becomes two blanks, one per code unit: a lone
//   surrogate left from the pair could not be written in UTF-8. This hits many common
//   characters: U+1F600-U+1F61F (emoji), U+1D100-U+1D11F, U+10000-U+17FFF as a whole, ...
// - a byte that is not part of a well-formed UTF-8 character becomes U+FFFD, one per byte, so
//   the stored text is always well-formed.
// The length in UTF-16 code units does not change (for well-formed input).
//
// Thread-safe: no state.
#pragma once

#include <string>
#include <string_view>

namespace zem {

std::string RemoveControlChars(std::string_view text);

}  // namespace zem
