// DeltaApplier: writes a client's delta back to the table that its SQL reads.
//
// Two ways of applying, each in one transaction that is committed at its end even when rows
// failed, and rolled back when the attempt itself fails (an exception out of Apply):
//
//  - kWhereAll: every changed row is located among the rows of the client's SQL by the values
//    the client was shown, then identified in the target table by the exact values of that row
//    as the server sent them (NULL-safe). A value that the packet could not show exactly (text
//    with characters that TIS-620 lacks; rows that differ only below the packet's precision) is
//    left out of the comparison, as long as the rest still identifies one row.
//  - kWhereKeyOnly: generated statements that identify a row by the result's primary-key columns
//    alone. Only the rows that failed the previous Apply are tried again: rows already applied
//    are not sent twice.
//
// Delta fields meet result columns by their attribute name (unique even where display names
// repeat, as in a join), or by a display name that only one column has. Only the target table's
// own columns are ever written. A row changes at most one table row: a row that matches none or
// several, a duplicate key, a constraint, or a value too large to send fails on its own, changes
// nothing, is reported to the error handler and counted. Values always travel as typed
// parameters of prepared statements and names are quoted. Not thread-safe: runs on the worker's
// thread under GlobalQueryLock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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

  // Reads delta at once: throws PacketFormatError for a delta that cannot be read.
  DeltaApplier(MySQLConnection& connection, const DataPacket& delta, RowErrorHandler on_row_error);
  ~DeltaApplier();

  // Opens the client's SQL (query's text) and fetches all its rows. Throws DatabaseError.
  void OpenSource(MySQLQuery& query);
  bool SourceIsOpen() const { return source_ != nullptr; }

  // One attempt over the changes that no earlier committed attempt applied; returns how many of
  // them failed. Needs OpenSource first. Throws DatabaseError when the attempt fails as a whole
  // (a lost link, a deadlock, a lock wait timeout); its transaction is then rolled back.
  int Apply(UpdateMode mode);

  // Changed rows that no committed attempt has written: what the client must be told failed.
  int NotApplied() const;

  // True for the failures after which the server says a new attempt may succeed.
  static bool MayRetry(const DatabaseError& error);

 private:
  struct Plan;
  struct Condition;
  Plan MakePlan() const;
  void ApplyChange(const DeltaChange& change, UpdateMode mode);
  std::vector<Condition> Conditions(const DeltaChange& change, UpdateMode mode) const;
  // Runs head + the conditions so that it changes exactly one row, or fails the row.
  void ExecuteForOneRow(const std::string& head, std::vector<SqlParameter> values,
                        const std::vector<Condition>& conditions, bool unique);
  std::uint64_t Execute(const std::string& sql, const std::vector<SqlParameter>& values);
  void Run(const std::string& sql);

  MySQLConnection& connection_;
  RowErrorHandler on_row_error_;
  Delta delta_;
  std::unique_ptr<UpdateSource> source_;
  std::unique_ptr<Plan> plan_;
  std::vector<bool> applied_;  // per change: written by a committed attempt
  std::unique_ptr<PreparedStatementCache> statements_;
  std::uint64_t max_packet_bytes_ = 0;  // the server's max_allowed_packet
};

}  // namespace zem
