/*
 * Keeps a copy of the fetched rows, applies each edit to that copy and records the rows the delta
 * needs in edits_, which Build then writes with the packet writer. Because rows_ holds each row as
 * edited so far, a later Modify records the values an earlier edit left. A deleted row becomes
 * nullopt and refuses further edits.
 */
#include "client/delta_builder.h"

#include <stdexcept>

#include "packet/data_packet_writer.h"
#include "packet/delta_reader.h"

namespace zem {

DeltaBuilder::DeltaBuilder(ParsedPacket fetched) : fields_(std::move(fetched.fields)) {
  rows_.reserve(fetched.rows.size());
  for (PacketRow& row : fetched.rows) {
    // Pads or cuts each fetched row to the field count, so an index from FieldIndex never reaches
    // past a row's end.
    row.values.resize(fields_.size());
    rows_.emplace_back(std::move(row.values));
  }
}

// A name held by exactly one column wins. At a second match the loop stops with shared set, and
// the attrname search decides instead. Example: two fields named ID with attrnames ID and ID_1;
// "ID" matches by name twice, then by attrname gives 0, while "ID_1" has no name match and gives
// 1.
size_t DeltaBuilder::FieldIndex(const std::string& name) const {
  std::optional<size_t> by_name;
  bool shared = false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name != name) continue;
    shared = by_name.has_value();
    by_name = i;
    if (shared) break;
  }
  if (by_name && !shared) return *by_name;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].attrname == name) return i;
  }
  if (shared) {
    throw std::invalid_argument("Several columns are named \"" + name +
                                "\"; name them by their attrname");
  }
  throw std::invalid_argument("The fetched packet has no column \"" + name + "\"");
}

DeltaBuilder::RowValues& DeltaBuilder::CurrentRow(size_t row_index) {
  if (row_index >= rows_.size()) {
    throw std::invalid_argument("Row index " + std::to_string(row_index) +
                                " is out of range: the fetched packet has " +
                                std::to_string(rows_.size()) + " rows");
  }
  if (!rows_[row_index]) {
    throw std::invalid_argument("Row index " + std::to_string(row_index) + " was deleted");
  }
  return *rows_[row_index];
}

void DeltaBuilder::SetValues(RowValues& row, const Values& values) const {
  for (const auto& [name, value] : values) {
    const size_t field = FieldIndex(name);
    if (value) {
      try {
        // ToSqlValue runs only as a check and its result is dropped; its PacketFormatError becomes
        // std::invalid_argument as the header states.
        ToSqlValue(fields_[field], *value);
      } catch (const PacketFormatError& error) {
        throw std::invalid_argument(error.what());
      }
    }
    row[field] = value;
  }
}

void DeltaBuilder::Modify(size_t row_index, const Values& changes) {
  RowValues& row = CurrentRow(row_index);
  RowValues changed = row;
  SetValues(changed, changes);  // may throw; nothing is recorded then
  edits_.push_back({kRowStateModifyOriginal, row});
  edits_.push_back({kRowStateModifyNew, changed});
  row = std::move(changed);
}

void DeltaBuilder::Delete(size_t row_index) {
  RowValues& row = CurrentRow(row_index);
  edits_.push_back({kRowStateDelete, row});
  // Only the slot's value is cleared; the slot stays, so the indexes of later rows keep their
  // fetched positions.
  rows_[row_index].reset();
}

void DeltaBuilder::Insert(const Values& values) {
  RowValues row(fields_.size());
  SetValues(row, values);
  edits_.push_back({kRowStateInsert, std::move(row)});
}

DataPacket DeltaBuilder::Build() const {
  std::vector<FieldDef> defs;
  defs.reserve(fields_.size());
  for (const PacketField& field : fields_) {
    defs.push_back({field.name, field.type, field.width, field.decimals});
  }
  DataPacket packet;
  DataPacketWriter writer(packet);
  writer.WriteMetadata(defs);
  // Values are as fetched (Binary ones already base64), so they are written as they are.
  for (const Edit& edit : edits_) writer.AddRow(edit.row_state, edit.values);
  writer.Finish();
  return packet;
}

}  // namespace zem
