// Reader of delta packets: the changes a client made to rows it fetched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packet/data_packet_reader.h"

namespace zem {

enum class ChangeKind { kInsert, kDelete, kModify };

// A value ready to be bound as a statement parameter: text in the form MySQL accepts for the
// field's type ("2026-12-16", "2026-12-16 21:05:09.123", "21:05:09.123", "-12.50", UTF-8 text),
// or raw bytes for Binary fields (is_binary). nullopt is NULL.
struct SqlValue {
  std::string text;
  bool is_binary = false;
};
using SqlRow = std::vector<std::optional<SqlValue>>;

struct DeltaChange {
  ChangeKind kind = ChangeKind::kInsert;
  SqlRow old_values;   // delete and modify: the row as the client fetched it; empty for insert
  SqlRow new_values;   // insert and modify: the complete new row; empty for delete
  int row_number = 0;  // 1-based position of the change's first ROW in the packet, for messages
};

struct Delta {
  std::vector<PacketField> fields;
  std::vector<DeltaChange> changes;  // in the order of the rows
};

// Reads a delta: RowState 4 is an insert (the new row), 2 a delete (the original row), 1 a modify
// whose original row is paired with the RowState 8 row directly after it. Rows without RowState
// are skipped; a CHANGE_LOG in PARAMS is not used. Every value is checked and converted by its
// field's type. Throws PacketFormatError (a 1 without its 8, an 8 without its 1, an unknown
// RowState, a value its type cannot read, bad base64) and reads nothing partially.
Delta ReadDelta(std::string_view packet);

// Converts one packet-form value of field to its SqlValue; throws PacketFormatError.
SqlValue ToSqlValue(const PacketField& field, std::string_view packet_value);

}  // namespace zem
