/*
 * Converts text between UTF-8 and the TIS-620 bytes of the database connection using two tables
 * filled once by the private constructor: decode_ maps each of the 256 bytes to UTF-8 text, and
 * thai_ maps each code point of the Thai block back to its strict TIS-620 byte. Instance keeps a
 * single function-local static, so the tables are built on first use and only read afterwards.
 * Encode and DecodeAppend only look values up and never call iconv.
 */
#include "query/tis620_codec.h"

#include <iconv.h>

#include <cstdio>

#include "text/utf8.h"

namespace zem {
namespace {

// Converts one byte with iconv; empty when the code page does not define it.
std::string ConvertByte(const char* from_code, unsigned char byte) {
  // Each call opens its own converter; the constructor makes at most 384 such calls, once.
  iconv_t cd = iconv_open("UTF-8", from_code);
  // When the code page cannot be opened, the result is the same as an undefined byte.
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  char in[1] = {static_cast<char>(byte)};
  char out[8] = {};
  char* in_ptr = in;
  char* out_ptr = out;
  size_t in_left = 1;
  size_t out_left = sizeof out;
  const size_t result = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  // -1 means the byte has no character in from_code.
  if (result == static_cast<size_t>(-1)) return {};
  // out_ptr has moved past the last byte written, so the range holds exactly the converted
  // character.
  return std::string(out, out_ptr);
}

// Builds text such as "X" (U+0058); %04X pads to at least four hex digits, and snprintf cuts
// anything past the 96-byte buffer.
std::string DescribeCharacter(std::string_view utf8_char, char32_t code) {
  char text[96];
  std::snprintf(text, sizeof text, "\"%.*s\" (U+%04X)", static_cast<int>(utf8_char.size()),
                utf8_char.data(), static_cast<unsigned>(code));
  return text;
}

}  // namespace

const Tis620Codec& Tis620Codec::Instance() {
  static const Tis620Codec codec;
  return codec;
}

Tis620Codec::Tis620Codec() {
  for (int byte = 0; byte < 256; ++byte) {
    std::string utf8 = ConvertByte("CP874", static_cast<unsigned char>(byte));
    // An empty conversion means CP874 leaves the byte undefined, so it gets the fixed replacement
    // text.
    decode_[byte] = utf8.empty() ? std::string("\xEF\xBF\xBD") : utf8;
    // ASCII needs no reverse entry because Encode copies bytes below 0x80 unchanged.
    if (byte < 0x80) continue;
    // Strict TIS-620 defines its upper half only inside the Thai block U+0E00..U+0E7F.
    const std::string strict = ConvertByte("TIS-620", static_cast<unsigned char>(byte));
    char32_t code = 0;
    // The conversion must be exactly one character inside the Thai block. For example, U+0E01 is
    // stored at thai_[1]. Bytes below 0x80 never get here, so a stored 0 can only mean "missing".
    if (!strict.empty() && DecodeUtf8(strict, 0, code) == strict.size() && code >= 0x0E00 &&
        code < 0x0E80) {
      thai_[code - 0x0E00] = static_cast<unsigned char>(byte);
    }
  }
}

std::string Tis620Codec::Encode(std::string_view utf8) const {
  std::string out;
  // Each input character yields at most one byte, so the output never outgrows the input.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    char32_t code = 0;
    const size_t length = DecodeUtf8(utf8, i, code);
    if (length == 0) {
      // The offset only: the bytes themselves are not text and would garble the message.
      throw TextConversionError("The text is not valid UTF-8 at byte " + std::to_string(i) +
                                "; it was not sent to the database.");
    }
    // Code points outside U+0E00..U+0E7F also get 0, which means rejected.
    const unsigned char mapped = code >= 0x0E00 && code < 0x0E80 ? thai_[code - 0x0E00] : 0;
    if (mapped == 0) {
      throw TextConversionError("Character " + DescribeCharacter(utf8.substr(i, length), code) +
                                " has no TIS-620 form, so the text cannot be sent to the "
                                "database; replace or remove that character.");
    }
    out.push_back(static_cast<char>(mapped));
    i += length;
  }
  return out;
}

void Tis620Codec::DecodeAppend(std::string_view tis620, std::string& out) const {
  // plain_start marks where the current run of ASCII bytes begins, so the run is copied with one
  // append. For "ab\xA1c", the code appends "ab", then decode_[0xA1], then "c".
  size_t plain_start = 0;
  for (size_t i = 0; i < tis620.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(tis620[i]);
    if (c < 0x80) continue;
    out.append(tis620.data() + plain_start, i - plain_start);
    out.append(decode_[c]);
    plain_start = i + 1;
  }
  // Copies the ASCII tail after the last high byte, or the whole input when it has none.
  out.append(tis620.data() + plain_start, tis620.size() - plain_start);
}

}  // namespace zem
