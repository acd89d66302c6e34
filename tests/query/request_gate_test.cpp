// The request gate against the real test server.
#include "query/request_gate.h"

#include <gtest/gtest.h>

#include <thread>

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
  ASSERT_TRUE(GlobalQueryLock().try_lock()) << "the lock was not left";
  GlobalQueryLock().unlock();
  EXPECT_FALSE(RequestDataSet("SET @a = 1")) << "a command returns no packet";
}

TEST_F(RequestGate, ADeltaRequestWithACommandRunsItAndIgnoresTheDelta) {
  db.Exec("CREATE TABLE t (id INT); INSERT INTO t VALUES (1)");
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
  EXPECT_LT(done[0], requests[1]) << "the second request began before the first ended:\n"
                                  << log.Dump();
}

}  // namespace
}  // namespace zem
