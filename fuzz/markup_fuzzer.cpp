// Harness for the log view's mark-up: any text through ParseMarkup and StripMarkup.
//
// Properties:
// - the text of the parsed pieces is the text StripMarkup leaves, read as characters: the
//   characters below U+0020 dropped and each byte outside a well-formed UTF-8 character as
//   U+FFFD (for a well-formed text without such characters, exactly StripMarkup's result);
// - every text piece is non-empty, well-formed UTF-8 without characters below U+0020, and no two
//   text pieces next to each other have the same style;
// - there is one line break per "<BR>" tag (any letter case);
// - each character is drawn bold, italic and underlined exactly as the last B, I, U tags before
//   it say.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "logging/markup.h"
#include "text/utf8.h"

namespace zem {
namespace {

using fuzz::Check;

struct Flags {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  friend bool operator==(const Flags&, const Flags&) = default;
};

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// What the mark-up's rules say the text holds, worked out from the text's own segments.
struct Reading {
  std::string raw_text;      // the text between the tags, bytes as they are
  std::string drawn_text;    // the same as the characters drawn
  std::vector<Flags> flags;  // per byte of drawn_text
  std::size_t line_breaks = 0;
};

void AppendDrawn(std::string_view segment, const Flags& flags, Reading& reading) {
  for (std::size_t i = 0; i < segment.size();) {
    char32_t code = 0;
    const std::size_t length = DecodeUtf8(segment, i, code);
    const std::size_t before = reading.drawn_text.size();
    if (length == 0) {
      AppendUtf8(reading.drawn_text, 0xFFFD);
      ++i;
    } else {
      if (code >= 0x20) reading.drawn_text.append(segment.substr(i, length));
      i += length;
    }
    reading.flags.resize(reading.drawn_text.size(), flags);
    (void)before;
  }
}

Reading Read(std::string_view text, const MarkupStyle& start) {
  Reading reading;
  Flags flags{start.bold, start.italic, start.underline};
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t open = text.find('<', from);
    const std::string_view segment = text.substr(from, open == text.npos ? text.npos : open - from);
    reading.raw_text.append(segment);
    AppendDrawn(segment, flags, reading);
    if (open == text.npos) break;
    std::size_t close = text.find('>', open + 1);
    if (close == text.npos) close = text.size();
    const std::string tag = Upper(text.substr(open + 1, close - open - 1));
    if (tag == "B") flags.bold = true;
    if (tag == "/B") flags.bold = false;
    if (tag == "I") flags.italic = true;
    if (tag == "/I") flags.italic = false;
    if (tag == "U") flags.underline = true;
    if (tag == "/U") flags.underline = false;
    if (tag == "BR") ++reading.line_breaks;
    from = close + 1;
  }
  return reading;
}

bool HasControl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

}  // namespace
}  // namespace zem

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zem;
  if (size < 1) return 0;
  MarkupStyle start;
  start.bold = data[0] & 1;
  start.italic = data[0] & 2;
  start.underline = data[0] & 4;
  start.size = 9;
  start.family = "SEGOE UI";
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::vector<MarkupPiece> pieces = ParseMarkup(text, start);
  const std::string stripped = StripMarkup(text);
  const Reading reading = Read(text, start);

  fuzz::Check(stripped == reading.raw_text, "StripMarkup did not leave the text between the tags");
  std::string drawn;
  std::size_t line_breaks = 0;
  const MarkupPiece* previous = nullptr;
  for (const MarkupPiece& piece : pieces) {
    if (piece.kind == MarkupPiece::Kind::kLineBreak) {
      fuzz::Check(piece.text.empty(), "a line break carries text");
      ++line_breaks;
      previous = nullptr;
      continue;
    }
    fuzz::Check(!piece.text.empty(), "a text piece is empty");
    fuzz::Check(FindInvalidUtf8(piece.text) == std::string_view::npos && !HasControl(piece.text),
                "a text piece is not well-formed UTF-8 or holds a control character");
    fuzz::Check(previous == nullptr || !(previous->style == piece.style),
                "two adjacent text pieces have the same style");
    const Flags flags{piece.style.bold, piece.style.italic, piece.style.underline};
    for (std::size_t i = 0; i < piece.text.size(); ++i) {
      fuzz::Check(
          drawn.size() + i < reading.flags.size() && reading.flags[drawn.size() + i] == flags,
          "a character is drawn bold, italic or underlined other than its tags say");
    }
    drawn += piece.text;
    previous = &piece;
  }
  fuzz::Check(drawn == reading.drawn_text,
              "the pieces' text is not the text between the tags as characters");
  // Only for a text that is well-formed as a whole: removing a tag can join the pieces of a broken
  // character into bytes that happen to be well-formed, while ParseMarkup, reading the text as it
  // is, draws each piece as U+FFFD.
  if (FindInvalidUtf8(text) == std::string_view::npos && !HasControl(stripped)) {
    fuzz::Check(drawn == stripped, "the pieces' text is not StripMarkup's result");
  }
  fuzz::Check(line_breaks == reading.line_breaks, "not one line break per <BR>");
  return 0;
}
