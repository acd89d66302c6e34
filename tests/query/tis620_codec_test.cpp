#include "query/tis620_codec.h"

#include <gtest/gtest.h>

namespace zem {
namespace {

// The message Encode throws, or "" when it encodes the text.
std::string EncodeError(std::string_view utf8) {
  try {
    Tis620Codec::Instance().Encode(utf8);
  } catch (const TextConversionError& error) {
    return error.what();
  }
  return "";
}

TEST(Tis620Codec, EncodesAsciiAndThaiToTheirBytes) {
  EXPECT_EQ(Tis620Codec::Instance().Encode(std::string("a\0\x01\x7F", 4)),
            std::string("a\0\x01\x7F", 4));
  // ก U+0E01, ฮ U+0E2E, ๙ U+0E59, ๛ U+0E5B: the first and last letters, digits and signs.
  EXPECT_EQ(Tis620Codec::Instance().Encode("กฮ๙๛ x"), "\xA1\xCE\xF9\xFB x");
}

TEST(Tis620Codec, RefusesTextThatIsNotWellFormedUtf8WithItsOffset) {
  struct Case {
    const char* what;
    std::string bytes;  // put after "ก-" (4 bytes), so the message says byte 4
  };
  const Case cases[] = {
      {"overlong ก (F0 80 B8 81)", "\xF0\x80\xB8\x81"},
      {"overlong U+0001 in three bytes", "\xE0\x80\x81"},
      {"overlong U+0000 (C0 80)", "\xC0\x80"},
      {"lead byte C1", "\xC1\xBF"},
      {"surrogate U+D800", "\xED\xA0\x80"},
      {"surrogate U+DFFF", "\xED\xBF\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"lead byte FF", "\xFF"},
      {"stray continuation byte", "\x81"},
      {"Thai letter cut short", "\xE0\xB8"},
      {"Thai letter cut short before ASCII", "\xE0\xB8x"},
      {"four bytes cut short", "\xF0\x9F\x98"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = EncodeError("ก-" + c.bytes + "ข");
    EXPECT_EQ(message, "The text is not valid UTF-8 at byte 4; it was not sent to the database.");
    for (unsigned char byte : message) EXPECT_LT(byte, 0x80) << "no raw bytes in the message";
  }
}

TEST(Tis620Codec, RefusesCharactersWithoutATis620FormByName) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"ราคา 5€", "Character \"€\" (U+20AC)"},
      {"\xE2\x80\x9C", "Character \"“\" (U+201C)"},     // code page 874 has it, TIS-620 not
      {"\xC2\xA0", "Character \"\xC2\xA0\" (U+00A0)"},  // no-break space, likewise
      {"é", "Character \"é\" (U+00E9)"},
      {"\xE0\xB9\x9C", "Character \"\xE0\xB9\x9C\" (U+0E5C)"},  // in the Thai block, not in TIS-620
      {"␁", "Character \"␁\" (U+2401)"},
      {"\xF4\x8F\xBF\xBF", "Character \"\xF4\x8F\xBF\xBF\" (U+10FFFF)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeError(c.text),
              c.message +
                  " has no TIS-620 form, so the text cannot be sent to the database; replace or "
                  "remove that character.")
        << c.text;
  }
}

}  // namespace
}  // namespace zem
