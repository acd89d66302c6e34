// Text rules that the query service applies to client SQL.
#pragma once

#include <string>
#include <string_view>

namespace zem {

// Removes leading and trailing characters whose code is 32 or less.
std::string_view TrimControlAndBlank(std::string_view text);
// Converts the letters a to z to upper case; every other character stays as it is.
std::string UpperAscii(std::string_view text);
// Replaces every double quote by a single quote (done before any statement runs).
std::string ReplaceDoubleQuotes(std::string_view text);

// True when the statement is a command (runs without returning rows): after upper-casing and
// trimming it begins with UPDATE, DELETE, INSERT, REPLACE, ALTER, DROP, CREATE, LOCK, UNLOCK,
// CALL or SET. A plain prefix test: "SETTINGS" and "CALLBACK_LIST" count as commands too.
bool IsCommandStatement(std::string_view statement);

}  // namespace zem
