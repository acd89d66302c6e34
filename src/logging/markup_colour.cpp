/*
 * Turns a colour value from the mark-up into a LogColour. MarkupColour picks the form by its first
 * characters: a "cl" name looked up case-insensitively in kColourNames, "#" followed by six
 * hexadecimal digits, or an integer read by ReadMarkupInteger. A negative integer selects a system
 * colour by its low byte, and any other integer keeps its low 24 bits. Each named entry holds
 * either a fixed RGB value or a system colour role.
 */
#include "logging/markup_colour.h"

#include <cstdint>

#include "text/ascii.h"

namespace zem {
namespace {

struct NamedColour {
  std::string_view name;
  LogColour colour;
};

// Splits a 0xRRGGBB literal into its three channels; 0x800000 gives 128, 0, 0.
constexpr LogColour Rgb(std::uint32_t rrggbb) {
  return LogColour::Rgb((rrggbb >> 16) & 0xFF, (rrggbb >> 8) & 0xFF, rrggbb & 0xFF);
}

constexpr LogColour System(SystemColourRole role) { return LogColour::System(role); }

using R = SystemColourRole;

// Scanned in order by ColourOfName and by ColourOfInteger's role search; in both, the first
// matching entry wins.
constexpr NamedColour kColourNames[] = {
    {"clBlack", Rgb(0x000000)},
    {"clMaroon", Rgb(0x800000)},
    {"clGreen", Rgb(0x008000)},
    {"clOlive", Rgb(0x808000)},
    {"clNavy", Rgb(0x000080)},
    {"clPurple", Rgb(0x800080)},
    {"clTeal", Rgb(0x008080)},
    {"clGray", Rgb(0x808080)},
    {"clSilver", Rgb(0xC0C0C0)},
    {"clRed", Rgb(0xFF0000)},
    {"clLime", Rgb(0x00FF00)},
    {"clYellow", Rgb(0xFFFF00)},
    {"clBlue", Rgb(0x0000FF)},
    {"clFuchsia", Rgb(0xFF00FF)},
    {"clAqua", Rgb(0x00FFFF)},
    {"clWhite", Rgb(0xFFFFFF)},
    {"clMoneyGreen", Rgb(0xC0DCC0)},
    {"clSkyBlue", Rgb(0xA6CAF0)},
    {"clCream", Rgb(0xFFFBF0)},
    {"clMedGray", Rgb(0xA0A0A4)},
    {"clScrollBar", System(R::kScrollBar)},
    {"clBackground", System(R::kBackground)},
    {"clActiveCaption", System(R::kActiveCaption)},
    {"clInactiveCaption", System(R::kInactiveCaption)},
    {"clMenu", System(R::kMenu)},
    {"clWindow", System(R::kWindow)},
    {"clWindowFrame", System(R::kWindowFrame)},
    {"clMenuText", System(R::kMenuText)},
    {"clWindowText", System(R::kWindowText)},
    {"clCaptionText", System(R::kCaptionText)},
    {"clActiveBorder", System(R::kActiveBorder)},
    {"clInactiveBorder", System(R::kInactiveBorder)},
    {"clAppWorkSpace", System(R::kAppWorkSpace)},
    {"clHighlight", System(R::kHighlight)},
    {"clHighlightText", System(R::kHighlightText)},
    {"clBtnFace", System(R::kBtnFace)},
    {"clBtnShadow", System(R::kBtnShadow)},
    {"clGrayText", System(R::kGrayText)},
    {"clBtnText", System(R::kBtnText)},
    {"clInactiveCaptionText", System(R::kInactiveCaptionText)},
    {"clBtnHighlight", System(R::kBtnHighlight)},
    {"cl3DDkShadow", System(R::k3DDkShadow)},
    {"cl3DLight", System(R::k3DLight)},
    {"clInfoText", System(R::kInfoText)},
    {"clInfoBk", System(R::kInfoBk)},
    {"clHotLight", System(R::kHotLight)},
    {"clGradientActiveCaption", System(R::kGradientActiveCaption)},
    {"clGradientInactiveCaption", System(R::kGradientInactiveCaption)},
    {"clMenuHighlight", System(R::kMenuHighlight)},
    {"clMenuBar", System(R::kMenuBar)},
};

// 0-15 for a hexadecimal digit of either case, -1 otherwise.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

LogColour ColourOfInteger(std::int32_t value) {
  // Reinterpreted as unsigned so that the masks below work on the same 32 bits.
  const auto bits = static_cast<std::uint32_t>(value);
  if (value < 0) {
    // A negative value selects a system colour by its low byte, compared with each role's
    // underlying value; a low byte that matches no role in the table gives black. Example:
    // $FF000005 keeps 5.
    const auto index = bits & 0xFF;
    for (const NamedColour& named : kColourNames) {
      if (named.colour.system && static_cast<std::uint32_t>(*named.colour.system) == index) {
        return named.colour;
      }
    }
    return kBlackLogColour;
  }
  // A non-negative value keeps its low 24 bits as the colour value, with no system role; the top
  // byte is dropped.
  return {bits & 0xFFFFFF, std::nullopt};
}

std::optional<LogColour> ColourOfName(std::string_view value) {
  for (const NamedColour& named : kColourNames) {
    if (EqualsIgnoringCase(named.name, value)) return named.colour;
  }
  return std::nullopt;
}

std::optional<LogColour> ColourOfHash(std::string_view digits) {
  std::uint8_t channels[3] = {};
  for (size_t k = 0; k < 3; ++k) {
    // At least six characters are needed, and anything after the sixth is ignored. "FF8000" gives
    // 255, 128, 0, while "FF80" fails.
    if (digits.size() < 2 * k + 2) return std::nullopt;
    const int high = HexDigit(digits[2 * k]);
    const int low = HexDigit(digits[2 * k + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make one channel: "8" and "0" give 8 * 16 + 0 = 128.
    channels[k] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return LogColour::Rgb(channels[0], channels[1], channels[2]);
}

}  // namespace

std::optional<std::int32_t> ReadMarkupInteger(std::string_view text) {
  bool negative = false;
  // One leading sign is allowed before either form.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (!text.empty() && text[0] == '$') {
    text.remove_prefix(1);
    // A "$" needs one to eight hexadecimal digits; none, or more than eight, fail.
    if (text.empty() || text.size() > 8) return std::nullopt;
    for (char c : text) {
      const int digit = HexDigit(c);
      if (digit < 0) return std::nullopt;
      magnitude = magnitude * 16 + digit;
    }
    // Eight hexadecimal digits are the integer's 32 bits, the sign bit included.
    auto bits = static_cast<std::uint32_t>(magnitude);
    // A minus negates in 32 bits: "-$1" gives 0xFFFFFFFF, which is -1, and "$FFFFFFFF" is -1 too.
    if (negative) bits = 0u - bits;
    return static_cast<std::int32_t>(bits);
  }
  if (!IsAsciiDigits(text)) return std::nullopt;
  for (char c : text) {
    magnitude = magnitude * 10 + (c - '0');
    // The running value may reach 2147483648, so that "-2147483648" fits. Past that the loop fails
    // at once, which also keeps long inputs from overflowing the 64-bit value.
    if (magnitude > 2147483648u) return std::nullopt;
  }
  if (negative) return static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
  // Without a minus the bound is one lower, so "2147483648" fails.
  if (magnitude > 2147483647u) return std::nullopt;
  return static_cast<std::int32_t>(magnitude);
}

std::optional<LogColour> MarkupColour(std::string_view value) {
  // An empty value gives black, not a failure.
  if (value.empty()) return kBlackLogColour;
  if (value.size() >= 2 && EqualsIgnoringCase(value.substr(0, 2), "CL")) {
    // A value that begins with "CL" cannot be an integer either, so an unknown name fails.
    return ColourOfName(value);
  }
  if (value[0] == '#') return ColourOfHash(value.substr(1));
  // A value that is not a name, not a "#" form and not an integer still gives black rather than
  // failing. Only an unknown "cl" name or a bad "#" form fails and leaves the colour unchanged.
  if (auto integer = ReadMarkupInteger(value)) return ColourOfInteger(*integer);
  return kBlackLogColour;
}

}  // namespace zem
