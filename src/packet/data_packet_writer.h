// Streaming writer of the XML data-packet form.
//
// The writer appends straight into a DataPacket: metadata first, then one row at a time, values
// already in their packet text form. It keeps nothing per row, so a result of any size costs only
// the packet's own bytes. Not thread-safe; one writer per packet.
//
//   DataPacketWriter writer(packet);
//   writer.WriteMetadata(fields);
//   writer.BeginRow(); writer.AddValue(0, "1"); writer.EndRow();   // absent value = NULL
//   writer.Finish();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packet/data_packet.h"
#include "packet/field_type.h"

namespace zem {

struct FieldDef {
  std::string name;  // the column's own name, any text
  FieldType type = FieldType::kString;
  int width = 0;     // string.uni: characters; fixedFMT: digits
  int decimals = 0;  // fixedFMT only
};

// RowState values of delta rows.
inline constexpr int kRowStateModifyOriginal = 1;
inline constexpr int kRowStateDelete = 2;
inline constexpr int kRowStateInsert = 4;
inline constexpr int kRowStateModifyNew = 8;

// The packet form of every byte of a single-byte code page: its UTF-8 text, XML-escaped as
// AppendXmlAttributeText would write it. Lets a text value be decoded and escaped in one pass.
class ByteToPacketText {
 public:
  // decode gives the UTF-8 text of each byte (at most 4 bytes of UTF-8).
  template <typename Decode>
  explicit ByteToPacketText(Decode decode) {
    for (int byte = 0; byte < 256; ++byte) Set(byte, decode(static_cast<unsigned char>(byte)));
  }

 private:
  friend class DataPacketWriter;
  // The longest escaped text of one byte: "&quot;" and "&apos;" (6), "&#10;" (5), a 4-byte UTF-8
  // character, a control character's Control Picture (3 bytes of UTF-8) all fit.
  static constexpr size_t kLongest = 8;
  void Set(int byte, std::string_view utf8);
  char text_[256][kLongest] = {};
  unsigned char length_[256] = {};
};

// The attrname of each field: a valid XML name, unique among the fields and not "RowState"; a
// valid name that is not taken keeps its spelling. The writer names fields with it, and the delta
// applier matches a delta's fields to result columns with it.
std::vector<std::string> ChooseAttributeNames(const std::vector<FieldDef>& fields);

class DataPacketWriter {
 public:
  // Clears packet and writes into it.
  explicit DataPacketWriter(DataPacket& packet);

  // Writes the header and the METADATA element. Each field gets an attribute name that is a valid
  // XML name, unique among the fields and not "RowState"; where that differs from the column's
  // own name, the FIELD also carries fieldname with the original.
  void WriteMetadata(const std::vector<FieldDef>& fields);
  const std::vector<std::string>& AttributeNames() const { return attribute_names_; }

  // row_state 0 writes no RowState attribute (a plain result row).
  void BeginRow(int row_state = 0);
  // text is UTF-8 in the field type's packet form; it is XML-escaped here.
  void AddValue(size_t field, std::string_view text);
  // bytes are text of a single-byte code page, written through table (decoded and escaped).
  void AddTranslatedValue(size_t field, std::string_view bytes, const ByteToPacketText& table);
  // bytes are written base64-encoded (bin.hex Binary fields).
  void AddBase64Value(size_t field, std::string_view bytes);
  void EndRow();
  // A whole row of values already in packet form (Binary ones in base64); nullopt is NULL.
  void AddRow(int row_state, const std::vector<std::optional<std::string>>& values);

  void Finish();

 private:
  void MakeRoomForRow();

  DataPacket& out_;
  std::vector<std::string> attribute_names_;
  std::vector<std::string> value_prefixes_;  // ' attrname="' per field
};

}  // namespace zem
