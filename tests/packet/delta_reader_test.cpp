/*
 * Tests that ReadDelta turns a delta data packet into its field list and its changes, and that
 * ToSqlValue turns one packet-form value into the text a MySQL statement takes. Most packets are
 * built with DataPacketWriter from a field list and rows that each carry a RowState. Where another
 * client's form is needed, the XML is written out by hand. Results are flattened to strings by
 * Show, so whole rows compare in one EXPECT_EQ, and failures are checked by the exact
 * PacketFormatError message that DeltaError catches.
 */
#include "packet/delta_reader.h"

#include <gtest/gtest.h>

#include "packet/data_packet_writer.h"

namespace zem {
namespace {

// A value as the tests compare it: its text, "bytes:" in front of binary values, "NULL".
std::string Show(const std::optional<SqlValue>& value) {
  // An absent value is SQL NULL. Binary values get the "bytes:" prefix, so bytes and equal text
  // never compare as equal.
  if (!value) return "NULL";
  return value->is_binary ? "bytes:" + value->text : value->text;
}

// Shows the values in field order, so a whole row compares as one vector.
std::vector<std::string> Show(const SqlRow& row) {
  std::vector<std::string> shown;
  for (const auto& value : row) shown.push_back(Show(value));
  return shown;
}

using Texts = std::vector<std::string>;

// The fields every delta below has: ID i4, NAME string.uni, BIRTH date, PHOTO Binary.
const std::vector<FieldDef> kFields = {{"ID", FieldType::kInt32},
                                       {"NAME", FieldType::kString, 50},
                                       {"BIRTH", FieldType::kDate},
                                       {"PHOTO", FieldType::kBinary}};

// Values are in packet form: dates as yyyymmdd and binary as base64. A nullopt reads back as NULL,
// and a row may list fewer values than there are fields, as the error cases do.
struct Row {
  int row_state;
  std::vector<std::optional<std::string>> values;  // packet form
};

// The writer needs its calls in this order: metadata first, then every row in the given order,
// then Finish.
DataPacket DeltaPacket(const std::vector<Row>& rows,
                       const std::vector<FieldDef>& fields = kFields) {
  DataPacket packet;
  DataPacketWriter writer(packet);
  writer.WriteMetadata(fields);
  for (const Row& row : rows) writer.AddRow(row.row_state, row.values);
  writer.Finish();
  return packet;
}

// Only PacketFormatError is caught, so any other exception fails the test. A packet that reads
// without error returns "".
std::string DeltaError(std::string_view packet) {
  try {
    ReadDelta(packet);
  } catch (const PacketFormatError& error) {
    return error.what();
  }
  return "";
}

// RowState 0 rows are unchanged and make no change. A 4 is an insert, a 2 is a delete, and a 1
// directly followed by an 8 makes one modify. row_number is the 1-based position among all rows,
// unchanged ones included: the insert is row 2, the delete row 3, the 1/8 pair reports row 5 (its
// original), and the last insert is row 7.
TEST(DeltaReader, ReadsInsertDeleteAndModifyInRowOrder) {
  const Delta delta = ReadDelta(DeltaPacket({
      {0, {"1", "unchanged", "20000101", std::nullopt}},
      {4, {"10", "ใหม่", "20261216", "AP8Q"}},
      {2, {"2", "gone", std::nullopt, std::nullopt}},
      {0, {"3", "unchanged", std::nullopt, std::nullopt}},
      {1, {"5", "old", "19991231", std::nullopt}},
      {8, {"5", "new", std::nullopt, "YQ=="}},  // BIRTH becomes NULL
      {4, {"11", std::nullopt, std::nullopt, std::nullopt}},
  }));
  ASSERT_EQ(delta.fields.size(), 4u);
  EXPECT_EQ(delta.fields[2].name, "BIRTH");
  ASSERT_EQ(delta.changes.size(), 4u);

  EXPECT_EQ(delta.changes[0].kind, ChangeKind::kInsert);
  EXPECT_EQ(delta.changes[0].row_number, 2);
  EXPECT_TRUE(delta.changes[0].old_values.empty());
  // "20261216" becomes "2026-12-16". "AP8Q" decodes to the bytes 00 FF 10, and the length 9 (six
  // for "bytes:" plus three) is needed because the literal holds a \0.
  EXPECT_EQ(Show(delta.changes[0].new_values),
            (Texts{"10", "ใหม่", "2026-12-16", std::string("bytes:\0\xff\x10", 9)}));

  EXPECT_EQ(delta.changes[1].kind, ChangeKind::kDelete);
  EXPECT_EQ(delta.changes[1].row_number, 3);
  EXPECT_EQ(Show(delta.changes[1].old_values), (Texts{"2", "gone", "NULL", "NULL"}));
  EXPECT_TRUE(delta.changes[1].new_values.empty());

  // Old values come from the RowState 1 row and new values from the RowState 8 row. A NULL in the
  // 8 row stays NULL (BIRTH), and "YQ==" decodes to "a".
  EXPECT_EQ(delta.changes[2].kind, ChangeKind::kModify);
  EXPECT_EQ(delta.changes[2].row_number, 5);
  EXPECT_EQ(Show(delta.changes[2].old_values), (Texts{"5", "old", "1999-12-31", "NULL"}));
  EXPECT_EQ(Show(delta.changes[2].new_values), (Texts{"5", "new", "NULL", "bytes:a"}));

  EXPECT_EQ(delta.changes[3].kind, ChangeKind::kInsert);
  EXPECT_EQ(delta.changes[3].row_number, 7);
  EXPECT_EQ(Show(delta.changes[3].new_values), (Texts{"11", "NULL", "NULL", "NULL"}));
}

TEST(DeltaReader, ReadsAClientDatasetWithItsChangeLogAndOtherLetterCase) {
  // As another client library saves a whole dataset: every row, a CHANGE_LOG, lower-case WIDTH,
  // fieldtype "string" and "boolean", no XML declaration.
  const Delta delta = ReadDelta(
      "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
      "<FIELD attrname=\"ID\" fieldtype=\"i4\"/>"
      "<FIELD attrname=\"NAME\" fieldtype=\"string\" width=\"20\"/>"
      "<FIELD attrname=\"ACTIVE\" fieldtype=\"boolean\"/>"
      "</FIELDS><PARAMS CHANGE_LOG=\"3 1 8 4 2 1\" DATASET_DELTA=\"1\"/></METADATA><ROWDATA>"
      "<ROW ID=\"1\" NAME=\"a\" ACTIVE=\"TRUE\"/>"
      "<ROW RowState=\"1\" ID=\"2\" NAME=\"b\" ACTIVE=\"FALSE\"/>"
      "<ROW RowState=\"8\" ID=\"2\" NAME=\"b2\" ACTIVE=\"true\"/>"
      "<ROW ID=\"3\" NAME=\"c\"/>"
      "</ROWDATA></DATAPACKET>");
  // The result follows the RowState attributes: rows without one are unchanged, and the 1/8 pair
  // is one modify numbered by its original, row 2. Boolean text in any letter case becomes "1" or
  // "0".
  ASSERT_EQ(delta.changes.size(), 1u);
  EXPECT_EQ(delta.changes[0].kind, ChangeKind::kModify);
  EXPECT_EQ(delta.changes[0].row_number, 2);
  EXPECT_EQ(Show(delta.changes[0].old_values), (Texts{"2", "b", "0"}));
  EXPECT_EQ(Show(delta.changes[0].new_values), (Texts{"2", "b2", "1"}));
}

TEST(DeltaReader, ReadsBackTheControlCharactersOfFetchedValues) {
  // A memo with every control character, fetched and sent back in a modify.
  std::string memo = "memo:";
  for (int c = 0; c < 0x20; ++c) memo.push_back(static_cast<char>(c));
  const std::vector<FieldDef> fields = {{"ID", FieldType::kInt32}, {"NOTE", FieldType::kWideText}};
  const DataPacket packet = DeltaPacket({{1, {"1", memo}}, {8, {"1", memo + "!"}}}, fields);
  // The writer emits no character reference that XML 1.0 forbids, yet the values, \0 included,
  // still read back byte for byte below.
  ASSERT_EQ(packet.find("&#1;"), std::string::npos);
  const Delta delta = ReadDelta(packet);
  ASSERT_EQ(delta.changes.size(), 1u);
  EXPECT_EQ(Show(delta.changes[0].old_values), (Texts{"1", memo}));
  EXPECT_EQ(Show(delta.changes[0].new_values), (Texts{"1", memo + "!"}));
}

TEST(DeltaReader, ReadsADeltaWithoutChanges) {
  // Neither an empty delta nor one with only unchanged rows is an error.
  EXPECT_TRUE(ReadDelta(DeltaPacket({})).changes.empty());
  EXPECT_TRUE(ReadDelta(DeltaPacket({{0, {"1"}}})).changes.empty());
}

TEST(DeltaReader, RejectsMalformedDeltasWithAClearMessage) {
  // A valid packet reads without error first, so each error below comes only from what its case
  // changes.
  const DataPacket good = DeltaPacket({{4, {"1", "a", "20260101", "YQ=="}}});
  ASSERT_EQ(DeltaError(good), "");
  struct Case {
    std::string packet;
    std::string message;
  };
  // A RowState 1 must be directly followed by its 8. An 8 row or another 1 between them, or the
  // end of the rows, fails the pair at the original's row. An 8 without a 1 directly before it
  // fails at its own row. The truncated packet's offset is the index of its last byte. A long bad
  // value is cut to its first 60 characters plus "..." in the message.
  const Case cases[] = {
      {"RowState=4 ID=1",
       "The data packet is not well-formed XML: No document element found at offset 15"},
      {good.substr(0, good.size() - 30),
       "The data packet is not well-formed XML: Error parsing element attribute at offset " +
           std::to_string(good.size() - 31)},
      {DeltaPacket({{4, {"1"}}, {1, {"2"}}, {4, {"3"}}}),
       "Row 2 has RowState 1 (original) but the next row is not its modified row (RowState 8)"},
      {DeltaPacket({{1, {"2"}}, {0, {"2"}}, {8, {"3"}}}),
       "Row 1 has RowState 1 (original) but the next row is not its modified row (RowState 8)"},
      {DeltaPacket({{1, {"2"}}}),
       "Row 1 has RowState 1 (original) but the next row is not its modified row (RowState 8)"},
      {DeltaPacket({{1, {"2"}}, {1, {"2"}}, {8, {"3"}}}),
       "Row 1 has RowState 1 (original) but the next row is not its modified row (RowState 8)"},
      {DeltaPacket({{4, {"1"}}, {2, {"2"}}, {0, {"3"}}, {8, {"4"}}}),
       "Row 4 has RowState 8 (modified) without an original row (RowState 1) before it"},
      {DeltaPacket({{1, {"1"}}, {8, {"1"}}, {8, {"1"}}}),
       "Row 3 has RowState 8 (modified) without an original row (RowState 1) before it"},
      {DeltaPacket({{4, {"1"}}, {3, {"2"}}}), "Row 2 has an unknown RowState 3"},
      {DeltaPacket({{-1, {"2"}}}), "Row 1 has an unknown RowState -1"},
      {DeltaPacket({{64, {"2"}}}), "Row 1 has an unknown RowState 64"},
      {DeltaPacket({{4, {"1"}}, {4, {"2", "b", "20261301"}}}),
       "Field \"BIRTH\" of row 2: \"20261301\" is not a date (yyyymmdd)"},
      {DeltaPacket({{4, {"1", "b", "2026-12-01"}}}),
       "Field \"BIRTH\" of row 1: \"2026-12-01\" is not a date (yyyymmdd)"},
      {DeltaPacket({{1, {"1"}}, {8, {"1x"}}}), "Field \"ID\" of row 2: \"1x\" is not an integer"},
      {DeltaPacket({{2, {""}}}), "Field \"ID\" of row 1: \"\" is not an integer"},
      {DeltaPacket({{4, {"1", "b", "20260101", "YW*j"}}}),
       "Field \"PHOTO\" of row 1: \"YW*j\" is not base64"},
      {DeltaPacket({{4, {"1", "25:00:00000"}}},
                   {{"ID", FieldType::kInt32}, {"ODD NAME", FieldType::kTime}}),
       "Field \"ODD NAME\" of row 1: \"25:00:00000\" is not a time (hh:nn:sszzz)"},
      {"<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"X\" fieldtype=\"nested\"/></FIELDS>"
       "</METADATA><ROWDATA/></DATAPACKET>",
       "FIELD 1 (\"X\") has the unknown fieldtype \"nested\""},
      {DeltaPacket({{4, {std::string(100, '7') + "x"}}}),
       "Field \"ID\" of row 1: \"" + std::string(60, '7') + "...\" is not an integer"},
  };
  for (const Case& c : cases) {
    // Streaming the packet names the failing case, and EXPECT lets the other cases still run.
    EXPECT_EQ(DeltaError(c.packet), c.message) << c.packet;
  }
}

TEST(DeltaReader, ConvertsValuesToTheFormMySqlReads) {
  struct Case {
    FieldType type;
    std::string value;
    std::string expected;  // the SqlValue text, or the error message
    bool ok = true;
  };
  // Integers keep their text, so leading zeros and "+" stay, and no range is checked. Booleans in
  // any case become 1 or 0. r8 must be finite with "." as its point. fixedFMT needs digits on both
  // sides of the point and no exponent. Dates must be real days: 2000-02-29 passes but 1900-02-29
  // does not. Datetimes need the "T", hours must stay below 24, and milliseconds are optional but,
  // when given, take exactly three digits. Base64 skips whitespace and rejects "=" before the end.
  const Case cases[] = {
      {FieldType::kInt16, "-32768", "-32768"},
      {FieldType::kInt32, "007", "007"},
      {FieldType::kInt32, "+5", "+5"},
      {FieldType::kInt64, "18446744073709551616", "18446744073709551616"},  // range is MySQL's
      {FieldType::kInt16, "TRUE", "1"},
      {FieldType::kInt16, "FALSE", "0"},
      {FieldType::kInt16, "true", "1"},
      {FieldType::kInt16, "False", "0"},
      {FieldType::kInt32, "1.0", "\"1.0\" is not an integer", false},
      {FieldType::kInt32, " 1", "\" 1\" is not an integer", false},
      {FieldType::kInt32, "-", "\"-\" is not an integer", false},
      {FieldType::kInt32, "yes", "\"yes\" is not an integer", false},
      {FieldType::kFloat64, "1.5", "1.5"},
      {FieldType::kFloat64, "1e+300", "1e+300"},
      {FieldType::kFloat64, "-0.000001", "-0.000001"},
      {FieldType::kFloat64, "1e999", "\"1e999\" is not a finite number (r8)", false},
      {FieldType::kFloat64, "nan", "\"nan\" is not a finite number (r8)", false},
      {FieldType::kFloat64, "inf", "\"inf\" is not a finite number (r8)", false},
      {FieldType::kFloat64, "1,5", "\"1,5\" is not a finite number (r8)", false},
      {FieldType::kFloat64, "", "\"\" is not a finite number (r8)", false},
      {FieldType::kFixed, "-12.50", "-12.50"},
      {FieldType::kFixed, "18446744073709551615", "18446744073709551615"},
      {FieldType::kFixed, "0.1", "0.1"},
      {FieldType::kFixed, "1e5", "\"1e5\" is not a decimal number (fixedFMT)", false},
      {FieldType::kFixed, ".5", "\".5\" is not a decimal number (fixedFMT)", false},
      {FieldType::kFixed, "5.", "\"5.\" is not a decimal number (fixedFMT)", false},
      {FieldType::kFixed, "1.2.3", "\"1.2.3\" is not a decimal number (fixedFMT)", false},
      {FieldType::kDate, "20261216", "2026-12-16"},
      {FieldType::kDate, "20240229", "2024-02-29"},
      {FieldType::kDate, "20000229", "2000-02-29"},
      {FieldType::kDate, "20250229", "\"20250229\" is not a date (yyyymmdd)", false},
      {FieldType::kDate, "19000229", "\"19000229\" is not a date (yyyymmdd)", false},
      {FieldType::kDate, "20260431", "\"20260431\" is not a date (yyyymmdd)", false},
      {FieldType::kDate, "20260001", "\"20260001\" is not a date (yyyymmdd)", false},
      {FieldType::kDate, "20260100", "\"20260100\" is not a date (yyyymmdd)", false},
      {FieldType::kDate, "2026121", "\"2026121\" is not a date (yyyymmdd)", false},
      {FieldType::kDate, "2026-12-16", "\"2026-12-16\" is not a date (yyyymmdd)", false},
      {FieldType::kDateTime, "20261216T21:05:09123", "2026-12-16 21:05:09.123"},
      {FieldType::kDateTime, "20261216T21:05:09", "2026-12-16 21:05:09"},
      {FieldType::kDateTime, "20261216T23:59:59999", "2026-12-16 23:59:59.999"},
      {FieldType::kDateTime, "20261216 21:05:09",
       "\"20261216 21:05:09\" is not a date and time (yyyymmddThh:nn:sszzz)", false},
      {FieldType::kDateTime, "20261216T24:00:00000",
       "\"20261216T24:00:00000\" is not a date and time (yyyymmddThh:nn:sszzz)", false},
      {FieldType::kDateTime, "20261216T21:05:0912",
       "\"20261216T21:05:0912\" is not a date and time (yyyymmddThh:nn:sszzz)", false},
      {FieldType::kDateTime, "20261232T21:05:09",
       "\"20261232T21:05:09\" is not a date and time (yyyymmddThh:nn:sszzz)", false},
      {FieldType::kDateTime, "20261216",
       "\"20261216\" is not a date and time (yyyymmddThh:nn:sszzz)", false},
      {FieldType::kTime, "21:05:09123", "21:05:09.123"},
      {FieldType::kTime, "00:00:00", "00:00:00"},
      {FieldType::kTime, "21:60:00000", "\"21:60:00000\" is not a time (hh:nn:sszzz)", false},
      {FieldType::kTime, "21:05:60", "\"21:05:60\" is not a time (hh:nn:sszzz)", false},
      {FieldType::kTime, "21:05", "\"21:05\" is not a time (hh:nn:sszzz)", false},
      {FieldType::kTime, "21:05:09.123", "\"21:05:09.123\" is not a time (hh:nn:sszzz)", false},
      {FieldType::kString, "", ""},
      {FieldType::kString, " สวัสดี \t<&>", " สวัสดี \t<&>"},
      {FieldType::kWideText, "line1\r\nline2", "line1\r\nline2"},
      {FieldType::kBinary, "AP8Q", std::string("\0\xff\x10", 3)},
      {FieldType::kBinary, "", ""},
      {FieldType::kBinary, "YW Jj\n", "abc"},
      {FieldType::kBinary, "YWJ", "\"YWJ\" is not base64", false},
      {FieldType::kBinary, "Y=Jj", "\"Y=Jj\" is not base64", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FieldTypeName(c.type)) + " " + c.value);
    PacketField field;
    field.attrname = "F_1";
    // attrname and name differ, so the expected prefix "F 1" shows that messages use name.
    field.name = "F 1";
    field.type = c.type;
    if (c.ok) {
      const SqlValue value = ToSqlValue(field, c.value);
      EXPECT_EQ(value.text, c.expected);
      // is_binary is set for kBinary alone, and still set for an empty binary value.
      EXPECT_EQ(value.is_binary, c.type == FieldType::kBinary);
    } else {
      try {
        ToSqlValue(field, c.value);
        // ADD_FAILURE rather than FAIL, so one wrong case does not end the loop.
        ADD_FAILURE() << "no error";
      } catch (const PacketFormatError& error) {
        EXPECT_EQ(error.what(), "Field \"F 1\": " + c.expected);
      }
    }
  }
}

}  // namespace
}  // namespace zem
