// The worker while the database server is down, comes up, and restarts. This test runs a server
// of its own so that the rest of the suite keeps its server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "query/connection_settings.h"
#include "query/query_fetch_thread.h"
#include "query/request_gate.h"
#include "support/log_capture.h"
#include "support/own_server.h"
#include "support/test_database.h"

namespace zem {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ServerDown, WorkerRetriesEverySecondThenSucceedsAndReconnectsAfterARestart) {
  test::LogCapture log;
  const int port = test::FreeLoopbackPort();
  test::OwnServer server(port);
  const test::ServerAddress shared = test::TestServerFromEnvironment();
  test::UseConnectionSettings(
      {kDatabaseKindMySQL, "127.0.0.1", "zem_test", port, shared.user, shared.password});

  auto worker = std::make_unique<TMyQueryFetchThread>();
  worker->SetSQL("SELECT 1 AS one");
  worker->Start();
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(worker->OpenOK() || worker->TransactionSQLError());

  const auto attempts = log.StartingWith("Connecting to mysql : 127.0.0.1");
  const auto errors = log.StartingWith("Can't connect to server on '127.0.0.1'");
  EXPECT_GE(attempts.size(), 3u) << log.Dump();
  EXPECT_LE(attempts.size(), 5u) << log.Dump();
  EXPECT_EQ(errors.size(), attempts.size()) << log.Dump();
  for (size_t i = 1; i < attempts.size(); ++i) {
    const auto gap = attempts[i].when - attempts[i - 1].when;
    EXPECT_GE(gap, 990ms) << "attempt " << i;
    EXPECT_LE(gap, 1800ms) << "attempt " << i;
  }

  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitFor([&] { return worker->OpenOK() || worker->TransactionSQLError(); }, 60s))
      << log.Dump();
  ASSERT_TRUE(worker->OpenOK()) << worker->LastMySQLErrorMessage();
  worker.reset();
  EXPECT_GT(log.IndexOf("TMyQueryFetchThread.Execute  Done."),
            log.IndexOf("Provider request data done : 1"))
      << "Done logged before the statement succeeded:\n"
      << log.Dump();
  EXPECT_EQ(log.StartingWith("Connecting to mysql : 127.0.0.1 OK ID:").size(), 1u);

  // A restart between two statements: the second worker notices the dropped link and reconnects.
  ASSERT_TRUE(server.Stop());
  ASSERT_TRUE(server.Start());
  const auto second = test::RunWorker("SELECT 2 AS two");
  EXPECT_TRUE(second.ok) << second.error << "\n" << log.Dump();
  EXPECT_EQ(log.StartingWith("Connecting to mysql : 127.0.0.1 OK ID:").size(), 2u) << log.Dump();
}

// The error text of a request, or "" when it succeeded.
std::string Outcome(const std::function<void()>& request) {
  try {
    request();
    return "";
  } catch (const RequestError& error) {
    return error.what();
  }
}

// [Gateway] RequestWaitSeconds while the server is down: every request queued fails once it has
// waited the limit, whether it waited for GlobalQueryLock or for its worker's connection, and
// nothing is done; once the server is back requests succeed again. A request behind a slow one
// on a live server is told the database is busy instead.
TEST(ServerDown, RequestsStopWaitingAfterRequestWaitSeconds) {
  test::LogCapture log;
  const int port = test::FreeLoopbackPort();
  test::OwnServer server(port);
  const test::ServerAddress shared = test::TestServerFromEnvironment();
  test::UseConnectionSettings(
      {kDatabaseKindMySQL, "127.0.0.1", "zem_test", port, shared.user, shared.password});
  SetRequestWaitLimit(std::chrono::seconds(2));
  const std::string unreachable = RequestWaitMessage(std::chrono::seconds(2), true);

  std::vector<std::future<std::string>> requests;
  for (int i = 0; i < 3; ++i) {
    requests.push_back(std::async(std::launch::async, [i] {
      return Outcome([i] { RequestDataSet("SELECT " + std::to_string(i) + " AS n"); });
    }));
  }
  requests.push_back(std::async(std::launch::async, [] {
    return Outcome([] { RequestUpdateDelta("<DATAPACKET/>", "SELECT 1 AS one"); });
  }));
  // Bounded: each gives up after 2 s and a failed worker's one-second pause.
  for (auto& request : requests) {
    ASSERT_EQ(request.wait_for(30s), std::future_status::ready) << log.Dump();
    EXPECT_EQ(request.get(), unreachable) << log.Dump();
  }
  EXPECT_EQ(
      log.StartingWith("Kelto_GetDataSet:").size() + log.StartingWith("Kelto_UpdateDelta:").size(),
      4u)
      << log.Dump();

  ASSERT_TRUE(server.Start());
  EXPECT_EQ(Outcome([] { RequestDataSet("SELECT 1 AS one"); }), "") << log.Dump();

  // A live server, busy with another request: the waiting one is told so.
  std::unique_lock busy(GlobalQueryLock());
  auto behind = std::async(std::launch::async,
                           [] { return Outcome([] { RequestDataSet("SELECT 2 AS two"); }); });
  ASSERT_EQ(behind.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(behind.get(), RequestWaitMessage(std::chrono::seconds(2), false));
  busy.unlock();
  SetRequestWaitLimit(std::chrono::seconds(0));
}

}  // namespace
}  // namespace zem
