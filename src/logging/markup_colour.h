// Colours of the log view's mark-up: LogColour, the desktop colour roles, MarkupColour (a tag's
// colour value read into a colour) and ReadMarkupInteger (the number form the mark-up's sizes
// and colours share).
//
// Thread-safe: the name tables never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zem {

// The desktop's colours by role, for the system colour names (clBtnFace, clWindowText, ...). A
// view resolves them from its palette when it draws. Each value is the desktop colour's index,
// which the integer form of a colour carries in its low byte (see MarkupColour).
enum class SystemColourRole : std::uint8_t {
  kScrollBar = 0,
  kBackground = 1,  // the desktop
  kActiveCaption = 2,
  kInactiveCaption = 3,
  kMenu = 4,
  kWindow = 5,  // background of text fields and lists
  kWindowFrame = 6,
  kMenuText = 7,
  kWindowText = 8,
  kCaptionText = 9,
  kActiveBorder = 10,
  kInactiveBorder = 11,
  kAppWorkSpace = 12,
  kHighlight = 13,
  kHighlightText = 14,
  kBtnFace = 15,
  kBtnShadow = 16,
  kGrayText = 17,
  kBtnText = 18,
  kInactiveCaptionText = 19,
  kBtnHighlight = 20,
  k3DDkShadow = 21,
  k3DLight = 22,
  kInfoText = 23,
  kInfoBk = 24,
  kHotLight = 26,
  kGradientActiveCaption = 27,
  kGradientInactiveCaption = 28,
  kMenuHighlight = 29,
  kMenuBar = 30,
};

// A colour: a fixed value, or one of the desktop's colours by role.
struct LogColour {
  // Red in the lowest byte, green in the next, blue in the third; 0 when system is set.
  std::uint32_t rgb = 0;
  std::optional<SystemColourRole> system;

  static constexpr LogColour Rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return {static_cast<std::uint32_t>(red | green << 8 | blue << 16), std::nullopt};
  }
  static constexpr LogColour System(SystemColourRole role) { return {0, role}; }

  constexpr std::uint8_t Red() const { return rgb & 0xFF; }
  constexpr std::uint8_t Green() const { return (rgb >> 8) & 0xFF; }
  constexpr std::uint8_t Blue() const { return (rgb >> 16) & 0xFF; }

  friend constexpr bool operator==(const LogColour&, const LogColour&) = default;
};

inline constexpr LogColour kBlackLogColour = LogColour::Rgb(0, 0, 0);

// Reads an integer as the mark-up writes it: an optional "-" or "+", then decimal digits (the
// value within -2147483648..2147483647) or "$" and one to eight hexadecimal digits of either case
// (the 32 bits as a signed value, so "$FFFFFFFF" is -1). Nothing else is allowed: no blanks, no
// other prefix, no trailing characters. Returns nullopt when the text is not such an integer.
std::optional<std::int32_t> ReadMarkupInteger(std::string_view text);

// Reads a colour value of the mark-up. Returns nullopt when it cannot be read; a tag then leaves
// its colour as it was.
//   - empty: black;
//   - at least two characters beginning with "CL" in any case: a colour name, looked up
//     ignoring case: the sixteen basic colours and clMoneyGreen, clSkyBlue, clCream and
//     clMedGray, or a system colour name (clBtnFace, clWindowText, ...: each SystemColourRole
//     with "cl" in place of its "k"); any other such value fails, as it cannot be an integer;
//   - "#" followed by six hexadecimal digits rrggbb (characters after the sixth are ignored); a
//     missing or non-hexadecimal pair fails;
//   - anything else: an integer (ReadMarkupInteger), or black when it is not one ("abc").
// An integer holds red in its lowest byte, green in the next, blue in the third; the highest
// byte is dropped, except that a negative value names a desktop colour by the index in its low
// byte (so "$FF00000F" is clBtnFace); an index that names no role is black.
std::optional<LogColour> MarkupColour(std::string_view value);

}  // namespace zem
