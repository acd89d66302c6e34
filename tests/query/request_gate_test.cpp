// The request gate against the real test server.
#include "query/request_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "query/shared_connection.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "support/test_database.h"

namespace zem {
namespace {

class RequestGate : public ::testing::Test {
 protected:
  test::LogCapture log;
  test::ScratchDatabase db;
};

TEST_F(RequestGate, LogsTheTextAsReceivedAndRunsItTrimmedWithTheHint) {
  test::OpenSharedConnection();  // the hint needs a known MariaDB server
  db.Exec("CREATE TABLE t (id INT); INSERT INTO t VALUES (7)");
  const auto packet = RequestDataSet("  select id from t \n");
  ASSERT_TRUE(packet);
  EXPECT_NE(packet->find("<ROW id=\"7\"/>"), std::string::npos);
  EXPECT_EQ(log.Texts().at(0), "Kelto_GetDataSet:  select id from t \n");
  EXPECT_NE(log.IndexOf("TMyQueryFetchThread.Execute:select /*!40001 SQL_CACHE */  id from t"), -1)
      << log.Dump();
}

TEST_F(RequestGate, AFailingStatementRaisesTheDatabaseMessage) {
  try {
    RequestDataSet("SELECT * FROM nowhere");
    FAIL() << "no exception";
  } catch (const RequestError& error) {
    EXPECT_EQ(std::string(error.what()), "Table '" + db.name() + ".nowhere' doesn't exist");
  }
  // A successful try_lock shows that the exception did not leave GlobalQueryLock held.
  ASSERT_TRUE(GlobalQueryLock().try_lock()) << "the lock was not left";
  GlobalQueryLock().unlock();
  EXPECT_FALSE(RequestDataSet("SET @a = 1")) << "a command returns no packet";
}

TEST_F(RequestGate, ADeltaRequestWithACommandRunsItAndIgnoresTheDelta) {
  db.Exec("CREATE TABLE t (id INT); INSERT INTO t VALUES (1)");
  // The delta text is never parsed, so a string that is not a packet is accepted.
  EXPECT_EQ(RequestUpdateDelta("not even a packet", "UPDATE t SET id = 2"), 0);
  EXPECT_EQ(db.Query("SELECT id FROM t")[0][0], "2");
  EXPECT_NE(log.IndexOf("Kelto_UpdateDelta:UPDATE t SET id = 2"), -1);
}

TEST_F(RequestGate, RunsOneRequestAtATime) {
  std::thread first([] { RequestDataSet("SELECT SLEEP(0.3) AS slow"); });
  std::thread second([] { RequestDataSet("SELECT 2 AS quick"); });
  first.join();
  second.join();

  const auto texts = log.Texts();
  std::vector<size_t> requests;
  std::vector<size_t> done;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].starts_with("Kelto_GetDataSet:")) requests.push_back(i);
    if (texts[i] == "TMyQueryFetchThread.Execute  Done.") done.push_back(i);
  }
  ASSERT_EQ(requests.size(), 2u) << log.Dump();
  ASSERT_EQ(done.size(), 2u) << log.Dump();
  // Either thread may start first. The check only needs the first Done to come before the second
  // request is logged, which holds only if the requests do not overlap.
  EXPECT_LT(done[0], requests[1]) << "the second request began before the first ended:\n"
                                  << log.Dump();
}

TEST_F(RequestGate, AddsTheHintOnlyOnceTheServerVersionIsKnown) {
  if (test::RerunInFreshProcess()) return;  // the shared connection has never been opened
  db.Exec("CREATE TABLE t (id INT)");
  ASSERT_TRUE(RequestDataSet("SELECT id FROM t"));
  ASSERT_TRUE(RequestDataSet("SELECT id FROM t"));
  {
    std::lock_guard lock(GlobalQueryLock());
    // Closing under the lock keeps any request from running on the link mid-close. The reopened
    // third request must still get the hint.
    GlobalMyQueryFetchThreadConnection()->Close();  // the version stays known
  }
  ASSERT_TRUE(RequestDataSet("SELECT id FROM t"));
  const auto workers = log.StartingWith("TMyQueryFetchThread.Execute:");
  ASSERT_EQ(workers.size(), 3u) << log.Dump();
  EXPECT_EQ(workers[0].text, "TMyQueryFetchThread.Execute:SELECT id FROM t")
      << "no hint before the first link told the server's version";
  // The first request connected and learned the version, so the second request already carries the
  // hint.
  EXPECT_EQ(workers[1].text, "TMyQueryFetchThread.Execute:SELECT /*!40001 SQL_CACHE */  id FROM t");
  EXPECT_EQ(workers[2].text, "TMyQueryFetchThread.Execute:SELECT /*!40001 SQL_CACHE */  id FROM t");
}

