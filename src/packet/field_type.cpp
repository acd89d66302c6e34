/*
 * Translates between FieldType values and the fieldtype and SUBTYPE attribute names of a FIELD
 * element. FieldTypeName and FieldSubtype give the names written for a type. FieldTypeFromNames
 * reads them back in three steps, each ignoring case: the bin.hex case first, then the names
 * FieldTypeName gives, then an alias table.
 */
#include "packet/field_type.h"

#include "packet/xml_text.h"
#include "text/ascii.h"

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
  // Reached only for a value outside the enumerators, since every enumerator returns above.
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
  // bin.hex is checked first because two types share it and only SUBTYPE tells them apart; an
  // empty or unknown SUBTYPE gives kBinary.
  if (EqualsIgnoringCase(fieldtype, "bin.hex")) {
    if (EqualsIgnoringCase(subtype, "WideText") || EqualsIgnoringCase(subtype, "Text")) {
      return FieldType::kWideText;
    }
    return FieldType::kBinary;
  }
  static constexpr FieldType kOwnTypes[] = {
      FieldType::kInt16,    FieldType::kInt32, FieldType::kInt64,
      FieldType::kFloat64,  FieldType::kFixed, FieldType::kDate,
      FieldType::kDateTime, FieldType::kTime,  FieldType::kString};
  // Matching through FieldTypeName keeps the written and read names in one place.
  for (FieldType type : kOwnTypes) {
    if (EqualsIgnoringCase(FieldTypeName(type), fieldtype)) return type;
  }
  // Names that other client libraries write, read as the nearest type.
  struct Alias {
    std::string_view name;
    FieldType type;
  };
  static constexpr Alias kAliases[] = {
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
  for (const Alias& alias : kAliases) {
    if (EqualsIgnoringCase(alias.name, fieldtype)) return alias.type;
  }
  return std::nullopt;
}

}  // namespace zem
