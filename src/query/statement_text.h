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

// The MySQL query-cache hint: a blank, the version comment, a blank (23 characters). MySQL from
// 4.0.1 on executes the comment's content as SELECT's SQL_CACHE modifier, older servers and other
// parsers see a comment. MySQL 8.0 removed SQL_CACHE but still executes the comment, so there the
// hint is a syntax error: see ServerAcceptsQueryCacheHint.
inline constexpr std::string_view kQueryCacheHint = " /*!40001 SQL_CACHE */ ";

// True when a server whose version text is version accepts kQueryCacheHint: MariaDB of any
// version (its text contains "MariaDB", also behind the "5.5.5-" prefix it shows to replication
// clients) and MySQL before 8.0 ("5.7.44-log"). False for MySQL 8.0 and later (also builds such
// as Percona Server, "8.0.35-27") and for a text without a leading "major." (empty: not known).
bool ServerAcceptsQueryCacheHint(std::string_view version);

// Adds kQueryCacheHint directly after the six letters of SELECT (in their own letter case) when
// the upper-cased statement begins with "SELECT ", contains no " WHERE " and no "CACHE"
// anywhere; otherwise returns the statement unchanged. The statement is already trimmed. Whether
// the server takes the hint at all is the caller's decision (ServerAcceptsQueryCacheHint).
std::string WithQueryCacheHint(std::string_view statement);

}  // namespace zem
