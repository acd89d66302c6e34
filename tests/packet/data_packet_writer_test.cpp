/*
 * Tests DataPacketWriter, which fills a DataPacket string with FIELD definitions and ROW values as
 * XML, and the helpers in xml_text. Exact expected text pins down escaping and attribute naming.
 * libxml2, parsing strictly and namespace-aware, checks that other parsers read the output as
 * meant, and ReadDataPacket checks the round trip. The writer is driven in order: WriteMetadata,
 * then for each row BeginRow, AddValue or its Base64 or translated variants, and EndRow, then
 * Finish.
 */
#include "packet/data_packet_writer.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <utility>

#include "packet/data_packet_reader.h"
#include "packet/xml_text.h"

namespace zem {
namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";

TEST(DataPacketWriter, WritesMetadataRowsAndNulls) {
  // The packet starts non-empty, and the expected text shows that the writer replaces it rather
  // than appending.
  DataPacket packet = "old content is replaced";
  DataPacketWriter writer(packet);
  writer.WriteMetadata({{"ID", FieldType::kInt32},
                        {"NAME", FieldType::kString, 100},
                        {"PRICE", FieldType::kFixed, 10, 2},
                        {"NOTE", FieldType::kWideText},
                        {"PHOTO", FieldType::kBinary}});
  writer.BeginRow();
  writer.AddValue(0, "1");
  // Each of < & > " ' becomes a named entity, while ก stays as UTF-8.
  writer.AddValue(1, "ก <&> \"'");
  writer.AddValue(2, "12.50");
  // CR, LF and TAB become numeric references and \x01 becomes the picture ␁, so attribute-value
  // normalization loses none of them.
  writer.AddValue(3, "line1\r\nline2\tend\x01");
  // The bytes 00 FF 10 split into 000000 001111 111100 010000, which gives AP8Q with no padding.
  writer.AddBase64Value(4, std::string("\x00\xff\x10", 3));
  writer.EndRow();
  writer.BeginRow(kRowStateInsert);
  writer.AddValue(0, "2");  // the others are NULL
  writer.EndRow();
  writer.Finish();

  // The mapping of types: kInt32 becomes i4 and kString becomes string.uni with WIDTH. kFixed
  // becomes fixedFMT with WIDTH and DECIMALS, and kWideText and kBinary become bin.hex with a
  // SUBTYPE. The insert row puts RowState before its values.
  EXPECT_EQ(packet,
            std::string(kHeader) +
                "<FIELD attrname=\"ID\" fieldtype=\"i4\"/>"
                "<FIELD attrname=\"NAME\" fieldtype=\"string.uni\" WIDTH=\"100\"/>"
                "<FIELD attrname=\"PRICE\" fieldtype=\"fixedFMT\" WIDTH=\"10\" DECIMALS=\"2\"/>"
                "<FIELD attrname=\"NOTE\" fieldtype=\"bin.hex\" SUBTYPE=\"WideText\"/>"
                "<FIELD attrname=\"PHOTO\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\"/>"
                "</FIELDS><PARAMS/></METADATA><ROWDATA>"
                "<ROW ID=\"1\" NAME=\"ก &lt;&amp;&gt; &quot;&apos;\" PRICE=\"12.50\" "
                "NOTE=\"line1&#13;&#10;line2&#9;end␁\" PHOTO=\"AP8Q\"/>"
                "<ROW RowState=\"4\" ID=\"2\"/>"
                "</ROWDATA></DATAPACKET>");
}

TEST(DataPacketWriter, GivesEveryFieldAValidUniqueAttributeName) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> attrnames;
  };
  // Suffixes start at _1 and skip names already in use, and names compare with letter case, so A
  // is not a duplicate of a. A leading digit gets a _ prefix. Bare xmlns is prefixed, while
  // xmlns:p only loses its colon. In the last case, xmlns becomes _xmlns, which is taken, so it
  // ends as _xmlns_1.
  const Case cases[] = {
      {{"id", "ชื่อ"}, {"id", "ชื่อ"}},
      {{"my col", "1st", "a:b", ""}, {"my_col", "_1st", "a_b", "_"}},
      {{"COUNT(*)", "x.y-z"}, {"COUNT___", "x.y-z"}},
      {{"a", "a", "A"}, {"a", "a_1", "A"}},      // duplicates made unique
      {{"a_1", "a", "a"}, {"a_1", "a", "a_2"}},  // without taking a name in use
      {{"RowState"}, {"RowState_1"}},            // reserved for delta rows
      // A namespace-aware reader takes "xmlns" as a namespace declaration, not a value.
      {{"xmlns", "xmlns:p", "XMLNS", "xmlnsx"}, {"_xmlns", "xmlns_p", "XMLNS", "xmlnsx"}},
      {{"_xmlns", "xmlns"}, {"_xmlns", "_xmlns_1"}},
  };
  for (const Case& c : cases) {
    std::vector<FieldDef> fields;
    // Every column is kInt32, since only the names matter here.
    for (const auto& name : c.names) fields.push_back({name, FieldType::kInt32});
    DataPacket packet;
    DataPacketWriter writer(packet);
    writer.WriteMetadata(fields);
    // The first name labels a failing case.
    EXPECT_EQ(writer.AttributeNames(), c.attrnames) << c.names.front();
    for (const auto& attrname : writer.AttributeNames()) {
      EXPECT_TRUE(IsXmlAttributeName(attrname)) << attrname;
    }
  }
}

