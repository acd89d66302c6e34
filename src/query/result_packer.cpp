#include "query/result_packer.h"

#include <vector>

#include "packet/data_packet_writer.h"
#include "query/column_types.h"
#include "query/mysql_connection.h"
#include "query/tis620_codec.h"

namespace zem {

std::size_t PackResultRows(MYSQL* link, MYSQL_RES* result, DataPacket& packet) {
  const Tis620Codec& codec = Tis620Codec::Instance();
  const unsigned column_count = mysql_num_fields(result);
  const MYSQL_FIELD* columns = mysql_fetch_fields(result);

  std::vector<ColumnMapping> mappings;
  std::vector<FieldDef> fields;
  mappings.reserve(column_count);
  fields.reserve(column_count);
  for (unsigned i = 0; i < column_count; ++i) {
    std::string name;
    codec.DecodeAppend(std::string_view(columns[i].name, columns[i].name_length), name);
    mappings.push_back(MapColumn(columns[i], std::move(name)));
    fields.push_back(mappings.back().field);
  }

  DataPacketWriter writer(packet);
  writer.WriteMetadata(fields);

  std::string scratch;  // one value's converted text, reused for every value
  std::size_t row_count = 0;
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    writer.BeginRow();
    for (unsigned i = 0; i < column_count; ++i) {
      if (row[i] == nullptr) continue;  // NULL: no attribute
      const std::string_view value(row[i], lengths[i]);
      bool holdable = true;
      switch (mappings[i].form) {
        case ValueForm::kVerbatim:
          writer.AddValue(i, value);
          continue;
        case ValueForm::kBinary:
          writer.AddBase64Value(i, value);
          continue;
        case ValueForm::kText:
          scratch.clear();
          codec.DecodeAppend(value, scratch);
          break;
        case ValueForm::kFloat: holdable = FormatFloat(value, scratch); break;
        case ValueForm::kDate: holdable = FormatDate(value, scratch); break;
        case ValueForm::kDateTime: holdable = FormatDateTime(value, scratch); break;
        case ValueForm::kTime: holdable = FormatTime(value, scratch); break;
        case ValueForm::kBit: holdable = FormatBit(value, scratch); break;
      }
      if (holdable) writer.AddValue(i, scratch);
    }
    writer.EndRow();
    ++row_count;
  }
  if (mysql_errno(link) != 0) DatabaseError::Throw(link);
  writer.Finish();
  return row_count;
}

}  // namespace zem
