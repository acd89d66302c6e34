#include "query/delta_applier.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "query/statement_text.h"
#include "query/tis620_codec.h"

namespace zem {
namespace {

// Statements kept prepared at once: enough for the few shapes a delta repeats, few enough that
// many gateways share the server's max_prepared_stmt_count with its other clients.
constexpr std::size_t kCachedStatements = 16;

// An execute packet's own bytes besides the values: header, statement id, flags, NULL bitmap and
// the type of each value, with room to spare.
constexpr std::uint64_t kExecuteOverhead = 64;

// A row that cannot be applied; the attempt goes on with the next row.
class RowFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Errors after which the attempt cannot go on: the link is gone, or the server has rolled back
// the transaction (a deadlock) or asks for it to be (a lock wait timeout), so that earlier rows
// would be lost or kept half.
bool EndsTheAttempt(const DatabaseError& error) {
  const unsigned number = error.error_number();
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) || DeltaApplier::MayRetry(error);
}

bool SameValue(const std::optional<SqlValue>& a, const std::optional<SqlValue>& b) {
  if (!a || !b) return !a && !b;
  return a->text == b->text && a->is_binary == b->is_binary;
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// Values for the target table's columns, one per column: several delta fields of one column (the
// column selected twice) must agree.
class ColumnValues {
 public:
  // Returns false when the column already has this value.
  bool Add(const std::string& column, const std::optional<SqlValue>& value) {
    const auto [existing, added] = values_.emplace(column, value);
    if (added) return true;
    if (!SameValue(existing->second, value)) {
      throw RowFailure("The row gives column " + Quoted(column) +
                       " two different values; nothing was changed");
    }
    return false;
  }

 private:
  std::map<std::string, std::optional<SqlValue>> values_;
};

}  // namespace

// How the delta's fields meet the source's columns and the target table's key.
struct DeltaApplier::Plan {
  std::vector<int> column;         // per delta field: its result column, -1 if none
  std::vector<size_t> located_by;  // fields with a result column: locate a fetched row
  std::vector<size_t> written;     // fields of the target table's own columns
  std::vector<size_t> where_all;   // written fields, one per table column
  std::vector<size_t> where_key;   // where_all fields of the primary key
  bool where_all_covers_key = false;
  bool where_key_covers_key = false;
  std::string table;  // quoted `db`.`table`, empty without a target
  std::string table_for_messages;
};

// One column of a WHERE clause, with the value it must hold or why it is left out.
struct DeltaApplier::Condition {
  const SourceColumn* column = nullptr;
  std::optional<SqlParameter> value;  // nullopt: left out of the comparison
  std::string left_out_because;
};

DeltaApplier::DeltaApplier(MySQLConnection& connection, const DataPacket& delta,
                           RowErrorHandler on_row_error)
    : connection_(connection), on_row_error_(std::move(on_row_error)), delta_(ReadDelta(delta)) {
  applied_.assign(delta_.changes.size(), false);
}

DeltaApplier::~DeltaApplier() = default;

bool DeltaApplier::MayRetry(const DatabaseError& error) {
  return error.error_number() == ER_LOCK_DEADLOCK || error.error_number() == ER_LOCK_WAIT_TIMEOUT;
}

int DeltaApplier::NotApplied() const {
  return static_cast<int>(std::count(applied_.begin(), applied_.end(), false));
}

void DeltaApplier::OpenSource(MySQLQuery& query) {
  source_ = std::make_unique<UpdateSource>(query, connection_);
  plan_ = std::make_unique<Plan>(MakePlan());
  MySQLQuery limit(connection_);
  limit.SQL = "SELECT @@max_allowed_packet";
  const ResultHandle result = limit.Open();
  if (MYSQL_ROW row = mysql_fetch_row(result.get()); row != nullptr && row[0] != nullptr) {
    max_packet_bytes_ = std::stoull(row[0]);
  }
  statements_ = std::make_unique<PreparedStatementCache>(connection_.Link(), kCachedStatements);
}

void DeltaApplier::Run(const std::string& sql) {
  MySQLQuery command(connection_);
  command.SQL = sql;
  command.ExecSQL();
}

std::uint64_t DeltaApplier::Execute(const std::string& sql,
                                    const std::vector<SqlParameter>& values) {
  // A statement larger than max_allowed_packet makes the server drop the link, which would end
  // the whole attempt: such a row fails alone, before anything is sent.
  std::uint64_t bytes = kExecuteOverhead;
  for (const SqlParameter& value : values) bytes += value.WireSize() + 2;
  if (max_packet_bytes_ > 0 && bytes > max_packet_bytes_) {
    throw RowFailure("The row's values take " + std::to_string(bytes) +
                     " bytes, more than the server accepts in one statement (max_allowed_packet "
                     "is " +
                     std::to_string(max_packet_bytes_) + " bytes), so the row was not sent");
  }
  return statements_->Get(sql).Execute(values);
}

DeltaApplier::Plan DeltaApplier::MakePlan() const {
  Plan plan;
  std::vector<std::string> where_columns;
  for (size_t f = 0; f < delta_.fields.size(); ++f) {
    const int index = source_->ColumnFor(delta_.fields[f]);
    plan.column.push_back(index);
    if (index < 0) continue;
    plan.located_by.push_back(f);
    const SourceColumn& column = source_->columns()[index];
    if (column.base_name.empty()) continue;
    plan.written.push_back(f);
    if (std::find(where_columns.begin(), where_columns.end(), column.base_name) !=
        where_columns.end()) {
      continue;  // the column selected twice: compared once
    }
    where_columns.push_back(column.base_name);
    plan.where_all.push_back(f);
    if (column.primary_key) plan.where_key.push_back(f);
  }
  if (!source_->table().empty()) {
    plan.table = QuoteName(source_->database()) + "." + QuoteName(source_->table());
    plan.table_for_messages = Quoted(source_->table());
    const std::vector<std::string>& key = source_->primary_key();
    const auto covers_key = [&](const std::vector<size_t>& fields) {
      return !key.empty() && std::all_of(key.begin(), key.end(), [&](const std::string& name) {
        return std::any_of(fields.begin(), fields.end(), [&](size_t f) {
          return source_->columns()[plan.column[f]].base_name == name;
        });
      });
    };
    plan.where_all_covers_key = covers_key(plan.where_all);
    plan.where_key_covers_key = covers_key(plan.where_key);
  }
  return plan;
}

int DeltaApplier::Apply(UpdateMode mode) {
  if (!source_) throw std::logic_error("The client's SQL was not opened before applying");
  const Plan& plan = *plan_;
  std::vector<int> index_columns;
  for (size_t f : mode == UpdateMode::kWhereAll ? plan.located_by : plan.where_key) {
    index_columns.push_back(plan.column[f]);
  }
  source_->IndexBy(index_columns);

  // Which rows this attempt applied counts only once its transaction is committed.
  std::vector<bool> applied = applied_;
  Run("START TRANSACTION");
  int failed_count = 0;
  try {
    for (size_t i = 0; i < delta_.changes.size(); ++i) {
      if (applied[i]) continue;
      std::string failure;
      try {
        ApplyChange(delta_.changes[i], mode);
        applied[i] = true;
        continue;
      } catch (const DatabaseError& error) {
        if (EndsTheAttempt(error)) throw;
        failure = error.what();
      } catch (const RowFailure& error) {
        failure = error.what();
      } catch (const ParameterError& error) {
        failure = error.what();
      } catch (const TextConversionError& error) {
        failure = error.what();
      }
      ++failed_count;
      on_row_error_(failure + " (delta row " + std::to_string(delta_.changes[i].row_number) + ")");
    }
    Run("COMMIT");
    applied_ = std::move(applied);
  } catch (...) {
    try {
      Run("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  return failed_count;
}

void DeltaApplier::ApplyChange(const DeltaChange& change, UpdateMode mode) {
  const Plan& plan = *plan_;
  if (plan.table.empty()) {
    throw RowFailure("The rows of this SQL come from no table, so they cannot be written back");
  }
  if (plan.where_all.empty()) {
    throw RowFailure("None of the delta's fields is a column of table " + plan.table_for_messages +
                     " in the result of the SQL");
  }
  // An edit the SQL's result has no column for would be lost without a word.
  for (size_t f = 0; f < delta_.fields.size(); ++f) {
    if (plan.column[f] >= 0 || change.kind == ChangeKind::kDelete) continue;
    const bool changed = change.kind == ChangeKind::kInsert
                             ? change.new_values[f].has_value()
                             : !SameValue(change.old_values[f], change.new_values[f]);
    if (changed) {
      throw RowFailure("Field " + Quoted(delta_.fields[f].name) +
                       " of the delta matches no column of the SQL's result, so its change "
                       "cannot be written; nothing was changed");
    }
  }

  const auto column_of = [&](size_t f) -> const SourceColumn& {
    return source_->columns()[plan.column[f]];
  };
  std::vector<SqlParameter> values;
  ColumnValues written;

  if (change.kind == ChangeKind::kInsert) {
    // Columns left NULL are not named, so that the table's defaults and AUTO_INCREMENT apply.
    std::string names;
    std::string markers;
    for (size_t f : plan.written) {
      const SourceColumn& column = column_of(f);
      if (!change.new_values[f] || !written.Add(column.base_name, change.new_values[f])) continue;
      names += (names.empty() ? "" : ", ") + QuoteName(column.base_name);
      markers += markers.empty() ? "?" : ", ?";
      values.push_back(ParameterFromDelta(column.parameter_type, change.new_values[f]));
    }
    Execute("INSERT INTO " + plan.table + " (" + names + ") VALUES (" + markers + ")", values);
    return;
  }

  const bool by_key = mode == UpdateMode::kWhereKeyOnly;
  if (by_key && plan.where_key.empty()) {
    throw RowFailure("Table " + plan.table_for_messages +
                     " has no primary-key column among the columns of the SQL, so the row "
                     "cannot be identified by its key");
  }
  const std::vector<Condition> conditions = Conditions(change, mode);

  std::string head;
  if (change.kind == ChangeKind::kDelete) {
    head = "DELETE FROM " + plan.table;
  } else {
    std::string assignments;
    for (size_t f : plan.written) {
      if (SameValue(change.old_values[f], change.new_values[f])) continue;
      const SourceColumn& column = column_of(f);
      if (!written.Add(column.base_name, change.new_values[f])) continue;
      assignments += (assignments.empty() ? "" : ", ") + QuoteName(column.base_name) + " = ?";
      values.push_back(ParameterFromDelta(column.parameter_type, change.new_values[f]));
    }
    if (assignments.empty()) return;  // nothing to write
    head = "UPDATE " + plan.table + " SET " + assignments;
  }
  ExecuteForOneRow(head, std::move(values), conditions,
                   by_key ? plan.where_key_covers_key : plan.where_all_covers_key);
}

std::vector<DeltaApplier::Condition> DeltaApplier::Conditions(const DeltaChange& change,
                                                              UpdateMode mode) const {
  const Plan& plan = *plan_;
  const bool by_key = mode == UpdateMode::kWhereKeyOnly;
  SqlRow shown;  // the values the client was shown, in the columns the source is indexed by
  for (size_t f : by_key ? plan.where_key : plan.located_by) shown.push_back(change.old_values[f]);
  const std::vector<size_t>& rows = source_->FindRows(shown);
  if (rows.empty() && !by_key) {
    throw RowFailure(
        "The row was not found among the rows of the SQL: it was changed or deleted since it "
        "was read");
  }

  std::vector<Condition> conditions;
  for (size_t f : by_key ? plan.where_key : plan.where_all) {
    const size_t index = static_cast<size_t>(plan.column[f]);
    Condition condition;
    condition.column = &source_->columns()[index];
    // The row as the server sent it, where the SQL's result has it: exact where the packet
    // rounded (digits below the millisecond, FLOAT) or showed NULL (zero dates). A row that is
    // no longer among the SQL's rows (the key attempt) is identified by the delta's values.
    const std::optional<std::string>* raw = nullptr;
    if (!rows.empty()) {
      raw = &source_->RawValue(rows.front(), index);
      for (size_t row : rows) {
        if (source_->RawValue(row, index) != *raw) {
          condition.left_out_because =
              "the rows of the SQL that the row matches differ there in what the packet does "
              "not show";
        }
      }
    }
    const bool is_null = raw ? !raw->has_value() : !change.old_values[f].has_value();
    const std::string_view text = is_null ? std::string_view()
                                  : raw   ? std::string_view(**raw)
                                          : change.old_values[f]->text;
    if (condition.column->may_lose_characters && text.find('?') != std::string_view::npos) {
      condition.left_out_because =
          "its text may hold characters that TIS-620 lacks, which reach the gateway as \"?\"";
    }
    if (condition.left_out_because.empty()) {
      condition.value =
          raw ? ParameterFromFetched(condition.column->parameter_type, *raw)
              : ParameterFromDelta(condition.column->parameter_type, change.old_values[f]);
    }
    conditions.push_back(std::move(condition));
  }
  return conditions;
}

void DeltaApplier::ExecuteForOneRow(const std::string& head, std::vector<SqlParameter> values,
                                    const std::vector<Condition>& conditions, bool unique) {
  const Plan& plan = *plan_;
  std::string where;
  std::vector<SqlParameter> where_values;
  std::string left_out;
  for (const Condition& condition : conditions) {
    const std::string name = QuoteName(condition.column->base_name);
    if (!condition.value) {
      left_out += (left_out.empty() ? "column " : " and column ") +
                  Quoted(condition.column->base_name) + " (" + condition.left_out_because + ")";
      continue;
    }
    // The server sends a FLOAT with six significant digits, and the client saw those: compare
    // the server's own text of the stored value, read back as a number.
    const std::string compared = condition.column->parameter_type == ParameterType::kFloat
                                     ? "(CAST(" + name + " AS CHAR) + 0)"
                                     : name;
    where += (where.empty() ? " WHERE " : " AND ") + compared + " <=> ?";
    where_values.push_back(*condition.value);
  }
  if (where.empty()) {
    throw RowFailure("The row cannot be identified in table " + plan.table_for_messages +
                     ": every compared column was left out, " + left_out);
  }

  const std::string not_found = "The row was not found in table " + plan.table_for_messages +
                                ": it was changed or deleted since it was read";
  // LIMIT 1 keeps every statement to one row whatever the table's engine; where the compared
  // columns do not cover the primary key, a count first makes sure that one row is meant.
  if (!unique || !left_out.empty()) {
    const std::uint64_t matches =
        statements_->Get("SELECT 1 FROM " + plan.table + where + " LIMIT 2")
            .CountRows(where_values);
    if (matches == 0) throw RowFailure(not_found);
    if (matches > 1) {
      throw RowFailure("The row matches more than one row of table " + plan.table_for_messages +
                       (left_out.empty() ? ", so it does not identify one row"
                                         : " once " + left_out + " is left out of the comparison") +
                       "; nothing was changed");
    }
  }
  values.insert(values.end(), where_values.begin(), where_values.end());
  if (Execute(head + where + " LIMIT 1", values) != 1) throw RowFailure(not_found);
}

}  // namespace zem
