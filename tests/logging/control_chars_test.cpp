#include "logging/control_chars.h"

#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace zem {
namespace {

// The text's length in UTF-16 code units (well-formed UTF-8 only).
size_t Utf16Length(std::string_view text) {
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

TEST(RemoveControlChars, BlanksEveryCodeUnitWhoseLowByteIsAControlCode) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"TAB and line feed", "a\tb\nc", "a b c"},
      {"every C0 code, DEL", std::string("\x00\x01\x1F\x7F", 4), "    "},
      {"blank, tilde and C1 codes stay", " ~\u0080\u009F\u00A0", " ~\u0080\u009F\u00A0"},
      {"U+0100 to U+011F", "\u00FF\u0100\u010A\u011F\u0120", "\u00FF   \u0120"},
      {"Thai: KO KAI to FO FAN become blanks", "\u0E01\u0E1F\u0E20\u0E2D", "  \u0E20\u0E2D"},
      {"Thai word whose first consonant is CHO CHANG", "ชื่อ", " ื่อ"},
      {"Thai U+0E00 and U+0E7F", "\u0E00\u0E7F\u0E5B", "  \u0E5B"},
      {"U+FFFF", "\uFFFF", "\uFFFF"},
      {"pair whose low surrogate is DE00 (U+1F600)", "\U0001F600!", "  !"},
      {"pair whose low surrogate is DD1E (U+1D11E)", "\U0001D11E", "  "},
      {"pair whose low surrogate is DC7F (U+1F47F)", "\U0001F47F", "  "},
      {"pair whose high surrogate is D800 (U+10020)", "\U00010020", "  "},
      {"pair that keeps (U+1F620, U+20020)", "\U0001F620\U00020020", "\U0001F620\U00020020"},
  };
  for (const Case& c : cases) {
    const std::string removed = RemoveControlChars(c.text);
    EXPECT_EQ(removed, c.expected) << c.what;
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
    EXPECT_EQ(FindInvalidUtf8(removed), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace zem
