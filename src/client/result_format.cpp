/*
 * Turns a data packet into printed text. FormatResult answers an empty packet with "OK" and
 * returns XML as the raw bytes; otherwise it parses the packet once with ReadDataPacket and hands
 * the fields and rows to the table, CSV or JSON formatter. Each formatter passes every non-NULL
 * value through ShownValue, which rewrites the packet's compact date and time texts into ISO-8601
 * and leaves any other text as it is. The table formatter measures cells with DisplayWidth, which
 * decodes UTF-8 and counts zero, one or two columns per code point, so columns stay aligned for
 * Thai, combining and East Asian text. No state is kept between calls.
 */
#include "client/result_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "packet/data_packet_reader.h"
#include "packet/field_type.h"
#include "text/utf8.h"

namespace zem {
namespace {

// Checks each digit group of the date and time texts; an empty text is rejected, so a zero-length
// slice never passes as a number.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "yyyymmdd" -> "yyyy-mm-dd".
std::optional<std::string> IsoDate(std::string_view text) {
  // Only the exact eight-digit form converts: "20261216" becomes "2026-12-16", while "2026-12-16"
  // or "2026121a" gives nullopt and the caller keeps the text. Month and day are not
  // range-checked, so "20261399" becomes "2026-13-99".
  if (text.size() != 8 || !AllDigits(text)) return std::nullopt;
  return std::string(text.substr(0, 4)) + "-" + std::string(text.substr(4, 2)) + "-" +
         std::string(text.substr(6, 2));
}

// "hh:nn:sszzz" -> "hh:nn:ss.zzz".
std::optional<std::string> IsoTime(std::string_view text) {
  // The 11 characters are checked by position: colons at 2 and 5, digits at 0-1, 3-4 and 6-10.
  // "21:05:09123" becomes "21:05:09.123"; the first eight characters are copied, then a dot, then
  // the last three.
  if (text.size() != 11 || text[2] != ':' || text[5] != ':' || !AllDigits(text.substr(0, 2)) ||
      !AllDigits(text.substr(3, 2)) || !AllDigits(text.substr(6, 5))) {
    return std::nullopt;
  }
  return std::string(text.substr(0, 8)) + "." + std::string(text.substr(8, 3));
}

// The value as the table, CSV and JSON show it: dates and times in ISO-8601, the rest unchanged.
std::string ShownValue(FieldType type, const std::string& value) {
  std::optional<std::string> iso;
  switch (type) {
    case FieldType::kDate:
      iso = IsoDate(value);
      break;
    case FieldType::kTime:
      iso = IsoTime(value);
      break;
    case FieldType::kDateTime:
      // A dateTime text is 20 characters: eight date digits, 'T' at index 8, then the 11-character
      // time from index 9. "20261216T21:05:09123" becomes "2026-12-16T21:05:09.123"; if either
      // half fails, iso stays empty and the original text is shown.
      if (value.size() == 20 && value[8] == 'T') {
        auto date = IsoDate(std::string_view(value).substr(0, 8));
        auto time = IsoTime(std::string_view(value).substr(9));
        if (date && time) iso = *date + "T" + *time;
      }
      break;
    default:
      break;
  }
  return iso ? *iso : value;
}

// Used only to right-align table columns; kFixed counts here even though JSON writes it as a
// string.
bool IsNumeric(FieldType type) {
  return type == FieldType::kInt16 || type == FieldType::kInt32 || type == FieldType::kInt64 ||
         type == FieldType::kFloat64 || type == FieldType::kFixed;
}

// ---- table ----

// A cell on one terminal line: control characters (a memo's line breaks, tabs) as visible
// escapes, so that a row stays one line and the columns stay aligned.
std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // DEL and the other control bytes below 0x20 become \xNN, so byte 0x1b shows as "\x1b";
        // bytes 0x80 and above pass through, so UTF-8 text is kept.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Pads by display width, not byte count: a two-byte "é" takes one column, so width 4 adds three
// spaces. Text wider than width gets no padding and is never cut.
void AppendPadded(std::string& out, const std::string& text, std::size_t width, bool right) {
  const std::size_t shown = DisplayWidth(text);
  const std::size_t pad = width > shown ? width - shown : 0;
  if (right) out.append(pad, ' ');
  out += text;
  if (!right) out.append(pad, ' ');
}

// All cells are built before anything is written, because each column's width is its widest cell,
// header included. Each row must hold one value per field, since values[c] is read for every
// field.
std::string FormatTable(const ParsedPacket& parsed) {
  const std::size_t columns = parsed.fields.size();
  std::vector<std::vector<std::string>> cells;
  cells.reserve(parsed.rows.size());
  std::vector<std::size_t> widths(columns, 0);
  for (std::size_t c = 0; c < columns; ++c) {
    widths[c] = DisplayWidth(OneLine(parsed.fields[c].name));
  }
  for (const PacketRow& row : parsed.rows) {
    std::vector<std::string>& line = cells.emplace_back();
    for (std::size_t c = 0; c < columns; ++c) {
      const auto& value = row.values[c];
      // NULL prints as the word "NULL", while an empty text prints as a blank cell.
      line.push_back(value ? OneLine(ShownValue(parsed.fields[c].type, *value)) : "NULL");
      widths[c] = std::max(widths[c], DisplayWidth(line.back()));
    }
  }
  std::string out;
  // A left-aligned last column is padded to its width; trimming the trailing spaces keeps lines
  // free of trailing blanks.
  auto end_line = [&out] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
  };
  for (std::size_t c = 0; c < columns; ++c) {
    if (c > 0) out += " | ";
    AppendPadded(out, OneLine(parsed.fields[c].name), widths[c], false);
  }
  end_line();
  // The rule uses "-+-" to line up under the " | " separators and ends in dashes, so it needs no
  // trimming.
  for (std::size_t c = 0; c < columns; ++c) {
    if (c > 0) out += "-+-";
    out.append(widths[c], '-');
  }
  out += '\n';
  for (const auto& line : cells) {
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) out += " | ";
      AppendPadded(out, line[c], widths[c], IsNumeric(parsed.fields[c].type));
    }
    end_line();
  }
  const std::size_t n = parsed.rows.size();
  // "(1 row)" for one row, "(n rows)" otherwise, including "(0 rows)".
  out += "(" + std::to_string(n) + (n == 1 ? " row)\n" : " rows)\n");
  return out;
}

