// The one shared MySQL connection of the query service.
#pragma once

#include "query/connection_settings.h"
#include "query/mysql_connection.h"

namespace zem {

// The shared connection, or null before CreateGlobalConnection has run. Once built it is never
// replaced or released while the process runs. Used only under GlobalQueryLock (or on the window
// thread before the server accepts clients).
MySQLConnection* GlobalMyQueryFetchThreadConnection();

// Builds the shared connection from ConnectionSettings as they stand now and stores it. Does not
// connect: an unreachable server or a wrong password surface when it is opened. Builds only once:
// when the shared connection exists already, it is left as it is, and nothing is logged. The
// caller holds GlobalQueryLock, or runs on the window thread before the server accepts clients.
void CreateGlobalConnection();

// The properties that CreateGlobalConnection gives the shared connection for settings: the fixed
// ones (pooling, tis620, keepalive defaults) and the server, database, port and credentials.
// LoginPrompt is left at its default; the worker's call site turns it off.
MySQLConnectionProperties SharedConnectionProperties(const ConnectionSettingsRecord& settings);

// Whether the last attempt to open the shared connection succeeded (true before any attempt).
// Read without GlobalQueryLock, so that a waiting request or a health check learns it at once.
bool SharedLinkUsable();
void NoteSharedLinkUsable(bool usable);

}  // namespace zem
