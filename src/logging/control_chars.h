// RemoveControlChars: the clean-up the log view applies to a text before it stores it (when
// RemoveControlCharacters is on), so that a line feed or a TAB in a log line cannot break the
// view's one-line rows or the saved file's lines.
//
// A control character is U+0000-U+001F or U+007F, and each becomes one blank. Nothing else is
// touched: Thai (the database's language), other scripts and characters beyond U+FFFF stay as
// they are. (Testing only the low byte of each UTF-16 code unit, as some views do, would also
// blank the Thai consonants U+0E01-U+0E1F and most emoji; the operator would lose letters.)
// The C1 controls U+0080-U+009F stay.
//
// A byte that is not part of a well-formed UTF-8 character becomes U+FFFD, one per byte, so the
// stored text is always well-formed. The length in characters does not change (for well-formed
// input).
//
// Thread-safe: no state.
#pragma once

#include <string>
#include <string_view>

namespace zem {

std::string RemoveControlChars(std::string_view text);

}  // namespace zem
