#include "query/delta_applier.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <stdexcept>

#include "query/tis620_codec.h"

namespace zem {
namespace {

// A row that cannot be applied; the attempt goes on with the next row.
class RowFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string QuoteName(const std::string& name) {
  std::string quoted = "`";
  for (char c : name) {
    quoted.push_back(c);
    if (c == '`') quoted.push_back('`');
  }
  quoted.push_back('`');
  return quoted;
}

// Errors after which the attempt cannot go on: the link is gone, or the server has already
// rolled back the whole transaction (a deadlock), so earlier rows would be lost silently.
bool EndsTheAttempt(const DatabaseError& error) {
  const unsigned number = error.error_number();
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) || number == ER_LOCK_DEADLOCK;
}

bool SameValue(const std::optional<SqlValue>& a, const std::optional<SqlValue>& b) {
  if (!a || !b) return !a && !b;
  return a->text == b->text && a->is_binary == b->is_binary;
}

}  // namespace

// How the delta's fields meet the target table.
struct DeltaApplier::Plan {
  struct Field {
    int source_index = -1;  // result column of the same name, -1 if none
    const SourceColumn* column = nullptr;
    bool writable = false;  // a column of the target table
  };
  std::vector<Field> fields;       // per delta field
  std::vector<size_t> located_by;  // delta fields used to locate a fetched row
  std::vector<size_t> where_all;   // writable fields: all old values
  std::vector<size_t> where_key;   // writable primary-key fields of the result
  bool where_all_unique = false;   // where_all covers the table's whole primary key
  bool where_key_unique = false;
  std::string table;  // quoted `db`.`table`, empty without a target
  std::string table_for_messages;
};

DeltaApplier::DeltaApplier(MySQLConnection& connection, RowErrorHandler on_row_error)
    : connection_(connection), on_row_error_(std::move(on_row_error)) {}

DeltaApplier::~DeltaApplier() = default;

void DeltaApplier::OpenSource(MySQLQuery& query) {
  source_ = std::make_unique<UpdateSource>(query);
}

void DeltaApplier::Run(const std::string& sql) {
  MySQLQuery command(connection_);
  command.SQL = sql;
  command.ExecSQL();
}

PreparedStatement& DeltaApplier::Statement(const std::string& sql) {
  auto& statement = statements_[sql];
  if (!statement) statement = std::make_unique<PreparedStatement>(connection_.Link(), sql);
  return *statement;
}

std::vector<std::string> DeltaApplier::PrimaryKeyOfTarget() {
  MySQLQuery keys(connection_);
  keys.SQL = "SHOW KEYS FROM " + QuoteName(source_->database()) + "." +
             QuoteName(source_->table()) + " WHERE Key_name = 'PRIMARY'";
  const ResultHandle result = keys.Open();
  std::vector<std::string> names;
  // SHOW KEYS: the fifth column is Column_name.
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    std::string name;
    Tis620Codec::Instance().DecodeAppend(row[4] ? row[4] : "", name);
    names.push_back(std::move(name));
  }
  return names;
}

DeltaApplier::Plan DeltaApplier::MakePlan() {
  Plan plan;
  const bool has_target = !source_->table().empty();
  for (size_t i = 0; i < delta_->fields.size(); ++i) {
    Plan::Field field;
    field.source_index = source_->ColumnIndex(delta_->fields[i].name);
    if (field.source_index >= 0) {
      field.column = &source_->columns()[field.source_index];
      field.writable = !field.column->base_name.empty();
      plan.located_by.push_back(i);
      if (field.writable) plan.where_all.push_back(i);
      if (field.writable && field.column->primary_key) plan.where_key.push_back(i);
    }
    plan.fields.push_back(field);
  }
  if (has_target) {
    plan.table = QuoteName(source_->database()) + "." + QuoteName(source_->table());
    plan.table_for_messages = "\"" + source_->table() + "\"";
    const std::vector<std::string> key = PrimaryKeyOfTarget();
    const auto covers_key = [&](const std::vector<size_t>& fields) {
      return !key.empty() && std::all_of(key.begin(), key.end(), [&](const std::string& name) {
        return std::any_of(fields.begin(), fields.end(),
                           [&](size_t f) { return plan.fields[f].column->base_name == name; });
      });
    };
    plan.where_all_unique = covers_key(plan.where_all);
    plan.where_key_unique = covers_key(plan.where_key);
  }
  return plan;
}

