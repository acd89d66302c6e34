#include "remote/code_page_874.h"

#include <iconv.h>

#include <stdexcept>

#include "text/utf8.h"

namespace zem {
namespace {

// Undefined bytes b decode to U+F700 + b, a private-use range no code page 874 character uses.
constexpr char32_t kPrivateUseBase = 0xF700;

// The character of one code page 874 byte as glibc's iconv reads it; empty when it is undefined.
std::string DecodeWithIconv(iconv_t cd, unsigned char byte) {
  char in[1] = {static_cast<char>(byte)};
  char out[8] = {};
  char* in_ptr = in;
  char* out_ptr = out;
  size_t in_left = 1;
  size_t out_left = sizeof out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1)) return {};
  return std::string(out, out_ptr);
}

}  // namespace

const CodePage874& CodePage874::Instance() {
  static const CodePage874 code_page;
  return code_page;
}

CodePage874::CodePage874() {
  iconv_t cd = iconv_open("UTF-8", "CP874");
  // Without the table every Thai letter would silently encrypt as "?".
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw std::runtime_error(
        "glibc's CP874 conversion is not available (gconv modules missing), so texts cannot be "
        "converted to code page 874 for encryption.");
  }
  for (int byte = 0; byte < 256; ++byte) {
    const std::string utf8 = DecodeWithIconv(cd, static_cast<unsigned char>(byte));
    char32_t code = 0;
    if (!utf8.empty() && DecodeUtf8(utf8, 0, code) == utf8.size()) {
      defined_[byte] = true;
      decode_[byte] = utf8;
      if (byte >= 0x80) encode_.emplace(code, static_cast<unsigned char>(byte));
    } else {
      AppendUtf8(decode_[byte], kPrivateUseBase + byte);
    }
  }
  iconv_close(cd);
}

std::optional<unsigned char> CodePage874::ByteOf(char32_t code, bool every_byte) const {
  if (code < 0x80) return static_cast<unsigned char>(code);
  if (const auto found = encode_.find(code); found != encode_.end()) return found->second;
  if (every_byte && code >= kPrivateUseBase + 0x80 && code <= kPrivateUseBase + 0xFF &&
      !defined_[code - kPrivateUseBase]) {
    return static_cast<unsigned char>(code - kPrivateUseBase);
  }
  return std::nullopt;
}

bool CodePage874::EncodeAppend(std::string_view utf8, bool every_byte, bool replace,
                               std::string& out) const {
  for (size_t i = 0; i < utf8.size();) {
    char32_t code = 0;
    const size_t length = DecodeUtf8(utf8, i, code);
    const std::optional<unsigned char> byte = length == 0 ? std::nullopt : ByteOf(code, every_byte);
    if (!byte && !replace) return false;
    out.push_back(byte ? static_cast<char>(*byte) : '?');
    // A byte that starts no well-formed character is one "?" of its own; the next may start one.
    i += length == 0 ? 1 : length;
  }
  return true;
}

std::string CodePage874::Encode(std::string_view utf8) const {
  std::string out;
  out.reserve(utf8.size());
  EncodeAppend(utf8, /*every_byte=*/false, /*replace=*/true, out);
  return out;
}

std::optional<std::string> CodePage874::EncodeExactly(std::string_view utf8) const {
  std::string out;
  out.reserve(utf8.size());
  if (!EncodeAppend(utf8, /*every_byte=*/false, /*replace=*/false, out)) return std::nullopt;
  return out;
}

std::string CodePage874::DecodeEveryByte(std::string_view bytes) const {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) out.append(decode_[static_cast<unsigned char>(c)]);
  return out;
}

std::string CodePage874::EncodeEveryByte(std::string_view utf8) const {
  std::string out;
  out.reserve(utf8.size());
  EncodeAppend(utf8, /*every_byte=*/true, /*replace=*/true, out);
  return out;
}

}  // namespace zem
