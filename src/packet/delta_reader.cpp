/*
 * Turns a delta packet into a list of typed changes ready to be bound as statement parameters.
 * ReadDelta reads the packet with ReadDataPacket, then walks its rows by RowState. A 4 row becomes
 * an insert and a 2 row a delete, a 1 row is joined with the 8 row right after it into a modify,
 * and rows without RowState are dropped. ConvertRow and Convert check each value against its
 * field's type and rewrite dates and times into SQL form, and ToSqlValue offers the same
 * conversion for one value. Any bad row or value throws before a Delta is returned.
 */
#include "packet/delta_reader.h"

#include <charconv>
#include <cmath>

#include "packet/data_packet_writer.h"
#include "packet/xml_text.h"
#include "text/ascii.h"

namespace zem {
namespace {

// Callers pass only checked ASCII digits, four at most, so the value cannot overflow; "0229" gives
// 229.
int Number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// The value as a message shows it: quoted, long values cut (on a UTF-8 character boundary).
std::string Shown(std::string_view value) {
  constexpr size_t kLongest = 60;
  std::string shown = "\"";
  if (value.size() <= kLongest) {
    shown.append(value);
  } else {
    // value[cut] is the first byte left out. Stepping back over continuation bytes (10xxxxxx)
    // keeps a multi-byte character whole: for a 3-byte character starting at byte 59, the cut
    // falls before byte 59.
    size_t cut = kLongest;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    shown.append(value.substr(0, cut)).append("...");
  }
  shown.push_back('"');
  return shown;
}

// "yyyymmdd" -> "yyyy-mm-dd", the day checked against its month.
bool ConvertDate(std::string_view text, std::string& out) {
  if (text.size() != 8 || !IsAsciiDigits(text)) return false;
  const int year = Number(text.substr(0, 4));
  const int month = Number(text.substr(4, 2));
  const int day = Number(text.substr(6, 2));
  if (month < 1 || month > 12 || day < 1) return false;
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 20000229 is accepted, but 19000229 is not, since 1900 is divisible by 100
  // but not by 400.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // Appends rather than assigns, which the date-and-time case relies on to add the time after the
  // date.
  out.append(text.substr(0, 4)).append("-").append(text.substr(4, 2)).append("-");
  out.append(text.substr(6, 2));
  return true;
}

// "hh:nn:ss" or "hh:nn:sszzz" -> "hh:nn:ss" or "hh:nn:ss.zzz", a time of day.
bool ConvertTime(std::string_view text, std::string& out) {
  // The length is checked first, so the fixed indexes below stay inside the text.
  if ((text.size() != 8 && text.size() != 11) || text[2] != ':' || text[5] != ':') return false;
  const std::string_view hours = text.substr(0, 2);
  const std::string_view minutes = text.substr(3, 2);
  const std::string_view seconds = text.substr(6, 2);
  // Empty for the 8-character form and three characters for the 11-character one, so "21:05:09123"
  // becomes "21:05:09.123".
  const std::string_view milliseconds = text.substr(8);
  if (!IsAsciiDigits(hours) || !IsAsciiDigits(minutes) || !IsAsciiDigits(seconds)) return false;
  if (Number(hours) > 23 || Number(minutes) > 59 || Number(seconds) > 59) return false;
  out.append(text.substr(0, 8));
  if (!milliseconds.empty()) {
    if (!IsAsciiDigits(milliseconds)) return false;
    out.append(".").append(milliseconds);
  }
  return true;
}

bool IsInteger(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return IsAsciiDigits(text);
}

bool IsDecimal(std::string_view text) {
  // Unlike IsInteger, only '-' is allowed as a sign. The first '.' splits the digits, so a second
  // '.' fails the digit check on the fraction.
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const size_t point = text.find('.');
  if (point == std::string_view::npos) return IsAsciiDigits(text);
  return IsAsciiDigits(text.substr(0, point)) && IsAsciiDigits(text.substr(point + 1));
}

bool IsFiniteDouble(std::string_view text) {
  double value = 0;
  // from_chars refuses a leading '+' and reports "1e999" as out of range. "inf" and "nan" parse
  // but fail isfinite.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size() &&
         std::isfinite(value);
}

// Converts value; row_number 0 leaves the row out of the message.
SqlValue Convert(const PacketField& field, std::string_view value, int row_number) {
  SqlValue result;
  const char* expected = nullptr;  // what the value should have been, on failure
  switch (field.type) {
    case FieldType::kInt16:
    case FieldType::kInt32:
    case FieldType::kInt64:
      // Booleans ("boolean" fields are read as kInt16) are written TRUE/FALSE.
      if (EqualsIgnoringCase(value, "TRUE")) {
        result.text = "1";
      } else if (EqualsIgnoringCase(value, "FALSE")) {
        result.text = "0";
      } else if (IsInteger(value)) {
        result.text = value;
      } else {
        expected = "an integer";
      }
      break;
    case FieldType::kFloat64:
      if (IsFiniteDouble(value)) {
        result.text = value;
      } else {
        expected = "a finite number (r8)";
      }
      break;
    case FieldType::kFixed:
      if (IsDecimal(value)) {
        result.text = value;
      } else {
        expected = "a decimal number (fixedFMT)";
      }
      break;
    case FieldType::kDate:
      if (!ConvertDate(value, result.text)) expected = "a date (yyyymmdd)";
      break;
    case FieldType::kDateTime: {
      // The 'T' must be the ninth byte, which also guarantees eight bytes of date before it.
      // "20261216T21:05:09123" becomes "2026-12-16 21:05:09.123", with a space added before the
      // time.
      const size_t t = value.find('T');
      if (t != 8 || !ConvertDate(value.substr(0, 8), result.text) ||
          !ConvertTime(value.substr(9), result.text.append(" "))) {
        expected = "a date and time (yyyymmddThh:nn:sszzz)";
      }
      break;
    }
    case FieldType::kTime:
      if (!ConvertTime(value, result.text)) expected = "a time (hh:nn:sszzz)";
      break;
    case FieldType::kString:
    case FieldType::kWideText:
      result.text = value;
      break;
    case FieldType::kBinary:
      result.is_binary = true;
      // text holds the decoded raw bytes, and is_binary marks them as bytes rather than UTF-8
      // text.
      if (!DecodeBase64(value, result.text)) expected = "base64";
      break;
  }
  if (expected != nullptr) {
    std::string message = "Field \"" + field.name + "\"";
    // ToSqlValue passes 0, so its messages name only the field.
    if (row_number > 0) message += " of row " + std::to_string(row_number);
    message += ": " + Shown(value) + " is not " + expected;
    throw PacketFormatError(message);
  }
  return result;
}

SqlRow ConvertRow(const std::vector<PacketField>& fields, const PacketRow& row, int row_number) {
  SqlRow result;
  result.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    if (row.values[i]) {
      result.emplace_back(Convert(fields[i], *row.values[i], row_number));
    } else {
      result.emplace_back(std::nullopt);
    }
  }
  return result;
}

}  // namespace

