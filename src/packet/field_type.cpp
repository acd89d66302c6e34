#include "packet/field_type.h"

#include <algorithm>

#include "packet/xml_text.h"

namespace zem {

std::string_view FieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::kInt16:
      return "i2";
    case FieldType::kInt32:
      return "i4";
    case FieldType::kInt64:
      return "i8";
    case FieldType::kFloat64:
      return "r8";
    case FieldType::kFixed:
      return "fixedFMT";
    case FieldType::kDate:
      return "date";
    case FieldType::kDateTime:
      return "dateTime";
    case FieldType::kTime:
      return "time";
    case FieldType::kString:
      return "string.uni";
    case FieldType::kWideText:
    case FieldType::kBinary:
      return "bin.hex";
  }
  return "";
}

std::string_view FieldSubtype(FieldType type) {
  switch (type) {
    case FieldType::kWideText:
      return "WideText";
    case FieldType::kBinary:
      return "Binary";
    default:
      return "";
  }
}

std::optional<FieldType> FieldTypeFromNames(std::string_view fieldtype, std::string_view subtype) {
  if (EqualsIgnoringCase(fieldtype, "bin.hex")) {
    if (EqualsIgnoringCase(subtype, "WideText") || EqualsIgnoringCase(subtype, "Text")) {
      return FieldType::kWideText;
    }
    return FieldType::kBinary;
  }
  struct Name {
    std::string_view name;
    FieldType type;
  };
  static constexpr Name kNames[] = {
      {"i2", FieldType::kInt16},
      {"i4", FieldType::kInt32},
      {"i8", FieldType::kInt64},
      {"r8", FieldType::kFloat64},
      {"fixedFMT", FieldType::kFixed},
      {"date", FieldType::kDate},
      {"dateTime", FieldType::kDateTime},
      {"time", FieldType::kTime},
      {"string.uni", FieldType::kString},
      // Written by other client libraries.
      {"i1", FieldType::kInt16},
      {"ui1", FieldType::kInt16},
      {"boolean", FieldType::kInt16},
      {"ui2", FieldType::kInt32},
      {"ui4", FieldType::kInt64},
      {"ui8", FieldType::kFixed},
      {"r4", FieldType::kFloat64},
      {"fixed", FieldType::kFixed},
      {"SQLdateTime", FieldType::kDateTime},
      {"string", FieldType::kString},
  };
  for (const Name& entry : kNames) {
    if (EqualsIgnoringCase(entry.name, fieldtype)) return entry.type;
  }
  return std::nullopt;
}

}  // namespace zem
