// Client side of deltas: turns edits of a fetched result packet into a delta packet.
//
//   DeltaBuilder builder(ReadDataPacket(fetched));
//   builder.Modify(0, {{"NAME", "new name"}, {"NOTE", std::nullopt}});
//   builder.Delete(2);
//   builder.Insert({{"ID", "10"}, {"NAME", "x"}});
//   DataPacket delta = builder.Build();
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "packet/data_packet.h"
#include "packet/data_packet_reader.h"

namespace zem {

class DeltaBuilder {
 public:
  using Values = std::map<std::string, std::optional<std::string>>;

  // The fields and rows of a fetched result packet.
  explicit DeltaBuilder(ParsedPacket fetched);

  // Values are in packet form (what a fetched packet holds: "20261216", base64 for Binary);
  // nullopt is NULL. Columns are named by their own name; a name several columns share names the
  // one whose attrname it also is, the others are named by their attrname. Each value is checked
  // as the gateway will check it. Row indexes are 0-based positions in the fetched packet.
  // Throws std::invalid_argument for an unknown column or row, a deleted row, or a bad value.

  // Records a modify: the row as it is now (after earlier edits) and the row with changes applied.
  void Modify(size_t row_index, const Values& changes);
  void Delete(size_t row_index);
  // Columns that values does not name are NULL.
  void Insert(const Values& values);

  // The delta: RowState 1+8 pairs, 2 and 4 rows in the order the edits were made.
  DataPacket Build() const;

 private:
  using RowValues = std::vector<std::optional<std::string>>;
  struct Edit {
    int row_state;
    RowValues values;
  };

  size_t FieldIndex(const std::string& name) const;
  RowValues& CurrentRow(size_t row_index);
  void SetValues(RowValues& row, const Values& values) const;

  std::vector<PacketField> fields_;
  std::vector<std::optional<RowValues>> rows_;  // as edited so far; nullopt once deleted
  std::vector<Edit> edits_;
};

}  // namespace zem