SqlValue ToSqlValue(const PacketField& field, std::string_view packet_value) {
  return Convert(field, packet_value, 0);
}

Delta ReadDelta(std::string_view packet) {
  ParsedPacket parsed = ReadDataPacket(packet);
  Delta delta;
  const std::vector<PacketField>& fields = parsed.fields;
  for (size_t i = 0; i < parsed.rows.size(); ++i) {
    const PacketRow& row = parsed.rows[i];
    const int number = static_cast<int>(i + 1);
    DeltaChange change;
    change.row_number = number;
    switch (row.row_state) {
      // Unchanged rows produce no change, but they still count in the row numbers of later rows.
      case 0:  // unchanged
        continue;
      case kRowStateInsert:
        change.kind = ChangeKind::kInsert;
        change.new_values = ConvertRow(fields, row, number);
        break;
      case kRowStateDelete:
        change.kind = ChangeKind::kDelete;
        change.old_values = ConvertRow(fields, row, number);
        break;
      case kRowStateModifyOriginal:
        // A modify takes two adjacent rows. The ++i below consumes the 8 row, so that row never
        // reaches the case that refuses a lone 8.
        if (i + 1 >= parsed.rows.size() || parsed.rows[i + 1].row_state != kRowStateModifyNew) {
          throw PacketFormatError("Row " + std::to_string(number) +
                                  " has RowState 1 (original) but the next row is not its "
                                  "modified row (RowState 8)");
        }
        change.kind = ChangeKind::kModify;
        change.old_values = ConvertRow(fields, row, number);
        // Messages about the new values give the 8 row's own number, while row_number keeps the
        // original row's number.
        change.new_values = ConvertRow(fields, parsed.rows[i + 1], number + 1);
        ++i;
        break;
      case kRowStateModifyNew:
        throw PacketFormatError("Row " + std::to_string(number) +
                                " has RowState 8 (modified) without an original row (RowState 1) "
                                "before it");
      default:
        throw PacketFormatError("Row " + std::to_string(number) + " has an unknown RowState " +
                                std::to_string(row.row_state));
    }
    delta.changes.push_back(std::move(change));
  }
  // Moved only after the loop, since fields refers to parsed.fields throughout it.
  delta.fields = std::move(parsed.fields);
  return delta;
}

}  // namespace zem
