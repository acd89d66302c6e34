// UpdateSource: the rows of a client's SQL as the delta applier sees them.
//
// Opening runs the SQL and reads its whole result. From the columns' origin the source knows the
// table that the rows come from (the update target), which result columns are that table's own
// columns, and which of them form its primary key. The fetched rows are kept so that a changed
// row can be located among them by its old values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "packet/delta_reader.h"
#include "query/column_types.h"
#include "query/mysql_query.h"

namespace zem {

struct SourceColumn {
  ColumnMapping mapping;      // name and packet type, as a fetch would deliver them
  std::string base_name;      // the column's name in the target table; empty if not from it
  bool primary_key = false;   // part of the target table's primary key
  bool single_float = false;  // FLOAT: compared in single precision
};

class UpdateSource {
 public:
  // Opens query with FetchAll on, so every row is fetched. Throws DatabaseError when the
  // statement fails or returns no result set.
  explicit UpdateSource(MySQLQuery& query);

  // The table the rows come from: the table of the first column that has one (columns of other
  // tables in a join are not written). Empty when no column comes from a table.
  const std::string& database() const { return database_; }
  const std::string& table() const { return table_; }
  const std::vector<SourceColumn>& columns() const { return columns_; }
  // Index of the result column with this name, or -1.
  int ColumnIndex(const std::string& name) const;

  // How many fetched rows hold exactly values in the columns given by index (NULL matches NULL).
  // Call IndexBy once before with the same columns.
  void IndexBy(const std::vector<int>& column_indexes);
  std::size_t CountRows(const SqlRow& values) const;

  // The comparable key of values; values of the same field compare equal exactly when their keys
  // do (numbers are normalised, so "1.50" and "1.5" are the same decimal).
  static std::string RowKey(const std::vector<const SourceColumn*>& columns, const SqlRow& values);

 private:
  std::string database_;
  std::string table_;
  std::vector<SourceColumn> columns_;
  std::vector<std::vector<std::optional<std::string>>> raw_rows_;  // as fetched, tis620
  std::vector<const SourceColumn*> key_columns_;                   // the columns given to IndexBy
  std::unordered_map<std::string, std::size_t> row_counts_;
};

}  // namespace zem
