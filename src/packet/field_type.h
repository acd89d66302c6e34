// Column types of the data-packet form and how a FIELD element names them.
#pragma once

#include <optional>
#include <string_view>

namespace zem {

enum class FieldType {
  kInt16,     // "i2"
  kInt32,     // "i4"
  kInt64,     // "i8"
  kFloat64,   // "r8": shortest decimal text that reads back to the same double
  kFixed,     // "fixedFMT": exact decimal text, WIDTH digits, DECIMALS after the point
  kDate,      // "date": yyyymmdd
  kDateTime,  // "dateTime": yyyymmddThh:nn:sszzz
  kTime,      // "time": hh:nn:sszzz
  kString,    // "string.uni": text of at most WIDTH characters
  kWideText,  // "bin.hex" SUBTYPE "WideText": text of any length (memo)
  kBinary,    // "bin.hex" SUBTYPE "Binary": bytes, base64 in the packet
};

// The fieldtype attribute's value.
std::string_view FieldTypeName(FieldType type);
// The SUBTYPE attribute's value, empty where the type has none.
std::string_view FieldSubtype(FieldType type);
// The type named by a fieldtype and SUBTYPE pair (both compared ignoring case), if known. Besides
// the names above it maps the types other client libraries write to the nearest FieldType:
// "i1", "ui1", "boolean" -> kInt16 (a boolean's "TRUE"/"FALSE" are read as 1/0); "ui2" -> kInt32;
// "ui4" -> kInt64; "ui8" -> kFixed (the reader gives it WIDTH 20, DECIMALS 0); "r4" -> kFloat64;
// "fixed" -> kFixed; "SQLdateTime" -> kDateTime; "string" -> kString; "bin.hex" with SUBTYPE
// "Text" or "WideText" -> kWideText, with any other SUBTYPE or none -> kBinary. SUBTYPE matters
// only for bin.hex.
std::optional<FieldType> FieldTypeFromNames(std::string_view fieldtype, std::string_view subtype);

}  // namespace zem