int DeltaApplier::Apply(const DataPacket& delta, UpdateMode mode) {
  if (!source_) throw std::logic_error("The client's SQL was not opened before applying");
  if (!delta_) {
    delta_ = ReadDelta(delta);
    failed_.assign(delta_->changes.size(), true);
  }

  const Plan plan = MakePlan();
  if (mode == UpdateMode::kWhereAll) {
    std::vector<int> columns;
    for (size_t f : plan.located_by) columns.push_back(plan.fields[f].source_index);
    source_->IndexBy(columns);
  }

  // Which rows this attempt applied counts only once its transaction is committed.
  std::vector<bool> failed = failed_;
  Run("START TRANSACTION");
  int failed_count = 0;
  try {
    for (size_t i = 0; i < delta_->changes.size(); ++i) {
      if (!failed[i]) continue;  // applied by an earlier attempt
      std::string failure;
      try {
        ApplyChange(delta_->changes[i], mode, plan);
        failed[i] = false;
        continue;
      } catch (const DatabaseError& error) {
        if (EndsTheAttempt(error)) throw;
        failure = error.what();
      } catch (const RowFailure& error) {
        failure = error.what();
      } catch (const TextConversionError& error) {
        failure = error.what();
      }
      ++failed_count;
      on_row_error_(failure + " (delta row " + std::to_string(delta_->changes[i].row_number) + ")");
    }
    Run("COMMIT");
    failed_ = std::move(failed);
  } catch (...) {
    try {
      Run("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  return failed_count;
}

void DeltaApplier::ApplyChange(const DeltaChange& change, UpdateMode mode, const Plan& plan) {
  if (plan.table.empty()) {
    throw RowFailure("The rows of this SQL come from no table, so they cannot be written back");
  }
  if (plan.where_all.empty()) {
    throw RowFailure("None of the delta's fields is a column of table " + plan.table_for_messages +
                     " in the result of the SQL");
  }
  std::vector<std::optional<SqlValue>> values;

  if (change.kind == ChangeKind::kInsert) {
    // Columns left NULL are not named, so that the table's defaults and AUTO_INCREMENT apply.
    std::string names;
    std::string markers;
    for (size_t f : plan.where_all) {
      if (!change.new_values[f]) continue;
      names += (names.empty() ? "" : ", ") + QuoteName(plan.fields[f].column->base_name);
      markers += markers.empty() ? "?" : ", ?";
      values.push_back(change.new_values[f]);
    }
    Statement("INSERT INTO " + plan.table + " (" + names + ") VALUES (" + markers + ")")
        .Execute(values);
    return;
  }

  const bool by_key = mode == UpdateMode::kWhereKeyOnly;
  const std::vector<size_t>& where = by_key ? plan.where_key : plan.where_all;
  if (by_key && where.empty()) {
    throw RowFailure("Table " + plan.table_for_messages +
                     " has no primary-key column among the columns of the SQL, so the row "
                     "cannot be identified by its key");
  }
  if (!by_key) {
    SqlRow located;
    for (size_t f : plan.located_by) located.push_back(change.old_values[f]);
    if (source_->CountRows(located) == 0) {
      throw RowFailure(
          "The row was not found among the rows of the SQL: it was changed or "
          "deleted since it was read");
    }
  }

  std::string sql;
  if (change.kind == ChangeKind::kDelete) {
    sql = "DELETE FROM " + plan.table;
  } else {
    std::string assignments;
    for (size_t f : plan.where_all) {
      if (SameValue(change.old_values[f], change.new_values[f])) continue;
      assignments +=
          (assignments.empty() ? "" : ", ") + QuoteName(plan.fields[f].column->base_name) + " = ?";
      values.push_back(change.new_values[f]);
    }
    if (assignments.empty()) return;  // nothing to write
    sql = "UPDATE " + plan.table + " SET " + assignments;
  }
  std::string condition;
  for (size_t f : where) {
    const SourceColumn& column = *plan.fields[f].column;
    // A FLOAT holds its value in single precision: compare it there, or 1.1 never equals 1.1.
    condition += (condition.empty() ? " WHERE " : " AND ") + QuoteName(column.base_name) +
                 (column.single_float ? " <=> CAST(? AS FLOAT)" : " <=> ?");
    values.push_back(change.old_values[f]);
  }
  ExecuteForOneRow(sql + condition, values, by_key ? plan.where_key_unique : plan.where_all_unique,
                   "table " + plan.table_for_messages);
}

void DeltaApplier::ExecuteForOneRow(const std::string& sql,
                                    const std::vector<std::optional<SqlValue>>& values, bool unique,
                                    const std::string& context) {
  // A failing statement undoes itself; a savepoint is needed only where the condition could
  // match several rows, so that such a row can be undone.
  if (!unique) Run("SAVEPOINT zem_row");
  const std::uint64_t matched = Statement(sql).Execute(values);
  if (matched == 1) return;
  if (matched > 1) {
    Run("ROLLBACK TO SAVEPOINT zem_row");
    throw RowFailure("The row matches " + std::to_string(matched) + " rows of " + context +
                     ", so it does not identify one row; nothing was changed");
  }
  throw RowFailure("The row was not found in " + context +
                   ": it was changed or deleted since it was read");
}

}  // namespace zem
