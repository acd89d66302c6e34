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

// name as a quoted identifier: in backquotes, each backquote inside doubled.
std::string QuoteName(std::string_view name);

// True when the statement is a command (runs without returning rows): after upper-casing and
// trimming it begins with UPDATE, DELETE, INSERT, REPLACE, ALTER, DROP, CREATE, LOCK, UNLOCK,
// CALL or SET. A plain prefix test: "SETTINGS" and "CALLBACK_LIST" count as commands too.
bool IsCommandStatement(std::string_view statement);

// The MySQL query-cache hint: a blank, the version comment, a blank (23 characters). Servers
// from 4.0.1 on read it as SELECT's SQL_CACHE modifier; other parsers see a comment.
inline constexpr std::string_view kQueryCacheHint = " /*!40001 SQL_CACHE */ ";

// Adds kQueryCacheHint directly after the six letters of SELECT (in their own letter case) when
// the upper-cased statement begins with "SELECT ", contains no " WHERE " and no "CACHE"
// anywhere; otherwise returns the statement unchanged. The statement is already trimmed.
std::string WithQueryCacheHint(std::string_view statement);

}  // namespace zem
