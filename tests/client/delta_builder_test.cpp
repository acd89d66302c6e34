/*
 * Tests DeltaBuilder against packets made by the gateway's own DataPacketWriter. Each test reads a
 * fetched packet with ReadDataPacket, edits rows by their zero-based index with Modify, Delete and
 * Insert, then calls Build and parses the result back with ReadDelta, so every check goes through
 * the real reader. Changes come back in call order, and Show flattens each one's old and new
 * values for comparison. An edit that DeltaBuilder refuses throws std::invalid_argument and adds
 * no change to the delta.
 */
#include "client/delta_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "packet/data_packet_writer.h"
#include "packet/delta_reader.h"

namespace zem {
namespace {

using Texts = std::vector<std::string>;

// An empty optional prints as "NULL", and a binary value gets a "bytes:" prefix, so a decoded
// binary value cannot be mistaken for text with the same characters.
std::vector<std::string> Show(const SqlRow& row) {
  std::vector<std::string> shown;
  for (const auto& value : row) {
    shown.push_back(!value ? "NULL" : value->is_binary ? "bytes:" + value->text : value->text);
  }
  return shown;
}

// A fetched result as the gateway writes it: ID, a Thai-named text column, a date, a binary column
// and a column whose name is not an XML name.
DataPacket Fetched() {
  // Three rows with IDs 1 to 3. BIRTH is written as yyyymmdd ("20000102" for ID 2), and PHOTO
  // holds the two bytes 0x01 0x02, written as base64. NOTE TEXT is never given a value, so it
  // reads back as NULL on every row.
  DataPacket packet;
  DataPacketWriter writer(packet);
  writer.WriteMetadata({{"ID", FieldType::kInt32},
                        {"ชื่อ", FieldType::kString, 50},
                        {"BIRTH", FieldType::kDate},
                        {"PHOTO", FieldType::kBinary},
                        {"NOTE TEXT", FieldType::kWideText}});
  for (int id = 1; id <= 3; ++id) {
    writer.BeginRow();
    writer.AddValue(0, std::to_string(id));
    writer.AddValue(1, "ชื่อ " + std::to_string(id));
    writer.AddValue(2, "2000010" + std::to_string(id));
    writer.AddBase64Value(3, std::string("\x01\x02", 2));
    writer.EndRow();
  }
  writer.Finish();
  return packet;
}

// Returns the message of a std::invalid_argument thrown by edit, or "" when nothing is thrown; any
// other exception type passes through to the test.
std::string InvalidArgument(const std::function<void()>& edit) {
  try {
    edit();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

// The edits go to row index 1 (ID 2), then row index 0 (ID 1), then a new row, then row index 1
// again. The delta keeps them in that order, four changes in all.
TEST(DeltaBuilder, BuildsADeltaThatReadsBackAsTheEdits) {
  DeltaBuilder builder(ReadDataPacket(Fetched()));
  builder.Modify(1, {{"ชื่อ", "สมชาย & co"}, {"BIRTH", std::nullopt}, {"NOTE TEXT", "a\tb"}});
  builder.Delete(0);
  builder.Insert({{"ID", "4"}, {"PHOTO", "YQ=="}});
  builder.Modify(1, {{"ID", "20"}});  // the original of a second edit is the row as edited

  const DataPacket packet = builder.Build();
  // The column that is not an XML name keeps its attrname and own name.
  EXPECT_NE(packet.find("<FIELD attrname=\"NOTE_TEXT\" fieldname=\"NOTE TEXT\""), std::string::npos)
      << packet;
  const Delta delta = ReadDelta(packet);
  ASSERT_EQ(delta.fields.size(), 5u);
  EXPECT_EQ(delta.fields[4].name, "NOTE TEXT");
  ASSERT_EQ(delta.changes.size(), 4u);

  const std::string photo = "bytes:\x01\x02";
  EXPECT_EQ(delta.changes[0].kind, ChangeKind::kModify);
  EXPECT_EQ(delta.changes[0].row_number, 1);
  // The old values are the fetched row as read back, so the date shows as 2000-01-02 rather than
  // the packet's 20000102.
  EXPECT_EQ(Show(delta.changes[0].old_values), (Texts{"2", "ชื่อ 2", "2000-01-02", photo, "NULL"}));
  EXPECT_EQ(Show(delta.changes[0].new_values), (Texts{"2", "สมชาย & co", "NULL", photo, "a\tb"}));

  EXPECT_EQ(delta.changes[1].kind, ChangeKind::kDelete);
  // The expected row numbers are 1, 3, 4 and 5: the number after the first modify's 1 is skipped.
  EXPECT_EQ(delta.changes[1].row_number, 3);
  EXPECT_EQ(Show(delta.changes[1].old_values), (Texts{"1", "ชื่อ 1", "2000-01-01", photo, "NULL"}));

  EXPECT_EQ(delta.changes[2].kind, ChangeKind::kInsert);
  EXPECT_EQ(delta.changes[2].row_number, 4);
  // Columns the insert does not name are NULL, and "YQ==" decodes to the single byte "a".
  EXPECT_EQ(Show(delta.changes[2].new_values), (Texts{"4", "NULL", "NULL", "bytes:a", "NULL"}));

  EXPECT_EQ(delta.changes[3].kind, ChangeKind::kModify);
  EXPECT_EQ(delta.changes[3].row_number, 5);
  // The second modify of row index 1 starts from the first modify's new values, not from the
  // fetched row.
  EXPECT_EQ(Show(delta.changes[3].old_values), (Texts{"2", "สมชาย & co", "NULL", photo, "a\tb"}));
  EXPECT_EQ(Show(delta.changes[3].new_values), (Texts{"20", "สมชาย & co", "NULL", photo, "a\tb"}));
}

TEST(DeltaBuilder, BuildsAnEmptyDeltaWithoutEdits) {
  const Delta delta = ReadDelta(DeltaBuilder(ReadDataPacket(Fetched())).Build());
  EXPECT_EQ(delta.fields.size(), 5u);
  EXPECT_TRUE(delta.changes.empty());
}

// When two columns share the name ID, the second is addressed by its attrname "ID_1", and each
// edit lands on its own column.
TEST(DeltaBuilder, NamesSharedColumnNamesByAttrname) {
  DataPacket packet;
  DataPacketWriter writer(packet);
  writer.WriteMetadata({{"ID", FieldType::kInt32}, {"ID", FieldType::kInt32}});
  writer.BeginRow();
  writer.AddValue(0, "1");
  writer.AddValue(1, "2");
  writer.EndRow();
  writer.Finish();
  DeltaBuilder builder(ReadDataPacket(packet));
  builder.Modify(0, {{"ID", "10"}, {"ID_1", "20"}});
  const Delta delta = ReadDelta(builder.Build());
  ASSERT_EQ(delta.changes.size(), 1u);
  EXPECT_EQ(Show(delta.changes[0].new_values), (Texts{"10", "20"}));
}

// Row index 2 is deleted first, so later edits to it fail as deleted rather than out of range.
TEST(DeltaBuilder, RejectsUnknownColumnsRowsAndBadValues) {
  DeltaBuilder builder(ReadDataPacket(Fetched()));
  builder.Delete(2);
  EXPECT_EQ(InvalidArgument([&] {
              builder.Modify(0, {{"NAME", "x"}});
            }),
            "The fetched packet has no column \"NAME\"");
  // The message names "id" and not "NOTE_TEXT": the attrname NOTE_TEXT is accepted, while matching
  // is case-sensitive, so lowercase "id" is not.
  EXPECT_EQ(InvalidArgument([&] {
              builder.Insert({{"NOTE_TEXT", "x"}, {"id", "1"}});
            }),
            "The fetched packet has no column \"id\"");
  // With 3 rows the valid indexes are 0 to 2, so 3 is already out of range.
  EXPECT_EQ(InvalidArgument([&] { builder.Modify(3, {}); }),
            "Row index 3 is out of range: the fetched packet has 3 rows");
  EXPECT_EQ(InvalidArgument([&] { builder.Delete(7); }),
            "Row index 7 is out of range: the fetched packet has 3 rows");
  EXPECT_EQ(InvalidArgument([&] { builder.Modify(2, {{"ID", "1"}}); }), "Row index 2 was deleted");
  EXPECT_EQ(InvalidArgument([&] { builder.Delete(2); }), "Row index 2 was deleted");
  EXPECT_EQ(InvalidArgument([&] {
              // A date value must be yyyymmdd; the ISO form with dashes is refused.
              builder.Modify(0, {{"BIRTH", "2026-01-01"}});
            }),
            "Field \"BIRTH\": \"2026-01-01\" is not a date (yyyymmdd)");
  EXPECT_EQ(InvalidArgument([&] {
              builder.Insert({{"PHOTO", "not base64"}});
            }),
            "Field \"PHOTO\": \"not base64\" is not base64");

  // The rejected edits left nothing behind.
  const Delta delta = ReadDelta(builder.Build());
  // Of all the edits above, only the first Delete(2) was accepted.
  ASSERT_EQ(delta.changes.size(), 1u);
  EXPECT_EQ(delta.changes[0].kind, ChangeKind::kDelete);
}

}  // namespace
}  // namespace zem
