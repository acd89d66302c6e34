#include "text/ascii.h"

#include <gtest/gtest.h>

namespace zem {
namespace {

TEST(Ascii, DigitsAreOnlyTheTenAsciiDigits) {
  struct Case {
    std::string text;
    bool digits;
  };
  const Case cases[] = {
      {"0", true},         {"0123456789", true},
      {"", false},  // no digit at all
      {"-1", false},       {"+1", false},
      {"1.5", false},      {" 1", false},
      {"1 ", false},       {"1e3", false},
      {"๑๒", false},        // Thai digits are not ASCII digits
      {"\xB1\xB2", false},  // nor are their TIS-620 bytes
      {"12/", false},       // '/' and ':' border the digits
      {"12:", false},      {std::string("1\0", 2), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAsciiDigits(c.text), c.digits) << '"' << c.text << '"';
  }
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(IsAsciiDigit(static_cast<char>(c)), c >= '0' && c <= '9') << c;
  }
}

TEST(Ascii, EqualsIgnoringCaseFoldsOnlyTheLettersAToZ) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"WIDTH", "Width", true}, {"CompressMoreThan", "compressmorethan", true},
      {"", "", true},           {"a", "", false},
      {"ab", "abc", false},     {"@", "`", false},  // the neighbours of 'A' and 'a'
      {"[", "{", false},                            // and of 'Z' and 'z'
      {"\xC9", "\xE9", false},                      // bytes above 0x7F are not letters here
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal) << '"' << c.a << "\" \"" << c.b << '"';
  }
}

}  // namespace
}  // namespace zem
