// Conversion between the gateway's UTF-8 texts and the TIS-620 bytes of the database connection.
//
// Both directions are table lookups built once from glibc's iconv tables, so the hot path (every
// text value of every row) does no library call. Thread-safe: the tables never change.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace zem {

// A text that cannot be sent on the connection. The message names the offending character.
class TextConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Tis620Codec {
 public:
  static const Tis620Codec& Instance();

  // UTF-8 to strict TIS-620. Throws TextConversionError for a character that TIS-620 lacks
  // (such as code page 874's curly quotes and dashes, or any non-Thai letter; the message shows
  // the character and its code point) or for bytes that are not well-formed UTF-8 as
  // DecodeUtf8 reads it (an overlong form, a surrogate, a code point above U+10FFFF, a lead byte
  // C0, C1 or F5..FF, a stray continuation byte, a sequence cut short; the message gives the
  // offset of the first such byte, counted from 0, and not the bytes). The text is never sent
  // with a "?" in place of a character, nor with bytes that only look like one.
  std::string Encode(std::string_view utf8) const;

  // TIS-620 to UTF-8, appended to out. Reads the superset code page 874 so that quotes and dashes
  // stored by Windows clients survive; a byte that neither defines becomes U+FFFD.
  void DecodeAppend(std::string_view tis620, std::string& out) const;
  // The UTF-8 text of one byte, as DecodeAppend writes it.
  std::string_view DecodeByte(unsigned char byte) const { return decode_[byte]; }

 private:
  Tis620Codec();
  std::string decode_[256];        // byte -> UTF-8
  unsigned char thai_[0x80] = {};  // U+0E00..U+0E7F -> byte, 0 when TIS-620 lacks it
};

}  // namespace zem
