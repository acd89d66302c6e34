/*
 * Runs SQL as server-side prepared statements through Connector/C. The constructor encodes the SQL
 * text to TIS-620 and prepares it. BindAndExecute points one MYSQL_BIND at each SqlParameter's own
 * storage and executes. Execute then reads the affected-row count, and CountRows buffers the
 * result to count its rows. PreparedStatementCache keeps statements in a list ordered by last use,
 * matched by exact SQL text. Every failure becomes a DatabaseError whose text is decoded from
 * TIS-620.
 */
#include "query/prepared_statement.h"

#include <algorithm>

#include "query/mysql_connection.h"
#include "query/tis620_codec.h"

namespace zem {
namespace {

// Reads the error number and text from the statement handle, so it must be called before the
// handle is closed.
DatabaseError StatementError(MYSQL_STMT* statement) {
  std::string message;
  Tis620Codec::Instance().DecodeAppend(mysql_stmt_error(statement), message);
  return DatabaseError(mysql_stmt_errno(statement), message);
}

}  // namespace

PreparedStatement::PreparedStatement(MYSQL* link, const std::string& sql) : sql_(sql) {
  const std::string encoded = Tis620Codec::Instance().Encode(sql);
  statement_ = mysql_stmt_init(link);
  if (statement_ == nullptr) DatabaseError::Throw(link);
  if (mysql_stmt_prepare(statement_, encoded.data(), encoded.size()) != 0) {
    // The error is built before mysql_stmt_close, because closing frees the handle it is read
    // from.
    DatabaseError error = StatementError(statement_);
    mysql_stmt_close(statement_);
    statement_ = nullptr;
    throw error;
  }
}

PreparedStatement::~PreparedStatement() {
  if (statement_ != nullptr) mysql_stmt_close(statement_);
}

void PreparedStatement::BindAndExecute(const std::vector<SqlParameter>& values) {
  // The binds are value-initialised, so every field not set below starts as zero; a
  // MYSQL_TYPE_NULL entry needs no buffer.
  std::vector<MYSQL_BIND> binds(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // Connector/C only reads the buffers, but its interface takes them as non-const.
    auto& value = const_cast<SqlParameter&>(values[i]);
    MYSQL_BIND& bind = binds[i];
    bind.buffer_type = value.buffer_type;
    bind.is_unsigned = value.is_unsigned ? 1 : 0;
    switch (value.buffer_type) {
      case MYSQL_TYPE_NULL:
        break;
      case MYSQL_TYPE_LONGLONG:
        bind.buffer = &value.integer;
        break;
      case MYSQL_TYPE_DOUBLE:
        bind.buffer = &value.number;
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIME:
        bind.buffer = &value.time;
        break;
      // Every other type is sent as its bytes with an explicit length, so embedded zero bytes are
      // kept.
      default:
        bind.buffer = value.bytes.data();
        bind.buffer_length = value.bytes.size();
        break;
    }
  }
  if (mysql_stmt_bind_param(statement_, binds.data()) != 0) throw StatementError(statement_);
  if (mysql_stmt_execute(statement_) != 0) throw StatementError(statement_);
}

std::uint64_t PreparedStatement::Execute(const std::vector<SqlParameter>& values) {
  BindAndExecute(values);
  return mysql_stmt_affected_rows(statement_);
}

std::uint64_t PreparedStatement::CountRows(const std::vector<SqlParameter>& values) {
  BindAndExecute(values);
  // Buffering every row on the client is what makes mysql_stmt_num_rows exact; freeing the rows
  // afterwards lets the statement run again.
  if (mysql_stmt_store_result(statement_) != 0) throw StatementError(statement_);
  const std::uint64_t rows = mysql_stmt_num_rows(statement_);
  mysql_stmt_free_result(statement_);
  return rows;
}

PreparedStatement& PreparedStatementCache::Get(const std::string& sql) {
  const auto found = std::find_if(statements_.begin(), statements_.end(),
                                  [&](const auto& statement) { return statement->sql() == sql; });
  if (found != statements_.end()) {
    // A hit is moved to the front without a copy, so the statement object stays where it is.
    statements_.splice(statements_.begin(), statements_, found);
    return *statements_.front();
  }
  // When full, the least recently used statement is closed before the new one is prepared, so it
  // is gone even if preparing fails. For example, with capacity 2 and A used after B, Get(C)
  // closes B. A reference from an earlier Get is valid only until its statement is evicted.
  if (statements_.size() >= capacity_) statements_.pop_back();
  statements_.push_front(std::make_unique<PreparedStatement>(link_, sql));
  return *statements_.front();
}

}  // namespace zem
