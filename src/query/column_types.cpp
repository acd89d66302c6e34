/*
 * Maps each MySQL result column to a packet field definition plus a ValueForm, and turns the
 * server's text-protocol values into packet text by that form. MapColumns decodes each column name
 * from TIS-620 and passes it to MapColumn. MapColumn picks type, width and decimals from the
 * column's type, unsigned flag, length and charset. FormatPacketValue then takes each value with
 * its mapping's form and dispatches to the Format functions. These write into out and return false
 * where the field type cannot hold the value.
 */
#include "query/column_types.h"

#include <mariadb_ctype.h>

#include <charconv>
#include <cstdint>

#include "packet/xml_text.h"
#include "query/tis620_codec.h"
#include "text/ascii.h"

namespace zem {
namespace {

// Charset number of binary columns; such columns become base64 bytes rather than decoded text.
constexpr unsigned kBinaryCharset = 63;
// Longest character count still written as string.uni; longer columns become WideText.
constexpr int kLongestString = 255;

unsigned MaxBytesPerChar(unsigned charset_number) {
  const MARIADB_CHARSET_INFO* info = mariadb_get_charset_by_nr(charset_number);
  // An unknown charset or a zero char_maxlen counts as one byte per character, which also keeps
  // CharacterColumn's division from dividing by zero.
  return info != nullptr && info->char_maxlen > 0 ? info->char_maxlen : 1;
}

ColumnMapping Field(std::string name, FieldType type, ValueForm form, int width = 0,
                    int decimals = 0) {
  return ColumnMapping{FieldDef{std::move(name), type, width, decimals}, form};
}

// Character or binary column: bytes with the binary charset, short text, or long text.
ColumnMapping CharacterColumn(const MYSQL_FIELD& column, std::string name, bool is_blob) {
  if (column.charsetnr == kBinaryCharset) {
    return Field(std::move(name), FieldType::kBinary, ValueForm::kBinary);
  }
  // column.length counts bytes: a length of 300 in a charset of up to 3 bytes per character gives
  // 100 characters.
  const unsigned long characters = column.length / MaxBytesPerChar(column.charsetnr);
  if (is_blob || characters > static_cast<unsigned long>(kLongestString)) {
    return Field(std::move(name), FieldType::kWideText, ValueForm::kText);
  }
  // A column of length 0 still gets WIDTH 1.
  const int width = characters == 0 ? 1 : static_cast<int>(characters);
  return Field(std::move(name), FieldType::kString, ValueForm::kText, width);
}

// Appends the first three digits of an optional ".ffffff" fraction ("000" when absent).
bool AppendMilliseconds(std::string_view fraction, std::string& out) {
  if (fraction.empty()) {
    out.append("000");
    return true;
  }
  // A fraction is accepted only as '.' followed by digits. Longer fractions are cut and shorter
  // ones padded: ".5" gives "500", and ".123456" gives "123".
  if (fraction.front() != '.' || !IsAsciiDigits(fraction.substr(1))) return false;
  std::string digits(fraction.substr(1));
  digits.resize(3, '0');
  out.append(digits);
  return true;
}

// "hh:mm:ss[.ffffff]" with hours 00..23 -> "hh:mm:sszzz".
bool AppendClock(std::string_view value, std::string& out) {
  // The value must start with "hh:mm:ss" and two-digit hours; a negative TIME or one of 100 hours
  // or more already fails here.
  if (value.size() < 8 || value[2] != ':' || value[5] != ':') return false;
  const std::string_view hours = value.substr(0, 2);
  if (!IsAsciiDigits(hours) || !IsAsciiDigits(value.substr(3, 2)) || !IsAsciiDigits(value.substr(6, 2))) {
    return false;
  }
  // Both sides are two ASCII digits, so comparing them as strings orders them as numbers: "24" >
  // "23" is refused.
  if (hours > "23") return false;
  out.append(value.substr(0, 8));
  return AppendMilliseconds(value.substr(8), out);
}

// "yyyy-mm-dd" -> "yyyymmdd"; zero months or days cannot be held by a date.
bool AppendDate(std::string_view value, std::string& out) {
  if (value.size() < 10 || value[4] != '-' || value[7] != '-') return false;
  const std::string_view year = value.substr(0, 4);
  const std::string_view month = value.substr(5, 2);
  const std::string_view day = value.substr(8, 2);
  if (!IsAsciiDigits(year) || !IsAsciiDigits(month) || !IsAsciiDigits(day)) return false;
  // A zero year, month or day is refused, so zero dates return false.
  if (year == "0000" || month == "00" || day == "00") return false;
  out.append(year).append(month).append(day);
  return true;
}

}  // namespace

ColumnMapping MapColumn(const MYSQL_FIELD& column, std::string name) {
  const bool is_unsigned = (column.flags & UNSIGNED_FLAG) != 0;
  switch (column.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_YEAR:
      // The server's text of a TINYINT or YEAR fits in i2 and is copied as it is.
      return Field(std::move(name), FieldType::kInt16, ValueForm::kVerbatim);
    case MYSQL_TYPE_SHORT:
      return Field(std::move(name), is_unsigned ? FieldType::kInt32 : FieldType::kInt16,
                   ValueForm::kVerbatim);
    case MYSQL_TYPE_INT24:
      return Field(std::move(name), FieldType::kInt32, ValueForm::kVerbatim);
    case MYSQL_TYPE_LONG:
      return Field(std::move(name), is_unsigned ? FieldType::kInt64 : FieldType::kInt32,
                   ValueForm::kVerbatim);
    case MYSQL_TYPE_LONGLONG:
      if (is_unsigned)
        return Field(std::move(name), FieldType::kFixed, ValueForm::kVerbatim, 20, 0);
      return Field(std::move(name), FieldType::kInt64, ValueForm::kVerbatim);
    case MYSQL_TYPE_BIT:
      // A BIT of 64 bits can pass the int64 range, so it goes to fixedFMT 20; shorter BIT columns
      // fit in i8.
      if (column.length >= 64) {
        return Field(std::move(name), FieldType::kFixed, ValueForm::kBit, 20, 0);
      }
      return Field(std::move(name), FieldType::kInt64, ValueForm::kBit);
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return Field(std::move(name), FieldType::kFloat64, ValueForm::kFloat);
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: {
      // The display length counts the sign and the decimal point besides the digits.
      int digits =
          static_cast<int>(column.length) - (column.decimals > 0 ? 1 : 0) - (is_unsigned ? 0 : 1);
      // Raised to at least 1 so that WIDTH is never zero or negative.
      if (digits < 1) digits = 1;
      return Field(std::move(name), FieldType::kFixed, ValueForm::kVerbatim, digits,
                   static_cast<int>(column.decimals));
    }
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return Field(std::move(name), FieldType::kDate, ValueForm::kDate);
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return Field(std::move(name), FieldType::kDateTime, ValueForm::kDateTime);
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return Field(std::move(name), FieldType::kTime, ValueForm::kTime);
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_JSON:
      return CharacterColumn(column, std::move(name), /*is_blob=*/true);
    case MYSQL_TYPE_NULL:  // SELECT NULL: a column that only ever holds NULL
      return Field(std::move(name), FieldType::kString, ValueForm::kText, 1);
    case MYSQL_TYPE_GEOMETRY:
      return Field(std::move(name), FieldType::kBinary, ValueForm::kBinary);
    default:  // CHAR, VARCHAR, ENUM, SET and anything newer the server may send
      return CharacterColumn(column, std::move(name), /*is_blob=*/false);
  }
}

std::vector<ColumnMapping> MapColumns(const MYSQL_FIELD* columns, unsigned count) {
  std::vector<ColumnMapping> mappings;
  mappings.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    std::string name;
    // Column names come from the server in TIS-620 and are decoded to UTF-8 before mapping.
    Tis620Codec::Instance().DecodeAppend(std::string_view(columns[i].name, columns[i].name_length),
                                         name);
    mappings.push_back(MapColumn(columns[i], std::move(name)));
  }
  return mappings;
}

