// Harness for the data-packet reader: any bytes through ReadDataPacket.
//
// Properties:
// - ReadDataPacket either reads a packet or throws PacketFormatError, nothing else;
// - every row it reads has one value per field;
// - a packet the writer writes from what the reader read reads back the same (fields: name,
//   type, and width and decimals where the type has them; rows: RowState and every value), and
//   writing that again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "packet/data_packet_reader.h"
#include "packet/data_packet_writer.h"
#include "packet_rewrite.h"

namespace zem {
namespace {

using fuzz::Check;
using fuzz::Fail;

bool SameRows(const ParsedPacket& a, const ParsedPacket& b) {
  if (a.rows.size() != b.rows.size()) return false;
  for (std::size_t i = 0; i < a.rows.size(); ++i) {
    if (a.rows[i].row_state != b.rows[i].row_state || a.rows[i].values != b.rows[i].values) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace zem

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zem;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ParsedPacket parsed;
  try {
    parsed = ReadDataPacket(input);
  } catch (const PacketFormatError&) {
    return 0;
  }
  for (const PacketRow& row : parsed.rows) {
    fuzz::Check(row.values.size() == parsed.fields.size(), "a row has not one value per field");
  }
  const DataPacket rewritten = fuzz::Rewrite(parsed);
  ParsedPacket again;
  try {
    again = ReadDataPacket(rewritten);
  } catch (const PacketFormatError& error) {
    fuzz::Fail(std::string("the reader refused a packet the writer wrote from what it read: ") +
               error.what() + "\npacket: " + fuzz::Escaped(rewritten, 2000));
  }
  fuzz::CheckSameFields(parsed.fields, again.fields, "a rewritten packet read back");
  fuzz::Check(SameRows(parsed, again), "a rewritten packet reads back with other rows");
  fuzz::Check(fuzz::Rewrite(again) == rewritten, "a rewritten packet rewrites to other bytes");
  return 0;
}
