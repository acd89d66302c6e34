/*
 * Tests the mark-up helpers. MarkupColour and ReadMarkupInteger read colour and integer values,
 * StripMarkup removes tags, and ParseMarkup splits text into styled pieces and line breaks,
 * starting from a style the caller gives. ColourText and Describe turn results into short strings
 * so each table row compares in one EXPECT_EQ. StartStyle gives the style that Describe measures
 * changes against, so the cases rely on both using it.
 */
#include "logging/markup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "logging/markup_colour.h"

namespace zem {
namespace {

// System colours print as "system N", others as RRGGBB in red, green, blue order, whatever order
// the value holds them in.
std::string ColourText(const LogColour& colour) {
  if (colour.system) return "system " + std::to_string(static_cast<int>(*colour.system));
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X%02X", colour.Red(), colour.Green(), colour.Blue());
  return text;
}

// A colour that could not be read prints as "fails".
std::string ColourText(const std::optional<LogColour>& colour) {
  return colour ? ColourText(*colour) : "fails";
}

TEST(MarkupColour, ReadsNamesHashTriplesAndIntegersWithRedInTheLowestByte) {
  struct Case {
    const char* value;
    const char* expected;  // RRGGBB, "system N" or "fails"
  };
  // Names take the cl prefix in any case, and an unknown cl name or a bare "cl" fails, while text
  // that is not a name, "#" or a number, such as "c", " 255" or "abc", reads as black. "#" needs
  // six hex digits and ignores any after them. Integers hold red in the lowest byte: $12345678
  // gives red 78, green 56 and blue 34, and the top byte is dropped.
  const Case cases[] = {
      {"", "000000"},
      {"clRed", "FF0000"},
      {"CLRED", "FF0000"},
      {"clred", "FF0000"},
      {"clMoneyGreen", "C0DCC0"},
      {"clSkyBlue", "A6CAF0"},
      {"clCream", "FFFBF0"},
      {"clMedGray", "A0A0A4"},
      {"clBtnFace", "system 15"},
      {"CLWINDOWTEXT", "system 8"},
      {"cl3DDkShadow", "system 21"},
      {"clNoSuchColour", "fails"},
      {"cl", "fails"},
      {"c", "000000"},
      {"#00ff00", "00FF00"},
      {"#0000FF", "0000FF"},
      {"#00FF00AA", "00FF00"},
      {"#gg0000", "fails"},
      {"#00ff0", "fails"},
      {"#", "fails"},
      {"255", "FF0000"},
      {"$FF", "FF0000"},
      {"$ff0000", "0000FF"},
      {"16711680", "0000FF"},
      {"$12345678", "785634"},
      {"abc", "000000"},
      {" 255", "000000"},
      {"99999999999", "000000"},
      {"$FF00000F", "system 15"},
      {"-16777201", "system 15"},
      {"$80000005", "system 5"},
      {"-1", "000000"},
  };
  for (const Case& c : cases) {
    // $FF00000F, its decimal form -16777201, and $80000005 give system colours numbered by the low
    // byte, while -1 gives black.
    EXPECT_EQ(ColourText(MarkupColour(c.value)), c.expected) << '"' << c.value << '"';
  }
}

TEST(MarkupColour, ReadsIntegersAsDecimalOrDollarHexadecimal) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> expected;
  };
  // Decimal with an optional sign, or "$" hexadecimal after an optional sign. The value must fit
  // in 32 bits, and eight hex digits wrap into the signed range, so $FFFFFFFF is -1. An empty
  // value, a lone "$" or "-", a decimal point, a trailing space and a "0x" prefix all fail.
  const Case cases[] = {
      {"14", 14},
      {"+14", 14},
      {"-14", -14},
      {"$E", 14},
      {"$e", 14},
      {"-$10", -16},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"$FFFFFFFF", -1},
      {"2147483648", std::nullopt},
      {"$100000000", std::nullopt},
      {"", std::nullopt},
      {"$", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {"14 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadMarkupInteger(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(StripMarkup, RemovesEachTagAndATagLeftOpenToTheEnd) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Each "<" removes everything up to the next ">", a "<" with no ">" after it removes the rest,
  // and a ">" outside a tag stays; "a<b<c>d>e" drops "<b<c>" and keeps "d>e".
  const Case cases[] = {
      {"plain text", "plain text"},
      {"<B>x</B>y", "xy"},
      {"<font-color=clBlue>warning</font-color>", "warning"},
      {"a<BR>b", "ab"},
      {"<>", ""},
      {"a<b", "a"},
      {"a<font-color=clRed b", "a"},
      {"a>b<c>d", "a>bd"},
      {"a<b<c>d>e", "ad>e"},
      {"x < y and y > z", "x  z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StripMarkup(c.text), c.expected) << '"' << c.text << '"';
  }
}

// The starting style of the cases below: the view's font and colours.
MarkupStyle StartStyle() {
  // Size 10, family "Tahoma", and the system window-text and window colours, so Describe lists
  // only what the tags change.
  MarkupStyle start;
  start.size = 10;
  start.family = "Tahoma";
  start.colour = LogColour::System(SystemColourRole::kWindowText);
  start.background = LogColour::System(SystemColourRole::kWindow);
  return start;
}

// The pieces in a short form: "|" between pieces, "BR" for a line break, and each text followed
// by what its style changes from the start, as in "x{B,size=14}".
std::string Describe(const std::vector<MarkupPiece>& pieces) {
  const MarkupStyle start = StartStyle();
  std::string out;
  for (const MarkupPiece& piece : pieces) {
    if (!out.empty()) out += '|';
    // A line break has no text or style to print.
    if (piece.kind == MarkupPiece::Kind::kLineBreak) {
      out += "BR";
      continue;
    }
    out += piece.text;
    const MarkupStyle& s = piece.style;
    std::string changes;
    const auto add = [&](const std::string& change) {
      changes += (changes.empty() ? "" : ",") + change;
    };
    // Only fields that differ from StartStyle are listed, in a fixed order, so the expected
    // strings stay short.
    if (s.bold) add("B");
    if (s.italic) add("I");
    if (s.underline) add("U");
    if (s.size != start.size) add("size=" + std::to_string(s.size));
    if (s.family != start.family) add("family=" + s.family);
    if (s.colour != start.colour) add("colour=" + ColourText(s.colour));
    if (s.background != start.background) add("background=" + ColourText(s.background));
    if (!changes.empty()) out += "{" + changes + "}";
  }
  return out;
}

TEST(ParseMarkup, GivesTheStyledRunsAndLineBreaksThatTheTagsDescribe) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Pieces of equal style merge, so an unknown tag such as <blink> leaves one piece, "abc", and a
  // space inside a tag makes it unknown. Closing tags may come in any order, and one with nothing
  // open does nothing. Values that fail to read, such as "#gg0000" or an empty value, leave the
  // style unchanged, while "abc" as a colour reads as black. Family names are upper-cased and keep
  // any "=" after the first, and <colour> sets the background.
  const Case cases[] = {
      {"plain", "plain"},
      {"<B>x</B>y", "x{B}|y"},
      {"<b>x</b>y", "x{B}|y"},
      {"<u><i>x</u>y</i>z", "x{I,U}|y{I}|z"},
      {"</b>x", "x"},
      {"a<BR>b", "a|BR|b"},
      {"a<br><br>", "a|BR|BR"},
      {"a<blink>b</blink>c", "abc"},
      {"<B >x", "x"},
      {"< B>x", "x"},
      {"<FONT-SIZE =14>x", "x"},
      {"<font-color=#00ff00>g", "g{colour=00FF00}"},
      {"<font-color=clRed>r", "r{colour=FF0000}"},
      {"<FONT-COLOR=CLRED>r", "r{colour=FF0000}"},
      {"<font-color=255>r", "r{colour=FF0000}"},
      {"<font-color=abc>k", "k{colour=000000}"},
      {"<font-color=#gg0000>x", "x"},
      {"<font-color=clNoSuchColour>x", "x"},
      {"<font-color=>x", "x"},
      {"<font-color=clBtnFace>x", "x{colour=system 15}"},
      {"<font-color=clRed>r</font-color>k", "r{colour=FF0000}|k"},
      {"<font-size=14>a</font-size>b", "a{size=14}|b"},
      {"<font-size=$E>a", "a{size=14}"},
      {"<font-size=$e>a", "a{size=14}"},
      {"<font-size=abc>a", "a"},
      {"<font-size=>a", "a"},
      {"<font-family=Courier New>x</font-family>y", "x{family=COURIER NEW}|y"},
      {"<font-family=a=b>x", "x{family=A=B}"},
      {"<colour=clYellow>x</colour>y", "x{background=FFFF00}|y"},
      // A closing tag restores the value before the last opening tag of its kind: nested tags of
      // one kind lose the outer value.
      {"<font-color=clRed><font-color=clBlue>a</font-color>b</font-color>c",
       "a{colour=0000FF}|bc{colour=FF0000}"},
      {"<font-size=12><font-size=14>a</font-size>b</font-size>c", "a{size=14}|bc{size=12}"},
      {"<font-size=12><font-size=abc>a</font-size>b", "ab{size=12}"},
      {"</font-size>a", "a"},
      // A "<" without a ">" after it is a tag to the end of the text.
      {"a<b", "a"},
      {"a<font-color=clRed b", "a"},
      {"a>b", "a>b"},
      {"a\tb\nc\x1F"
       "d",
       "abcd"},
      {"a\xFF"
       "b",
       "a\uFFFDb"},
      {"ก<b>ข</b>", "ก|ข{B}"},
  };
  // Control characters are dropped, a byte that is not valid UTF-8 becomes U+FFFD, and multi-byte
  // text splits only where the style changes.
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ParseMarkup(c.text, StartStyle())), c.expected) << '"' << c.text << '"';
  }
}

TEST(ParseMarkup, TakesTheStartingStyleFromTheCaller) {
  MarkupStyle start = StartStyle();
  start.bold = true;
  // The start is bold, so "</b>" turns bold off even with no "<b>" before it. Each later piece
  // keeps the earlier changes, giving the start style, then not bold, then not bold at size 9.
  const std::vector<MarkupPiece> pieces = ParseMarkup("a</b>b<font-size=9>c", start);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].style, start);
  MarkupStyle plain = start;
  plain.bold = false;
  EXPECT_EQ(pieces[1].style, plain);
  plain.size = 9;
  EXPECT_EQ(pieces[2].style, plain);
}

}  // namespace
}  // namespace zem
