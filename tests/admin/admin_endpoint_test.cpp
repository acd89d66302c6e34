// The admin endpoint of the real gateway process: /live, /ready and /metrics, scraped while
// clients work and read with the Prometheus client library's own parser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/delta_builder.h"
#include "client/gateway_client.h"
#include "packet/data_packet_reader.h"
#include "support/gateway_process.h"
#include "support/scratch_folder.h"
#include "support/shell.h"
#include "support/test_database.h"

namespace zem {
namespace {

using ::testing::HasSubstr;

constexpr char kUser[] = "zem";
constexpr char kPassword[] = "admin-test-password";

// The samples of an exposition as the Prometheus client library reads them; the test fails when
// the text does not parse.
nlohmann::json ParseExposition(const test::ScratchFolder& folder, const std::string& text) {
  const auto path = folder / "metrics.txt";
  std::ofstream(path, std::ios::trunc) << text;
  std::string output;
  const int status = test::Shell("/usr/bin/python3 " + std::string(ZEM_SOURCE_DIR) +
                                     "/tests/admin/parse_metrics.py " + path.string() + " 2>&1",
                                 &output);
  EXPECT_EQ(status, 0) << output << "\n" << text;
  return status == 0 ? nlohmann::json::parse(output) : nlohmann::json::object();
}

class AdminEndpointTest : public ::testing::Test {
 protected:
  std::string Settings(const std::string& extra = "") const {
    return "MaxFailedLogins=2\nLoginBlockSeconds=60\n" + extra +
           "\n[Admin]\nPort=" + std::to_string(admin_port) + "\n";
  }
  httplib::Result Get(const char* path) {
    httplib::Client http("127.0.0.1", admin_port);
    http.set_read_timeout(20, 0);
    return http.Get(path);
  }
  GatewayClient Client() { return GatewayClient("127.0.0.1", gateway.port(), kUser, kPassword); }

