// UpdateSource: the rows of a client's SQL as the delta applier sees them.
//
// Opening runs the SQL and reads its whole result. From the columns' origin the source knows the
// table that the rows come from (the update target), which result columns are that table's own
// columns, which of them form its primary key and how each is bound as a parameter. The fetched
// rows are kept exactly as the server sent them, so that a changed row can be located among them
// by the values a packet showed the client, and then identified in the table by its exact values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "packet/data_packet_reader.h"
#include "packet/delta_reader.h"
#include "query/column_types.h"
#include "query/mysql_query.h"
#include "query/sql_parameter.h"

namespace zem {

struct SourceColumn {
  ColumnMapping mapping;  // name and packet type, as a fetch would deliver them
  std::string attrname;   // the attribute name a packet of this result gives the column
  ParameterType parameter_type = ParameterType::kText;
  std::string base_name;     // the column's name in the target table; empty if not from it
  bool primary_key = false;  // part of the target table's primary key
  // A text column whose character set holds characters that TIS-620 lacks: the server sends each
  // of them as "?", so a value with a "?" may not be what the table holds.
  bool may_lose_characters = false;
};

class UpdateSource {
 public:
  // Opens query (bound to connection) with FetchAll on, so every row is fetched, then reads the
  // target table's columns. Throws DatabaseError when the statement fails or returns no result
  // set.
  UpdateSource(MySQLQuery& query, MySQLConnection& connection);

  // The table the rows come from: the table of the first column that has one (columns of other
  // tables in a join are not written). Empty when no column comes from a table.
  const std::string& database() const { return database_; }
  const std::string& table() const { return table_; }
  const std::vector<SourceColumn>& columns() const { return columns_; }
  // Names of the target table's primary-key columns (empty when it has none).
  const std::vector<std::string>& primary_key() const { return primary_key_; }

  // The result column that a packet field stands for: the one with the same attrname, else the
  // one column whose name is the field's name. -1 when there is none (or the name is shared).
  int ColumnFor(const PacketField& field) const;

  // Makes FindRows look rows up by the given columns (by index).
  void IndexBy(const std::vector<int>& column_indexes);
  // The fetched rows whose values in the indexed columns are values, compared as the packet
  // shows them (NULL matches NULL; a value the packet cannot hold shows as NULL).
  const std::vector<std::size_t>& FindRows(const SqlRow& values) const;
  // A fetched value exactly as the server sent it (TIS-620 text, BIT bytes); nullopt is NULL.
  const std::optional<std::string>& RawValue(std::size_t row, std::size_t column) const {
    return raw_rows_[row][column];
  }

  // The comparable key of values; values of the same field compare equal exactly when their keys
  // do (numbers are normalised, so "1.50" and "1.5" are the same decimal).
  static std::string RowKey(const std::vector<const SourceColumn*>& columns, const SqlRow& values);

 private:
  void ReadTargetColumns(MySQLConnection& connection);

  std::string database_;
  std::string table_;
  std::vector<std::string> primary_key_;
  std::vector<SourceColumn> columns_;
  std::vector<std::vector<std::optional<std::string>>> raw_rows_;  // as fetched, tis620
  std::vector<const SourceColumn*> key_columns_;                   // the columns given to IndexBy
  std::unordered_map<std::string, std::vector<std::size_t>> rows_by_key_;
};

}  // namespace zem
