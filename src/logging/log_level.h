// The log view's levels: TLogLevel, the set TLogLevels, and what the view derives from a level
// (its colour name for AutoLogLevelColours and its image index).
//
// Every gateway line is shown at llInfo; the other levels exist for the view's filtering.
// Thread-safe: values and constant tables only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace zem {

// Ordinals 0 to 4, one byte.
enum class TLogLevel : std::uint8_t { llNone, llError, llInfo, llWarning, llDebug };

inline constexpr int kLogLevelCount = 5;

// A set of levels: bit n stands for the level of ordinal n, so the five levels fit one byte.
class TLogLevels {
 public:
  constexpr TLogLevels() = default;
  constexpr TLogLevels(std::initializer_list<TLogLevel> levels) {
    for (TLogLevel level : levels) Include(level);
  }
  // Bits above the five levels are dropped.
  static constexpr TLogLevels FromBits(std::uint8_t bits) {
    TLogLevels levels;
    levels.bits_ = bits & kAllBits;
    return levels;
  }

  constexpr bool Contains(TLogLevel level) const { return (bits_ & Bit(level)) != 0; }
  constexpr TLogLevels& Include(TLogLevel level) {
    bits_ |= Bit(level);
    return *this;
  }
  constexpr TLogLevels& Exclude(TLogLevel level) {
    bits_ &= static_cast<std::uint8_t>(~Bit(level));
    return *this;
  }
  constexpr std::uint8_t Bits() const { return bits_; }

  friend constexpr bool operator==(TLogLevels, TLogLevels) = default;

 private:
  static constexpr std::uint8_t kAllBits = (1u << kLogLevelCount) - 1;
  static constexpr std::uint8_t Bit(TLogLevel level) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(level));
  }

  std::uint8_t bits_ = 0;
};

// The levels a new view shows: all but llNone.
inline constexpr TLogLevels kDefaultLogLevels{TLogLevel::llError, TLogLevel::llInfo,
                                              TLogLevel::llWarning, TLogLevel::llDebug};

// The colour name that AutoLogLevelColours wraps a text of this level in ("clRed", "clBlack",
// "clBlue", "clGreen"); empty for llNone, whose texts stay as they are.
std::string_view LogLevelColourName(TLogLevel level);

// The image index of a level: 3 llError, 2 llInfo, 1 llWarning, 0 llDebug, 4 llNone.
int LogLevelImageIndex(TLogLevel level);

}  // namespace zem
