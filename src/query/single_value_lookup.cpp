#include "query/single_value_lookup.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "logging/log.h"
#include "query/column_types.h"
#include "query/mysql_query.h"
#include "query/request_gate.h"
#include "query/shared_connection.h"
#include "query/statement_text.h"
#include "query/tis620_codec.h"

namespace zem {
namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

[[noreturn]] void ThrowSQLiteError(sqlite3* handle) { throw SQLiteError(sqlite3_errmsg(handle)); }

// Column 0 of the statement's current row.
QueryValue SQLiteValue(sqlite3* handle, sqlite3_stmt* statement) {
  switch (sqlite3_column_type(statement, 0)) {
    case SQLITE_INTEGER:
      return std::int64_t{sqlite3_column_int64(statement, 0)};
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, 0);
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // Read the bytes before their count, as SQLite asks; a null pointer for a non-empty value
      // means no memory was left.
      const void* bytes = sqlite3_column_blob(statement, 0);
      const int size = sqlite3_column_bytes(statement, 0);
      if (bytes == nullptr && size > 0) ThrowSQLiteError(handle);
      if (bytes == nullptr) return std::string();
      return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
    }
    default:
      return std::monostate{};
  }
}

// The text of a whole number, or the text itself when it is not one.
QueryValue IntegerOrText(std::string_view digits) {
  std::int64_t number = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size()) return number;
  return std::string(digits);
}

// A text-protocol value of column as QueryValue (query_value.h). The column's packet mapping
// (column_types.h) says which kind of value it holds.
QueryValue MySQLValue(const MYSQL_FIELD& column, const char* data, unsigned long length) {
  if (data == nullptr) return std::monostate{};
  const std::string_view value(data, length);
  const ColumnMapping mapping = MapColumn(column, std::string());
  // Exact decimals and numbers beyond int64 keep the server's digits.
  const bool exact_digits = mapping.field.type == FieldType::kFixed;
  switch (mapping.form) {
    case ValueForm::kVerbatim:
      return exact_digits ? QueryValue(std::string(value)) : IntegerOrText(value);
    case ValueForm::kBit: {
      std::string digits;
      FormatBit(value, digits);
      return exact_digits ? QueryValue(std::move(digits)) : IntegerOrText(digits);
    }
    case ValueForm::kFloat: {
      double number = 0;
      const auto parsed = std::from_chars(value.data(), value.data() + value.size(), number);
      if (parsed.ec == std::errc() && parsed.ptr == value.data() + value.size()) return number;
      return std::string(value);
    }
    case ValueForm::kDate:
    case ValueForm::kDateTime:
    case ValueForm::kTime:
      return QueryDateTime{std::string(value)};
    case ValueForm::kBinary:
      return std::string(value);
    case ValueForm::kText:
      break;
  }
  std::string text;
  Tis620Codec::Instance().DecodeAppend(value, text);
  return text;
}

// The shared connection; built as a worker builds it when start-up could not. The caller holds
// GlobalQueryLock.
MySQLConnection& SharedConnection() {
  if (GlobalMyQueryFetchThreadConnection() == nullptr) {
    CreateGlobalConnection();
    GlobalMyQueryFetchThreadConnection()->Properties().LoginPrompt = false;
  }
  return *GlobalMyQueryFetchThreadConnection();
}

}  // namespace

void GetLiteQueryValue(SQLiteConnection& connection, std::string_view sql, QueryValue& result) {
  result = std::monostate{};
  bool failed = false;
  try {
    if (!connection.Connected()) connection.Connect();
    sqlite3* handle = connection.Handle();
    const std::string text = ReplaceDoubleQuotes(sql);
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(handle, text.c_str(), static_cast<int>(text.size()) + 1, &prepared,
                           nullptr) != SQLITE_OK) {
      ThrowSQLiteError(handle);
    }
    const StatementHandle statement(prepared);
    if (!statement) throw SQLiteError("The statement is empty");
    // A lookup must not change the database: a statement without columns is a command.
    if (sqlite3_column_count(statement.get()) == 0) {
      throw SQLiteError("The statement returned no result set");
    }
    const int step = sqlite3_step(statement.get());
    if (step == SQLITE_ROW) {
      result = SQLiteValue(handle, statement.get());
    } else if (step != SQLITE_DONE) {
      ThrowSQLiteError(handle);
    }
  } catch (const std::exception& error) {
    LogError(error.what());
    failed = true;
  } catch (...) {
    LogError("Unknown error");
    failed = true;
  }
  if (failed) {
    result = std::monostate{};
    throw SilentAbort();
  }
}

void GetMyQueryValue(std::string_view sql, QueryValue& result) {
  std::lock_guard lock(GlobalQueryLock());
  MySQLConnection& connection = SharedConnection();
  const std::unique_ptr<MySQLQuery> query = connection.CreateDataSet();
  query->SQL = ReplaceDoubleQuotes(sql);
  // The whole result is read at once, which also reads any further results of the statement:
  // the link is ready for the next request whatever the statement yields.
  query->FetchAll = true;
  if (!connection.Connected()) connection.Open();
  const ResultHandle rows = query->Open();
  if (MYSQL_ROW row = mysql_fetch_row(rows.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(rows.get());
    result = MySQLValue(*mysql_fetch_field_direct(rows.get(), 0), row[0], lengths[0]);
  }
}

}  // namespace zem
