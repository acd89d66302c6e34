/*
 * Turns the bytes of one data packet into a ParsedPacket of fields and rows, with every value left
 * as text. ReadDataPacket parses the whole buffer with pugixml and checks the declared encoding
 * and the single DATAPACKET root. It then reads each FIELD under METADATA/FIELDS and builds an
 * attrname index, which ReadRow uses to put each ROW attribute into its field's slot. Every
 * attribute value goes through AttributeText, which resolves references itself and then restores
 * control characters. Any departure from the form throws PacketFormatError naming the field or
 * row, so a partial result is never returned.
 */
#include "packet/data_packet_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <pugixml.hpp>
#include <unordered_map>

#include "packet/xml_text.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace zem {
namespace {

// Matched with exact letter case, both when a FIELD claims it as attrname and when a ROW carries
// it.
constexpr std::string_view kRowStateAttribute = "RowState";

std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  quoted.append(text);
  quoted.push_back('"');
  return quoted;
}

// Resolves the five predefined entities and numeric character references of an attribute value.
// pugixml is run without parse_escapes, whose values end at a NUL character, so that a reference
// to a control character ("&#0;", "&#1;", which XML 1.0 forbids but other writers use) is read as
// that character. On a reference that is none of these, returns false with it in bad.
bool ResolveReferences(std::string_view text, std::string& out, std::string& bad) {
  out.clear();
  size_t plain_start = 0;
  // The search restarts after each resolved reference, so text produced by one reference is never
  // read again: "&amp;lt;" gives "&lt;", not "<".
  for (size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp)) {
    out.append(text.substr(plain_start, amp - plain_start));
    const size_t semicolon = text.find(';', amp);
    const size_t end = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
    const std::string_view reference = text.substr(amp, end - amp);
    const std::string_view name = reference.substr(1, reference.size() - 2);
    // The longest reference resolved here, "&#x10FFFF;", is 10 bytes. Anything over 12 bytes is
    // rejected without being looked at.
    bool known = semicolon != std::string_view::npos && reference.size() <= 12;
    if (!known) {
      // no ';' within reach: reported below
    } else if (name == "amp") {
      out.push_back('&');
    } else if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name.size() >= 2 && name[0] == '#') {
      // Only a lowercase x marks hexadecimal. "&#x41;" gives 'A', while "&#X41;" hands "X41" to
      // the decimal parse, which fails.
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t code = 0;
      const auto [ptr, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      // The whole digit run must parse, and the code must be a Unicode scalar value. Codes above
      // 0x10FFFF and the surrogates 0xD800-0xDFFF are refused, so AppendUtf8 is given only
      // encodable code points.
      known = !digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size() &&
              code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
      if (known) AppendUtf8(out, code);
    } else {
      known = false;
    }
    if (!known) {
      bad = std::string(reference.substr(0, std::min<size_t>(reference.size(), 12)));
      return false;
    }
    amp = end;
    plain_start = end;
  }
  out.append(text.substr(plain_start));
  return true;
}

std::string AttributeText(const pugi::xml_attribute& attribute, const std::string& where) {
  std::string out;
  std::string bad;
  if (!ResolveReferences(attribute.value(), out, bad)) {
    throw PacketFormatError(where + ": " + Quoted(bad) +
                            " is not a known entity or character reference");
  }
  // Runs on the resolved text, so a Control Picture written as a character reference is turned
  // back as well.
  RestoreControlCharacters(out);
  return out;
}

// A non-negative whole number, as WIDTH and DECIMALS are.
std::optional<int> ReadCount(std::string_view text) {
  int value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no leading '+' or space and reports a value beyond int as out of range. So
  // "+5", " 5" and "5px" give nullopt, and "-1" parses but is refused by the sign check.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

void CheckDeclaredEncoding(const pugi::xml_document& document) {
  for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
    // Declaration nodes exist only because ReadDataPacket parses with parse_declaration. A packet
    // with no declaration, or one without an encoding attribute, passes.
    if (node.type() != pugi::node_declaration) continue;
    const pugi::xml_attribute encoding = node.attribute("encoding");
    // Compared ignoring case, so "utf-8" and "Utf8" are accepted. The bytes are read as UTF-8
    // whatever is declared; this only rejects a packet that claims something else.
    if (encoding && !EqualsIgnoringCase(encoding.value(), "UTF-8") &&
        !EqualsIgnoringCase(encoding.value(), "UTF8")) {
      throw PacketFormatError("The data packet declares the encoding " + Quoted(encoding.value()) +
                              "; only UTF-8 is read");
    }
  }
}