// fieldname is written only when attrname differs from the column name, and its value is escaped
// like any attribute.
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

// An element as a strict, namespace-aware XML 1.0 parser (libxml2) reads it.
struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // in document order
  // Number of xmlns declarations libxml2 found on the element.
  int namespace_declarations = 0;
  // Set when libxml2 bound the element or any of its attributes to a namespace.
  bool in_a_namespace = false;
};

// Walks the siblings and recurses into the children, so out gets elements in document order.
// Non-element nodes are skipped along with anything under them.
void CollectElements(xmlNodePtr node, std::vector<XmlElement>& out) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    XmlElement element;
    element.name = reinterpret_cast<const char*>(node->name);
    for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next) {
      // xmlNodeGetContent gives the attribute value with references resolved, in memory that must
      // be released with xmlFree.
      xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attribute));
      element.attributes.emplace_back(reinterpret_cast<const char*>(attribute->name),
                                      reinterpret_cast<const char*>(value));
      xmlFree(value);
      if (attribute->ns != nullptr) element.in_a_namespace = true;
    }
    for (xmlNsPtr ns = node->nsDef; ns; ns = ns->next) ++element.namespace_declarations;
    if (node->ns != nullptr) element.in_a_namespace = true;
    out.push_back(std::move(element));
    CollectElements(node->children, out);
  }
}

