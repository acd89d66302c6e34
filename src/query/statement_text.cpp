/*
 * String helpers for client SQL: trimming, ASCII upper-casing, quote replacement, identifier
 * quoting, a keyword-prefix test for commands, and the query-cache hint with its server version
 * check. Each function returns a new string or a view of its input and keeps no state.
 */
#include "query/statement_text.h"

#include <algorithm>
#include <array>

namespace zem {

std::string_view TrimControlAndBlank(std::string_view text) {
  // Every byte up to 32 counts as blank, so tabs, newlines and other control codes are trimmed
  // too; the unsigned cast keeps bytes above 127 from counting.
  const auto is_blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string UpperAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

std::string ReplaceDoubleQuotes(std::string_view text) {
  std::string result(text);
  std::replace(result.begin(), result.end(), '"', '\'');
  return result;
}

std::string QuoteName(std::string_view name) {
  std::string quoted = "`";
  for (char c : name) {
    quoted.push_back(c);
    if (c == '`') quoted.push_back('`');
  }
  quoted.push_back('`');
  return quoted;
}

bool IsCommandStatement(std::string_view statement) {
  static constexpr std::array<std::string_view, 11> kCommandKeywords = {
      "UPDATE", "DELETE", "INSERT", "REPLACE", "ALTER", "DROP",
      "CREATE", "LOCK",   "UNLOCK", "CALL",    "SET"};
  const std::string upper = UpperAscii(statement);
  // text views upper, so upper must stay alive while the keywords are tested.
  const std::string_view text = TrimControlAndBlank(upper);
  return std::any_of(kCommandKeywords.begin(), kCommandKeywords.end(),
                     [&](std::string_view keyword) { return text.starts_with(keyword); });
}

bool ServerAcceptsQueryCacheHint(std::string_view version) {
  if (UpperAscii(version).find("MARIADB") != std::string::npos) return true;
  // MySQL and its builds: the text begins with the major version and a dot.
  int major = 0;
  std::size_t digits = 0;
  // Reads at most four leading digits: "5.7.44-log" gives major 5 followed by a dot, so it is
  // true, while "10.4" without MariaDB gives 10 and is false.
  while (digits < version.size() && digits < 4 && version[digits] >= '0' &&
         version[digits] <= '9') {
    major = major * 10 + (version[digits] - '0');
    ++digits;
  }
  // A text with no leading digits, or with nothing but digits, is treated as unknown.
  if (digits == 0 || digits == version.size() || version[digits] != '.') return false;
  return major < 8;
}

std::string WithQueryCacheHint(std::string_view statement) {
  const std::string upper = UpperAscii(statement);
  const bool plain_full_select = upper.starts_with("SELECT ") &&
                                 upper.find(" WHERE ") == std::string::npos &&
                                 upper.find("CACHE") == std::string::npos;
  if (!plain_full_select) return std::string(statement);
  std::string hinted;
  hinted.reserve(statement.size() + kQueryCacheHint.size());
  hinted.append(statement.substr(0, 6)).append(kQueryCacheHint).append(statement.substr(6));
  return hinted;
}

}  // namespace zem
