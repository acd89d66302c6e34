// How MySQL result columns become data-packet fields, and how their values are written.
//
// The map (docs/packet-format.md has the full table): integers to i2/i4/i8 by range (BIGINT
// UNSIGNED to fixedFMT 20), FLOAT/DOUBLE to r8, DECIMAL to fixedFMT, DATE/DATETIME/TIMESTAMP/TIME
// to date/dateTime/time, character columns of up to 255 characters to string.uni, longer ones and
// TEXT to bin.hex WideText, binary columns to bin.hex Binary. No integer becomes a Boolean.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>
#include <vector>

#include "packet/data_packet_writer.h"

namespace zem {

// How a column's text-protocol value is turned into its packet form.
enum class ValueForm {
  kVerbatim,  // integers and decimals: the server's text is already the packet's
  kFloat,     // shortest round-trip decimal
  kDate,
  kDateTime,
  kTime,
  kText,    // tis620 text, decoded to UTF-8
  kBinary,  // bytes, base64
  kBit,     // BIT(n): big-endian bytes, written as an unsigned integer
};

struct ColumnMapping {
  FieldDef field;
  ValueForm form = ValueForm::kText;
};

// name is the column's name already decoded to UTF-8.
ColumnMapping MapColumn(const MYSQL_FIELD& column, std::string name);
// Maps every column of a result, decoding the names from tis620.
std::vector<ColumnMapping> MapColumns(const MYSQL_FIELD* columns, unsigned count);

// Each writes the packet form of value into out (cleared first) and returns false when the field
// type cannot hold the value (zero dates, TIME outside 00:00:00..23:59:59); the value is then
// written as NULL.
bool FormatDate(std::string_view value, std::string& out);
bool FormatDateTime(std::string_view value, std::string& out);
bool FormatTime(std::string_view value, std::string& out);
bool FormatFloat(std::string_view value, std::string& out);
bool FormatBit(std::string_view value, std::string& out);

// The packet form of any value of a column with this form (text decoded from tis620, bytes in
// base64); false when the type cannot hold it.
bool FormatPacketValue(ValueForm form, std::string_view value, std::string& out);

}  // namespace zem