// How a message names a node that stands where it may not: "a <X> element" or "text".
std::string Describe(const pugi::xml_node& node) {
  return node.type() == pugi::node_element ? "a <" + std::string(node.name()) + "> element"
                                           : std::string("text");
}

pugi::xml_node RootElement(const pugi::xml_document& document) {
  pugi::xml_node root;
  for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
    // Text beside the root is refused. Whitespace-only text never reaches here, because the
    // default parse options do not keep it.
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      throw PacketFormatError("The data packet has text outside its DATAPACKET element");
    }
    if (node.type() != pugi::node_element) continue;
    if (root) throw PacketFormatError("The data packet has more than one root element");
    root = node;
  }
  if (std::strcmp(root.name(), "DATAPACKET") != 0) {
    throw PacketFormatError("The data packet's root element is <" + std::string(root.name()) +
                            ">, not <DATAPACKET>");
  }
  return root;
}

PacketField ReadField(const pugi::xml_node& element, size_t number) {
  const std::string where = "FIELD " + std::to_string(number);
  // The attributes that matter, whatever their letter case; others (required, readonly, ...) are
  // left alone.
  constexpr std::string_view kKnown[] = {"attrname", "fieldname", "fieldtype",
                                         "WIDTH",    "DECIMALS",  "SUBTYPE"};
  // One slot per entry of kKnown, filled by the attribute whose name matches it in any case. The
  // structured binding below names the slots in the same order.
  std::optional<std::string> values[std::size(kKnown)];
  for (const pugi::xml_attribute& attribute : element.attributes()) {
    for (size_t k = 0; k < std::size(kKnown); ++k) {
      if (!EqualsIgnoringCase(attribute.name(), kKnown[k])) continue;
      // A second spelling of the same attribute, such as attrName beside attrname, is refused
      // rather than letting the later one win.
      if (values[k]) {
        throw PacketFormatError(where + " has the attribute " + std::string(kKnown[k]) +
                                " twice (letter case is ignored)");
      }
      values[k] = AttributeText(attribute, where + ", attribute " + attribute.name());
    }
  }
  auto& [attrname, fieldname, fieldtype, width, decimals, subtype] = values;
  if (!attrname || attrname->empty()) throw PacketFormatError(where + " has no attrname");

  PacketField field;
  field.attrname = *attrname;
  // Without fieldname the column takes its attrname, so name is never empty once attrname has been
  // checked.
  field.name = fieldname ? *fieldname : *attrname;
  const std::string named = where + " (" + Quoted(field.name) + ")";
  if (field.attrname == kRowStateAttribute) {
    throw PacketFormatError(named +
                            " has the attrname \"RowState\", which is reserved for the "
                            "row state");
  }
  if (!fieldtype) throw PacketFormatError(named + " has no fieldtype");
  // SUBTYPE is passed as an empty string when absent; FieldTypeFromNames decides what the pair
  // means.
  const std::optional<FieldType> type = FieldTypeFromNames(*fieldtype, subtype.value_or(""));
  if (!type) {
    throw PacketFormatError(named + " has the unknown fieldtype " + Quoted(*fieldtype));
  }
  field.type = *type;
  const auto count = [&](const std::optional<std::string>& text, std::string_view attribute) {
    if (!text) return 0;
    const std::optional<int> value = ReadCount(*text);
    if (!value) {
      throw PacketFormatError(named + " has " + std::string(attribute) + " " + Quoted(*text) +
                              " which is not a whole number");
    }
    return *value;
  };
  field.width = count(width, "WIDTH");
  field.decimals = count(decimals, "DECIMALS");
  // ui8 values are written with up to 20 digits, so width and decimals are overridden whatever the
  // packet declared.
  if (EqualsIgnoringCase(*fieldtype, "ui8")) {  // up to 18446744073709551615
    field.width = 20;
    field.decimals = 0;
  }
  return field;
}

