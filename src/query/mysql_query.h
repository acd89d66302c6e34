// MySQLQuery: one SQL text bound to a MySQLConnection, run as a command or opened for its rows.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "packet/data_packet.h"
#include "query/mysql_connection.h"

namespace zem {

struct ResultDeleter {
  // Freeing an unbuffered result reads and drops the rows the server is still sending.
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using ResultHandle = std::unique_ptr<MYSQL_RES, ResultDeleter>;

// The SQL text is sent as it stands: there is no parameter parsing, so ":name" stays text.
// Every operation leaves the link ready for the next statement, also when it throws.
class MySQLQuery {
 public:
  explicit MySQLQuery(MySQLConnection& connection) : connection_(connection) {}

  std::string SQL;
  // On: the whole result is read from the server when the query opens. Off: rows are read from
  // the server as they are packed, so only the packet grows with the result.
  bool FetchAll = true;

  // Runs SQL as a command. Every result it yields (a CALL of a procedure that selects) is read
  // and dropped. Throws DatabaseError or TextConversionError.
  void ExecSQL();

  // Runs SQL and returns its result. With FetchAll off the rows are still on the link: read them
  // (or free the result) before the next statement. A statement that yields no result set
  // throws DatabaseError, as does any error of the server.
  ResultHandle Open();

  // Runs SQL and packs its rows into packet; returns the row count. Throws as Open.
  std::size_t OpenIntoPacket(DataPacket& packet);

 private:
  MySQLConnection& connection_;
};

}  // namespace zem
