/*
 * Checks the formatters that turn a MySQL server's text of a value into packet form. Each returns
 * false when the packet type cannot hold the value: zero dates, a zero day, and times that are
 * negative or a full day or more. Fractions are cut to milliseconds (".123456" gives "123") or
 * padded (".5" gives "500"). BIT bytes read high byte first: 0x01 0x02 gives 1*256+2 = 258.
 */
#include "query/column_types.h"

#include <gtest/gtest.h>

#include <functional>

namespace zem {
namespace {

TEST(ColumnValues, ConvertsServerTextToPacketForm) {
  using Formatter = std::function<bool(std::string_view, std::string&)>;
  struct Case {
    const char* name;
    Formatter format;
    const char* input;
    const char* expected;  // nullptr: the type cannot hold it, written as NULL
  };
  const Case cases[] = {
      {"date", FormatDate, "2026-12-16", "20261216"},
      {"zero date", FormatDate, "0000-00-00", nullptr},
      {"date with zero day", FormatDate, "2026-12-00", nullptr},
      {"datetime", FormatDateTime, "2026-12-16 21:05:09", "20261216T21:05:09000"},
      {"datetime(6)", FormatDateTime, "2026-12-16 21:05:09.123456", "20261216T21:05:09123"},
      {"datetime(1)", FormatDateTime, "2026-12-16 21:05:09.5", "20261216T21:05:09500"},
      {"zero datetime", FormatDateTime, "0000-00-00 00:00:00", nullptr},
      {"time", FormatTime, "07:08:09", "07:08:09000"},
      {"time(3)", FormatTime, "23:59:59.999", "23:59:59999"},
      {"time beyond a day", FormatTime, "24:00:00", nullptr},
      {"long time", FormatTime, "838:59:59", nullptr},
      {"negative time", FormatTime, "-01:00:00", nullptr},
      {"float", FormatFloat, "1.1", "1.1"},
      {"double", FormatFloat, "0.30000000000000004", "0.30000000000000004"},
      {"exponent", FormatFloat, "1e300", "1e+300"},
      {"bit", FormatBit, "\x01\x02", "258"},
  };
  for (const Case& c : cases) {
    // Starting from "stale" checks that a successful call replaces out rather than appending to
    // it.
    std::string out = "stale";
    const bool holdable = c.format(c.input, out);
    if (c.expected == nullptr) {
      EXPECT_FALSE(holdable) << c.name;
    } else {
      EXPECT_TRUE(holdable) << c.name;
      EXPECT_EQ(out, c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace zem
