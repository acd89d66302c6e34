// Reader of the XML data-packet form: the structure of a result or delta packet, values as text.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "packet/field_type.h"

namespace zem {

// A packet that cannot be read. The message says what is wrong and where (field or row number).
class PacketFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PacketField {
  std::string attrname;  // the attribute name used in ROW elements
  std::string name;      // the column's own name: fieldname when present, else attrname
  FieldType type = FieldType::kString;
  int width = 0;
  int decimals = 0;
};

struct PacketRow {
  int row_state = 0;  // 0 when the row has no RowState attribute
  // One entry per field, in field order; nullopt where the attribute is absent (NULL).
  // Texts are the attribute values with XML entities and character references resolved and
  // Control Pictures turned back into the control characters they stand for
  // (RestoreControlCharacters), still in packet form (a date is "yyyymmdd", a Binary value is
  // base64).
  std::vector<std::optional<std::string>> values;
};

struct ParsedPacket {
  std::vector<PacketField> fields;
  std::vector<PacketRow> rows;
};

// Reads a whole packet. FIELD attributes (attrname, fieldname, fieldtype, WIDTH, DECIMALS,
// SUBTYPE) are matched ignoring letter case, as client libraries differ. Field types that other
// client libraries write are mapped to the nearest FieldType (see docs/packet-format.md).
// Every attribute value (fieldname included) is read as AppendXmlAttributeText writes it; the
// references to control characters that XML 1.0 forbids ("&#1;"), which other writers use, are
// accepted too. Throws PacketFormatError for anything that is not such a packet.
ParsedPacket ReadDataPacket(std::string_view packet);

}  // namespace zem
