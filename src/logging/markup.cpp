/*
 * Parses and strips the log view's tag mark-up. ParseMarkup walks the text once and hands each
 * tag, upper-cased, to a MarkupReader, along with each decoded character as bytes. The reader
 * keeps the current style plus one saved value per name-value tag, and gathers the pieces that
 * ParseMarkup moves out at the end. StripMarkup only scans for the angle brackets and does not use
 * the reader.
 */
#include "logging/markup.h"

#include <utility>

#include "text/utf8.h"

namespace zem {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Only a to z change; all other bytes, including those inside UTF-8 sequences, are copied
// unchanged.
std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

class MarkupReader {
 public:
  explicit MarkupReader(const MarkupStyle& start)
      : style_(start),
        saved_size_(start.size),
        saved_family_(start.family),
        saved_colour_(start.colour),
        saved_background_(start.background) {}

  void Tag(std::string_view tag) {
    // Set for every tag, matched or not, so the next character compares styles once.
    style_may_differ_ = true;
    if (tag == "B") {
      style_.bold = true;
    } else if (tag == "/B") {
      style_.bold = false;
    } else if (tag == "I") {
      style_.italic = true;
    } else if (tag == "/I") {
      style_.italic = false;
    } else if (tag == "U") {
      style_.underline = true;
    } else if (tag == "/U") {
      style_.underline = false;
    } else if (tag == "BR") {
      pieces_.push_back({MarkupPiece::Kind::kLineBreak, {}, style_});
    } else if (tag == "/FONT-SIZE") {
      style_.size = saved_size_;
    } else if (tag == "/FONT-FAMILY") {
      style_.family = saved_family_;
    } else if (tag == "/FONT-COLOR") {
      style_.colour = saved_colour_;
    } else if (tag == "/COLOUR") {
      style_.background = saved_background_;
    } else {
      // Anything not matched above is tried as name=value; a tag that fails there is dropped with
      // no effect on the style.
      NameValueTag(tag);
    }
  }

  // Appends the bytes of one character to the current run, or starts a run in the current style.
  // Styles are compared only after a tag: the mark-up is parsed on every paint of a cell.
  void Character(std::string_view bytes) {
    // A new piece starts at the beginning, after a line break, or when a tag changed the style.
    // Example: "a<B>b</B>c" gives three pieces, "a", bold "b" and "c", because "c" differs from
    // the bold piece before it. By contrast, "a<X>b" gives the single piece "ab".
    if (pieces_.empty() || pieces_.back().kind != MarkupPiece::Kind::kText ||
        (style_may_differ_ && pieces_.back().style != style_)) {
      pieces_.push_back({MarkupPiece::Kind::kText, {}, style_});
    }
    style_may_differ_ = false;
    pieces_.back().text.append(bytes);
  }

  std::vector<MarkupPiece> TakePieces() { return std::move(pieces_); }

 private:
  void NameValueTag(std::string_view tag) {
    const size_t equals = tag.find('=');
    // With no "=", or nothing after it, the tag is ignored and no saved value is overwritten.
    if (equals == std::string_view::npos || equals + 1 == tag.size()) return;
    const std::string_view name = tag.substr(0, equals);
    const std::string_view value = tag.substr(equals + 1);
    if (name == "FONT-SIZE") {
      saved_size_ = style_.size;
      if (auto size = ReadMarkupInteger(value)) style_.size = *size;
    } else if (name == "FONT-FAMILY") {
      saved_family_ = style_.family;
      style_.family = value;
    } else if (name == "FONT-COLOR") {
      saved_colour_ = style_.colour;
      if (auto colour = MarkupColour(value)) style_.colour = *colour;
    } else if (name == "COLOUR") {
      saved_background_ = style_.background;
      if (auto colour = MarkupColour(value)) style_.background = *colour;
    }
  }

  MarkupStyle style_;
  int saved_size_;
  std::string saved_family_;
  LogColour saved_colour_;
  LogColour saved_background_;
  std::vector<MarkupPiece> pieces_;
  bool style_may_differ_ = false;
};

}  // namespace

std::string StripMarkup(std::string_view text) {
  size_t open = text.find('<');
  if (open == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (open != std::string_view::npos) {
    // Copies the plain text between the previous tag's ">" and this "<".
    out.append(text, from, open - from);
    const size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) return out;
    from = close + 1;
    open = text.find('<', from);
  }
  out.append(text, from);
  return out;
}

std::vector<MarkupPiece> ParseMarkup(std::string_view text, const MarkupStyle& start) {
  MarkupReader reader(start);
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '<') {
      size_t close = text.find('>', i + 1);
      // An unclosed tag runs to the end of the text; i then becomes size + 1 and the loop ends.
      if (close == std::string_view::npos) close = text.size();
      reader.Tag(UpperAscii(text.substr(i + 1, close - i - 1)));
      i = close + 1;
      continue;
    }
    char32_t code = 0;
    const size_t length = DecodeUtf8(text, i, code);
    // A length of 0 is taken as a malformed byte. One U+FFFD is added and only that byte is
    // skipped, so decoding resumes at the next byte.
    if (length == 0) {
      std::string replacement;
      AppendUtf8(replacement, kReplacementCharacter);
      reader.Character(replacement);
      ++i;
      continue;
    }
    // Characters below U+0020, tabs and line feeds among them, are dropped, but the index still
    // advances past them.
    if (code >= 0x20) reader.Character(text.substr(i, length));
    i += length;
  }
  return reader.TakePieces();
}

}  // namespace zem
