/*
 * Packs a MySQL result into a DataPacket. Column mappings supply the field metadata, which is
 * written first. Each row is then read, and each non-NULL value is written according to its
 * column's form: as it is, byte-translated through TIS-620, base64-encoded, or formatted. Returns
 * the number of rows packed.
 */
#include "query/result_packer.h"

#include <vector>

#include "packet/data_packet_writer.h"
#include "query/column_types.h"
#include "query/mysql_connection.h"
#include "query/tis620_codec.h"

namespace zem {

std::size_t PackResultRows(MYSQL* link, MYSQL_RES* result, DataPacket& packet) {
  // Built once on first call, mapping each byte through the TIS-620 decoder.
  static const ByteToPacketText text_table(
      [](unsigned char byte) { return Tis620Codec::Instance().DecodeByte(byte); });
  const unsigned column_count = mysql_num_fields(result);
  const std::vector<ColumnMapping> mappings = MapColumns(mysql_fetch_fields(result), column_count);
  std::vector<FieldDef> fields;
  fields.reserve(column_count);
  for (const ColumnMapping& mapping : mappings) fields.push_back(mapping.field);

  DataPacketWriter writer(packet);
  writer.WriteMetadata(fields);

  std::string scratch;  // one value's converted text, reused for every value
  std::size_t row_count = 0;
  // mysql_fetch_row returns null both at the end of the rows and on a read error.
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    writer.BeginRow();
    for (unsigned i = 0; i < column_count; ++i) {
      // A NULL column writes no attribute at all.
      if (row[i] == nullptr) continue;  // NULL: no attribute
      const std::string_view value(row[i], lengths[i]);
      // Integers, decimals, text and bytes go straight into the packet; the rest are converted.
      if (mappings[i].form == ValueForm::kVerbatim) {
        writer.AddValue(i, value);
        continue;
      }
      if (mappings[i].form == ValueForm::kText) {
        writer.AddTranslatedValue(i, value, text_table);
        continue;
      }
      if (mappings[i].form == ValueForm::kBinary) {
        writer.AddBase64Value(i, value);
        continue;
      }
      // The remaining forms are formatted into scratch. When FormatPacketValue returns false, the
      // value is left out like a NULL.
      const bool holdable = FormatPacketValue(mappings[i].form, value, scratch);
      if (holdable) writer.AddValue(i, scratch);
    }
    writer.EndRow();
    ++row_count;
  }
  // This check tells a read failure apart from the end of the rows. On failure it throws before
  // Finish is called.
  if (mysql_errno(link) != 0) DatabaseError::Throw(link);
  writer.Finish();
  return row_count;
}

}  // namespace zem
