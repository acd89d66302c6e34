#include "packet/data_packet_writer.h"

#include <gtest/gtest.h>

#include "packet/xml_text.h"

namespace zem {
namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";

TEST(DataPacketWriter, WritesMetadataRowsAndNulls) {
  DataPacket packet = "old content is replaced";
  DataPacketWriter writer(packet);
  writer.WriteMetadata({{"ID", FieldType::kInt32},
                        {"NAME", FieldType::kString, 100},
                        {"PRICE", FieldType::kFixed, 10, 2},
                        {"NOTE", FieldType::kWideText},
                        {"PHOTO", FieldType::kBinary}});
  writer.BeginRow();
  writer.AddValue(0, "1");
  writer.AddValue(1, "ก <&> \"'");
  writer.AddValue(2, "12.50");
  writer.AddValue(3, "line1\r\nline2\tend\x01");
  writer.AddBase64Value(4, std::string("\x00\xff\x10", 3));
  writer.EndRow();
  writer.BeginRow(kRowStateInsert);
  writer.AddValue(0, "2");  // the others are NULL
  writer.EndRow();
  writer.Finish();

  EXPECT_EQ(packet,
            std::string(kHeader) +
                "<FIELD attrname=\"ID\" fieldtype=\"i4\"/>"
                "<FIELD attrname=\"NAME\" fieldtype=\"string.uni\" WIDTH=\"100\"/>"
                "<FIELD attrname=\"PRICE\" fieldtype=\"fixedFMT\" WIDTH=\"10\" DECIMALS=\"2\"/>"
                "<FIELD attrname=\"NOTE\" fieldtype=\"bin.hex\" SUBTYPE=\"WideText\"/>"
                "<FIELD attrname=\"PHOTO\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\"/>"
                "</FIELDS><PARAMS/></METADATA><ROWDATA>"
                "<ROW ID=\"1\" NAME=\"ก &lt;&amp;&gt; &quot;&apos;\" PRICE=\"12.50\" "
                "NOTE=\"line1&#13;&#10;line2&#9;end&#1;\" PHOTO=\"AP8Q\"/>"
                "<ROW RowState=\"4\" ID=\"2\"/>"
                "</ROWDATA></DATAPACKET>");
}

TEST(DataPacketWriter, GivesEveryFieldAValidUniqueAttributeName) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> attrnames;
  };
  const Case cases[] = {
      {{"id", "ชื่อ"}, {"id", "ชื่อ"}},
      {{"my col", "1st", "a:b", ""}, {"my_col", "_1st", "a_b", "_"}},
      {{"COUNT(*)", "x.y-z"}, {"COUNT___", "x.y-z"}},
      {{"a", "a", "A"}, {"a", "a_1", "A"}},      // duplicates made unique
      {{"a_1", "a", "a"}, {"a_1", "a", "a_2"}},  // without taking a name in use
      {{"RowState"}, {"RowState_1"}},            // reserved for delta rows
  };
  for (const Case& c : cases) {
    std::vector<FieldDef> fields;
    for (const auto& name : c.names) fields.push_back({name, FieldType::kInt32});
    DataPacket packet;
    DataPacketWriter writer(packet);
    writer.WriteMetadata(fields);
    EXPECT_EQ(writer.AttributeNames(), c.attrnames) << c.names.front();
    for (const auto& attrname : writer.AttributeNames()) {
      EXPECT_TRUE(IsXmlAttributeName(attrname)) << attrname;
    }
  }
}

TEST(DataPacketWriter, KeepsTheOwnNameInFieldnameWhenItDiffers) {
  DataPacket packet;
  DataPacketWriter writer(packet);
  writer.WriteMetadata({{"my col", FieldType::kInt16}, {"a&b", FieldType::kInt16}});
  EXPECT_NE(packet.find("<FIELD attrname=\"my_col\" fieldname=\"my col\" fieldtype=\"i2\"/>"),
            std::string::npos)
      << packet;
  EXPECT_NE(packet.find("<FIELD attrname=\"a_b\" fieldname=\"a&amp;b\" fieldtype=\"i2\"/>"),
            std::string::npos)
      << packet;
}

TEST(XmlText, Base64RoundTripsAndRejectsForeignCharacters) {
  for (std::string bytes :
       {std::string(), std::string("a"), std::string("ab"), std::string("\0\x01\xfe\xff", 4)}) {
    std::string encoded;
    AppendBase64(encoded, bytes);
    std::string decoded;
    ASSERT_TRUE(DecodeBase64(encoded, decoded)) << encoded;
    EXPECT_EQ(decoded, bytes);
  }
  std::string out;
  EXPECT_FALSE(DecodeBase64("YW*j", out));
  EXPECT_FALSE(DecodeBase64("YWJ", out));
  EXPECT_FALSE(DecodeBase64("Y=Jj", out));
  EXPECT_TRUE(DecodeBase64("YW Jj\n", out));
}

}  // namespace
}  // namespace zem

namespace zem {
namespace {

TEST(DataPacketWriter, LargePacketsGrowWithoutLosingBytes) {
  // Well past the size from which the writer grows its buffer itself.
  const ByteToPacketText latin([](unsigned char byte) {
    return byte < 0x80 ? std::string(1, static_cast<char>(byte)) : std::string("\xC2\xA4");
  });
  DataPacket packet;
  DataPacketWriter writer(packet);
  writer.WriteMetadata({{"ID", FieldType::kInt32}, {"NOTE", FieldType::kWideText}});
  std::string expected = packet;
  const std::string note(300, 'x');
  for (int row = 0; row < 40000; ++row) {
    writer.BeginRow();
    writer.AddValue(0, std::to_string(row));
    writer.AddTranslatedValue(1, note + "<\x80", latin);
    writer.EndRow();
    expected += "<ROW ID=\"" + std::to_string(row) + "\" NOTE=\"" + note + "&lt;\xC2\xA4\"/>";
  }
  writer.Finish();
  expected += "</ROWDATA></DATAPACKET>";
  ASSERT_GT(packet.size(), 8u * 1024 * 1024);
  EXPECT_TRUE(packet == expected);
}

}  // namespace
}  // namespace zem
