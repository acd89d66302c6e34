#include "query/query_value.h"

#include <charconv>

namespace zem {

std::string QueryValueText(const QueryValue& value) {
  struct Text {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(double number) const {
      char buffer[32];
      const auto written = std::to_chars(buffer, buffer + sizeof buffer, number);
      return std::string(buffer, written.ptr);
    }
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const QueryDateTime& date_time) const { return date_time.text; }
  };
  return std::visit(Text{}, value);
}

bool QueryValueEquals(const QueryValue& value, std::int64_t number) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer == number;
  if (const auto* real = std::get_if<double>(&value)) {
    // Large integers round when made a double, so the double is also converted back (within
    // the range where that conversion is defined).
    constexpr double kTwoToThe63 = 9223372036854775808.0;
    return *real == static_cast<double>(number) && *real >= -kTwoToThe63 && *real < kTwoToThe63 &&
           static_cast<std::int64_t>(*real) == number;
  }
  return false;
}

}  // namespace zem
