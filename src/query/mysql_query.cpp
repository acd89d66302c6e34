#include "query/mysql_query.h"

#include <memory>

#include "query/result_packer.h"

namespace zem {
namespace {

struct ResultDeleter {
  // Freeing an unbuffered result reads and drops the rows the server is still sending.
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using ResultHandle = std::unique_ptr<MYSQL_RES, ResultDeleter>;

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

std::size_t MySQLQuery::OpenIntoPacket(DataPacket& packet) {
  connection_.Send(SQL);
  PendingResultsGuard guard(connection_);
  MYSQL* link = connection_.Link();
  ResultHandle result(FetchAll ? mysql_store_result(link) : mysql_use_result(link));
  if (!result) {
    if (mysql_field_count(link) != 0) DatabaseError::Throw(link);
    throw DatabaseError(0, "The statement returned no result set");
  }
  return PackResultRows(link, result.get(), packet);
}

}  // namespace zem
