#include "query/request_gate.h"

#include <atomic>
#include <memory>

#include "logging/log.h"
#include "metrics/metrics.h"
#include "query/connection_settings.h"
#include "query/query_fetch_thread.h"
#include "query/shared_connection.h"
#include "query/statement_text.h"

namespace zem {
namespace {

std::atomic<std::chrono::seconds::rep> request_wait_seconds{0};

// When a request stops waiting for its statement to start.
struct WaitDeadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::seconds limit;
};

std::optional<WaitDeadline> DeadlineFromNow() {
  const std::chrono::seconds limit = RequestWaitLimit();
  if (limit.count() <= 0) return std::nullopt;
  return WaitDeadline{std::chrono::steady_clock::now() + limit, limit};
}

// Takes GlobalQueryLock, waiting at most until the deadline when there is one. Throws
// RequestError when the deadline passes first; request_log is logged with the reason then.
std::unique_lock<std::timed_mutex> LockForRequest(const std::optional<WaitDeadline>& deadline,
                                                  const std::string& request_log) {
  std::unique_lock lock(GlobalQueryLock(), std::defer_lock);
  GatewayMetrics& metrics = Metrics();
  const auto asked = std::chrono::steady_clock::now();
  metrics.query_lock_waiting.Add(1);
  // The deadline is waited for on the system clock: a wait on the steady clock locks with
  // pthread_mutex_clocklock, which ThreadSanitizer does not see (it then takes the unlock for a
  // fault). A clock step during the wait lengthens or shortens it by the step, no more.
  const bool locked =
      !deadline ? (lock.lock(), true)
                : lock.try_lock_until(std::chrono::system_clock::now() + (deadline->at - asked));
  metrics.query_lock_waiting.Add(-1);
  metrics.query_lock_wait.Observe(std::chrono::steady_clock::now() - asked);
  if (!locked) {
    const std::string message = RequestWaitMessage(deadline->limit, !SharedLinkUsable());
    LogError(request_log + " not started: " + message);
    throw RequestError(message);
  }
  return lock;
}

// What the gate reads from a finished worker.
struct WorkerReport {
  std::optional<std::string> error;
  std::optional<DataPacket> data;
  std::int32_t delta_result = 0;
};

// Runs statement in a fresh worker and reads its report. The caller holds GlobalQueryLock and
// would do nothing but wait while the worker runs, so the worker runs on the caller's thread: a
// thread of its own cost more than a fast statement itself (a thread start and two wake-ups).
WorkerReport RunInWorker(std::string statement, bool delta_mode, std::optional<DataPacket> delta,
                         const std::optional<WaitDeadline>& deadline) {
  auto worker = std::make_unique<TMyQueryFetchThread>();
  if (deadline) worker->SetConnectDeadline(deadline->at, deadline->limit);
  worker->SetSQL(std::move(statement));
  worker->SetUpdateDeltaMode(delta_mode);
  if (delta_mode) worker->SetSQLDATa(std::move(delta));
  worker->Run();

  WorkerReport report;
  if (worker->TransactionSQLError()) {
    report.error = worker->LastMySQLErrorMessage();
  } else if (delta_mode) {
    report.delta_result = worker->UpdateDeltaResult();
  } else {
    report.data = worker->TakeSQLDATa();
  }

  return report;
}

// The gate decides before the worker connects, so it goes by the server of the last link the
// shared connection opened. The hint only helps performance: while that is not known (never
// connected) it is left out rather than risk a syntax error on MySQL 8. The caller holds
// GlobalQueryLock.
bool QueryCacheHintAccepted() {
  const MySQLConnection* connection = GlobalMyQueryFetchThreadConnection();
  return connection != nullptr && ServerAcceptsQueryCacheHint(connection->LastServerVersion());
}

std::string PrepareStatement(std::string_view sql) {
  const std::string_view trimmed = TrimControlAndBlank(sql);
  if (IsMySQLKind(ConnectionSettings()) && QueryCacheHintAccepted()) {
    return WithQueryCacheHint(trimmed);
  }
  return std::string(trimmed);
}

}  // namespace

std::timed_mutex& GlobalQueryLock() {
  static std::timed_mutex lock;
  return lock;
}

void SetRequestWaitLimit(std::chrono::seconds limit) {
  request_wait_seconds.store(limit.count(), std::memory_order_relaxed);
}

std::chrono::seconds RequestWaitLimit() {
  return std::chrono::seconds(request_wait_seconds.load(std::memory_order_relaxed));
}

std::string RequestWaitMessage(std::chrono::seconds waited, bool database_unreachable) {
  const std::string how_long = std::to_string(waited.count()) + " s ([Gateway] RequestWaitSeconds)";
  if (database_unreachable) {
    return "The database cannot be reached: the request waited " + how_long +
           " and its statement did not start, so nothing was done; try again once the database "
           "is back.";
  }
  return "The database is busy: the request waited " + how_long +
         " behind other requests and its statement did not start, so nothing was done; try "
         "again later.";
}

std::optional<DataPacket> RequestDataSet(std::string_view sql) {
  const std::optional<WaitDeadline> deadline = DeadlineFromNow();
  const std::string request_log = "Kelto_GetDataSet:" + std::string(sql);
  WorkerReport report;
  {
    std::unique_lock lock = LockForRequest(deadline, request_log);
    LogInfo(request_log);
    report = RunInWorker(PrepareStatement(sql), /*delta_mode=*/false, std::nullopt, deadline);
  }
  if (report.error) throw RequestError(*report.error);
  return std::move(report.data);
}

std::int32_t RequestUpdateDelta(DataPacket delta, std::string_view sql) {
  const std::optional<WaitDeadline> deadline = DeadlineFromNow();
  const std::string request_log = "Kelto_UpdateDelta:" + std::string(sql);
  WorkerReport report;
  {
    std::unique_lock lock = LockForRequest(deadline, request_log);
    LogInfo(request_log);
    report = RunInWorker(PrepareStatement(sql), /*delta_mode=*/true, std::move(delta), deadline);
  }
  if (report.error) throw RequestError(*report.error);
  return report.delta_result;
}

}  // namespace zem
