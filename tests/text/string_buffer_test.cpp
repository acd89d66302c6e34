/*
 * Checks that ResizeAdvisingHugePages and AdviseHugePages change the size only as asked, keep the
 * existing bytes and zero the new ones. A repeating a-to-z pattern makes a lost or shifted byte
 * show up, and the sizes fall on both sides of kHugePageThreshold.
 */
#include "text/string_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace zem {
namespace {

std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  // Byte i is 'a' plus i mod 26, so index 27 holds 'b'.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST(StringBuffer, ResizingKeepsTheBytesAndZeroesTheNewOnesOnEitherSideOfTheThreshold) {
  struct Case {
    const char* name;
    std::size_t from;
    std::size_t to;
  };
  const Case cases[] = {
      {"empty to small", 0, 100},
      {"small to small", 100, 5000},
      {"empty to large", 0, kHugePageThreshold},
      {"small to large", 5000, kHugePageThreshold + 1},
      {"large to larger", kHugePageThreshold, 3 * kHugePageThreshold},
      {"large to smaller", 2 * kHugePageThreshold, 100},
      {"same size", 4096, 4096},
  };
  for (const Case& c : cases) {
    std::string buffer = Pattern(c.from);
    ResizeAdvisingHugePages(buffer, c.to);
    ASSERT_EQ(buffer.size(), c.to) << c.name;
    const std::size_t kept = std::min(c.from, c.to);
    EXPECT_EQ(buffer.substr(0, kept), Pattern(kept)) << c.name;
    // Every byte from kept onwards must be zero; npos means no byte differs.
    EXPECT_EQ(buffer.find_first_not_of('\0', kept), std::string::npos) << c.name;
  }
}

TEST(StringBuffer, AdvisingHugePagesLeavesTheStringAsItWas) {
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, kHugePageThreshold + 3}) {
    std::string buffer = Pattern(size);
    // Reserving space beforehand means a changed data pointer can only come from AdviseHugePages
    // reallocating the string.
    buffer.reserve(2 * kHugePageThreshold);
    const char* data = buffer.data();
    AdviseHugePages(buffer);
    EXPECT_EQ(buffer, Pattern(size)) << size;
    EXPECT_EQ(buffer.data(), data) << size;
  }
}

}  // namespace
}  // namespace zem
