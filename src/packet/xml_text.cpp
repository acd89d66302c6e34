#include "packet/xml_text.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include <algorithm>
#include <array>

namespace zem {
namespace {

bool IsAsciiNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsAsciiNameChar(unsigned char c) {
  return IsAsciiNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Decodes one UTF-8 character at text[i]; returns its length (0 when the bytes are not UTF-8).
size_t DecodeUtf8(std::string_view text, size_t i, char32_t& code) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  code = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  return length;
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

constexpr std::array<const char*, 32> kControlReferences = {
    "&#0;",  "&#1;",  "&#2;",  "&#3;",  "&#4;",  "&#5;",  "&#6;",  "&#7;",
    "&#8;",  "&#9;",  "&#10;", "&#11;", "&#12;", "&#13;", "&#14;", "&#15;",
    "&#16;", "&#17;", "&#18;", "&#19;", "&#20;", "&#21;", "&#22;", "&#23;",
    "&#24;", "&#25;", "&#26;", "&#27;", "&#28;", "&#29;", "&#30;", "&#31;"};

}  // namespace

void AppendXmlAttributeText(std::string& out, std::string_view text) {
  size_t plain_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char* replacement = nullptr;
    if (c < 0x20) {
      replacement = kControlReferences[c];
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

bool IsXmlAttributeName(std::string_view name) {
  if (name.empty()) return false;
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
      if (first && IsAsciiNameChar(c) && !IsAsciiNameStart(c)) result.push_back('_');
      result.push_back(IsAsciiNameChar(c) ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    char32_t code = 0;
    const size_t length = DecodeUtf8(name, i, code);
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
  if (result.empty()) result.push_back('_');
  return result;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

void AppendBase64(std::string& out, std::string_view bytes) {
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
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet || padding > 0) return false;
    ++significant;
  }
  if (significant % 4 != 0 || padding > 2) return false;
  CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size(),
                                true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
  return true;
}

}  // namespace zem
