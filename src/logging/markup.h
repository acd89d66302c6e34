// The log view's tag mark-up: StripMarkup for saved and copied text, and ParseMarkup, which
// turns a log text into the pieces the view draws (styled text runs and line breaks). No pixel
// work happens here: the view measures and draws the pieces.
//
// The mark-up, as ParseMarkup reads it:
// - "<" starts a tag that runs to the next ">" (consumed) or, when there is none, to the end of
//   the text. The tag is upper-cased (a to z only) and compared whole, so case does not matter
//   and a tag with a blank inside ("<B >", "<FONT-SIZE =14>") matches nothing. Nothing of a tag
//   is drawn; a tag that matches nothing is dropped.
// - "B", "I", "U" add bold, italic, underline; "/B", "/I", "/U" remove them. "BR" starts a new
//   line at the left edge.
// - "name=value" (split at the first "=", ignored when the value is empty):
//     FONT-SIZE=n      size := n, decimal or "$" hexadecimal (ReadMarkupInteger); a value that
//                      is not a number keeps the size
//     FONT-FAMILY=f    family := f, upper-cased as read
//     FONT-COLOR=c     text colour := MarkupColour(c); a value that fails keeps the colour
//     COLOUR=c         background colour := MarkupColour(c), likewise
//   Each of them first saves the value in force, and "/FONT-SIZE", "/FONT-FAMILY",
//   "/FONT-COLOR", "/COLOUR" restore the saved one. The saved value holds ONE level, and every
//   opening tag overwrites it, also when the value fails: after
//   "<FONT-COLOR=clRed><FONT-COLOR=clBlue>a</FONT-COLOR>b</FONT-COLOR>c", a is blue and both b
//   and c are red. Before any opening tag the saved value is the starting one.
// - A character below U+0020 is skipped. A byte that is not part of a well-formed UTF-8
//   character is drawn as U+FFFD.
//
// The background colour is the drawing surface's brush: the view draws text with a transparent
// background, so it is carried in the style but not painted behind the text.
//
// Thread-safe: no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logging/markup_colour.h"

namespace zem {

// Removes every tag: each run from a "<" to the first ">" after it, both included. A "<" with no
// ">" after it starts a tag that runs to the end of the text, which is removed too, as ParseMarkup
// reads it; a ">" before any "<" is plain text. Text without "<" is returned unchanged.
std::string StripMarkup(std::string_view text);

struct MarkupStyle {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  int size = 0;        // the font size as the starting style or a tag gives it; not bounded here
  std::string family;  // the font's face name
  LogColour colour;
  LogColour background;

  friend bool operator==(const MarkupStyle&, const MarkupStyle&) = default;
};

struct MarkupPiece {
  enum class Kind : std::uint8_t {
    kText,       // draw text in style from where the last piece ended
    kLineBreak,  // go to the left edge, one line height ("Ag" in the starting font) lower
  };
  Kind kind = Kind::kText;
  std::string text;   // kText: UTF-8, never empty; kLineBreak: empty
  MarkupStyle style;  // kText: the style to draw it in; kLineBreak: the style in force
};

// The pieces of text in drawing order, starting from start (the view's font and colours).
// Adjacent text of the same style is one piece.
std::vector<MarkupPiece> ParseMarkup(std::string_view text, const MarkupStyle& start);

}  // namespace zem
