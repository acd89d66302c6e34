#include "query/query_fetch_thread.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "logging/log.h"
#include "logging/time_text.h"
#include "metrics/metrics.h"
#include "query/connection_settings.h"
#include "query/request_gate.h"
#include "query/shared_connection.h"
#include "query/statement_text.h"

namespace zem {
namespace {

constexpr auto kPauseAfterFailure = std::chrono::milliseconds(1000);

// Logs the line that make() builds. Building it can fail (no memory left); the line is then lost,
// like a line the sink cannot take, and the worker goes on.
template <typename Make>
void LogBuilt(void (*log)(std::string_view) noexcept, const Make& make) noexcept {
  try {
    log(make());
  } catch (...) {
  }
}

// The text of the exception that failed the statement. Never throws: without memory to copy the
// text the message is "Out of memory", which fits the string's own buffer.
std::string MessageOf(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    try {
      return error.what();
    } catch (...) {
    }
  } catch (...) {
    return "Unknown error";
  }
  return "Out of memory";
}

// The shared connection, built on first use by a worker when start-up has not built it.
MySQLConnection& SharedConnectionForWorker() {
  if (GlobalMyQueryFetchThreadConnection() == nullptr) {
    LogInfo("Create new GlobalMyQueryFetchThreadConnection");
    CreateGlobalConnection();
    GlobalMyQueryFetchThreadConnection()->Properties().LoginPrompt = false;
  }
  return *GlobalMyQueryFetchThreadConnection();
}

}  // namespace

// The query's fixed options: long character columns arrive as memo (bin.hex WideText) fields, no
// integer is made Boolean (column_types.cpp), and everything runs on the shared link. Names in
// statements that the delta applier generates are quoted.
TMyQueryFetchThread::TMyQueryFetchThread()
    : FMyConnection(&SharedConnectionForWorker()), FMyQuery(*FMyConnection) {}

TMyQueryFetchThread::~TMyQueryFetchThread() {
  if (thread_.joinable()) thread_.join();
}

void TMyQueryFetchThread::Start() {
  thread_ = std::thread([this] { Execute(); });
}

void TMyQueryFetchThread::Execute() noexcept {
  FOpenOk.store(false, std::memory_order_release);
  FTransactionSQLError.store(false, std::memory_order_release);
  LogBuilt(LogInfo, [&] { return "TMyQueryFetchThread.Execute:" + FSQL; });
  FLastMySQLErrorMessage.clear();
  std::exception_ptr failure;
  try {
    FOpenError = false;
    ConnectLoop();
    const bool is_mysql = IsMySQLKind(ConnectionSettings());
    if (is_mysql) {
      FMySQLThreadId = FMyConnection->ThreadId();
      LogBuilt(LogDetail, [&] {
        return LocalTimeText(true) +
               (FUpdateDeltaMode ? " TMyQueryFetchThread.UpdateDelta : "
                                 : " TMyQueryFetchThread.GetDATA : ") +
               std::to_string(FMySQLThreadId) + ">" + ReplaceDoubleQuotes(FSQL);
      });
    }
    const bool is_command = IsCommandStatement(FSQL);
    // There is no parameter parsing at all, so a colon followed by a name is plain text.
    FMyQuery.SQL = ReplaceDoubleQuotes(FSQL);
    if (is_command) {
      FMyQuery.ExecSQL();
    } else {
      RunProviderPath();
    }
    Report(FOpenOk);
  } catch (...) {
    // Handled outside the handler: Fail must run to its end, and nothing it does can escape here.
    failure = std::current_exception();
  }
  if (failure) Fail(failure);
  // Connector/C has no connection-lost notification to detach: a lost link is noticed by the
  // next worker's connect loop, which opens it again.
  LogInfo("TMyQueryFetchThread.Execute  Done.");
}

void TMyQueryFetchThread::Fail(const std::exception_ptr& failure) noexcept {
  FOpenError = true;
  std::string message = MessageOf(failure);
  LogError(message);
  // The statement as handed over, quotes not replaced.
  LogBuilt(LogDetail, [&] { return "SQL>" + FSQL; });
  FLastMySQLErrorMessage = std::move(message);
  Report(FTransactionSQLError);
  std::this_thread::sleep_for(kPauseAfterFailure);
}

void TMyQueryFetchThread::Report(std::atomic<bool>& flag) noexcept {
  flag.store(true, std::memory_order_release);
  reported_.store(true, std::memory_order_release);
  reported_.notify_all();
}

void TMyQueryFetchThread::ConnectLoop() {
  const std::string& server = FMyConnection->Properties().Server;
  do {
    try {
      if (!FMyConnection->Connected()) {
        LogBuilt(LogInfo, [&] { return "Connecting to mysql : " + server; });
        FMyConnection->Open();
        Metrics().database_connects.Add();
        if (IsMySQLKind(ConnectionSettings())) {
          LogBuilt(LogInfo, [&] {
            return "Connecting to mysql : " + server +
                   " OK ID:" + std::to_string(FMyConnection->ThreadId());
          });
        }
      }
    } catch (const std::exception& error) {
      NoteSharedLinkUsable(false);
      Metrics().database_connect_failures.Add();
      LogError(error.what());
      if (!connect_deadline_) {
        std::this_thread::sleep_for(kPauseAfterFailure);
        continue;
      }
      // The last attempt is made at the deadline.
      const auto now = std::chrono::steady_clock::now();
      if (now >= *connect_deadline_) {
        throw std::runtime_error(RequestWaitMessage(connect_wait_limit_, true));
      }
      std::this_thread::sleep_until(std::min(now + kPauseAfterFailure, *connect_deadline_));
    }
  } while (!FMyConnection->Connected());
  NoteSharedLinkUsable(true);
}

void TMyQueryFetchThread::RunProviderPath() {
  if (FUpdateDeltaMode) {
    ApplyUpdateDelta();
    return;
  }
  // Forward-only and read-only, rows read from the server while they are packed.
  FMyQuery.FetchAll = false;
  DataPacket packet;
  const std::size_t count = FMyQuery.OpenIntoPacket(packet);
  FSQLData = std::move(packet);
  LogBuilt(LogDetail, [&] { return "Provider request data done : " + std::to_string(count); });
}

}  // namespace zem
