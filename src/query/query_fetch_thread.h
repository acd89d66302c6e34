// TMyQueryFetchThread: runs one statement of one client request on the shared connection, on a
// thread of its own.
//
// The request gate creates a worker (suspended), sets SQL, UpdateDeltaMode and in delta mode
// SQLDATa, calls Start() and waits until OpenOK() or TransactionSQLError() turns true. It then
// reads the result (SQLDATa, UpdateDeltaResult) or the error (LastMySQLErrorMessage), calls
// Terminate() and destroys the worker, which waits for the thread to end.
//
// Publication: the result or error text is stored before its flag, and the flags are written
// with release and read with acquire ordering, so a reader that saw a flag sees what preceded it.
// Every other accessor may be used only before Start() or after the flag was seen.
//
// The worker expects the caller to hold GlobalQueryLock for its whole life: it uses the shared
// connection without locking. Nothing escapes its thread: whatever fails (the database, the
// packer, memory, a log sink that throws), the worker reports exactly one of the two flags, so
// the waiting gate always wakes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "packet/data_packet.h"
#include "query/mysql_connection.h"
#include "query/mysql_query.h"

namespace zem {

class TMyQueryFetchThread {
 public:
  // Builds the shared connection if it does not exist yet (logging
  // "Create new GlobalMyQueryFetchThreadConnection") and binds the worker's query to it.
  // The thread is not started.
  TMyQueryFetchThread();
  // Waits until the thread has ended, then releases the query.
  ~TMyQueryFetchThread();
  TMyQueryFetchThread(const TMyQueryFetchThread&) = delete;
  TMyQueryFetchThread& operator=(const TMyQueryFetchThread&) = delete;

  // Starts the thread, which runs Execute once. Call at most once, and not with Run.
  void Start();
  // Runs Execute once on the calling thread and returns when it has ended, for a caller that
  // would only wait for the thread: the same steps, reports and log lines, without the cost of
  // a thread and two hand-overs per request. Call at most once, and not with Start.
  void Run() { Execute(); }
  // Sets the terminate request flag. The statement is not interrupted: it runs exactly once.
  void Terminate() { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

  // Blocks until the worker has set OpenOK or TransactionSQLError (a completion wait in place
  // of polling the two flags).
  void WaitUntilReported() const { reported_.wait(false, std::memory_order_acquire); }
  bool OpenOK() const { return FOpenOk.load(std::memory_order_acquire); }
  bool TransactionSQLError() const { return FTransactionSQLError.load(std::memory_order_acquire); }

  MySQLQuery& MyQuery() { return FMyQuery; }
  MySQLConnection* MyConnection() const { return FMyConnection; }
  const std::string& SQL() const { return FSQL; }
  void SetSQL(std::string sql) { FSQL = std::move(sql); }
  std::uint32_t MySQLThreadID() const { return FMySQLThreadId; }
  const std::string& LastMySQLErrorMessage() const { return FLastMySQLErrorMessage; }
  // The delta handed in (delta mode) or the packet of the rows (fetch mode); empty when a command
  // ran in fetch mode.
  const std::optional<DataPacket>& SQLDATa() const { return FSQLData; }
  void SetSQLDATa(std::optional<DataPacket> data) { FSQLData = std::move(data); }
  // Moves the packet out instead of copying it.
  std::optional<DataPacket> TakeSQLDATa() { return std::move(FSQLData); }
  // While the database cannot be reached the worker tries again every second; past deadline it
  // gives up instead and fails with RequestWaitMessage(limit) (the statement never started).
  void SetConnectDeadline(std::chrono::steady_clock::time_point deadline,
                          std::chrono::seconds limit) {
    connect_deadline_ = deadline;
    connect_wait_limit_ = limit;
  }
  bool UpdateDeltaMode() const { return FUpdateDeltaMode; }
  void SetUpdateDeltaMode(bool on) { FUpdateDeltaMode = on; }
  std::int32_t UpdateDeltaResult() const { return FUpdateDeltaResult; }

 private:
  void Execute() noexcept;
  void ConnectLoop();
  // Publishes a flag after the result or error text it stands for, and wakes the gate.
  void Report(std::atomic<bool>& flag) noexcept;
  // Records the exception that failed the statement: logs its message and the statement, stores
  // the message, reports, pauses a second.
  void Fail(const std::exception_ptr& failure) noexcept;
  void RunProviderPath();
  // The delta branch of the provider path (delta apply); stores the failed-row count.
  void ApplyUpdateDelta();
  // Logs one delta row that failed to apply.
  void DSPUpdateError(const std::string& message);

  MySQLConnection* FMyConnection = nullptr;  // the shared connection, not owned
  MySQLQuery FMyQuery;
  std::atomic<bool> FOpenOk{false};
  std::string FSQL;
  std::uint32_t FMySQLThreadId = 0;
  std::string FLastMySQLErrorMessage;
  std::optional<DataPacket> FSQLData;
  std::atomic<bool> FTransactionSQLError{false};
  bool FUpdateDeltaMode = false;
  std::int32_t FUpdateDeltaResult = 0;
  bool FOpenError = false;

  std::atomic<bool> terminated_{false};
  std::atomic<bool> reported_{false};  // set after either flag, for WaitUntilReported
  std::optional<std::chrono::steady_clock::time_point> connect_deadline_;
  std::chrono::seconds connect_wait_limit_{0};
  std::thread thread_;
};

}  // namespace zem