PacketRow ReadRow(const pugi::xml_node& element, size_t number,
                  const std::vector<PacketField>& fields,
                  const std::unordered_map<std::string_view, size_t>& field_by_attrname) {
  const std::string where = "Row " + std::to_string(number);
  // Any kept child node is refused. Under the default options, whitespace between an opening and a
  // closing ROW tag is not kept and so passes.
  if (pugi::xml_node child = element.first_child()) {
    throw PacketFormatError(where + " has content (" + Describe(child) +
                            "); a ROW holds its values in attributes only");
  }
  PacketRow row;
  // Every field starts as nullopt, so an attribute the ROW leaves out stays NULL and values always
  // has one entry per field.
  row.values.resize(fields.size());
  bool has_row_state = false;
  for (const pugi::xml_attribute& attribute : element.attributes()) {
    const std::string_view name = attribute.name();
    if (name == kRowStateAttribute) {
      if (has_row_state) throw PacketFormatError(where + " has RowState twice");
      has_row_state = true;
      const std::string_view text = attribute.value();
      // Any int is accepted here, negative ones included; which RowState values mean something is
      // left to the caller.
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), row.row_state);
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
        throw PacketFormatError(where + " has RowState " + Quoted(text) + " which is not a number");
      }
      continue;
    }
    // Attribute names are looked up with exact letter case, unlike FIELD attributes.
    const auto found = field_by_attrname.find(name);
    if (found == field_by_attrname.end()) {
      // Not ignored: in a modified row an absent attribute means NULL, so a misspelt one would
      // silently set its column to NULL.
      throw PacketFormatError(where + " has the attribute " + Quoted(name) +
                              ", which no FIELD declares");
    }
    std::optional<std::string>& value = row.values[found->second];
    if (value) throw PacketFormatError(where + " has the attribute " + Quoted(name) + " twice");
    value = AttributeText(attribute, where + ", field " + Quoted(fields[found->second].name));
  }
  return row;
}

}  // namespace

ParsedPacket ReadDataPacket(std::string_view packet) {
  pugi::xml_document document;
  // Without parse_escapes: references are resolved by ResolveReferences. Literal whitespace in
  // attribute values becomes a space as XML prescribes (the writer writes references instead).
  // Control Pictures become control characters again in AttributeText.
  constexpr unsigned kOptions =
      (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_declaration;
  // encoding_utf8 makes pugixml read the bytes as UTF-8 without detection, whatever the
  // declaration says. The reported offset is therefore a byte offset into packet.
  const pugi::xml_parse_result parsed =
      document.load_buffer(packet.data(), packet.size(), kOptions, pugi::encoding_utf8);
  if (!parsed) {
    throw PacketFormatError(
        "The data packet is not well-formed XML: " + std::string(parsed.description()) +
        " at offset " + std::to_string(parsed.offset));
  }
  CheckDeclaredEncoding(document);
  const pugi::xml_node root = RootElement(document);

  // child on a missing node yields an empty node, so a missing METADATA and a missing FIELDS both
  // end in this one error. Only the first METADATA and the first ROWDATA are looked at.
  const pugi::xml_node fields_element = root.child("METADATA").child("FIELDS");
  if (!fields_element) throw PacketFormatError("The data packet has no METADATA/FIELDS element");
  const pugi::xml_node rows_element = root.child("ROWDATA");
  if (!rows_element) throw PacketFormatError("The data packet has no ROWDATA element");

  ParsedPacket result;
  for (pugi::xml_node node = fields_element.first_child(); node; node = node.next_sibling()) {
    if (node.type() != pugi::node_element || std::strcmp(node.name(), "FIELD") != 0) {
      throw PacketFormatError("FIELDS contains " + Describe(node) +
                              "; only FIELD elements may stand there");
    }
    result.fields.push_back(ReadField(node, result.fields.size() + 1));
  }
  // The keys are views of the attrname strings inside result.fields, so the index is built only
  // once that vector is complete. A later push_back could move the strings and leave the views
  // dangling, so result.fields must not change while the index is in use.
  std::unordered_map<std::string_view, size_t> field_by_attrname;
  for (size_t i = 0; i < result.fields.size(); ++i) {
    // Duplicates are found with exact case, so "Id" and "id" may both stand.
    const auto [existing, inserted] = field_by_attrname.emplace(result.fields[i].attrname, i);
    if (!inserted) {
      throw PacketFormatError("FIELD " + std::to_string(i + 1) + " has the attrname " +
                              Quoted(result.fields[i].attrname) + ", which FIELD " +
                              std::to_string(existing->second + 1) + " already has");
    }
  }

  for (pugi::xml_node node = rows_element.first_child(); node; node = node.next_sibling()) {
    const size_t number = result.rows.size() + 1;
    if (node.type() != pugi::node_element || std::strcmp(node.name(), "ROW") != 0) {
      throw PacketFormatError("ROWDATA contains " + Describe(node) + " at row " +
                              std::to_string(number) + "; only ROW elements may stand there");
    }
    result.rows.push_back(ReadRow(node, number, result.fields, field_by_attrname));
  }
  return result;
}

}  // namespace zem
