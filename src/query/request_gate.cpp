#include "query/request_gate.h"

#include <memory>

#include "logging/log.h"
#include "query/connection_settings.h"
#include "query/query_fetch_thread.h"
#include "query/shared_connection.h"
#include "query/statement_text.h"

namespace zem {
namespace {

// What the gate reads from a finished worker.
struct WorkerReport {
  std::optional<std::string> error;
  std::optional<DataPacket> data;
  std::int32_t delta_result = 0;
};

// Runs statement in a fresh worker and reads its report. The caller holds GlobalQueryLock and
// would do nothing but wait while the worker runs, so the worker runs on the caller's thread: a
// thread of its own cost more than a fast statement itself (a thread start and two wake-ups).
WorkerReport RunInWorker(std::string statement, bool delta_mode, std::optional<DataPacket> delta) {
  auto worker = std::make_unique<TMyQueryFetchThread>();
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

std::mutex& GlobalQueryLock() {
  static std::mutex lock;
  return lock;
}

std::optional<DataPacket> RequestDataSet(std::string_view sql) {
  WorkerReport report;
  {
    std::lock_guard lock(GlobalQueryLock());
    LogInfo("Kelto_GetDataSet:" + std::string(sql));
    report = RunInWorker(PrepareStatement(sql), /*delta_mode=*/false, std::nullopt);
  }
  if (report.error) throw RequestError(*report.error);
  return std::move(report.data);
}

std::int32_t RequestUpdateDelta(DataPacket delta, std::string_view sql) {
  WorkerReport report;
  {
    std::lock_guard lock(GlobalQueryLock());
    LogInfo("Kelto_UpdateDelta:" + std::string(sql));
    report = RunInWorker(PrepareStatement(sql), /*delta_mode=*/true, std::move(delta));
  }
  if (report.error) throw RequestError(*report.error);
  return report.delta_result;
}

}  // namespace zem
