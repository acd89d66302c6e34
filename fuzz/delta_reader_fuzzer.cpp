// Harness for the delta reader: any bytes through ReadDelta.
//
// Properties:
// - ReadDelta either reads a delta or throws PacketFormatError, nothing else;
// - a delta it reads is also a packet ReadDataPacket reads, with the same fields; each change has
//   a row number within the packet's rows and one value per field in the rows it carries
//   (old for delete and modify, new for insert and modify);
// - a packet the writer writes from what ReadDataPacket read gives the same delta again (or is
//   refused in the same way when the original was refused).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "packet/data_packet_reader.h"
#include "packet/data_packet_writer.h"
#include "packet/delta_reader.h"
#include "packet_rewrite.h"

namespace zem {
namespace {

using fuzz::Check;

bool SameValues(const SqlRow& a, const SqlRow& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].has_value() != b[i].has_value()) return false;
    if (a[i] && (a[i]->text != b[i]->text || a[i]->is_binary != b[i]->is_binary)) return false;
  }
  return true;
}

bool SameChanges(const Delta& a, const Delta& b) {
  if (a.changes.size() != b.changes.size()) return false;
  for (std::size_t i = 0; i < a.changes.size(); ++i) {
    const DeltaChange& x = a.changes[i];
    const DeltaChange& y = b.changes[i];
    if (x.kind != y.kind || x.row_number != y.row_number ||
        !SameValues(x.old_values, y.old_values) || !SameValues(x.new_values, y.new_values)) {
      return false;
    }
  }
  return true;
}

void CheckShape(const Delta& delta, const ParsedPacket& parsed) {
  Check(delta.fields.size() == parsed.fields.size(), "a delta has other fields than its packet");
  for (const DeltaChange& change : delta.changes) {
    Check(
        change.row_number >= 1 && static_cast<std::size_t>(change.row_number) <= parsed.rows.size(),
        "a change's row number is outside the packet's rows");
    const bool has_old = change.kind != ChangeKind::kInsert;
    const bool has_new = change.kind != ChangeKind::kDelete;
    Check(change.old_values.size() == (has_old ? delta.fields.size() : 0) &&
              change.new_values.size() == (has_new ? delta.fields.size() : 0),
          "a change does not carry one value per field in its rows");
  }
}

}  // namespace
}  // namespace zem

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zem;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<Delta> delta;
  try {
    delta = ReadDelta(input);
  } catch (const PacketFormatError&) {
  }
  ParsedPacket parsed;
  try {
    parsed = ReadDataPacket(input);
  } catch (const PacketFormatError&) {
    fuzz::Check(!delta, "ReadDelta read a packet that ReadDataPacket refuses");
    return 0;
  }
  if (delta) CheckShape(*delta, parsed);

  const DataPacket rewritten = fuzz::Rewrite(parsed);
  std::optional<Delta> again;
  std::string refusal;
  try {
    again = ReadDelta(rewritten);
  } catch (const PacketFormatError& error) {
    refusal = error.what();
  }
  fuzz::Check(delta.has_value() == again.has_value(),
              "a rewritten packet is read as a delta where the original was not, or not where it "
              "was: " +
                  refusal + "\npacket: " + fuzz::Escaped(rewritten, 2000));
  if (delta) {
    fuzz::CheckSameFields(delta->fields, again->fields, "a rewritten delta read back");
    fuzz::Check(SameChanges(*delta, *again), "a rewritten packet reads as other changes");
  }
  return 0;
}
