#include "query/prepared_statement.h"

#include "query/mysql_connection.h"
#include "query/tis620_codec.h"

namespace zem {
namespace {

DatabaseError StatementError(MYSQL_STMT* statement) {
  std::string message;
  Tis620Codec::Instance().DecodeAppend(mysql_stmt_error(statement), message);
  return DatabaseError(mysql_stmt_errno(statement), message);
}

}  // namespace

PreparedStatement::PreparedStatement(MYSQL* link, const std::string& sql) {
  const std::string encoded = Tis620Codec::Instance().Encode(sql);
  statement_ = mysql_stmt_init(link);
  if (statement_ == nullptr) DatabaseError::Throw(link);
  if (mysql_stmt_prepare(statement_, encoded.data(), encoded.size()) != 0) {
    DatabaseError error = StatementError(statement_);
    mysql_stmt_close(statement_);
    statement_ = nullptr;
    throw error;
  }
}

PreparedStatement::~PreparedStatement() {
  if (statement_ != nullptr) mysql_stmt_close(statement_);
}

std::uint64_t PreparedStatement::Execute(const std::vector<std::optional<SqlValue>>& values) {
  const Tis620Codec& codec = Tis620Codec::Instance();
  std::vector<std::string> buffers(values.size());
  std::vector<MYSQL_BIND> binds(values.size());
  std::vector<my_bool> nulls(values.size(), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    MYSQL_BIND& bind = binds[i];
    if (!values[i]) {
      bind.buffer_type = MYSQL_TYPE_NULL;
      nulls[i] = 1;
      bind.is_null = &nulls[i];
      continue;
    }
    buffers[i] = values[i]->is_binary ? values[i]->text : codec.Encode(values[i]->text);
    bind.buffer_type = values[i]->is_binary ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
    bind.buffer = buffers[i].data();
    bind.buffer_length = buffers[i].size();
  }
  if (mysql_stmt_bind_param(statement_, binds.data()) != 0) throw StatementError(statement_);
  if (mysql_stmt_execute(statement_) != 0) throw StatementError(statement_);
  return mysql_stmt_affected_rows(statement_);
}

}  // namespace zem
