/*
 * Checks RemoveControlChars against fixed cases. C0 control codes and DEL become a blank, C1 codes
 * and every other character stay, and each byte that is not valid UTF-8 becomes one U+FFFD. The
 * first test compares UTF-16 lengths to show the mapping is one character for one, and the second
 * checks that the output is well-formed UTF-8.
 */
#include "logging/control_chars.h"

#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace zem {
namespace {

// The text's length in UTF-16 code units (well-formed UTF-8 only).
size_t Utf16Length(std::string_view text) {
  // DecodeUtf8 stores the code point at i and returns its byte count, and zero marks malformed
  // input, which yields npos. Code points from U+10000 take a surrogate pair, so U+1F600 counts
  // two units while its four bytes advance i by four.
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const size_t length = DecodeUtf8(text, i, code);
    if (length == 0) return std::string::npos;
    units += code < 0x10000 ? 1 : 2;
    i += length;
  }
  return units;
}

TEST(RemoveControlChars, BlanksControlCharactersAndKeepsEveryScript) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"TAB and line feed", "a\tb\nc", "a b c"},
      {"every C0 code, DEL", std::string("\x00\x01\x1F\x7F", 4), "    "},
      {"blank, tilde and C1 codes stay", " ~\u0080\u009F\u00A0", " ~\u0080\u009F\u00A0"},
      // Characters whose low byte is a control code are not control characters.
      {"U+0100 to U+011F", "\u00FF\u0100\u010A\u011F\u0120", "\u00FF\u0100\u010A\u011F\u0120"},
      {"Thai consonants KO KAI to FO FAN", "\u0E01\u0E1F\u0E20\u0E2D", "\u0E01\u0E1F\u0E20\u0E2D"},
      {"Thai name with a TAB", "ชื่อ\tสมชาย", "ชื่อ สมชาย"},
      {"U+FFFF", "\uFFFF", "\uFFFF"},
      {"beyond U+FFFF", "\U0001F600\U0001D11E\U00010020!", "\U0001F600\U0001D11E\U00010020!"},
  };
  for (const Case& c : cases) {
    const std::string removed = RemoveControlChars(c.text);
    EXPECT_EQ(removed, c.expected) << c.what;
    // A blank stands in for each one-unit control code, so the length never changes: "a\tb\nc" is
    // five units before and after.
    EXPECT_EQ(Utf16Length(removed), Utf16Length(c.text)) << c.what;
  }
}

TEST(RemoveControlChars, MakesEachByteThatIsNotUtf8OneReplacementCharacter) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"stray byte",
       "a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"character cut short before a control code", "\xE0\xB8\x01", "\uFFFD\uFFFD "},
      {"character cut short at the end", "ok\xF0\x9F\x98", "ok\uFFFD\uFFFD\uFFFD"},
      {"surrogate written in UTF-8", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"overlong line feed", "\xC0\x8A", "\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    const std::string removed = RemoveControlChars(c.text);
    EXPECT_EQ(removed, c.expected) << c.what;
    // Utf16Length cannot judge this input, since it returns npos on malformed text. So the check
    // here is that every replacement left well-formed UTF-8: in "\xE0\xB8\x01" the two bytes of
    // the cut-short character each become U+FFFD and 0x01 a blank.
    EXPECT_EQ(FindInvalidUtf8(removed), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace zem
