// What the harnesses use to report a broken property: the message on stderr, then a trap, which
// libFuzzer records as a crash with the input that caused it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zem::fuzz {

[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "\nPROPERTY BROKEN: %.*s\n", static_cast<int>(what.size()), what.data());
  __builtin_trap();
}

inline void Check(bool holds, std::string_view what) {
  if (!holds) Fail(what);
}

// A small deterministic generator for the harness's own choices (chunk sizes and the like), so
// that one input always runs the same way.
class Choices {
 public:
  explicit Choices(std::uint32_t seed) : state_((seed * 2654435761u) | 1u) {}
  std::uint32_t Next(std::uint32_t bound) {  // 0 .. bound-1; bound > 0
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ % bound;
  }

 private:
  std::uint32_t state_;
};

// Bytes shown as C escapes, for messages about binary data.
inline std::string Escaped(std::string_view bytes, std::size_t limit = 200) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

}  // namespace zem::fuzz