// ---- CSV ----

void AppendCsvField(std::string& out, const std::string& text) {
  // A field is quoted only when it holds a comma, quote, CR or LF; inside the quotes each quote is
  // doubled, so a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Every line, header included, ends in CRLF.
std::string FormatCsv(const ParsedPacket& parsed) {
  std::string out;
  for (std::size_t c = 0; c < parsed.fields.size(); ++c) {
    if (c > 0) out += ',';
    AppendCsvField(out, parsed.fields[c].name);
  }
  out += "\r\n";
  for (const PacketRow& row : parsed.rows) {
    for (std::size_t c = 0; c < parsed.fields.size(); ++c) {
      if (c > 0) out += ',';
      // NULL is an empty unquoted field; an empty text is "" so the two stay apart.
      if (!row.values[c]) continue;
      const std::string shown = ShownValue(parsed.fields[c].type, *row.values[c]);
      if (shown.empty()) {
        out += "\"\"";
      } else {
        AppendCsvField(out, shown);
      }
    }
    out += "\r\n";
  }
  return out;
}

// ---- JSON ----

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// An integer's packet text as a JSON number; false when it is not an int64.
bool AppendJsonInteger(std::string& out, const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no leading '+' or whitespace, and the whole text must be used: "007" parses
  // to 7 and prints as 7, while " 7", "7.0" or a value beyond int64 fails and falls back to a
  // quoted string.
  auto [next, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || next != end) return false;
  out += std::to_string(value);
  return true;
}

// A double's packet text as a JSON number (shortest round-trip form); false when it is not a
// finite number, which JSON cannot write.
bool AppendJsonDouble(std::string& out, const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [next, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || next != end || !std::isfinite(value)) return false;
  char buffer[64];
  // to_chars without a format gives the shortest text that reads back to the same double, so
  // "0.10" prints as 0.1; 64 bytes holds any double.
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, written.ptr);
  return true;
}