  test::ScratchDatabase db;
  test::ScratchFolder folder;
  const int admin_port = test::FreeLoopbackPort();
  test::RunningGateway gateway{
      ZEM_GATEWAY_PATH,
      {.database = db.name(), .user = kUser, .password = kPassword, .gateway_extra = Settings()}};
};

TEST_F(AdminEndpointTest, LiveReadyAndUnknownPaths) {
  ASSERT_TRUE(gateway.WaitForLog("Admin endpoint listening on 127.0.0.1 port " +
                                 std::to_string(admin_port)));
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/live", 200, "live\n"}, {"/ready", 200, "ready\n"}, {"/nothing", 404, ""}};
  for (const Case& c : cases) {
    auto response = Get(c.path);
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->status, c.status) << c.path;
    if (*c.body) EXPECT_EQ(response->body, c.body) << c.path;
  }
}

// Every count the work below makes shows in /metrics, the text parses at every scrape while
// clients work, and neither the password nor any SQL text appears in it.
TEST_F(AdminEndpointTest, MetricsCountTheWorkAndParseWhileClientsWork) {
  db.Exec(
      "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20)); "
      "INSERT INTO t VALUES (1, 'one'), (2, 'two')");
  constexpr int kClients = 4;
  constexpr int kRounds = 10;
  std::atomic<int> finished = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      GatewayClient client = Client();
      for (int i = 0; i < kRounds; ++i) {
        client.EchoString("ping");
        client.Kelto_GetDataset("SELECT REPEAT('compressible ', 400) AS big");
      }
      try {
        client.Kelto_GetDataset("SELECT * FROM secret_missing_table");
      } catch (const GatewayError&) {
      }
      ++finished;
    });
  }
  int scrapes = 0;
  while (finished < kClients || scrapes == 0) {
    auto response = Get("/metrics");
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200);
    EXPECT_THAT(response->get_header_value("Content-Type"), HasSubstr("version=0.0.4"));
    ParseExposition(folder, response->body);
    ++scrapes;
  }
  for (std::thread& client : clients) client.join();

  // A delta that writes one row and fails one (deleted meanwhile).
  GatewayClient editor = Client();
  const std::string sql = "SELECT id, name FROM t ORDER BY id";
  DeltaBuilder edits(ReadDataPacket(editor.Kelto_GetDataset(sql)));
  edits.Modify(0, {{"name", "uno"}});
  edits.Modify(1, {{"name", "dos"}});
  db.Exec("DELETE FROM t WHERE id = 2");
  EXPECT_EQ(editor.Kelto_UpdateDelta(edits.Build(), sql), 1);

  // Two wrong passwords block this address; the third try is refused unchecked.
  for (int i = 0; i < 3; ++i) {
    EXPECT_THROW(GatewayClient("127.0.0.1", gateway.port(), kUser, "wrong"), GatewayError);
  }

  // A connection's thread counts it closed just after the client saw its last answer: scrape
  // until only the editor's connection is open (bounded: 100 tries 50 ms apart).
  std::string body;
  nlohmann::json samples;
  const char* connections = R"(zem_gateway_client_connections{})";
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto response = Get("/metrics");
    ASSERT_TRUE(response);
    body = response->body;
    samples = ParseExposition(folder, body);
    if (samples.contains(connections) && samples[connections].get<double>() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  struct Expected {
    const char* sample;
    double value;
  };
  const Expected expected[] = {
      {R"(zem_gateway_calls_total{method="EchoString",outcome="ok"})", kClients * kRounds},
      {R"(zem_gateway_calls_total{method="Kelto_GetDataset",outcome="ok"})",
       kClients * kRounds + 1},
      {R"(zem_gateway_calls_total{method="Kelto_GetDataset",outcome="error"})", kClients},
      {R"(zem_gateway_calls_total{method="Kelto_UpdateDelta",outcome="ok"})", 1},
      {R"(zem_gateway_call_duration_seconds_count{method="EchoString"})", kClients * kRounds},
      {R"(zem_gateway_call_duration_seconds_bucket{le="+Inf",method="EchoString"})",
       kClients * kRounds},
      {R"(zem_gateway_logins_total{result="accepted"})", kClients + 1},
      {R"(zem_gateway_logins_total{result="refused"})", 2},
      {R"(zem_gateway_logins_total{result="blocked"})", 1},
      {R"(zem_gateway_delta_rows_total{result="applied"})", 1},
      {R"(zem_gateway_delta_rows_total{result="failed"})", 1},
      {R"(zem_gateway_client_connections{})", 1},  // the editor
      {R"(zem_gateway_query_lock_waiting{})", 0},
      {R"(zem_gateway_query_lock_wait_seconds_count{})", kClients * kRounds + kClients + 2},
      {R"(zem_gateway_database_connect_failures_total{})", 0},
  };
  for (const Expected& e : expected) {
    ASSERT_TRUE(samples.contains(e.sample)) << e.sample << "\n" << body;
    EXPECT_EQ(samples[e.sample].get<double>(), e.value) << e.sample;
  }
  // The big results went out compressed: fewer bytes on the wire than in the payloads.
  const double sent_wire = samples[R"(zem_gateway_sent_bytes_total{stage="wire"})"];
  const double sent_payload = samples[R"(zem_gateway_sent_bytes_total{stage="payload"})"];
  EXPECT_GT(sent_payload, 4.0 * kClients * kRounds * 400 * 12 / 4);
  EXPECT_LT(sent_wire, sent_payload);
  EXPECT_GT(samples[R"(zem_gateway_received_bytes_total{stage="wire"})"].get<double>(), 0);
  EXPECT_GT(samples["process_start_time_seconds{}"].get<double>(), 1.7e9);

  for (const char* secret : {kPassword, "wrong", "secret_missing_table", "REPEAT", "SELECT"}) {
    EXPECT_THAT(body, ::testing::Not(HasSubstr(secret)));
  }
}

// /ready turns 503 once a request finds the database unreachable.
TEST(AdminEndpoint, ReadyIsUnavailableWhileTheDatabaseCannotBeReached) {
  test::ScratchFolder folder;
  const int admin_port = test::FreeLoopbackPort();
  test::RunningGateway gateway{
      ZEM_GATEWAY_PATH,
      {.database = "zem_test",
       .user = kUser,
       .password = kPassword,
       .gateway_extra =
           "RequestWaitSeconds=1\n\n[Admin]\nPort=" + std::to_string(admin_port) + "\n",
       .database_server = test::ServerAddress{"127.0.0.1", test::FreeLoopbackPort(), "zem_test",
                                              "nobody", "nothing"}}};
  GatewayClient client("127.0.0.1", gateway.port(), kUser, kPassword);
  EXPECT_THROW(client.Kelto_GetDataset("SELECT 1"), GatewayError);
  httplib::Client http("127.0.0.1", admin_port);
  auto response = http.Get("/ready");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 503);
  EXPECT_THAT(response->body, HasSubstr("database"));
}

}  // namespace
}  // namespace zem
