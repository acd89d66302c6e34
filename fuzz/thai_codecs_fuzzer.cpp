// Harness for the two Thai codecs: the database's TIS-620 codec (Tis620Codec) and code page 874
// of the encrypted texts (CodePage874), each fed the input both as UTF-8 and as 8-bit bytes.
//
// Properties:
// - Tis620Codec::Encode either gives bytes that DecodeAppend turns back into the same text, or
//   throws TextConversionError, and then the text is not well-formed UTF-8 or holds a character
//   that on its own does not encode either;
// - Tis620Codec::DecodeAppend keeps what out held, appends each byte's DecodeByte text, gives
//   well-formed UTF-8, and what it gives encodes back to the same bytes when it encodes at all;
// - CodePage874::Encode never fails and gives one byte per character, "?" for each character the
//   code page lacks and for each byte outside a well-formed character;
// - CodePage874::EncodeExactly gives bytes that DecodeEveryByte turns back into the same text,
//   the same bytes Encode gives; nothing only for a text that Encode had to replace in;
// - CodePage874::EncodeEveryByte(DecodeEveryByte(b)) == b for any bytes, DecodeEveryByte gives
//   well-formed UTF-8, and Encode of that text is b with "?" for the undefined bytes;
// - a byte both codecs define decodes to the same character in both.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "query/tis620_codec.h"
#include "remote/code_page_874.h"
#include "text/utf8.h"

namespace zem {
namespace {

using fuzz::Check;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The text's characters and stray bytes, as DecodeUtf8 reads them.
std::size_t CountUnits(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++units) {
    char32_t code = 0;
    const std::size_t length = DecodeUtf8(text, i, code);
    i += length == 0 ? 1 : length;
  }
  return units;
}

std::size_t CountQuestionMarks(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '?';
  return n;
}

// Whether code page 874 defines each byte: DecodeEveryByte gives an undefined byte its private-use
// character U+F700 + byte.
const std::array<bool, 256>& Defined874() {
  static const std::array<bool, 256> defined = [] {
    std::array<bool, 256> table{};
    for (int byte = 0; byte < 256; ++byte) {
      const char c = static_cast<char>(byte);
      const std::string text = CodePage874::Instance().DecodeEveryByte(std::string_view(&c, 1));
      char32_t code = 0;
      table[byte] = !(DecodeUtf8(text, 0, code) == text.size() &&
                      code == static_cast<char32_t>(0xF700 + byte));
    }
    return table;
  }();
  return defined;
}

void CheckTis620(std::string_view input) {
  const Tis620Codec& codec = Tis620Codec::Instance();
  // As UTF-8 text going to the database.
  std::optional<std::string> encoded;
  try {
    encoded = codec.Encode(input);
  } catch (const TextConversionError&) {
  }
  if (encoded) {
    Check(encoded->size() <= input.size(), "TIS-620 bytes longer than their UTF-8 text");
    std::string decoded;
    codec.DecodeAppend(*encoded, decoded);
    Check(decoded == input, "a text encoded to TIS-620 did not decode back to itself");
  } else if (FindInvalidUtf8(input) == std::string_view::npos) {
    bool one_fails = false;
    for (std::size_t i = 0; i < input.size() && !one_fails;) {
      char32_t code = 0;
      const std::size_t length = DecodeUtf8(input, i, code);
      try {
        codec.Encode(input.substr(i, length));
      } catch (const TextConversionError&) {
        one_fails = true;
      }
      i += length;
    }
    Check(one_fails, "a text was refused although each of its characters encodes");
  }

  // As TIS-620 bytes coming from the database.
  std::string out = "kept";
  codec.DecodeAppend(input, out);
  Check(out.starts_with("kept"), "DecodeAppend did not keep what out held");
  std::string expected = "kept";
  for (char c : input) expected += codec.DecodeByte(static_cast<unsigned char>(c));
  Check(out == expected, "DecodeAppend is not each byte's DecodeByte text");
  Check(FindInvalidUtf8(out) == std::string_view::npos, "DecodeAppend gave malformed UTF-8");
  try {
    Check(codec.Encode(std::string_view(out).substr(4)) == input,
          "decoded TIS-620 bytes encoded back to other bytes");
  } catch (const TextConversionError&) {
  }
}

void CheckCodePage874(std::string_view input) {
  const CodePage874& cp874 = CodePage874::Instance();
  const std::string encoded = cp874.Encode(input);
  Check(encoded.size() == CountUnits(input),
        "code page 874 Encode did not give one byte per character or stray byte");
  for (std::size_t i = 0, at = 0; i < input.size(); ++at) {
    char32_t code = 0;
    const std::size_t length = DecodeUtf8(input, i, code);
    if (length == 0) {
      Check(encoded[at] == '?', "a stray byte was not encoded as \"?\"");
    } else if (code < 0x80) {
      Check(encoded[at] == static_cast<char>(code), "an ASCII character changed");
    }
    i += length == 0 ? 1 : length;
  }

  if (const auto exact = cp874.EncodeExactly(input)) {
    Check(*exact == encoded, "EncodeExactly and Encode gave other bytes");
    Check(cp874.DecodeEveryByte(*exact) == input,
          "a text encoded exactly did not decode back to itself");
  } else {
    Check(FindInvalidUtf8(input) != std::string_view::npos ||
              CountQuestionMarks(encoded) > CountQuestionMarks(input),
          "EncodeExactly refused a text that Encode converted without replacing anything");
  }

  const std::string every = cp874.DecodeEveryByte(input);
  Check(FindInvalidUtf8(every) == std::string_view::npos, "DecodeEveryByte gave malformed UTF-8");
  Check(cp874.EncodeEveryByte(every) == input, "EncodeEveryByte did not invert DecodeEveryByte");
  std::string replaced(input);
  for (char& c : replaced) {
    if (!Defined874()[static_cast<unsigned char>(c)]) c = '?';
  }
  Check(cp874.Encode(every) == replaced,
        "Encode of decoded bytes is not the bytes with \"?\" for the undefined ones");
  Check(cp874.EncodeEveryByte(input).size() == CountUnits(input),
        "EncodeEveryByte did not give one byte per character or stray byte");

  // Both codecs read the same code page.
  const Tis620Codec& tis620 = Tis620Codec::Instance();
  for (char c : input) {
    const auto byte = static_cast<unsigned char>(c);
    const std::string_view tis = tis620.DecodeByte(byte);
    if (Defined874()[byte]) {
      Check(tis == cp874.DecodeEveryByte(std::string_view(&c, 1)),
            "the two codecs decode a byte to different characters");
    } else {
      Check(tis == kReplacement, "a byte code page 874 lacks did not decode to U+FFFD");
    }
  }
}

}  // namespace
}  // namespace zem

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  zem::CheckTis620(input);
  zem::CheckCodePage874(input);
  return 0;
}
