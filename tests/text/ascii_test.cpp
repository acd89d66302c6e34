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

}  // namespace
}  // namespace zem
