// Text helpers of the packet form: attribute escaping, XML names, base64, name comparison.
#pragma once

#include <string>
#include <string_view>

namespace zem {

// Appends text (UTF-8) as the content of a double-quoted XML attribute. The five markup characters
// become entities; TAB, LF, CR and the other control characters become numeric character
// references, so that a reader's attribute normalisation cannot turn them into blanks.
void AppendXmlAttributeText(std::string& out, std::string_view text);

// True when name is usable as an attribute name: an XML Name without ':' (no namespace prefix).
bool IsXmlAttributeName(std::string_view name);

// A valid attribute name made from name: every character that may not stand where it is
// becomes '_' (a first character that is a digit, '-' or '.' gets '_' put in front).
std::string ToXmlAttributeName(std::string_view name);

// True when a and b are equal but for the letter case of a to z (names in packets that client
// libraries spell differently: WIDTH and Width).
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

void AppendBase64(std::string& out, std::string_view bytes);
// Decodes base64, ignoring whitespace; returns false on any other character or bad padding.
bool DecodeBase64(std::string_view text, std::string& out);

}  // namespace zem