bool FormatDate(std::string_view value, std::string& out) {
  out.clear();
  // The length check makes "yyyy-mm-dd" the whole value, since AppendDate looks only at the first
  // ten characters.
  return value.size() == 10 && AppendDate(value, out);
}

bool FormatDateTime(std::string_view value, std::string& out) {
  out.clear();
  // The date part and the clock part are joined by 'T', giving yyyymmddThh:nn:sszzz; a false from
  // either part fails the whole value.
  if (value.size() < 19 || value[10] != ' ' || !AppendDate(value.substr(0, 10), out)) return false;
  out.push_back('T');
  return AppendClock(value.substr(11), out);
}

bool FormatTime(std::string_view value, std::string& out) {
  out.clear();
  return AppendClock(value, out);
}

bool FormatFloat(std::string_view value, std::string& out) {
  out.clear();
  double number = 0;
  const auto parsed = std::from_chars(value.data(), value.data() + value.size(), number);
  // Only a parse that uses up the whole text is reformatted; any other text is kept as the server
  // sent it, and the result is still true.
  if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size()) {
    out.assign(value);  // "inf" and the like: keep the server's text rather than lose it
    return true;
  }
  char buffer[32];
  // to_chars without a format writes the shortest text that reads back to the same double.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.assign(buffer, written.ptr);
  return true;
}

bool FormatBit(std::string_view value, std::string& out) {
  std::uint64_t number = 0;
  // The bytes are read big-endian: "\x01\x02" gives 0x0102 = 258.
  for (char byte : value) number = (number << 8) | static_cast<unsigned char>(byte);
  char buffer[24];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.assign(buffer, written.ptr);
  return true;
}

bool FormatPacketValue(ValueForm form, std::string_view value, std::string& out) {
  switch (form) {
    case ValueForm::kVerbatim:
      // Integer and decimal text from the server is already in the packet's form.
      out.assign(value);
      return true;
    case ValueForm::kBinary:
      out.clear();
      AppendBase64(out, value);
      return true;
    case ValueForm::kText:
      out.clear();
      Tis620Codec::Instance().DecodeAppend(value, out);
      return true;
    case ValueForm::kFloat:
      return FormatFloat(value, out);
    case ValueForm::kDate:
      return FormatDate(value, out);
    case ValueForm::kDateTime:
      return FormatDateTime(value, out);
    case ValueForm::kTime:
      return FormatTime(value, out);
    case ValueForm::kBit:
      return FormatBit(value, out);
  }
  // Reached only for a value outside the enumerators.
  return false;
}

}  // namespace zem
