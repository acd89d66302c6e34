// Shared by the packet harnesses: writing what the reader read with the project's own writer,
// and comparing fields by what the packet form carries.
#pragma once

#include <string>

#include "fuzz_check.h"
#include "packet/data_packet_reader.h"
#include "packet/data_packet_writer.h"

namespace zem::fuzz {

inline DataPacket Rewrite(const ParsedPacket& parsed) {
  std::vector<FieldDef> fields;
  for (const PacketField& field : parsed.fields) {
    fields.push_back({field.name, field.type, field.width, field.decimals});
  }
  DataPacket packet;
  DataPacketWriter writer(packet);
  writer.WriteMetadata(fields);
  for (const PacketRow& row : parsed.rows) writer.AddRow(row.row_state, row.values);
  writer.Finish();
  return packet;
}

// The same column as far as the packet form describes it: WIDTH belongs to string.uni and
// fixedFMT, DECIMALS to fixedFMT only; the writer leaves them out elsewhere, and a reader keeps
// whatever another writer put there.
inline bool SameField(const PacketField& a, const PacketField& b) {
  const bool has_width = a.type == FieldType::kString || a.type == FieldType::kFixed;
  const bool has_decimals = a.type == FieldType::kFixed;
  return a.name == b.name && a.type == b.type && (!has_width || a.width == b.width) &&
         (!has_decimals || a.decimals == b.decimals);
}

inline std::string Describe(const PacketField& field) {
  return "\"" + Escaped(field.name) + "\" type " + std::to_string(static_cast<int>(field.type)) +
         " width " + std::to_string(field.width) + " decimals " + std::to_string(field.decimals);
}

template <typename Fields>
void CheckSameFields(const Fields& a, const Fields& b, std::string_view what) {
  Check(a.size() == b.size(), std::string(what) + ": another number of fields");
  for (std::size_t i = 0; i < a.size(); ++i) {
    Check(SameField(a[i], b[i]), std::string(what) + ": field " + std::to_string(i + 1) + " " +
                                     Describe(a[i]) + " became " + Describe(b[i]));
  }
}

}  // namespace zem::fuzz