// Only i2/i4/i8 and r8 try a bare number; a failed parse drops to the string path, and every other
// type, kFixed included, is written as its ShownValue string.
void AppendJsonValue(std::string& out, FieldType type, const std::string& value) {
  switch (type) {
    case FieldType::kInt16:
    case FieldType::kInt32:
    case FieldType::kInt64:
      if (AppendJsonInteger(out, value)) return;
      break;
    case FieldType::kFloat64:
      if (AppendJsonDouble(out, value)) return;
      break;
    default:
      break;
  }
  AppendJsonString(out, ShownValue(type, value));
}

std::string FormatJson(const ParsedPacket& parsed) {
  // An empty result is "[]" on one line; otherwise each row object sits on its own line, with a
  // comma after every row but the last.
  if (parsed.rows.empty()) return "[]\n";
  std::string out = "[\n";
  for (std::size_t r = 0; r < parsed.rows.size(); ++r) {
    out += "  {";
    for (std::size_t c = 0; c < parsed.fields.size(); ++c) {
      if (c > 0) out += ", ";
      AppendJsonString(out, parsed.fields[c].name);
      out += ": ";
      const auto& value = parsed.rows[r].values[c];
      if (value) {
        AppendJsonValue(out, parsed.fields[c].type, *value);
      } else {
        out += "null";
      }
    }
    out += r + 1 < parsed.rows.size() ? "},\n" : "}\n";
  }
  out += "]\n";
  return out;
}

// Code points in these ranges take no column; the Thai marks and U+0300..U+036F are the combining
// marks listed in the header.
bool IsZeroWidth(char32_t code) {
  return code == 0x0E31 || (code >= 0x0E34 && code <= 0x0E3A) ||
         (code >= 0x0E47 && code <= 0x0E4E) || (code >= 0x0300 && code <= 0x036F) ||
         code == 0x200B || code == 0x200C || code == 0x200D;
}

// Code points in these ranges take two columns.
bool IsWide(char32_t code) {
  return (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
         (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
         (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
         (code >= 0xFFE0 && code <= 0xFFE6) || (code >= 0x1F300 && code <= 0x1FAFF) ||
         (code >= 0x20000 && code <= 0x3FFFD);
}

}  // namespace

// An exact, case-sensitive match: "CSV" or "Json" gives nullopt.
std::optional<ResultFormat> ResultFormatFromName(std::string_view name) {
  if (name == "table") return ResultFormat::kTable;
  if (name == "csv") return ResultFormat::kCsv;
  if (name == "json") return ResultFormat::kJson;
  if (name == "xml") return ResultFormat::kXml;
  return std::nullopt;
}

// The empty check comes first, so a command's empty result is "OK\n" even for XML. XML then
// returns the bytes without parsing and cannot throw; the other formats may throw
// PacketFormatError from ReadDataPacket.
std::string FormatResult(std::string_view packet, ResultFormat format) {
  if (packet.empty()) return "OK\n";
  if (format == ResultFormat::kXml) return std::string(packet);
  const ParsedPacket parsed = ReadDataPacket(packet);
  switch (format) {
    case ResultFormat::kCsv:
      return FormatCsv(parsed);
    case ResultFormat::kJson:
      return FormatJson(parsed);
    default:
      return FormatTable(parsed);
  }
}

// DecodeUtf8 returns 0 for a byte that does not start a valid sequence; that byte counts one
// column and the scan moves on by one byte, so the loop always advances. "日本" counts 4; "e"
// followed by U+0301 counts 1.
std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    char32_t code = 0;
    const std::size_t length = DecodeUtf8(text, offset, code);
    if (length == 0) {
      ++width;
      ++offset;
      continue;
    }
    offset += length;
    if (IsZeroWidth(code)) continue;
    width += IsWide(code) ? 2 : 1;
  }
  return width;
}

}  // namespace zem
