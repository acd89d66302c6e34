// Code page 874 (Windows Thai), the 8-bit code page of the texts that the gateway encrypts.
//
// The gateway's texts are UTF-8; the encrypted-text format is defined on their code page 874
// bytes, so a client's text is converted before it is encrypted. The characters are glibc iconv's
// "CP874": ASCII, the Thai letters, digits and signs, the euro sign, ellipsis, curly quotes,
// bullet, dashes and the no-break space. This is not the database's codec (tis620_codec.h):
// the database refuses what it cannot store, while encryption has no failure path for any text.
//
// Code page 874 leaves 31 byte values undefined (0x81-0x84, 0x86-0x90, 0x98-0x9F, 0xDB-0xDE,
// 0xFC-0xFF). Ciphertext holds every byte value, so a decode and encode that dropped or replaced
// those bytes would change it. DecodeEveryByte therefore gives each undefined byte a
// private-use character of its own (U+F700 + byte), which EncodeEveryByte maps back.
//
// Thread-safe: the tables are built once and never change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zem {

class CodePage874 {
 public:
  static const CodePage874& Instance();

  // UTF-8 to code page 874. Each character the code page lacks becomes "?", and so does each
  // byte that is not part of a well-formed UTF-8 character (DecodeUtf8 decides). Never fails.
  std::string Encode(std::string_view utf8) const;

  // UTF-8 to code page 874, or nullopt when a character is missing from the code page or the
  // text is not well-formed UTF-8: for texts that must not change, such as a passphrase.
  std::optional<std::string> EncodeExactly(std::string_view utf8) const;

  // Code page 874 to UTF-8 for any bytes: a defined byte becomes its character, an undefined one
  // the private-use character U+F700 + byte.
  std::string DecodeEveryByte(std::string_view bytes) const;

  // The inverse of DecodeEveryByte: EncodeEveryByte(DecodeEveryByte(b)) == b for all bytes b.
  // Characters that neither the code page nor the private-use rule covers become "?".
  std::string EncodeEveryByte(std::string_view utf8) const;

 private:
  CodePage874();
  // The byte of a character, or nullopt when the code page lacks it. Private-use characters count
  // only when every_byte is set.
  std::optional<unsigned char> ByteOf(char32_t code, bool every_byte) const;
  // Appends the bytes of utf8 to out; returns false at the first character without a byte when
  // replace is false (out then holds the bytes before it).
  bool EncodeAppend(std::string_view utf8, bool every_byte, bool replace, std::string& out) const;

  bool defined_[256] = {};
  std::string decode_[256];                             // byte -> UTF-8, every byte value
  std::unordered_map<char32_t, unsigned char> encode_;  // defined characters 0x80 and above
};

}  // namespace zem
