// The request gate: the only door through which client SQL reaches the database.
//
// Both operations may be called from any thread. Each takes GlobalQueryLock for its whole run,
// so requests from any number of clients run one at a time on the shared connection, in no
// promised order. By default waiting has no time limit (while the database cannot be reached,
// every request queues behind the one whose worker is retrying); SetRequestWaitLimit bounds how
// long a request waits for its statement to start.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "packet/data_packet.h"

namespace zem {

// The process-wide lock that serialises every use of the shared connection. Nothing that holds
// it takes it again. Timed, so that a request can stop waiting for it (SetRequestWaitLimit).
std::timed_mutex& GlobalQueryLock();

// [Gateway] RequestWaitSeconds: how long a request may wait, from its arrival, for its statement
// to start: for GlobalQueryLock, and then for its worker's connection while the database cannot
// be reached. A request that waits longer fails with RequestWaitMessage and has done nothing;
// the requests queued behind it go on waiting for their own limit. Zero (the default) waits
// without limit. Any thread may set it; requests that arrive afterwards use it.
void SetRequestWaitLimit(std::chrono::seconds limit);
std::chrono::seconds RequestWaitLimit();

// The error text of a request that waited `waited` in vain: database_unreachable when the last
// connection attempt failed, else the database was busy with the requests before it.
std::string RequestWaitMessage(std::chrono::seconds waited, bool database_unreachable);

// A request whose statement failed. what() is exactly the database's (or the packer's) error
// text, which goes to the client unchanged.
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs one statement. Returns the DataPacket of its rows, or nullopt when the statement was a
// command. Logs "Kelto_GetDataSet:" + sql as received; the statement is trimmed and plain
// full-table SELECTs get the query-cache hint (WithQueryCacheHint) when the server of the shared
// connection's last link accepts it (ServerAcceptsQueryCacheHint; no hint while that is not
// known). Throws RequestError when the statement fails (after the worker's one-second pause); an
// exception while creating or starting the worker propagates as it is. A sink that fails does
// not change the outcome: the log calls never throw (log.h).
std::optional<DataPacket> RequestDataSet(std::string_view sql);

// Applies delta (the client's edits of rows it fetched with sql) and returns the number of delta
// rows that failed to apply. Logs "Kelto_UpdateDelta:" + sql; sql is prepared as above. A sql that
// is a command is run and the delta ignored (result 0). Throws RequestError when the worker reports
// a failure.
std::int32_t RequestUpdateDelta(DataPacket delta, std::string_view sql);

}  // namespace zem
