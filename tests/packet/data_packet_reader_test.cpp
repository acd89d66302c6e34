/*
 * Tests ReadDataPacket, which parses DATAPACKET XML into a ParsedPacket of fields and rows or
 * throws PacketFormatError with a message that names the place. Most packets come from one of two
 * sources. Some are built with DataPacketWriter, so reading checks the round trip. Others are
 * written by hand through Packet, which wraps FIELD and ROW markup in a fixed header and the
 * closing tags. The cases cover the field types of other libraries, letter case in attribute
 * names, entity and character references, control characters held as Control Pictures, renamed
 * columns and every rejection message.
 */
#include "packet/data_packet_reader.h"

#include <gtest/gtest.h>

#include "packet/data_packet_writer.h"

namespace zem {
namespace {

using Values = std::vector<std::optional<std::string>>;

// Declaration and opening tags up to FIELDS. Packet appends the rest, so a hand-written packet
// supplies only FIELD and ROW elements.
constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";

// A packet with the given FIELD elements and ROW elements.
std::string Packet(std::string_view fields, std::string_view rows) {
  // Rows are pasted in verbatim with PARAMS left empty, so callers must escape any markup
  // characters in their values themselves.
  return std::string(kHeader) + std::string(fields) + "</FIELDS><PARAMS/></METADATA><ROWDATA>" +
         std::string(rows) + "</ROWDATA></DATAPACKET>";
}

// The message ReadDataPacket throws, or "" when it reads the packet.
std::string ReadError(std::string_view packet) {
  // Only PacketFormatError is caught. Any other exception escapes and fails the test instead of
  // being compared as a message.
  try {
    ReadDataPacket(packet);
  } catch (const PacketFormatError& error) {
    return error.what();
  }
  return "";
}

// Compares all five properties of a parsed field. Width and decimals default to 0, the value
// expected for types that declare neither, and the name labels failures.
void ExpectField(const PacketField& field, std::string_view attrname, std::string_view name,
                 FieldType type, int width = 0, int decimals = 0) {
  EXPECT_EQ(field.attrname, attrname);
  EXPECT_EQ(field.name, name);
  EXPECT_EQ(field.type, type) << name;
  EXPECT_EQ(field.width, width) << name;
  EXPECT_EQ(field.decimals, decimals) << name;
}

// Writes one row with a value of every type, one row with none and one insert row with two values.
// The reader must return the same definitions and the same text.
TEST(DataPacketReader, ReadsBackEveryFieldTypeTheWriterWrites) {
  const std::vector<FieldDef> defs = {
      {"SMALL", FieldType::kInt16},        {"ID", FieldType::kInt32},
      {"BIG", FieldType::kInt64},          {"RATIO", FieldType::kFloat64},
      {"PRICE", FieldType::kFixed, 10, 2}, {"BIRTH", FieldType::kDate},
      {"SEEN", FieldType::kDateTime},      {"AT", FieldType::kTime},
      {"NAME", FieldType::kString, 100},   {"NOTE", FieldType::kWideText},
      {"PHOTO", FieldType::kBinary}};
  // The reader hands each value back as the text that was written, with no parsing of numbers or
  // dates. PHOTO is passed through AddValue as text that is already Base64.
  const Values full = {
      "-32768",   "2147483647",           "-9223372036854775808", "1e+300",    "-12.50",
      "20261216", "20261216T21:05:09123", "21:05:09123",          "สมชาย ใจดี", "memo",
      "AP8Q"};
  DataPacket packet;
  DataPacketWriter writer(packet);
  writer.WriteMetadata(defs);
  writer.BeginRow();
  // AddValue takes the column index, and the indexes follow defs.
  for (size_t i = 0; i < full.size(); ++i) writer.AddValue(i, *full[i]);
  writer.EndRow();
  writer.BeginRow();  // all NULL
  writer.EndRow();
  writer.BeginRow(kRowStateInsert);
  writer.AddValue(1, "7");
  writer.AddBase64Value(10, std::string("\0\xff", 2));
  writer.EndRow();
  writer.Finish();

  const ParsedPacket parsed = ReadDataPacket(packet);
  ASSERT_EQ(parsed.fields.size(), defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    ExpectField(parsed.fields[i], defs[i].name, defs[i].name, defs[i].type, defs[i].width,
                defs[i].decimals);
  }
  ASSERT_EQ(parsed.rows.size(), 3u);
  // A row begun without a state reads back with row_state 0.
  EXPECT_EQ(parsed.rows[0].row_state, 0);
  EXPECT_EQ(parsed.rows[0].values, full);
  // Columns the writer never filled are left out of the ROW, so all eleven read as nullopt rather
  // than as empty strings.
  EXPECT_EQ(parsed.rows[1].values, Values(defs.size()));
  EXPECT_EQ(parsed.rows[2].row_state, kRowStateInsert);
  Values third(defs.size());
  third[1] = "7";
  // Binary values come back as Base64 text. The bytes 00 FF split into 000000 001111 1111(00),
  // giving A, P, 8 and one padding =.
  third[10] = "AP8=";
  EXPECT_EQ(parsed.rows[2].values, third);
}

TEST(DataPacketReader, ResolvesEntitiesAndControlCharacters) {
  // Built with an explicit length plus an appended '\0', so the NUL bytes, where a C string would
  // end, are part of the value.
  const std::string text = std::string("tab\tLF\nCR\rSOH\x01NUL", 18) + '\0' + "<&>\"' end";
  DataPacket packet;
  DataPacketWriter writer(packet);
  writer.WriteMetadata({{"NOTE", FieldType::kWideText}});
  writer.BeginRow();
  writer.AddValue(0, text);
  writer.EndRow();
  writer.Finish();
  // TAB is written as a numeric reference and NUL as the Control Picture, never as &#0;, which XML
  // 1.0 does not allow.
  ASSERT_NE(packet.find("&#9;"), std::string::npos);
  ASSERT_NE(packet.find("␀"), std::string::npos);
  ASSERT_EQ(packet.find("&#0;"), std::string::npos);
  // Reading undoes both escapings and returns the original bytes, NULs included.
  EXPECT_EQ(ReadDataPacket(packet).rows.at(0).values.at(0), text);

  // References written by other libraries: hexadecimal, non-ASCII; literal white space in an
  // attribute is a blank, as XML reads it.
  const ParsedPacket other = ReadDataPacket(
      Packet("<FIELD attrname=\"A\" fieldtype=\"string.uni\" WIDTH=\"20\"/>",
             "<ROW A=\"&#x41;&#x0E01;&#3585;&#x1F600;\"/><ROW A=\"a\tb\r\nc\nd\"/>"));
  // &#x41; is A. &#x0E01; and &#3585; are the same character, since 3585 = 0x0E01. &#x1F600;
  // becomes the four UTF-8 bytes F0 9F 98 80.
  EXPECT_EQ(other.rows.at(0).values.at(0), "Aกก\xF0\x9F\x98\x80");
  // Attribute-value normalization turns each literal TAB, CR LF pair and LF into a single blank.
  // CR LF counts once, which gives "a b c d".
  EXPECT_EQ(other.rows.at(1).values.at(0), "a b c d");
}

// Each case puts the same text in a fieldname and in a row value, so the metadata path and the row
// path must decode it alike.
TEST(DataPacketReader, ReadsControlCharactersInEitherForm) {
  struct Case {
    const char* what;
    std::string value;  // as the packet holds it
    std::string text;   // as it is read
  };
  // A picture turns back into its control byte only for codes other than TAB, LF and CR, whether
  // it is written literally or as a reference such as &#x2401;. The pictures of those three,
  // neighbouring characters and a truncated E2 90 prefix stay as text.
  const Case cases[] = {
      {"Control Pictures, as the gateway writes", "␀␁␈␋␌␎␟",
       std::string("\0\x01\x08\x0B\x0C\x0E\x1F", 7)},
      {"TAB, LF and CR as references", "&#9;&#10;&#13;", "\t\n\r"},
      {"references XML 1.0 forbids, as older packets hold", "&#0;&#1;&#x8;&#11;&#x0C;&#31;",
       std::string("\0\x01\x08\x0B\x0C\x1F", 6)},
      {"Control Pictures written as references", "&#x2401;&#9247;", "\x01\x1F"},
      {"the pictures of TAB, LF and CR stay pictures", "␉␊␍", "␉␊␍"},
      {"other characters near the pictures stay", "␠␡⑀\xE2\x90", "␠␡⑀\xE2\x90"},
      {"in the middle of text", "a␁b␀",
       std::string("a\x01"
                   "b\0",
                   4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ParsedPacket parsed =
        ReadDataPacket(Packet("<FIELD attrname=\"A\" fieldname=\"" + c.value +
                                  "\" fieldtype=\"bin.hex\" SUBTYPE=\"WideText\"/>",
                              "<ROW A=\"" + c.value + "\"/>"));
    EXPECT_EQ(parsed.fields.at(0).name, c.text);
    EXPECT_EQ(parsed.rows.at(0).values.at(0), c.text);
  }
}

// Attribute names are derived from column names, and the reader reports both the attrname and the
// column's own name from fieldname. A character not allowed in an XML name becomes _, a repeated
// name gets a numeric suffix, and an empty name becomes _.
TEST(DataPacketReader, KeepsThaiNamesAndTheOwnNameOfRenamedColumns) {
  DataPacket packet;
  DataPacketWriter writer(packet);
  writer.WriteMetadata({{"ชื่อ", FieldType::kString, 50},
                        {"ชื่อ ผู้ป่วย", FieldType::kString, 50},
                        {"COUNT(*)", FieldType::kInt64},
                        {"ID", FieldType::kInt32},
                        {"ID", FieldType::kInt32},
                        {"", FieldType::kInt32}});
  writer.BeginRow();
  writer.AddValue(0, "สมหญิง");
  writer.AddValue(1, "ก&ข");
  writer.AddValue(4, "2");
  writer.EndRow();
  writer.Finish();

  const ParsedPacket parsed = ReadDataPacket(packet);
  ASSERT_EQ(parsed.fields.size(), 6u);
  ExpectField(parsed.fields[0], "ชื่อ", "ชื่อ", FieldType::kString, 50);
  // The blank becomes _, while the Thai letters stay, because XML names allow them.
  ExpectField(parsed.fields[1], "ชื่อ_ผู้ป่วย", "ชื่อ ผู้ป่วย", FieldType::kString, 50);
  // Each of (, * and ) becomes its own underscore, so COUNT(*) gives three.
  ExpectField(parsed.fields[2], "COUNT___", "COUNT(*)", FieldType::kInt64);
  ExpectField(parsed.fields[3], "ID", "ID", FieldType::kInt32);
  // The second ID gets the suffix _1. Its value "2" is read back at index 4 without clashing with
  // the first ID.
  ExpectField(parsed.fields[4], "ID_1", "ID", FieldType::kInt32);
  ExpectField(parsed.fields[5], "_", "", FieldType::kInt32);
  // "ก&ข" round-trips, so the writer escaped the ampersand and the reader resolved it. Columns 2,
  // 3 and 5 were never filled and read as nullopt.
  EXPECT_EQ(parsed.rows.at(0).values,
            (Values{"สมหญิง", "ก&ข", std::nullopt, std::nullopt, "2", std::nullopt}));
}

// FIELD attribute names are matched without regard to letter case. So are the values of fieldtype
// and SUBTYPE, as in BIN.HEX and widetext.
TEST(DataPacketReader, ReadsFieldAttributesInAnyLetterCase) {
  const ParsedPacket parsed = ReadDataPacket(
      Packet("<FIELD ATTRNAME=\"A\" FieldName=\"a own\" FIELDTYPE=\"string.uni\" width=\"10\"/>"
             "<FIELD attrName=\"B\" fieldtype=\"fixedFMT\" Width=\"8\" decimals=\"3\"/>"
             "<FIELD attrname=\"C\" fieldtype=\"bin.hex\" subtype=\"widetext\"/>"
             "<FIELD attrname=\"D\" fieldtype=\"BIN.HEX\" SubType=\"Binary\"/>"
             "<FIELD attrname=\"E\" fieldType=\"DATETIME\" required=\"true\" readonly=\"true\"/>",
             "<ROW A=\"x\" E=\"20260101T00:00:00000\"/>"));
  ASSERT_EQ(parsed.fields.size(), 5u);
  ExpectField(parsed.fields[0], "A", "a own", FieldType::kString, 10);
  // Without a fieldname, name falls back to attrname.
  ExpectField(parsed.fields[1], "B", "B", FieldType::kFixed, 8, 3);
  ExpectField(parsed.fields[2], "C", "C", FieldType::kWideText);
  ExpectField(parsed.fields[3], "D", "D", FieldType::kBinary);
  ExpectField(parsed.fields[4], "E", "E", FieldType::kDateTime);
  // ROW attribute names, unlike FIELD attribute names, must match attrname exactly; the rejection
  // test refuses "id" for "ID".
  EXPECT_EQ(parsed.rows.at(0).values,
            (Values{"x", std::nullopt, std::nullopt, std::nullopt, "20260101T00:00:00000"}));
}

TEST(DataPacketReader, MapsTheFieldTypesOfOtherClientLibraries) {
  struct Case {
    std::string attributes;
    FieldType type;
    int width = 0;
    int decimals = 0;
  };
  // Each foreign type is widened to a type that holds its whole range: i1, ui1 and boolean become
  // kInt16, ui2 becomes kInt32 and ui4 becomes kInt64. ui8 can reach 18446744073709551615, twenty
  // digits, so it becomes kFixed 20,0 and ignores any WIDTH or DECIMALS it declares. r4 widens to
  // kFloat64, and bin.hex is kWideText for Text or WideText and kBinary otherwise, even with no
  // SUBTYPE.
  const Case cases[] = {
      {"fieldtype=\"i1\"", FieldType::kInt16},
      {"fieldtype=\"ui1\"", FieldType::kInt16},
      {"fieldtype=\"i2\"", FieldType::kInt16},
      {"fieldtype=\"ui2\"", FieldType::kInt32},
      {"fieldtype=\"i4\" SUBTYPE=\"Autoinc\"", FieldType::kInt32},
      {"fieldtype=\"ui4\"", FieldType::kInt64},
      {"fieldtype=\"i8\"", FieldType::kInt64},
      {"fieldtype=\"ui8\"", FieldType::kFixed, 20, 0},
      {"fieldtype=\"ui8\" WIDTH=\"5\" DECIMALS=\"1\"", FieldType::kFixed, 20, 0},
      {"fieldtype=\"boolean\"", FieldType::kInt16},
      {"fieldtype=\"r4\"", FieldType::kFloat64},
      {"fieldtype=\"r8\" SUBTYPE=\"Money\"", FieldType::kFloat64},
      {"fieldtype=\"fixed\" WIDTH=\"32\" DECIMALS=\"4\"", FieldType::kFixed, 32, 4},
      {"fieldtype=\"fixedFMT\" WIDTH=\"10\" DECIMALS=\"2\"", FieldType::kFixed, 10, 2},
      {"fieldtype=\"date\"", FieldType::kDate},
      {"fieldtype=\"time\"", FieldType::kTime},
      {"fieldtype=\"dateTime\"", FieldType::kDateTime},
      {"fieldtype=\"SQLdateTime\"", FieldType::kDateTime},
      {"fieldtype=\"string\" WIDTH=\"20\"", FieldType::kString, 20},
      {"fieldtype=\"string.uni\" WIDTH=\"40\" SUBTYPE=\"FixedChar\"", FieldType::kString, 40},
      {"fieldtype=\"bin.hex\" SUBTYPE=\"Text\"", FieldType::kWideText},
      {"fieldtype=\"bin.hex\" SUBTYPE=\"WideText\"", FieldType::kWideText},
      {"fieldtype=\"bin.hex\" SUBTYPE=\"Binary\"", FieldType::kBinary},
      {"fieldtype=\"bin.hex\" SUBTYPE=\"Graphics\"", FieldType::kBinary},
      {"fieldtype=\"bin.hex\"", FieldType::kBinary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    const ParsedPacket parsed =
        ReadDataPacket(Packet("<FIELD attrname=\"X\" " + c.attributes + "/>", "<ROW X=\"1\"/>"));
    ASSERT_EQ(parsed.fields.size(), 1u);
    ExpectField(parsed.fields[0], "X", "X", c.type, c.width, c.decimals);
  }
}

// FIELDS and ROWDATA written as empty elements read as no fields and no rows.
TEST(DataPacketReader, ReadsPacketsWithoutRowsOrFieldsOrDeclaration) {
  const ParsedPacket empty = ReadDataPacket(
      "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS/></METADATA><ROWDATA/></DATAPACKET>");
  EXPECT_TRUE(empty.fields.empty());
  EXPECT_TRUE(empty.rows.empty());

  // A BOM, white space between elements, a comment, PARAMS with a CHANGE_LOG.
  const ParsedPacket spaced = ReadDataPacket(
      "\xEF\xBB\xBF<?xml version=\"1.0\" standalone=\"yes\"?>\n<DATAPACKET Version=\"2.0\">\n"
      " <METADATA>\n  <FIELDS>\n   <FIELD attrname=\"A\" fieldtype=\"i4\"/>\n  </FIELDS>\n"
      "  <PARAMS CHANGE_LOG=\"1 0 4\"/>\n </METADATA>\n <!-- rows -->\n <ROWDATA>\n"
      "  <ROW RowState=\"4\" A=\"1\"/>\n  <ROW A=\"2\"></ROW>\n </ROWDATA>\n</DATAPACKET>\n");
  // The reader accepts a byte-order mark, a declaration without an encoding, white space between
  // elements, a comment and PARAMS with attributes. A ROW with a separate closing tag reads like a
  // self-closing one.
  ASSERT_EQ(spaced.rows.size(), 2u);
  // 4 is the RowState the writer puts on kRowStateInsert rows.
  EXPECT_EQ(spaced.rows[0].row_state, 4);
  EXPECT_EQ(spaced.rows[1].values, Values{"2"});
}

TEST(DataPacketReader, RejectsWhatIsNotAPacketWithAClearMessage) {
  const std::string field = "<FIELD attrname=\"ID\" fieldtype=\"i4\"/>";
  const std::string good = Packet(field, "<ROW ID=\"1\"/>");
  struct Case {
    std::string packet;
    std::string message;
  };
  // XML errors carry the parser's description and byte offset. Later checks name the FIELD or row
  // by its 1-based position, adding the column name (the fieldname when given) once known. A bad
  // reference is quoted from its & to its ;, or to the end of the value when there is no ;, as in
  // "& b". A surrogate and 1114112 (0x110000, one past the last code point) are both refused.
  const Case cases[] = {
      {"", "The data packet is not well-formed XML: No document element found at offset 0"},
      {"not xml", "The data packet is not well-formed XML: No document element found at offset 7"},
      {good.substr(0, good.size() - 20),
       "The data packet is not well-formed XML: Start-end tags mismatch at offset " +
           std::to_string(good.size() - 21)},  // pugixml reports the last byte read
      {"<DATAPACKET><A x=\"1\" x=\"2\"",
       "The data packet is not well-formed XML: "
       "Error parsing start element tag at offset 25"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><DATAPACKET/>",
       "The data packet declares the encoding \"ISO-8859-1\"; only UTF-8 is read"},
      {"<PACKET/>", "The data packet's root element is <PACKET>, not <DATAPACKET>"},
      {good + "<DATAPACKET/>", "The data packet has more than one root element"},
      {"<DATAPACKET><ROWDATA/></DATAPACKET>", "The data packet has no METADATA/FIELDS element"},
      {"<DATAPACKET><METADATA/><ROWDATA/></DATAPACKET>",
       "The data packet has no METADATA/FIELDS element"},
      {"<DATAPACKET><METADATA><FIELDS/></METADATA></DATAPACKET>",
       "The data packet has no ROWDATA element"},
      {Packet("<FIELD fieldtype=\"i4\"/>", ""), "FIELD 1 has no attrname"},
      {Packet(field + "<FIELD attrname=\"\" fieldtype=\"i4\"/>", ""), "FIELD 2 has no attrname"},
      {Packet(field + "<FIELD attrname=\"N\" fieldname=\"Name\"/>", ""),
       "FIELD 2 (\"Name\") has no fieldtype"},
      {Packet(field + "<FIELD attrname=\"KIDS\" fieldtype=\"nested\"/>", ""),
       "FIELD 2 (\"KIDS\") has the unknown fieldtype \"nested\""},
      {Packet("<FIELD attrname=\"N\" fieldtype=\"string\" WIDTH=\"ten\"/>", ""),
       "FIELD 1 (\"N\") has WIDTH \"ten\" which is not a whole number"},
      {Packet("<FIELD attrname=\"N\" fieldtype=\"fixed\" WIDTH=\"9\" DECIMALS=\"-1\"/>", ""),
       "FIELD 1 (\"N\") has DECIMALS \"-1\" which is not a whole number"},
      {Packet("<FIELD attrname=\"N\" fieldtype=\"string\" WIDTH=\"9\" width=\"9\"/>", ""),
       "FIELD 1 has the attribute WIDTH twice (letter case is ignored)"},
      {Packet(field + field, ""), "FIELD 2 has the attrname \"ID\", which FIELD 1 already has"},
      {Packet("<FIELD attrname=\"RowState\" fieldtype=\"i4\"/>", ""),
       "FIELD 1 (\"RowState\") has the attrname \"RowState\", which is reserved for the row "
       "state"},
      {Packet("<FIELD attrname=\"A&amp\" fieldtype=\"i4\"/>", ""),
       "FIELD 1, attribute attrname: \"&amp\" is not a known entity or character reference"},
      {Packet(field + "<PARAM/>", ""),
       "FIELDS contains a <PARAM> element; only FIELD elements may stand there"},
      {Packet(field, "<ROW ID=\"1\"/><ROW RowState=\"x\" ID=\"2\"/>"),
       "Row 2 has RowState \"x\" which is not a number"},
      {Packet(field, "<ROW RowState=\"\"/>"), "Row 1 has RowState \"\" which is not a number"},
      {Packet(field, "<ROW RowState=\"4\" RowState=\"4\"/>"), "Row 1 has RowState twice"},
      {Packet(field, "<ROW ID=\"1\" NAME=\"x\"/>"),
       "Row 1 has the attribute \"NAME\", which no FIELD declares"},
      {Packet(field, "<ROW id=\"1\"/>"), "Row 1 has the attribute \"id\", which no FIELD declares"},
      {Packet(field, "<ROW ID=\"1\" ID=\"2\"/>"), "Row 1 has the attribute \"ID\" twice"},
      {Packet(field, "<ROW ID=\"&nbsp;\"/>"),
       "Row 1, field \"ID\": \"&nbsp;\" is not a known entity or character reference"},
      {Packet(field, "<ROW ID=\"&#xD800;\"/>"),
       "Row 1, field \"ID\": \"&#xD800;\" is not a known entity or character reference"},
      {Packet(field, "<ROW ID=\"&#1114112;\"/>"),
       "Row 1, field \"ID\": \"&#1114112;\" is not a known entity or character reference"},
      {Packet(field, "<ROW ID=\"a & b\"/>"),
       "Row 1, field \"ID\": \"& b\" is not a known entity or character reference"},
      {Packet(field, "<ROW ID=\"1\"/><RECORD ID=\"2\"/>"),
       "ROWDATA contains a <RECORD> element at row 2; only ROW elements may stand there"},
      {Packet(field, "stray"), "ROWDATA contains text at row 1; only ROW elements may stand there"},
      {Packet(field, "<ROW ID=\"1\"><KIDS/></ROW>"),
       "Row 1 has content (a <KIDS> element); a ROW holds its values in attributes only"},
  };
  // The unchanged packet must read without error, so each failure below comes from its one
  // alteration.
  EXPECT_EQ(ReadError(good), "");
  for (const Case& c : cases) {
    EXPECT_EQ(ReadError(c.packet), c.message) << c.packet;
  }
}

}  // namespace
}  // namespace zem
