// Stands in for the request gate (query/request_gate.h) in the envelope harness, which links the
// dispatcher and the server methods without the query library: no database, no worker thread.
// The answers are fixed, so the harness can check what reaches the client:
//   RequestDataSet:     "fail..." throws RequestError(sql); "command..." is a command (no rows);
//                       anything else returns kStubPacket
//   RequestUpdateDelta: "fail..." throws RequestError(sql); otherwise returns the delta's size
//                       modulo 1000
#include "request_gate_stub.h"

#include "query/request_gate.h"

namespace zem {

std::timed_mutex& GlobalQueryLock() {
  static std::timed_mutex* const lock = new std::timed_mutex;
  return *lock;
}

std::optional<DataPacket> RequestDataSet(std::string_view sql) {
  std::lock_guard<std::timed_mutex> hold(GlobalQueryLock());
  if (sql.starts_with("fail")) throw RequestError(std::string(sql));
  if (sql.starts_with("command")) return std::nullopt;
  return DataPacket(kStubPacket);
}

std::int32_t RequestUpdateDelta(DataPacket delta, std::string_view sql) {
  std::lock_guard<std::timed_mutex> hold(GlobalQueryLock());
  if (sql.starts_with("fail")) throw RequestError(std::string(sql));
  return static_cast<std::int32_t>(delta.size() % 1000);
}

}  // namespace zem
