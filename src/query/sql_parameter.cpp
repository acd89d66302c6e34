/*
 * Turns a column's type and a value in text form into a SqlParameter to bind to a prepared
 * statement. ParameterTypeOf picks a ParameterType from a MYSQL_FIELD. ParameterFromDelta and
 * ParameterFromFetched first settle NULL, binary values, TIS-620 conversion and BIT bytes, then
 * hand the text to ParameterFromServerText. That function parses the whole text strictly into a
 * 64-bit integer, a double, a MYSQL_TIME or bytes. Text that does not parse throws ParameterError
 * through Refuse.
 */
#include "query/sql_parameter.h"

#include <charconv>
#include <cmath>

#include "query/column_types.h"
#include "query/tis620_codec.h"
#include "text/ascii.h"

namespace zem {
namespace {

// Character and blob columns that report this charsetnr are bound as bytes rather than as text in
// the default case of ParameterTypeOf.
constexpr unsigned kBinaryCharset = 63;

[[noreturn]] void Refuse(ParameterType type, std::string_view text) {
  // The value shown is cut to 40 characters with "..." appended, so a 50-character value shows its
  // first 40, and a long blob cannot flood the message.
  constexpr size_t kLongest = 40;
  std::string shown(text.substr(0, kLongest));
  if (text.size() > kLongest) shown += "...";
  throw ParameterError("\"" + shown + "\" is not a value of type " +
                       std::string(ParameterTypeName(type)));
}

template <typename Number>
bool ParseWhole(std::string_view text, Number& out) {
  // A leading plus is dropped before from_chars; the empty check comes after, so "+" alone fails.
  // The whole text must be consumed, so "12a" and "12 " are refused, as are values out of range
  // for Number and a minus for an unsigned type.
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

// Reads exactly `count` digits at text[pos] into out.
bool Digits(std::string_view text, size_t pos, size_t count, unsigned& out) {
  // The bounds test comes first, so a short text fails instead of reading past its end.
  if (pos + count > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!IsAsciiDigit(text[i])) return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

// "hh:mm:ss[.ffffff]" at text[pos], hours of any digit count (TIME reaches 838); the fraction is
// read as microseconds.
bool ParseClock(std::string_view text, size_t pos, MYSQL_TIME& time) {
  const size_t colon = text.find(':', pos);
  // The hour field must hold 1 to 3 digits, enough for TIME's 838; an empty field or a longer one
  // fails.
  if (colon == std::string_view::npos || colon == pos || colon - pos > 3) return false;
  if (!Digits(text, pos, colon - pos, time.hour)) return false;
  // Minutes need two digits, then a colon at colon+3 and two digits of seconds. The size test
  // keeps text[colon+3] in range before it is read.
  if (!Digits(text, colon + 1, 2, time.minute) || text.size() < colon + 6 ||
      text[colon + 3] != ':' || !Digits(text, colon + 4, 2, time.second)) {
    return false;
  }
  const std::string_view fraction = text.substr(colon + 6);
  if (fraction.empty()) return true;
  // A fraction must be a dot followed by 1 to 6 digits.
  if (fraction.size() < 2 || fraction.size() > 7 || fraction[0] != '.') return false;
  unsigned digits = 0;
  if (!Digits(fraction, 1, fraction.size() - 1, digits)) return false;
  // Scales to microseconds: ".5" reads 5 and is multiplied by 10 five times to 500000, while
  // ".123456" stays as it is.
  for (size_t i = fraction.size() - 1; i < 6; ++i) digits *= 10;
  time.second_part = digits;
  return true;
}

// "yyyy-mm-dd" with an optional " hh:mm:ss[.ffffff]". Zero dates pass: they are stored values.
bool ParseDateTime(std::string_view text, MYSQL_TIME& time) {
  // The date part has a fixed width of year, dash, month, dash and day. Month and day ranges are
  // not checked, so a zero date passes.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !Digits(text, 0, 4, time.year) ||
      !Digits(text, 5, 2, time.month) || !Digits(text, 8, 2, time.day)) {
    return false;
  }
  if (text.size() == 10) {
    time.time_type = MYSQL_TIMESTAMP_DATE;
    return true;
  }
  time.time_type = MYSQL_TIMESTAMP_DATETIME;
  // Both a blank and 'T' separate the date from the clock. Hours above 23 are refused here,
  // although ParseClock allows up to three digits for TIME.
  return (text[10] == ' ' || text[10] == 'T') && ParseClock(text, 11, time) && time.hour < 24;
}

bool ParseTime(std::string_view text, MYSQL_TIME& time) {
  time.time_type = MYSQL_TIMESTAMP_TIME;
  // A leading minus sets neg and the rest is parsed as a clock, so "-12:00:00" gives hour 12 with
  // neg 1.
  if (text.starts_with('-')) {
    time.neg = 1;
    text.remove_prefix(1);
  }
  return ParseClock(text, 0, time);
}

// The text goes to the server unchanged as NEWDECIMAL bytes, so this is its only form check: an
// optional sign, digits, and an optional point followed by digits. No exponent is allowed.
bool IsDecimalText(std::string_view text) {
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  return IsAsciiDigits(whole) && (point == std::string_view::npos || IsAsciiDigits(fraction));
}

// Signed values arrive as their two's-complement bits, so -1 is stored as all ones with
// is_unsigned false.
SqlParameter Integer(std::uint64_t bits, bool is_unsigned) {
  SqlParameter parameter;
  parameter.buffer_type = MYSQL_TYPE_LONGLONG;
  parameter.is_unsigned = is_unsigned;
  parameter.integer = bits;
  return parameter;
}

SqlParameter Bytes(enum_field_types type, std::string_view bytes) {
  SqlParameter parameter;
  parameter.buffer_type = type;
  parameter.bytes.assign(bytes);
  return parameter;
}

}  // namespace

ParameterType ParameterTypeOf(const MYSQL_FIELD& column) {
  const bool is_unsigned = (column.flags & UNSIGNED_FLAG) != 0;
  switch (column.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    // YEAR is bound as an integer, the same as the other integer types.
    case MYSQL_TYPE_YEAR:
      return is_unsigned ? ParameterType::kUnsigned : ParameterType::kSigned;
    case MYSQL_TYPE_BIT:
      return ParameterType::kBit;
    case MYSQL_TYPE_FLOAT:
      return ParameterType::kFloat;
    case MYSQL_TYPE_DOUBLE:
      return ParameterType::kDouble;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return ParameterType::kDecimal;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return ParameterType::kDate;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return ParameterType::kDateTime;
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return ParameterType::kTime;
    case MYSQL_TYPE_GEOMETRY:
      return ParameterType::kBytes;
    default:  // character and blob columns, ENUM, SET, JSON, and types newer than these
      return column.charsetnr == kBinaryCharset ? ParameterType::kBytes : ParameterType::kText;
  }
}

std::string_view ParameterTypeName(ParameterType type) {
  switch (type) {
    case ParameterType::kSigned:
      return "INTEGER";
    case ParameterType::kUnsigned:
      return "INTEGER UNSIGNED";
    case ParameterType::kBit:
      return "BIT";
    case ParameterType::kFloat:
      return "FLOAT";
    case ParameterType::kDouble:
      return "DOUBLE";
    case ParameterType::kDecimal:
      return "DECIMAL";
    case ParameterType::kDate:
      return "DATE";
    case ParameterType::kDateTime:
      return "DATETIME";
    case ParameterType::kTime:
      return "TIME";
    case ParameterType::kText:
      return "text";
    case ParameterType::kBytes:
      return "binary";
  }
  // Reached only when type holds a value outside the enumerators.
  return "";
}

std::size_t SqlParameter::WireSize() const {
  switch (buffer_type) {
    // NULL adds no value bytes; 8 covers an integer or a double. A temporal value takes at most a
    // length byte plus 12. Other values count their bytes plus 9, the longest length prefix.
    case MYSQL_TYPE_NULL:
      return 0;
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_DOUBLE:
      return 8;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIME:
      return 13;
    default:
      return bytes.size() + 9;
  }
}

SqlParameter ParameterFromServerText(ParameterType type, std::string_view text) {
  switch (type) {
    case ParameterType::kSigned: {
      std::int64_t value = 0;
      if (!ParseWhole(text, value)) Refuse(type, text);
      // The cast keeps the bits, so -5 becomes 2^64-5, and Integer marks it as signed.
      return Integer(static_cast<std::uint64_t>(value), false);
    }
    case ParameterType::kUnsigned:
    // BIT arrives here as decimal digits, produced by ParameterFromFetched, and is bound as an
    // unsigned integer.
    case ParameterType::kBit: {
      std::uint64_t value = 0;
      if (!ParseWhole(text, value)) Refuse(type, text);
      return Integer(value, true);
    }
    case ParameterType::kFloat:
    case ParameterType::kDouble: {
      SqlParameter parameter;
      parameter.buffer_type = MYSQL_TYPE_DOUBLE;
      const auto [ptr, ec] =
          std::from_chars(text.data(), text.data() + text.size(), parameter.number);
      // An empty text is refused, as are overflow and non-finite results such as "inf" or "nan",
      // which from_chars can parse.
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() ||
          !std::isfinite(parameter.number)) {
        Refuse(type, text);
      }
      return parameter;
    }
    case ParameterType::kDecimal:
      if (!IsDecimalText(text)) Refuse(type, text);
      return Bytes(MYSQL_TYPE_NEWDECIMAL, text);
    case ParameterType::kDate:
    case ParameterType::kDateTime: {
      SqlParameter parameter;
      if (!ParseDateTime(text, parameter.time)) Refuse(type, text);
      // A 10-character text gives DATE and a longer one gives DATETIME, whichever of kDate or
      // kDateTime the column is.
      parameter.buffer_type =
          parameter.time.time_type == MYSQL_TIMESTAMP_DATE ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
      return parameter;
    }
    case ParameterType::kTime: {
      SqlParameter parameter;
      parameter.buffer_type = MYSQL_TYPE_TIME;
      if (!ParseTime(text, parameter.time)) Refuse(type, text);
      return parameter;
    }
    case ParameterType::kText:
      // Text is bound as the caller's bytes; conversion to TIS-620 must already have happened.
      return Bytes(MYSQL_TYPE_STRING, text);
    case ParameterType::kBytes:
      return Bytes(MYSQL_TYPE_BLOB, text);
  }
  // Reached only for a type outside the enumerators; Refuse never returns, so no return statement
  // follows.
  Refuse(type, text);
}

SqlParameter ParameterFromDelta(ParameterType type, const std::optional<SqlValue>& value) {
  if (!value) return SqlParameter();
  if (type == ParameterType::kBytes) return Bytes(MYSQL_TYPE_BLOB, value->text);
  // A binary delta value goes unchanged to kBytes and kText columns, and is refused for every
  // other type.
  if (value->is_binary && type != ParameterType::kText) Refuse(type, "(binary value)");
  if (type == ParameterType::kText) {
    // A Binary field written to a text column keeps its bytes; text is converted.
    return Bytes(MYSQL_TYPE_STRING,
                 value->is_binary ? value->text : Tis620Codec::Instance().Encode(value->text));
  }
  // Numbers, dates and times parse the delta's text directly, without TIS-620 conversion.
  return ParameterFromServerText(type, value->text);
}

SqlParameter ParameterFromFetched(ParameterType type, const std::optional<std::string>& raw) {
  if (!raw) return SqlParameter();
  // The text protocol returns BIT as raw bytes; FormatBit turns them into the digits that the kBit
  // parse reads as unsigned.
  if (type == ParameterType::kBit) {
    std::string number;
    FormatBit(*raw, number);
    return ParameterFromServerText(type, number);
  }
  return ParameterFromServerText(type, *raw);
}

}  // namespace zem
