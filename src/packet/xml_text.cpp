/*
 * Escapes text for double-quoted XML attributes, checks and repairs attribute names, and converts
 * bytes to and from base64. AppendXmlAttributeText writes control bytes other than TAB, LF and CR
 * through kControlText, and RestoreControlCharacters undoes exactly those, so the two must change
 * together. The name functions walk a name one character at a time: ASCII bytes directly, other
 * bytes through DecodeUtf8. Only the first character is held to the start-character rule. Base64
 * goes through Crypto++ filters, and DecodeBase64 checks the alphabet and padding itself before
 * decoding.
 */
#include "packet/xml_text.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include <algorithm>
#include <array>

#include "text/ascii.h"
#include "text/utf8.h"

namespace zem {
namespace {

bool IsAsciiNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsAsciiNameChar(unsigned char c) {
  return IsAsciiNameStart(c) || IsAsciiDigit(static_cast<char>(c)) || c == '-' || c == '.';
}

// The non-ASCII part of XML 1.0's NameStartChar; NameChar adds U+00B7, U+0300-036F, U+203F-2040.
bool IsNonAsciiNameStart(char32_t c) {
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNonAsciiNameChar(char32_t c) {
  return IsNonAsciiNameStart(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

// What AppendXmlAttributeText writes for each byte below 0x20: TAB, LF and CR as references,
// every other control character as its Control Picture U+2400 + byte, in UTF-8 E2 90 (80 + byte).
constexpr std::array<const char*, 32> kControlText = {
    "\xE2\x90\x80", "\xE2\x90\x81", "\xE2\x90\x82", "\xE2\x90\x83", "\xE2\x90\x84", "\xE2\x90\x85",
    "\xE2\x90\x86", "\xE2\x90\x87", "\xE2\x90\x88", "&#9;",         "&#10;",        "\xE2\x90\x8B",
    "\xE2\x90\x8C", "&#13;",        "\xE2\x90\x8E", "\xE2\x90\x8F", "\xE2\x90\x90", "\xE2\x90\x91",
    "\xE2\x90\x92", "\xE2\x90\x93", "\xE2\x90\x94", "\xE2\x90\x95", "\xE2\x90\x96", "\xE2\x90\x97",
    "\xE2\x90\x98", "\xE2\x90\x99", "\xE2\x90\x9A", "\xE2\x90\x9B", "\xE2\x90\x9C", "\xE2\x90\x9D",
    "\xE2\x90\x9E", "\xE2\x90\x9F"};

// The namespace-declaration attribute of XML Namespaces ("xmlns:..." already fails on ':').
constexpr std::string_view kXmlnsAttribute = "xmlns";
// ToXmlAttributeName gives this in place of "xmlns"; IsXmlAttributeName accepts it because '_' may
// start a name.
constexpr std::string_view kRenamedXmlnsAttribute = "_xmlns";

}  // namespace

void AppendXmlAttributeText(std::string& out, std::string_view text) {
  // Bytes that need no escape are copied in runs starting at plain_start, not byte by byte. Bytes
  // of 0x80 and above fall into these runs, so UTF-8 passes through unchanged.
  size_t plain_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char* replacement = nullptr;
    if (c < 0x20) {
      replacement = kControlText[c];
    } else if (c == '&') {
      replacement = "&amp;";
    } else if (c == '<') {
      replacement = "&lt;";
    } else if (c == '>') {
      replacement = "&gt;";
    } else if (c == '"') {
      replacement = "&quot;";
    } else if (c == '\'') {
      replacement = "&apos;";
    } else {
      continue;
    }
    out.append(text.data() + plain_start, i - plain_start);
    out.append(replacement);
    plain_start = i + 1;
  }
  out.append(text.data() + plain_start, text.size() - plain_start);
}

void RestoreControlCharacters(std::string& text) {
  // E2 is always a lead byte, so "E2 90 xx" is a whole character wherever it stands.
  size_t found = text.find("\xE2\x90");
  if (found == std::string::npos) return;
  // Compacts in place: each replacement turns three bytes into one, so write never passes read,
  // and bytes before the first match stay where they are.
  size_t write = found;
  for (size_t read = found; read < text.size();) {
    // The size check keeps a trailing "E2 90" with no third byte from being read past; it is
    // copied as it is.
    if (text.compare(read, 2, "\xE2\x90") == 0 && read + 2 < text.size()) {
      const unsigned char last = static_cast<unsigned char>(text[read + 2]);
      const char control = static_cast<char>(last - 0x80);
      // Only third bytes 0x80..0x9F are pictures of control characters; for example, E2 90 85
      // gives 0x85 - 0x80 = 0x05. The pictures of TAB, LF and CR are left as they are.
      if (last >= 0x80 && last <= 0x9F && control != '\t' && control != '\n' && control != '\r') {
        text[write++] = control;
        read += 3;
        continue;
      }
    }
    text[write++] = text[read++];
  }
  text.resize(write);
}

bool IsXmlAttributeName(std::string_view name) {
  // Only an exact "xmlns" is refused here; "xmlns:..." fails below because ':' is not a name
  // character.
  if (name.empty() || name == kXmlnsAttribute) return false;
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (i == 0 ? !IsAsciiNameStart(c) : !IsAsciiNameChar(c)) return false;
      ++i;
      continue;
    }
    char32_t code = 0;
    const size_t length = DecodeUtf8(name, i, code);
    if (length == 0) return false;
    if (i == 0 ? !IsNonAsciiNameStart(code) : !IsNonAsciiNameChar(code)) return false;
    i += length;
  }
  return true;
}

std::string ToXmlAttributeName(std::string_view name) {
  std::string result;
  result.reserve(name.size() + 1);
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool first = result.empty();
    if (c < 0x80) {
      // A digit, '-' or '.' may follow but not start a name, so it keeps its place behind a '_':
      // "1st" becomes "_1st". Any other invalid ASCII byte, such as ':' or a space, becomes '_'.
      if (first && IsAsciiNameChar(c) && !IsAsciiNameStart(c)) result.push_back('_');
      result.push_back(IsAsciiNameChar(c) ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    char32_t code = 0;
    const size_t length = DecodeUtf8(name, i, code);
    // A byte that DecodeUtf8 cannot decode becomes one '_', and decoding resumes at the next byte.
    if (length == 0) {
      result.push_back('_');
      ++i;
      continue;
    }
    if (first ? IsNonAsciiNameStart(code) : IsNonAsciiNameChar(code)) {
      result.append(name.substr(i, length));
    } else if (first && IsNonAsciiNameChar(code)) {
      result.push_back('_');  // a combining mark may follow a name's first character
      result.append(name.substr(i, length));
    } else {
      result.push_back('_');
    }
    i += length;
  }
  // An empty input gives "_", so the result is never an empty name.
  if (result.empty()) result.push_back('_');
  if (result == kXmlnsAttribute) result = kRenamedXmlnsAttribute;
  return result;
}

void AppendBase64(std::string& out, std::string_view bytes) {
  // insertLineBreaks false keeps the output on one line so that it can stand in an attribute; the
  // sink appends to out.
  CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size(),
                                true,
                                new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out),
                                                            /*insertLineBreaks=*/false));
}

bool DecodeBase64(std::string_view text, std::string& out) {
  // Crypto++'s decoder skips characters outside the alphabet silently, so check them first.
  size_t significant = 0;
  size_t padding = 0;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      ++significant;
      continue;
    }
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsAsciiDigit(ch) ||
                          c == '+' || c == '/';
    // An alphabet character after any '=' is refused, so padding can only end the text.
    if (!alphabet || padding > 0) return false;
    ++significant;
  }
  if (significant % 4 != 0 || padding > 2) return false;
  CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size(),
                                true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
  return true;
}

}  // namespace zem