TEST_F(RequestGate, ASinkThatThrowsChangesNoOutcome) {
  using Throws = test::ThrowingLogSink::Throws;
  db.Exec("CREATE TABLE t (id INT); INSERT INTO t VALUES (7)");
  ASSERT_TRUE(RequestDataSet("SELECT 1 AS one"));  // the link is open: no connect lines below
  const std::string missing = "Table '" + db.name() + ".nowhere' doesn't exist";
  // every makes the sink throw on all lines; prefix builds a matcher that throws only on lines
  // with the given start.
  const auto every = [](std::string_view) { return true; };
  const auto prefix = [](std::string_view p) {
    return [p](std::string_view line) { return line.starts_with(p); };
  };
  struct Case {
    const char* name;
    Throws throws;
    std::function<bool(std::string_view)> fails_on;
  };
  const Case cases[] = {
      {"every line, runtime_error", Throws::kRuntimeError, every},
      {"every line, bad_alloc", Throws::kBadAlloc, every},
      {"the worker's first line", Throws::kBadAlloc, prefix("TMyQueryFetchThread.Execute:")},
      {"the error path", Throws::kRuntimeError,
       [&](std::string_view line) { return line == missing || line.starts_with("SQL>"); }},
      {"the last line", Throws::kBadAlloc, prefix("TMyQueryFetchThread.Execute  Done.")},
  };
  // The lines of the two requests, in order; "~" marks a pattern.
  const std::vector<std::string> expected = {
      "Kelto_GetDataSet:SELECT id FROM t WHERE id = 7",
      "TMyQueryFetchThread.Execute:SELECT id FROM t WHERE id = 7",
      R"(~[-0-9]{10} [:.0-9]{12} TMyQueryFetchThread\.GetDATA : \d+>SELECT id FROM t WHERE id = 7)",
      "Provider request data done : 1",
      "TMyQueryFetchThread.Execute  Done.",
      "Kelto_GetDataSet:SELECT * FROM nowhere WHERE id = 7",
      "TMyQueryFetchThread.Execute:SELECT * FROM nowhere WHERE id = 7",
      R"(~[-0-9]{10} [:.0-9]{12} TMyQueryFetchThread\.GetDATA : \d+>SELECT \* FROM nowhere WHERE id = 7)",
      missing,
      "SQL>SELECT * FROM nowhere WHERE id = 7",
      "TMyQueryFetchThread.Execute  Done.",
  };
  // Each case installs a fresh capture and a sink that throws on the chosen lines, then runs one
  // successful request and one failing request. The outcomes and the full captured sequence must
  // match the lines a normal run writes.
  for (const Case& c : cases) {
    test::LogCapture lines;
    test::ThrowingLogSink failing(c.throws, c.fails_on);
    std::optional<DataPacket> packet;
    EXPECT_NO_THROW(packet = RequestDataSet("SELECT id FROM t WHERE id = 7")) << c.name;
    ASSERT_TRUE(packet) << c.name;
    EXPECT_NE(packet->find("<ROW id=\"7\"/>"), std::string::npos) << c.name;
    try {
      RequestDataSet("SELECT * FROM nowhere WHERE id = 7");
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const RequestError& error) {
      EXPECT_EQ(std::string(error.what()), missing) << c.name;
    }

    const auto texts = lines.Texts();
    ASSERT_EQ(texts.size(), expected.size()) << c.name << "\n" << lines.Dump();
    for (size_t i = 0; i < texts.size(); ++i) {
      // A leading "~" marks a regular expression for the timestamped GetDATA lines; the marker is
      // stripped before matching.
      if (expected[i].starts_with("~")) {
        EXPECT_TRUE(std::regex_match(texts[i], std::regex(expected[i].substr(1))))
            << c.name << ": " << texts[i];
      } else {
        EXPECT_EQ(texts[i], expected[i]) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace zem
