// Single-value lookups: run one statement on the calling thread and return the value in the
// first column of its first row.
//
// GetLiteQueryValue works on a SQLite connection its caller owns (the data module asks its
// settings store whether a table exists); GetMyQueryValue works on the shared MySQL connection
// under GlobalQueryLock (the window's "Test DB" asks for the server's version). Neither goes
// through a worker thread, neither is reachable by clients, and neither logs on success. Both
// replace every double quote in the statement by a single quote before running it, as every
// statement of the gateway is treated; the statements come from the gateway's own code.
//
// Only the first column of the first row counts; further columns and rows are ignored.
#pragma once

#include <stdexcept>
#include <string_view>

#include "query/query_value.h"
#include "query/sqlite_connection.h"

namespace zem {

// The silent abort: the failure has been logged already, and the caller stops what it was doing
// without a report of its own. A caller catches it and carries on (the data module's guarded
// block ends there); an error report for the operator must never show it. what() is
// "Operation aborted".
class SilentAbort : public std::runtime_error {
 public:
  SilentAbort() : std::runtime_error("Operation aborted") {}
};

// Sets result to NULL, then runs sql (double quotes replaced) on connection, connecting it first
// when it is not connected, and sets result to the first column of the first row when there is a
// row. A statement that yields no rows at all (a command such as CREATE TABLE) is refused before
// it runs; only the first statement of sql is run.
//
// Failure (the file cannot be opened or is not a database, a syntax error, a missing table, a
// refused command): exactly one LogError line with SQLite's message, then SilentAbort is thrown;
// result is NULL.
//
// Thread: takes no lock; the caller uses connection from one thread at a time.
void GetLiteQueryValue(SQLiteConnection& connection, std::string_view sql, QueryValue& result);

// Takes GlobalQueryLock (waiting without limit: behind a request whose worker waits for an
// unreachable server it waits as long), then runs sql (double quotes replaced) on the shared
// connection. The shared connection is opened first when it is not connected (one attempt, no
// retry), and built from ConnectionSettings first when it does not exist yet, as a worker would
// build it. When the statement yields a row, result is set to its first column; when it yields
// none, result is left exactly as the caller set it.
//
// Failure: the exception propagates after the query has been released and the lock left, and
// nothing is logged: DatabaseError with the database's or the client library's message (connect
// failure, SQL error, a statement without a result set), TextConversionError for a character
// that TIS-620 lacks. result is then unchanged.
//
// Thread: any thread that does not hold GlobalQueryLock already.
void GetMyQueryValue(std::string_view sql, QueryValue& result);

}  // namespace zem
