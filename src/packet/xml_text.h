// Text helpers of the packet form: attribute escaping, XML names, base64.
#pragma once

#include <string>
#include <string_view>

namespace zem {

// Appends text (UTF-8) as the content of a double-quoted XML attribute that every XML 1.0 parser
// accepts. The five markup characters become entities. TAB, LF and CR become the character
// references "&#9;", "&#10;" and "&#13;", so that a reader's attribute normalisation cannot turn
// them into blanks. The other C0 control characters (U+0000..U+0008, U+000B, U+000C,
// U+000E..U+001F), which XML 1.0 allows in no form, not even as references, become their Unicode
// Control Picture U+2400 + code (U+2400 "␀" .. U+241F "␟"); RestoreControlCharacters undoes that.
// Every other byte is copied as it is.
void AppendXmlAttributeText(std::string& out, std::string_view text);

// Turns each Control Picture that AppendXmlAttributeText writes for a control character
// (U+2400..U+2408, U+240B, U+240C, U+240E..U+241F) in the UTF-8 text back into that character,
// in place. The pictures of TAB, LF and CR (U+2409, U+240A, U+240D) are left alone: those
// characters travel as references. Lossless for the gateway's texts: they come from the database
// through code page 874, which has no character in U+2400..U+241F.
void RestoreControlCharacters(std::string& text);

// True when name is usable as an attribute name: an XML Name without ':' (no namespace prefix)
// that is not "xmlns", which a namespace-aware reader takes as a namespace declaration.
bool IsXmlAttributeName(std::string_view name);

// A valid attribute name made from name: every character that may not stand where it is
// becomes '_' (a first character that is a digit, '-' or '.' gets '_' put in front), and
// "xmlns" becomes "_xmlns".
std::string ToXmlAttributeName(std::string_view name);

void AppendBase64(std::string& out, std::string_view bytes);
// Decodes base64, ignoring whitespace; returns false on any other character or bad padding.
bool DecodeBase64(std::string_view text, std::string& out);

}  // namespace zem
