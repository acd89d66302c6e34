// QueryValue: one value of a result, as the single-value lookups (single_value_lookup.h) return
// it.
//
// The alternative follows the column's type as the database delivers it:
//   std::monostate  NULL (and "no value yet")
//   std::int64_t    integer columns (MySQL TINYINT to BIGINT, YEAR, BIT up to 63 bits; SQLite
//                   INTEGER values)
//   double          MySQL FLOAT and DOUBLE, SQLite REAL values
//   std::string     text, UTF-8 (MySQL text arrives in TIS-620 and is decoded); binary columns
//                   and SQLite BLOBs as their bytes; MySQL DECIMAL, BIGINT UNSIGNED and BIT(64) as
//                   the server's decimal digits, since a double or an int64 could lose some
//   QueryDateTime   MySQL DATE, DATETIME, TIMESTAMP and TIME, in the server's own text
//
// The callers turn a value into text (QueryValueText) or compare it with an integer
// (QueryValueEquals). Thread-safe: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace zem {

// A date, a date and time, or a time of day exactly as the server wrote it: "2026-12-16",
// "2026-12-16 21:05:09.123", "21:05:09", also the zero date "0000-00-00" and times beyond a day
// ("838:59:59"), which no calendar type could hold.
struct QueryDateTime {
  std::string text;
  bool operator==(const QueryDateTime&) const = default;
};

using QueryValue = std::variant<std::monostate, std::int64_t, double, std::string, QueryDateTime>;

inline bool IsNull(const QueryValue& value) {
  return std::holds_alternative<std::monostate>(value);
}

// The value as text: "" for NULL, decimal digits for an integer, the shortest text that reads
// back as the same double, the text itself, or the date/time text.
std::string QueryValueText(const QueryValue& value);

// True when value is a number equal to number: an integer alternative with that value, or a
// double that is exactly that whole number. NULL and texts (also "0") are never equal.
bool QueryValueEquals(const QueryValue& value, std::int64_t number);

}  // namespace zem
