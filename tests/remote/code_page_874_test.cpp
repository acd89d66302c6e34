// Code page 874: the client's text before encryption and the byte round trip after it.
#include "remote/code_page_874.h"

#include <gtest/gtest.h>

#include <set>

#include "text/utf8.h"

namespace zem {
namespace {

// Every test goes through the one shared instance that CodePage874::Instance returns.
const CodePage874& CodePage() { return CodePage874::Instance(); }

TEST(CodePage874, EncodesItsCharactersAndReplacesOthersByAQuestionMark) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string bytes;
  };
  // Encode is lossy. Each code point without a byte becomes one '?', and each byte of malformed
  // UTF-8 becomes its own '?'. A cut-short Thai letter (two bytes) therefore gives two, and a
  // four-byte overlong form gives four.
  const Case cases[] = {
      {"ASCII with zero bytes", std::string("a\0\x01~\x7F", 5), std::string("a\0\x01~\x7F", 5)},
      {"Thai", "สวัสดี ครับ", "\xCA\xC7\xD1\xCA\xB4\xD5 \xA4\xC3\xD1\xBA"},
      {"Thai combining marks", "ที่", "\xB7\xD5\xE8"},
      {"the first and last Thai bytes", "\u0E01\u0E5B", "\xA1\xFB"},
      {"punctuation beyond TIS-620", "€…“”•–—\u00A0", "\x80\x85\x93\x94\x95\x96\x97\xA0"},
      {"Latin letter", "café", "caf?"},
      {"CJK", "中文", "??"},
      {"emoji outside the basic plane", "a😀b", "a?b"},
      {"combining mark outside Thai", "e\u0301", "e?"},
      {"private-use character of an undefined byte", "\uF7DB", "?"},
      {"replacement character", "\uFFFD", "?"},
      {"stray continuation byte", "a\x81z", "a?z"},
      {"Thai letter cut short", "\xE0\xB8z", "??z"},
      {"overlong form of ก", "\xF0\x80\xB8\x81", "????"},
      {"surrogate", "\xED\xA0\x80", "???"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodePage().Encode(c.utf8), c.bytes) << c.name;
  }
}

TEST(CodePage874, EncodeExactlyRefusesWhatItCannotKeep) {
  // EncodeExactly returns nullopt instead of substituting, so a literal '?' in the input stays
  // distinct from a replaced character.
  EXPECT_EQ(CodePage().EncodeExactly("รหัส pass"), "\xC3\xCB\xD1\xCA pass");
  EXPECT_EQ(CodePage().EncodeExactly(""), "");
  EXPECT_EQ(CodePage().EncodeExactly("a?"), "a?");
  for (const std::string text : {"naïve", "a😀", "\uF7DB", "a\x81"}) {
    EXPECT_EQ(CodePage().EncodeExactly(text), std::nullopt) << text;
  }
}

// Code page 874 leaves 31 byte values undefined; a ciphertext holds them all the same, and a
// round trip that replaced them would change the encrypted text.
TEST(CodePage874, EveryByteValueRoundTripsThroughText) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  // DecodeEveryByte gives each of the 256 bytes a character, so the text is valid UTF-8 and
  // EncodeEveryByte restores the exact bytes.
  const std::string text = CodePage().DecodeEveryByte(all);
  EXPECT_EQ(FindInvalidUtf8(text), std::string_view::npos);
  EXPECT_EQ(CodePage().EncodeEveryByte(text), all);

  const std::set<int> undefined = {0x81, 0x82, 0x83, 0x84, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C,
                                   0x8D, 0x8E, 0x8F, 0x90, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E,
                                   0x9F, 0xDB, 0xDC, 0xDD, 0xDE, 0xFC, 0xFD, 0xFE, 0xFF};
  for (int byte = 0; byte < 256; ++byte) {
    const std::string one(1, static_cast<char>(byte));
    const std::string decoded = CodePage().DecodeEveryByte(one);
    EXPECT_EQ(CodePage().EncodeEveryByte(decoded), one) << "byte " << byte;
    char32_t code = 0;
    // The decoded text must be exactly one UTF-8 sequence, so each byte maps to a single code
    // point.
    ASSERT_EQ(DecodeUtf8(decoded, 0, code), decoded.size()) << "byte " << byte;
    if (undefined.contains(byte)) {
      // An undefined byte decodes to U+F700 plus the byte, so 0x81 becomes U+F781, which Encode
      // still treats as having no byte.
      EXPECT_EQ(code, 0xF700u + byte) << "undefined byte " << byte;
      EXPECT_EQ(CodePage().Encode(decoded), "?") << "undefined byte " << byte;
    } else {
      EXPECT_NE(code, 0xF700u + byte) << "defined byte " << byte;
      EXPECT_EQ(CodePage().Encode(decoded), one) << "defined byte " << byte;
    }
  }
  EXPECT_EQ(CodePage().DecodeEveryByte("\xA1\x80\xDB"), "ก€\uF7DB");
  EXPECT_EQ(CodePage().EncodeEveryByte("中"), "?");
}

}  // namespace
}  // namespace zem
