// DeltaApplier: writes a client's delta back to the table that its SQL reads.
//
// Two ways of applying, each in one transaction that is committed at its end even when rows
// failed, and rolled back when the attempt itself fails (an exception out of Apply):
//
//  - kWhereAll: every changed row is located among the rows of the client's SQL by all of its
//    old values, then written to the target table, identified there by all old values of the
//    table's columns (NULL-safe).
//  - kWhereKeyOnly: generated statements that identify a row by the result's primary-key columns
//    alone. Only the rows that failed the previous Apply are tried again: rows already applied
//    are not sent twice.
//
// A row that fails (matches no row or several, a duplicate key, a constraint) changes nothing,
// is reported to the error handler and counted. Values always travel as statement parameters and
// names are quoted. Not thread-safe: runs on the worker's thread under GlobalQueryLock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "packet/data_packet.h"
#include "packet/delta_reader.h"
#include "query/mysql_connection.h"
#include "query/mysql_query.h"
#include "query/prepared_statement.h"
#include "query/update_source.h"

namespace zem {

enum class UpdateMode { kWhereAll, kWhereKeyOnly };

class DeltaApplier {
 public:
  // Receives the message of each failed row.
  using RowErrorHandler = std::function<void(const std::string& message)>;

  DeltaApplier(MySQLConnection& connection, RowErrorHandler on_row_error);
  ~DeltaApplier();

  // Opens the client's SQL (query's text) and fetches all its rows. Throws DatabaseError.
  void OpenSource(MySQLQuery& query);

  // Applies delta (read on the first call, reused after) and returns the number of rows that
  // failed. Needs OpenSource first. Throws PacketFormatError for a delta that cannot be read,
  // DatabaseError when the link fails; the transaction is then rolled back.
  int Apply(const DataPacket& delta, UpdateMode mode);

 private:
  struct Plan;
  // How the delta's fields meet the source's columns and the target table's key.
  Plan MakePlan();
  void ApplyChange(const DeltaChange& change, UpdateMode mode, const Plan& plan);
  // Runs a statement meant to touch exactly one row; fails the row when it matches another count.
  void ExecuteForOneRow(const std::string& sql, const std::vector<std::optional<SqlValue>>& values,
                        bool unique, const std::string& context);
  PreparedStatement& Statement(const std::string& sql);
  std::vector<std::string> PrimaryKeyOfTarget();
  void Run(const std::string& sql);

  MySQLConnection& connection_;
  RowErrorHandler on_row_error_;
  std::unique_ptr<UpdateSource> source_;
  std::optional<Delta> delta_;
  std::vector<bool> failed_;  // per change: not applied by a committed attempt
  std::unordered_map<std::string, std::unique_ptr<PreparedStatement>> statements_;
};

}  // namespace zem
