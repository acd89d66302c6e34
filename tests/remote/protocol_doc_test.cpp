// docs/protocol.md shows an annotated byte dump of a session. This test makes that dump with the
// wire code itself and requires the document to hold exactly it, so the example cannot drift
// from what the gateway sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/authentication.h"
#include "remote/compression_filter.h"
#include "remote/envelope.h"
#include "remote/frame.h"

namespace zem {
namespace {

// Sixteen bytes per row at three characters each ("xx ") make a full row 47 characters once the
// last space is dropped, so notes start at column 50 with at least three spaces before them.
constexpr std::size_t kBytesPerRow = 16;
constexpr std::size_t kNoteColumn = kBytesPerRow * 3 + 2;

// Each byte becomes two lowercase hex digits and a space, which with the terminating zero fill
// two[4]; the last space is dropped, and empty input gives an empty string.
std::string Hex(std::string_view bytes) {
  std::string hex;
  char two[4];
  for (char c : bytes) {
    std::snprintf(two, sizeof two, "%02x ", static_cast<unsigned char>(c));
    hex += two;
  }
  if (!hex.empty()) hex.pop_back();
  return hex;
}

// Writes bytes as rows of hex with a note on the first row.
class Dump {
 public:
  // A do-while, so even an empty byte range writes one row and its note; the note goes on the
  // first row only, padded out to kNoteColumn, and each row is indented four spaces.
  void Rows(std::string_view bytes, const std::string& note) {
    bool first = true;
    do {
      std::string row = Hex(bytes.substr(0, kBytesPerRow));
      if (first && !note.empty()) {
        row.resize(kNoteColumn, ' ');
        row += note;
      }
      text_ += "    " + row + "\n";
      bytes.remove_prefix(std::min(bytes.size(), kBytesPerRow));
      first = false;
    } while (!bytes.empty());
  }
  // Every heading but the first gets a blank line before it, and each is followed by one.
  void Heading(const std::string& heading) {
    text_ += (text_.empty() ? "" : "\n") + heading + "\n\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Most significant byte first: the two bytes 0x01 0x00 give 256. Used for MessagePack's length and
// integer fields, which are at most 8 bytes.
std::uint64_t BigEndian(std::string_view bytes) {
  std::uint64_t n = 0;
  for (char c : bytes) n = (n << 8) | static_cast<unsigned char>(c);
  return n;
}

// The text in quotes, shortened when long; form names MessagePack's longer string headers.
std::string Quoted(std::string_view text, const char* form) {
  constexpr std::size_t kLongest = 31;
  std::string quoted =
      "\"" + std::string(text.substr(0, kLongest)) + (text.size() > kLongest ? "...\"" : "\"");
  if (*form != '\0')
    quoted += std::string(" (") + form + ", " + std::to_string(text.size()) + " bytes)";
  return quoted;
}

// Notes each MessagePack value of a payload, as far as the examples use the format.
class Annotator {
 public:
  Annotator(Dump& dump, std::string_view payload) : dump_(dump), in_(payload) {}

  // Reads one value at at_, writes its rows and moves at_ past it; containers call back here for
  // each element. The short forms keep their count in the low bits, for example 0xa4 is a 4-byte
  // string; bin reads a 1-, 2- or 4-byte length, and unsigned integers a 1- to 8-byte value. Any
  // other byte throws, so the dump never describes a payload it cannot read.
  void Value(int depth, bool is_key) {
    const std::string indent(2 * depth, ' ');
    const auto b = static_cast<unsigned char>(in_[at_]);
    if (b <= 0x7f) return Emit(1, indent + "integer " + std::to_string(b));
    if (b >= 0x80 && b <= 0x8f) return Container(1, b & 0x0f, depth, true);
    if (b >= 0x90 && b <= 0x9f) return Container(1, b & 0x0f, depth, false);
    if (b >= 0xa0 && b <= 0xbf) return Text(1, b & 0x1f, indent, is_key);
    switch (b) {
      case 0xc0:
        return Emit(1, indent + "nil");
      case 0xc4:
      case 0xc5:
      case 0xc6: {
        const std::size_t width = std::size_t{1} << (b - 0xc4);
        const std::size_t n = BigEndian(in_.substr(at_ + 1, width));
        return Emit(1 + width + n, indent + "binary, " + std::to_string(n) + " bytes");
      }
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf: {
        const std::size_t width = std::size_t{1} << (b - 0xcc);
        return Emit(1 + width,
                    indent + "integer " + std::to_string(BigEndian(in_.substr(at_ + 1, width))));
      }
      case 0xd9:
        return Text(2, static_cast<unsigned char>(in_[at_ + 1]), indent, is_key);
      case 0xda:
        return Text(3, BigEndian(in_.substr(at_ + 1, 2)), indent, is_key);
    }
    throw std::runtime_error("the dump does not describe MessagePack byte " +
                             Hex(in_.substr(at_, 1)));
  }

 private:
  void Emit(std::size_t size, const std::string& note) {
    dump_.Rows(in_.substr(at_, size), note);
    at_ += size;
  }

  // header is the number of bytes before the text: 1 for the short form, whose length sits in that
  // byte, 2 for str 8 and 3 for str 16.
  void Text(std::size_t header, std::size_t size, const std::string& indent, bool is_key) {
    const std::string_view text = in_.substr(at_ + header, size);
    const char* form = header == 1 ? "" : header == 2 ? "str 8" : "str 16";
    Emit(header + size, indent + (is_key ? "key " : "string ") + Quoted(text, form));
  }

  // Only the header is written as a row; each element then follows one level deeper, and for a map
  // each entry is its key and then its value.
  void Container(std::size_t header, std::size_t n, int depth, bool map) {
    const std::string indent(2 * depth, ' ');
    Emit(header,
         indent + (map ? "map, " + std::to_string(n) + (n == 1 ? " entry" : " entries")
                       : "array, " + std::to_string(n) + (n == 1 ? " element" : " elements")));
    for (std::size_t i = 0; i < n; ++i) {
      if (map) Value(depth + 1, true);
      Value(depth + 1, false);
    }
  }

  // The Annotator writes into a Dump and reads a payload it does not own; both must outlive it.
  Dump& dump_;
  std::string_view in_;
  // Offset of the next unread payload byte.
  std::size_t at_ = 0;
};

// One block as it goes on the wire: frame header, filter byte, and the envelope annotated (or,
// for a compressed block, the zlib stream).
void Block(Dump& dump, const std::string& heading, const CompressionFilter& filter,
           const Message& message) {
  dump.Heading(heading);
  const std::string payload = EncodeMessage(message);
  const std::string block = filter.EncodeBlock(payload);
  const std::string frame = Frame(block, kDefaultMaxFrameBytes);
  dump.Rows(frame.substr(0, 4), "frame length: " + std::to_string(block.size()) + " bytes");
  // A plain block is annotated from the payload, since after its filter byte the block holds the
  // payload unchanged; a compressed block is shown as raw rows only.
  if (block[0] == kPlainBlock) {
    dump.Rows(block.substr(0, 1), "filter: 0x02, payload not compressed");
    Annotator annotator(dump, payload);
    annotator.Value(0, false);
  } else {
    dump.Rows(block.substr(0, 1), "filter: 0x01, payload compressed");
    dump.Rows(block.substr(1),
              "zlib stream of the " + std::to_string(payload.size()) + "-byte payload");
  }
}

// One default filter for every block: messages under the 1024-byte threshold stay plain, and "ZEM
// gateway " (12 characters) repeated 100 times gives the 1200-character text whose call is
// compressed.
std::string SessionDump() {
  const CompressionFilter filter;
  Dump dump;
  Block(dump, "Client to server: connect", filter,
        ConnectMessage{
            1, {{"ZLibCompression", {{"CompressMoreThan", "1024"}}}}, "zem", "example-password"});
  Block(dump, "Server to client: connected", filter, ConnectedMessage{});
  Block(dump, "Client to server: call EchoString(\"Hello, ZEM\")", filter,
        CallMessage{1, "TServerMethods1", "EchoString", {"Hello, ZEM"}});
  Block(dump, "Server to client: result", filter, ResultMessage{1, "Hello, ZEM"});
  std::string long_text;
  while (long_text.size() < 1200) long_text += "ZEM gateway ";
  Block(dump, "Client to server: call EchoString with a 1200-character text (compressed)", filter,
        CallMessage{2, "TServerMethods1", "EchoString", {long_text}});
  Block(dump, "Server to client, after a wrong password: the refusal", filter,
        ErrorMessage{std::nullopt, std::string(kAuthenticationRejectedMessage)});
  // Wrapped in a text code fence, as it must appear between the markers.
  return "```text\n" + dump.text() + "```\n";
}

TEST(ProtocolDocument, HoldsTheSessionDumpThatTheCodeProduces) {
  const std::string path = std::string(ZEM_SOURCE_DIR) + "/docs/protocol.md";
  std::ifstream file(path);
  ASSERT_TRUE(file) << "cannot read " << path;
  std::stringstream content;
  content << file.rdbuf();
  const std::string doc = content.str();
  const std::string begin = "<!-- session dump: made by tests/remote/protocol_doc_test.cpp -->\n";
  const std::string end = "<!-- end of session dump -->";
  const auto from = doc.find(begin);
  const auto to = doc.find(end);
  ASSERT_NE(from, std::string::npos) << "no dump start marker in " << path;
  ASSERT_NE(to, std::string::npos) << "no dump end marker in " << path;
  // The text between the start marker, including its newline, and the end marker must equal the
  // dump byte for byte; on a mismatch the failure message prints the dump to paste in.
  EXPECT_EQ(doc.substr(from + begin.size(), to - from - begin.size()), SessionDump())
      << "Replace the dump in docs/protocol.md with:\n"
      << SessionDump();
}

}  // namespace
}  // namespace zem
