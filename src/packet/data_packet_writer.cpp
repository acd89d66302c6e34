#include "packet/data_packet_writer.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "packet/xml_text.h"
#include "text/string_buffer.h"

namespace zem {
namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";

}  // namespace

std::vector<std::string> ChooseAttributeNames(const std::vector<FieldDef>& fields) {
  std::set<std::string> taken = {"RowState"};
  std::vector<std::string> names;
  names.reserve(fields.size());
  // Valid names that are unique keep their spelling, so they are claimed first.
  std::vector<bool> keeps(fields.size(), false);
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].name;
    if (IsXmlAttributeName(name) && !taken.contains(name)) {
      taken.insert(name);
      keeps[i] = true;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (keeps[i]) {
      names.push_back(fields[i].name);
      continue;
    }
    const std::string base = ToXmlAttributeName(fields[i].name);
    std::string candidate = base;
    for (int suffix = 1; taken.contains(candidate); ++suffix) {
      candidate = base + "_" + std::to_string(suffix);
    }
    taken.insert(candidate);
    names.push_back(std::move(candidate));
  }
  return names;
}

namespace {

// Room kept free before each row, so that a row of ordinary size never makes the string grow on
// its own (which would copy into fresh pages one 4 KiB fault at a time).
constexpr size_t kRowHeadroom = size_t{64} * 1024;
}  // namespace

void DataPacketWriter::MakeRoomForRow() {
  if (out_.capacity() - out_.size() >= kRowHeadroom) return;
  // Grow by doubling, as the string would, but advise huge pages before the copy touches them.
  std::string bigger;
  bigger.reserve(std::max(out_.capacity() * 2, out_.size() + kRowHeadroom));
  AdviseHugePages(bigger);
  bigger.append(out_);
  out_.swap(bigger);
}

DataPacketWriter::DataPacketWriter(DataPacket& packet) : out_(packet) { out_.clear(); }

void DataPacketWriter::WriteMetadata(const std::vector<FieldDef>& fields) {
  attribute_names_ = ChooseAttributeNames(fields);
  value_prefixes_.clear();
  out_.append(kHeader);
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldDef& field = fields[i];
    const std::string& attrname = attribute_names_[i];
    out_.append("<FIELD attrname=\"");
    AppendXmlAttributeText(out_, attrname);
    out_.append("\"");
    if (attrname != field.name) {
      out_.append(" fieldname=\"");
      AppendXmlAttributeText(out_, field.name);
      out_.append("\"");
    }
    out_.append(" fieldtype=\"").append(FieldTypeName(field.type)).append("\"");
    if (field.type == FieldType::kString || field.type == FieldType::kFixed) {
      out_.append(" WIDTH=\"").append(std::to_string(field.width)).append("\"");
    }
    if (field.type == FieldType::kFixed) {
      out_.append(" DECIMALS=\"").append(std::to_string(field.decimals)).append("\"");
    }
    if (auto subtype = FieldSubtype(field.type); !subtype.empty()) {
      out_.append(" SUBTYPE=\"").append(subtype).append("\"");
    }
    out_.append("/>");
    value_prefixes_.push_back(" " + attrname + "=\"");
  }
  out_.append("</FIELDS><PARAMS/></METADATA><ROWDATA>");
}

void DataPacketWriter::BeginRow(int row_state) {
  MakeRoomForRow();
  out_.append("<ROW");
  if (row_state != 0) {
    out_.append(" RowState=\"").append(std::to_string(row_state)).append("\"");
  }
}

void DataPacketWriter::AddValue(size_t field, std::string_view text) {
  out_.append(value_prefixes_[field]);
  AppendXmlAttributeText(out_, text);
  out_.push_back('"');
}

void ByteToPacketText::Set(int byte, std::string_view utf8) {
  std::string escaped;
  AppendXmlAttributeText(escaped, utf8);
  if (escaped.size() > kLongest) escaped = "\xEF\xBF\xBD";  // cannot happen for UTF-8 input
  std::memcpy(text_[byte], escaped.data(), escaped.size());
  length_[byte] = static_cast<unsigned char>(escaped.size());
}

void DataPacketWriter::AddTranslatedValue(size_t field, std::string_view bytes,
                                          const ByteToPacketText& table) {
  out_.append(value_prefixes_[field]);
  // Size the packet once for the whole value, then copy each byte's text as one fixed-size
  // block: no per-byte append, no second pass over a decoded copy.
  size_t length = 0;
  for (unsigned char byte : bytes) length += table.length_[byte];
  const size_t start = out_.size();
  out_.resize(start + length + ByteToPacketText::kLongest);
  char* cursor = out_.data() + start;
  for (unsigned char byte : bytes) {
    std::memcpy(cursor, table.text_[byte], ByteToPacketText::kLongest);
    cursor += table.length_[byte];
  }
  out_.resize(start + length);
  out_.push_back('"');
}

void DataPacketWriter::AddBase64Value(size_t field, std::string_view bytes) {
  out_.append(value_prefixes_[field]);
  AppendBase64(out_, bytes);
  out_.push_back('"');
}

void DataPacketWriter::EndRow() { out_.append("/>"); }

void DataPacketWriter::AddRow(int row_state,
                              const std::vector<std::optional<std::string>>& values) {
  BeginRow(row_state);
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i]) AddValue(i, *values[i]);
  }
  EndRow();
}

void DataPacketWriter::Finish() { out_.append("</ROWDATA></DATAPACKET>"); }

}  // namespace zem
