// The packet benchmarks' table: rows of ten columns of the kinds a hospital table has, filled on
// the server from the Sequence engine and kept in the ZEM_TEST_DB_NAME database between runs.
//
// Columns: INT key, BIGINT, INT with NULLs, DECIMAL(12,2), DATETIME, DATE, two VARCHAR(30) (one
// with Thai names), a TEXT of 292 to 414 characters and a DOUBLE. Every 7th row has NULLs. The
// texts hold ASCII and Thai only, so the server can send them on a tis620 link, and some
// XML-special characters, so that escaping has work to do.
#pragma once

#include <string>

#include "bench_server.h"

namespace zem {

// bench_packet_<rows>, with a _<charset> suffix unless the text columns are utf8mb4.
std::string PacketTableName(int rows, const std::string& charset);

// Makes sure PacketTableName(rows, charset) holds rows rows, filling it when it is missing, has
// another row count, or refill is set. Says on standard output which it did. Throws
// std::runtime_error with the server's message when a statement fails.
void EnsurePacketTable(const Server& server, int rows, const std::string& charset, bool refill);

}  // namespace zem
