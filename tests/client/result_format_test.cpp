// The text zem-client prints for each result format, from packets the gateway's own writer makes.
#include "client/result_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "packet/data_packet_writer.h"

namespace zem {
namespace {

using Values = std::vector<std::optional<std::string>>;

// Writes the field definitions, then each row's values in order (an empty optional is NULL), and
// finishes the packet. With no rows the packet holds only the metadata.
DataPacket Packet(const std::vector<FieldDef>& fields, const std::vector<Values>& rows) {
  DataPacket packet;
  DataPacketWriter writer(packet);
  writer.WriteMetadata(fields);
  for (const Values& row : rows) writer.AddRow(0, row);
  writer.Finish();
  return packet;
}

// Format names match exactly and in lower case: "CSV" and the empty name both give nullopt.
TEST(ResultFormatTest, FormatNames) {
  EXPECT_EQ(ResultFormatFromName("table"), ResultFormat::kTable);
  EXPECT_EQ(ResultFormatFromName("csv"), ResultFormat::kCsv);
  EXPECT_EQ(ResultFormatFromName("json"), ResultFormat::kJson);
  EXPECT_EQ(ResultFormatFromName("xml"), ResultFormat::kXml);
  EXPECT_EQ(ResultFormatFromName("CSV"), std::nullopt);
  EXPECT_EQ(ResultFormatFromName(""), std::nullopt);
}

// DisplayWidth counts terminal columns, not bytes or code points. Thai vowel and tone marks
// written above or below a letter take none, CJK characters take two, and each byte that is not
// valid UTF-8 takes one.
TEST(ResultFormatTest, DisplayWidthCountsThaiMarksAsNothing) {
  struct Case {
    const char* text;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"สมชาย", 5},    // consonants and a vowel letter only
      {"สวัสดี", 4},     // U+0E31 and U+0E35 take no column
      {"น้ำ", 2},       // U+0E49 (tone mark) takes none; U+0E33 (SARA AM) takes one
      {"ปิ่น", 2},       // U+0E34 and U+0E48 stacked
      {"e\u0301", 1},  // Latin combining acute
      {"日本", 4},     // wide
      {"\xff"
       "a",
       2},  // a byte that is not UTF-8 counts one
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE puts the text into any failure message, so a failing case can be told apart
    // from the others.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.width);
  }
}

// An empty packet, which is what a statement without a result set returns, prints "OK" in every
// format.
TEST(ResultFormatTest, EveryFormatOfAnEmptyPacketIsOk) {
  for (ResultFormat format :
       {ResultFormat::kTable, ResultFormat::kCsv, ResultFormat::kJson, ResultFormat::kXml}) {
    EXPECT_EQ(FormatResult("", format), "OK\n");
  }
}

// The xml format returns the packet byte for byte, with its escaped markup and the NULL row
// unchanged.
TEST(ResultFormatTest, XmlIsThePacketUnchanged) {
  const DataPacket packet =
      Packet({{"name", FieldType::kString, 20}}, {{"a&b <c> \"q\""}, {std::nullopt}});
  EXPECT_EQ(FormatResult(packet, ResultFormat::kXml), packet);
}

// Numbers are right-aligned and text left-aligned. Each column is as wide as its widest cell or
// header, measured in display width. For example, "สมชาย ใจดี" has width 9 (5 + 1 + 3, since the
// mark above ด takes no column), so the name column's dash run is 1 + 9 = 10. The count line says
// "row" for exactly one row and "rows" otherwise, including 0.
TEST(ResultFormatTest, TableAlignsByDisplayWidthWithNullsAndRowCount) {
  struct Case {
    const char* name;
    std::vector<FieldDef> fields;
    std::vector<Values> rows;
    std::string expected;
  };
  const std::vector<FieldDef> people = {{"id", FieldType::kInt32},
                                        {"name", FieldType::kString, 30}};
  const Case cases[] = {
      {"Thai names line up by columns, not bytes",
       people,
       {{"1", "สวัสดี"}, {"22", "สมชาย ใจดี"}, {"3", std::nullopt}, {std::nullopt, "abc"}},
       "id   | name\n"
       "-----+----------\n"
       "   1 | สวัสดี\n"
       "  22 | สมชาย ใจดี\n"
       "   3 | NULL\n"
       "NULL | abc\n"
       "(4 rows)\n"},
      {"one row, Thai column name, dates in ISO-8601",
       {{"วันที่", FieldType::kDate}, {"x", FieldType::kString, 5}},
       {{"20261216", "a"}},
       "วันที่        | x\n"
       "-----------+--\n"
       "2026-12-16 | a\n"
       "(1 row)\n"},
      {"no rows",
       people,
       {},
       "id | name\n"
       "---+-----\n"
       "(0 rows)\n"},
      {"line breaks in a memo stay on one line",
       {{"note", FieldType::kWideText}},
       {{"a\r\nb\tc"}},
       "note\n"
       "---------\n"
       "a\\r\\nb\\tc\n"
       "(1 row)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds each case's packet from its fields and rows and compares the whole table text.
    EXPECT_EQ(FormatResult(Packet(c.fields, c.rows), ResultFormat::kTable), c.expected);
  }
}

// Checks the layout by position instead of comparing with a fixed text: the header, the dash line
// and all three rows must have their separator at one display column.
TEST(ResultFormatTest, TableWidthOfThaiCellsIsTheSameOnEveryRow) {
  const DataPacket packet = Packet({{"name", FieldType::kString, 30}, {"n", FieldType::kInt32}},
                                   {{"น้ำ", "1"}, {"ปิ่นทอง", "2"}, {"ab", "3"}});
  const std::string table = FormatResult(packet, ResultFormat::kTable);
  // Every line but the count has its "|" at the same display column.
  std::size_t start = 0;
  std::optional<std::size_t> bar_column;
  int lines = 0;
  while (start < table.size()) {
    const std::size_t end = table.find('\n', start);
    const std::string line = table.substr(start, end - start);
    start = end + 1;
    // Data lines have "|" and the dash line has "+", both at the same column; the "(3 rows)" line
    // has neither and is skipped, which leaves 5 lines.
    const std::size_t bar = line.find_first_of("|+");
    if (bar == std::string::npos) continue;
    const std::size_t column = DisplayWidth(line.substr(0, bar));
    if (bar_column) {
      EXPECT_EQ(column, *bar_column) << line;
    }
    bar_column = column;
    ++lines;
  }
  EXPECT_EQ(lines, 5) << table;
}

// A value is quoted only when it is empty or holds a comma, a double quote, CR or LF, and an inner
// quote is doubled. NULL is an empty unquoted field, and every line ends with CRLF.
TEST(ResultFormatTest, CsvQuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string field;
  };
  const Case cases[] = {
      {"plain", "abc", "abc"},
      {"NULL is an empty unquoted field", std::nullopt, ""},
      {"an empty text is quoted, so it differs from NULL", "", "\"\""},
      {"comma", "a,b", "\"a,b\""},
      {"quote doubled", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line feed", "a\nb", "\"a\nb\""},
      {"carriage return and line feed", "a\r\nb", "\"a\r\nb\""},
      {"Thai unquoted", "สวัสดี", "สวัสดี"},
      {"spaces kept", " a ", " a "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DataPacket packet =
        Packet({{"id", FieldType::kInt32}, {"v", FieldType::kWideText}}, {{"1", c.value}});
    EXPECT_EQ(FormatResult(packet, ResultFormat::kCsv), "id,v\r\n1," + c.field + "\r\n");
  }
}

// Header names follow the same quoting rule as values, a yyyymmdd date is printed as 2026-01-02,
// and a row of two NULLs becomes a single comma.
TEST(ResultFormatTest, CsvHeaderNamesAreQuotedToo) {
  const DataPacket packet = Packet({{"a,b", FieldType::kInt32}, {"c\"d", FieldType::kDate}},
                                   {{"1", "20260102"}, {std::nullopt, std::nullopt}});
  EXPECT_EQ(FormatResult(packet, ResultFormat::kCsv),
            "\"a,b\",\"c\"\"d\"\r\n1,2026-01-02\r\n,\r\n");
}

TEST(ResultFormatTest, JsonTypesEveryFieldType) {
  struct Case {
    FieldDef field;
    std::optional<std::string> value;
    std::string json;
  };
  const Case cases[] = {
      {{"i2", FieldType::kInt16}, "-32768", "-32768"},
      {{"i4", FieldType::kInt32}, "2147483647", "2147483647"},
      {{"i4 zerofill", FieldType::kInt32}, "0000000007", "7"},
      {{"i8", FieldType::kInt64}, "-9223372036854775808", "-9223372036854775808"},
      {{"r8", FieldType::kFloat64}, "0.1", "0.1"},
      {{"r8 big", FieldType::kFloat64}, "1e+300", "1e+300"},
      {{"r8 small", FieldType::kFloat64}, "3e-07", "3e-07"},
      {{"fixed", FieldType::kFixed, 20, 0}, "18446744073709551615", "\"18446744073709551615\""},
      {{"fixed dec", FieldType::kFixed, 10, 2}, "-12345678.91", "\"-12345678.91\""},
      {{"date", FieldType::kDate}, "20261216", "\"2026-12-16\""},
      {{"dateTime", FieldType::kDateTime}, "20261216T21:05:09123", "\"2026-12-16T21:05:09.123\""},
      {{"time", FieldType::kTime}, "21:05:09123", "\"21:05:09.123\""},
      {{"string", FieldType::kString, 20}, "สมชาย \"q\" \\", "\"สมชาย \\\"q\\\" \\\\\""},
      {{"memo", FieldType::kWideText}, "a\r\nb\x01", "\"a\\r\\nb\\u0001\""},
      {{"binary", FieldType::kBinary}, "3q2+7w==", "\"3q2+7w==\""},
      {{"null", FieldType::kInt32}, std::nullopt, "null"},
      {{"null text", FieldType::kString, 5}, std::nullopt, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field.name);
    const DataPacket packet = Packet({c.field}, {{c.value}});
    EXPECT_EQ(FormatResult(packet, ResultFormat::kJson),
              "[\n  {\"" + c.field.name + "\": " + c.json + "}\n]\n");
  }
}

// Each row object is on its own line, indented two spaces, with a comma after every row but the
// last; a packet with no rows prints as "[]".
TEST(ResultFormatTest, JsonArrayOfRowObjects) {
  const DataPacket packet = Packet({{"id", FieldType::kInt32}, {"ชื่อ", FieldType::kString, 9}},
                                   {{"1", "หนึ่ง"}, {"2", std::nullopt}});
  EXPECT_EQ(FormatResult(packet, ResultFormat::kJson),
            "[\n  {\"id\": 1, \"ชื่อ\": \"หนึ่ง\"},\n  {\"id\": 2, \"ชื่อ\": null}\n]\n");
  EXPECT_EQ(FormatResult(Packet({{"id", FieldType::kInt32}}, {}), ResultFormat::kJson), "[]\n");
}

}  // namespace
}  // namespace zem