// Parses packet with libxml2: no recovery, no network. Returns the parser's message when it
// refuses the packet, else "" with the elements in document order.
std::string ParseStrictly(const std::string& packet, std::vector<XmlElement>& elements) {
  xmlParserCtxtPtr context = xmlNewParserCtxt();
  xmlDocPtr document =
      xmlCtxtReadMemory(context, packet.data(), static_cast<int>(packet.size()), "packet.xml",
                        nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  std::string error;
  // Both are checked, so a document the parser marked not well-formed is still refused.
  if (document == nullptr || context->wellFormed == 0) {
    const xmlError* last = xmlCtxtGetLastError(context);
    error = last != nullptr && last->message != nullptr ? last->message : "refused";
    // An empty message must still read as a refusal, because "" means success to the callers.
    if (error.empty()) error = "refused";
  } else {
    CollectElements(xmlDocGetRootElement(document), elements);
  }
  // Runs on both paths; xmlFreeDoc accepts null.
  xmlFreeDoc(document);
  xmlFreeParserCtxt(context);
  return error;
}

// Every byte 0x00-0x1F, in order.
std::string AllControlBytes() {
  std::string bytes;
  for (int c = 0; c < 0x20; ++c) bytes.push_back(static_cast<char>(c));
  return bytes;
}

// ASCII as itself; 0x80-0xFF as Latin-1, so that every byte has a text of its own.
std::string Latin1(unsigned char byte) {
  std::string utf8;
  if (byte < 0x80) {
    utf8.push_back(static_cast<char>(byte));
  } else {
    // Two-byte UTF-8 for 0x80-0xFF. For example, 0xE9 gives C3 A9, since 0xE9 >> 6 is 3 and 0xE9 &
    // 0x3F is 0x29.
    utf8.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    utf8.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
  return utf8;
}

const ByteToPacketText& Latin1Table() {
  // Built once from Latin1 as a function-local static and shared by every test.
  static const ByteToPacketText table(Latin1);
  return table;
}

// The ROW of a one-field packet whose only value is written by add.
template <typename Add>
std::string RowOf(Add add) {
  DataPacket packet;
  DataPacketWriter writer(packet);
  writer.WriteMetadata({{"v", FieldType::kWideText}});
  writer.BeginRow();
  add(writer);
  writer.EndRow();
  // Only the text from <ROW on is returned, and Finish is not called. Two calls with the same
  // value therefore compare equal.
  return packet.substr(packet.find("<ROW"));
}

TEST(DataPacketWriter, ControlCharactersAreWrittenSoThatAStrictXmlParserReadsThem) {
  const std::string controls = AllControlBytes();
  // How the packet holds 0x00-0x1F: TAB, LF and CR as references, the rest as Control Pictures.
  constexpr std::string_view kEscaped = "␀␁␂␃␄␅␆␇␈&#9;&#10;␋␌&#13;␎␏␐␑␒␓␔␕␖␗␘␙␚␛␜␝␞␟";
  // What an XML parser reads there: the references resolved, the pictures as they are.
  constexpr std::string_view kParsed = "␀␁␂␃␄␅␆␇␈\t\n␋␌\r␎␏␐␑␒␓␔␕␖␗␘␙␚␛␜␝␞␟";

  DataPacket packet;
  DataPacketWriter writer(packet);
  writer.WriteMetadata({{"note" + controls, FieldType::kWideText}, {"memo", FieldType::kWideText}});
  writer.BeginRow();
  writer.AddValue(0, "a" + controls + "z");
  // The translated value goes through the byte table. Latin1 leaves bytes below 0x80 as they are,
  // so the table must escape control bytes exactly as AddValue does.
  writer.AddTranslatedValue(1, "b" + controls + "y", Latin1Table());
  writer.EndRow();
  writer.Finish();

  // Each of the 32 control bytes becomes one _ in the attribute name, while fieldname keeps the
  // escaped original.
  const std::string attrname = "note" + std::string(0x20, '_');
  EXPECT_EQ(packet, std::string(kHeader) + "<FIELD attrname=\"" + attrname + "\" fieldname=\"note" +
                        std::string(kEscaped) +
                        "\" fieldtype=\"bin.hex\" SUBTYPE=\"WideText\"/>"
                        "<FIELD attrname=\"memo\" fieldtype=\"bin.hex\" SUBTYPE=\"WideText\"/>"
                        "</FIELDS><PARAMS/></METADATA><ROWDATA>"
                        "<ROW " +
                        attrname + "=\"a" + std::string(kEscaped) + "z\" memo=\"b" +
                        std::string(kEscaped) + "y\"/></ROWDATA></DATAPACKET>");

  std::vector<XmlElement> elements;
  ASSERT_EQ(ParseStrictly(packet, elements), "");
  ASSERT_EQ(elements.size(), 8u);  // DATAPACKET METADATA FIELDS FIELD FIELD PARAMS ROWDATA ROW
  // Index 1 is fieldname, because attrname is written first.
  EXPECT_EQ(elements[3].attributes.at(1),
            std::make_pair(std::string("fieldname"), "note" + std::string(kParsed)));
  EXPECT_EQ(elements[7].attributes, (std::vector<std::pair<std::string, std::string>>{
                                        {attrname, "a" + std::string(kParsed) + "z"},
                                        {"memo", "b" + std::string(kParsed) + "y"}}));

  // The gateway's own reader gives back the very bytes.
  const ParsedPacket parsed = ReadDataPacket(packet);
  ASSERT_EQ(parsed.fields.size(), 2u);
  // Unlike libxml2, which leaves the pictures as characters, the reader undoes both the references
  // and the pictures.
  EXPECT_EQ(parsed.fields[0].name, "note" + controls);
  EXPECT_EQ(parsed.fields[0].attrname, attrname);
  ASSERT_EQ(parsed.rows.size(), 1u);
  EXPECT_EQ(parsed.rows[0].values,
            (std::vector<std::optional<std::string>>{"a" + controls + "z", "b" + controls + "y"}));
}

TEST(DataPacketWriter, NoColumnNameBecomesANamespaceDeclaration) {
  DataPacket packet;
  DataPacketWriter writer(packet);
  // As attribute names, xmlns and xmlns:p would be read as namespace declarations and xml:lang as
  // bound to the xml namespace. The writer renames all three, and fieldname keeps the originals.
  writer.WriteMetadata({{"xmlns", FieldType::kString, 20},
                        {"xmlns:p", FieldType::kString, 20},
                        {"xml:lang", FieldType::kString, 20}});
  writer.AddRow(0, {"urn:a", "urn:b", "th"});
  writer.Finish();

  std::vector<XmlElement> elements;
  ASSERT_EQ(ParseStrictly(packet, elements), "");
  // The eight elements of a one-row packet, plus a third FIELD.
  ASSERT_EQ(elements.size(), 9u);
  for (const XmlElement& element : elements) {
    EXPECT_EQ(element.namespace_declarations, 0) << element.name;
    EXPECT_FALSE(element.in_a_namespace) << element.name;
  }
  EXPECT_EQ(elements[8].attributes,
            (std::vector<std::pair<std::string, std::string>>{
                {"_xmlns", "urn:a"}, {"xmlns_p", "urn:b"}, {"xml_lang", "th"}}));
  const ParsedPacket parsed = ReadDataPacket(packet);
  ASSERT_EQ(parsed.fields.size(), 3u);
  EXPECT_EQ(parsed.fields[0].name, "xmlns");
  EXPECT_EQ(parsed.fields[1].name, "xmlns:p");
  EXPECT_EQ(parsed.fields[2].name, "xml:lang");
}

TEST(DataPacketWriter, TheByteTableWritesEachByteAsTheEscapingDoes) {
  // ByteToPacketText caches AppendXmlAttributeText per byte; each of the 256 must agree.
  for (int byte = 0; byte < 256; ++byte) {
    const unsigned char b = static_cast<unsigned char>(byte);
    const std::string translated = RowOf([&](DataPacketWriter& writer) {
      // The byte is framed by < and > so that escaping next to markup characters is compared too.
      // The escaped path gets the same byte already converted by Latin1.
      writer.AddTranslatedValue(0, "<" + std::string(1, static_cast<char>(b)) + ">", Latin1Table());
    });
    const std::string escaped =
        RowOf([&](DataPacketWriter& writer) { writer.AddValue(0, "<" + Latin1(b) + ">"); });
    EXPECT_EQ(translated, escaped) << "byte " << byte;
  }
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
  // * is outside the alphabet, YWJ lacks a fourth character, and = may not stand before data.
  EXPECT_FALSE(DecodeBase64("YW*j", out));
  EXPECT_FALSE(DecodeBase64("YWJ", out));
  EXPECT_FALSE(DecodeBase64("Y=Jj", out));
  // Blanks and newlines are skipped, so this decodes as YWJj.
  EXPECT_TRUE(DecodeBase64("YW Jj\n", out));
}

}  // namespace
}  // namespace zem

namespace zem {
namespace {

TEST(DataPacketWriter, LargePacketsGrowWithoutLosingBytes) {
  // Well past the size from which the writer grows its buffer itself.
  const ByteToPacketText latin([](unsigned char byte) {
    // Bytes from 0x80 on become the two bytes C2 A4, so a row comes out one byte longer than its
    // input.
    return byte < 0x80 ? std::string(1, static_cast<char>(byte)) : std::string("\xC2\xA4");
  });
  DataPacket packet;
  DataPacketWriter writer(packet);
  writer.WriteMetadata({{"ID", FieldType::kInt32}, {"NOTE", FieldType::kWideText}});
  // Starts from the metadata exactly as written; each row is then appended by hand.
  std::string expected = packet;
  const std::string note(300, 'x');
  // 40000 rows of roughly 335 bytes come to about 13 MB, well past the 8 MiB asserted below.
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
  // EXPECT_TRUE on == keeps gtest from printing two multi-megabyte strings when they differ.
  EXPECT_TRUE(packet == expected);
}

}  // namespace
}  // namespace zem
