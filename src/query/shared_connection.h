// The one shared MySQL connection of the query service.
#pragma once

#include "query/mysql_connection.h"

namespace zem {

// The shared connection, or null before CreateGlobalConnection has run. Once built it is never
// replaced or released while the process runs. Used only under GlobalQueryLock (or on the window
// thread before the server accepts clients).
MySQLConnection* GlobalMyQueryFetchThreadConnection();

// Builds the shared connection from ConnectionSettings as they stand now and stores it. Does not
// connect: an unreachable server or a wrong password surface when it is opened. Call once; a
// later call leaves the existing connection in place and only logs nothing and returns.
void CreateGlobalConnection();

}  // namespace zem
