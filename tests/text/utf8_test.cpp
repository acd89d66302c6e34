/*
 * Tests the UTF-8 decoder, validator and encoder. The well-formed cases sit at the first and last
 * code point of each length and on both sides of the surrogate range. Each one is decoded on its
 * own and inside other text, and then encoded back to the same bytes. The ill-formed cases cover
 * overlong forms, surrogates, values above U+10FFFF, bad lead bytes, and stray or missing
 * continuation bytes; the decoder must refuse each one and leave its output alone. Encoding a
 * value that is not a scalar value must give the replacement character.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace zem {
namespace {

// The bytes as a message shows them: "E0 B8 81".
std::string Hex(std::string_view bytes) {
  std::string hex;
  for (unsigned char byte : bytes) {
    char text[4];
    // The four chars hold a space, two hex digits and the terminator. The space goes only between
    // bytes, so the bytes E0 B8 81 give "E0 B8 81".
    std::snprintf(text, sizeof text, "%s%02X", hex.empty() ? "" : " ", byte);
    hex += text;
  }
  return hex;
}

TEST(Utf8, DecodesEveryWellFormedLengthUpToItsBoundaries) {
  struct Case {
    std::string bytes;
    char32_t code;
  };
  const Case cases[] = {
      {std::string(1, '\0'), 0x0000}, {"A", 0x0041}, {"\x7F", 0x007F},  // last of one byte
      {"\xC2\x80", 0x0080},                                             // first of two bytes
      {"\xC3\xA9", 0x00E9},                                             // é
      {"\xDF\xBF", 0x07FF},                                             // last of two bytes
      {"\xE0\xA0\x80", 0x0800},                                         // first of three bytes
      {"\xE0\xB8\x81", 0x0E01},                                         // ก
      {"\xE2\x90\x81", 0x2401},                                         // ␁
      {"\xED\x9F\xBF", 0xD7FF},                                         // just below the surrogates
      {"\xEE\x80\x80", 0xE000},                                         // just above them
      {"\xEF\xBF\xBD", 0xFFFD},                                         // the replacement character
      {"\xEF\xBF\xBF", 0xFFFF},                                         // last of three bytes
      {"\xF0\x90\x80\x80", 0x10000},                                    // first of four bytes
      {"\xF0\x9F\x98\x80", 0x1F600},                                    // 😀
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},                                   // the last code point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.bytes));
    // 0xDEAD is a value no case decodes to, so a decoder that never writes code fails the
    // comparison.
    char32_t code = 0xDEAD;
    // Decoded alone, and in the middle of other text.
    EXPECT_EQ(DecodeUtf8(c.bytes, 0, code), c.bytes.size());
    EXPECT_EQ(code, c.code);
    const std::string within = "x" + c.bytes + "y";
    code = 0xDEAD;
    // Offset 1 skips the leading "x", and the returned length must stop before the trailing "y".
    EXPECT_EQ(DecodeUtf8(within, 1, code), c.bytes.size());
    EXPECT_EQ(code, c.code);
    // npos means the whole string, with its surrounding ASCII, is valid.
    EXPECT_EQ(FindInvalidUtf8(within), std::string_view::npos);

    std::string encoded;
    AppendUtf8(encoded, c.code);
    // Comparing hex strings makes a failure message show the bytes in a readable form.
    EXPECT_EQ(Hex(encoded), Hex(c.bytes));
  }
}

TEST(Utf8, RefusesEveryFormThatIsNotWellFormed) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"overlong U+0000", "\xC0\x80"},
      {"overlong U+007F", "\xC1\xBF"},
      {"overlong U+0000 in three bytes", "\xE0\x80\x80"},
      {"overlong U+07FF", "\xE0\x9F\xBF"},
      {"overlong U+0E01 in four bytes", "\xF0\x80\xB8\x81"},
      {"overlong U+FFFF", "\xF0\x8F\xBF\xBF"},
      {"first surrogate U+D800", "\xED\xA0\x80"},
      {"last surrogate U+DFFF", "\xED\xBF\xBF"},
      {"U+110000", "\xF4\x90\x80\x80"},
      {"lead byte C0", "\xC0"},
      {"lead byte C1", "\xC1\x81"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"lead byte F8", "\xF8\x88\x80\x80\x80"},
      {"lead byte FE", "\xFE"},
      {"lead byte FF", "\xFF"},
      {"stray continuation 80", "\x80"},
      {"stray continuation BF", "\xBF\xBF"},
      {"two bytes cut short", "\xC3"},
      {"three bytes cut short", "\xE0\xB8"},
      {"four bytes cut short", "\xF0\x9F\x98"},
      {"continuation missing before ASCII",
       "\xE0\xB8"
       "A"},
      {"lead byte where a continuation belongs", "\xE0\xB8\xE0\xB8\x81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char32_t code = 0xBEEF;
    // A length of 0 marks a refusal; code must still hold its marker afterwards.
    EXPECT_EQ(DecodeUtf8(c.bytes, 0, code), 0u);
    EXPECT_EQ(code, 0xBEEF) << "left alone";
    // Found where it starts, after well-formed text.
    EXPECT_EQ(FindInvalidUtf8("ok ก " + c.bytes), 7u);
  }
}

TEST(Utf8, WritesTheReplacementCharacterForWhatIsNoScalarValue) {
  // Both ends of the surrogate range, the first value past U+10FFFF, and the largest 32-bit value.
  for (char32_t code :
       {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string encoded;
    AppendUtf8(encoded, code);
    // EF BF BD is U+FFFD, as the decode case for the replacement character in the first test
    // shows.
    EXPECT_EQ(encoded, "\xEF\xBF\xBD") << std::hex << static_cast<unsigned long>(code);
  }
}

}  // namespace
}  // namespace zem
