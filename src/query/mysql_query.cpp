#include "query/mysql_query.h"

#include "query/result_packer.h"

namespace zem {
namespace {

// Makes sure that the statement's pending results are read whichever way the scope is left.
class PendingResultsGuard {
 public:
  explicit PendingResultsGuard(MySQLConnection& connection) : connection_(connection) {}
  ~PendingResultsGuard() { connection_.DiscardPendingResults(); }

 private:
  MySQLConnection& connection_;
};

}  // namespace

void MySQLQuery::ExecSQL() {
  connection_.Send(SQL);
  PendingResultsGuard guard(connection_);
  MYSQL* link = connection_.Link();
  for (;;) {
    ResultHandle result(mysql_use_result(link));
    if (!result && mysql_field_count(link) != 0) DatabaseError::Throw(link);
    result.reset();
    const int next = mysql_next_result(link);
    if (next > 0) DatabaseError::Throw(link);
    if (next < 0) break;
  }
}

ResultHandle MySQLQuery::Open() {
  connection_.Send(SQL);
  MYSQL* link = connection_.Link();
  ResultHandle result(FetchAll ? mysql_store_result(link) : mysql_use_result(link));
  if (!result) {
    connection_.DiscardPendingResults();
    if (mysql_field_count(link) != 0) DatabaseError::Throw(link);
    throw DatabaseError(0, "The statement returned no result set");
  }
  // A stored result is complete: whatever else the statement yields can be dropped now.
  if (FetchAll) connection_.DiscardPendingResults();
  return result;
}

std::size_t MySQLQuery::OpenIntoPacket(DataPacket& packet) {
  // The guard outlives the result: its rows are drained first, then any further results.
  PendingResultsGuard guard(connection_);
  ResultHandle result = Open();
  return PackResultRows(connection_.Link(), result.get(), packet);
}

}  // namespace zem
