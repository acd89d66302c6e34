// The text zem-client prints for a query's result: a data packet (docs/packet-format.md) turned
// into a terminal table, CSV, JSON, or left as the packet's own XML.
//
//   std::string text = FormatResult(client.Kelto_GetDataset(sql), ResultFormat::kCsv);
//
// An empty packet (the statement was a command) formats as "OK\n" in every format.
//
// Values: dates and times are shown in ISO-8601 ("2026-12-16", "2026-12-16T21:05:09.123",
// "21:05:09.123") in the table, CSV and JSON; a value whose text is not the packet's form is
// shown as it is. Binary values stay base64.
//
// Thread-safe: no state. Failure: throws PacketFormatError (data_packet_reader.h) when the packet
// cannot be read; the XML format returns the bytes unchanged and never throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zem {

enum class ResultFormat {
  kTable,  // columns aligned by display width, NULL as "NULL", then "(n rows)"
  kCsv,    // RFC 4180: CRLF line ends, a header row, NULL as an empty unquoted field
  kJson,   // an array of objects keyed by column name, values typed (see FormatResult)
  kXml,    // the packet's bytes unchanged
};

// "table", "csv", "json" or "xml" (exact spelling); nullopt for any other name.
std::optional<ResultFormat> ResultFormatFromName(std::string_view name);

// The text of packet in format. JSON values: i2/i4/i8 and r8 are JSON numbers (a text that is
// not a number stays a string); fixedFMT is a string, so that no digit is lost to a double;
// date/dateTime/time are ISO-8601 strings; Binary is a base64 string; text is a string; NULL is
// null. Integers are parsed (a ZEROFILL "007" becomes 7, valid JSON).
std::string FormatResult(std::string_view packet, ResultFormat format);

// The number of terminal columns text takes: one per character, except zero for combining marks
// (the Thai vowel and tone marks U+0E31, U+0E34..U+0E3A, U+0E47..U+0E4E, and U+0300..U+036F) and
// two for East Asian wide characters. A byte that is not UTF-8 counts one.
std::size_t DisplayWidth(std::string_view text);

}  // namespace zem
