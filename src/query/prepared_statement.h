// PreparedStatement: one server-side prepared statement with its values bound as parameters.
// PreparedStatementCache: a few of them kept for reuse on one link.
#pragma once

#include <mysql.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "query/sql_parameter.h"

namespace zem {

// Values never become part of the SQL text: they travel as typed parameters, so no value can
// change what the statement does. Not thread-safe; lives on one link.
class PreparedStatement {
 public:
  // Prepares sql (UTF-8, converted to TIS-620 here). Throws DatabaseError or TextConversionError.
  PreparedStatement(MYSQL* link, const std::string& sql);
  ~PreparedStatement();
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  const std::string& sql() const { return sql_; }

  // Executes with one value per parameter marker and returns the number of rows the statement
  // matched (the link reports found rows, not changed rows). Throws DatabaseError.
  std::uint64_t Execute(const std::vector<SqlParameter>& values);

  // Executes a statement that returns rows and returns how many it returned; the rows are
  // dropped. Throws DatabaseError.
  std::uint64_t CountRows(const std::vector<SqlParameter>& values);

 private:
  void BindAndExecute(const std::vector<SqlParameter>& values);

  std::string sql_;
  MYSQL_STMT* statement_ = nullptr;
};

// The statements most recently used on one link, at most `capacity` of them. Prepared statements
// are a server-wide resource (max_prepared_stmt_count is shared by every client of the server),
// so the least recently used one is closed before another is prepared, and all are closed with
// the cache. Not thread-safe.
class PreparedStatementCache {
 public:
  PreparedStatementCache(MYSQL* link, std::size_t capacity) : link_(link), capacity_(capacity) {}

  // The statement for sql, prepared now unless it is still in the cache.
  // Throws as PreparedStatement's constructor.
  PreparedStatement& Get(const std::string& sql);
  std::size_t size() const { return statements_.size(); }

 private:
  MYSQL* link_;
  std::size_t capacity_;
  std::list<std::unique_ptr<PreparedStatement>> statements_;  // most recently used first
};

}  // namespace zem
