// The gateway's database link under faults: the real zem-gateway program, reached by clients over
// TCP, with its [DB] behind a TCP fault proxy that resets or stalls the link in the middle of a
// fetch or a delta apply, and on a server of the test's own that the test stops for 30 seconds
// under load and starts again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/delta_builder.h"
#include "client/gateway_client.h"
#include "packet/data_packet_reader.h"
#include "support/fault_proxy.h"
#include "support/gateway_process.h"
#include "support/own_server.h"
#include "support/test_database.h"

namespace zem {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FaultProxy;

constexpr char kUser[] = "zem";
constexpr char kPassword[] = "ward-7-password";
constexpr int kBigRows = 100000;
constexpr int kWardRows = 2000;
const std::string kBigSql = "SELECT id, name FROM big ORDER BY id";
const std::string kWardSql = "SELECT id, name FROM ward ORDER BY id";
// What the client library says when a link is closed before the server greets it.
const std::string kRefused =
    "Lost connection to server at 'handshake: reading initial communication packet'";

// Every test of this program shares one scratch database on the environment's test server.
test::ScratchDatabase& Database() {
  static test::ScratchDatabase database;
  return database;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A gateway of these tests whose [DB] is server.
test::GatewaySettingsFile Settings(const std::string& database, test::ServerAddress server) {
  test::GatewaySettingsFile settings;
  settings.database = database;
  settings.user = kUser;
  settings.password = kPassword;
  settings.database_server = std::move(server);
  return settings;
}

// What a request came to: "rows N", "failed rows N" (a delta's count) or "error: " + the
// gateway's error text.
using Request = std::function<std::string(GatewayClient&)>;

std::string Fetch(GatewayClient& client, const std::string& sql) {
  return "rows " + std::to_string(ReadDataPacket(client.Kelto_GetDataset(sql)).rows.size());
}

// Waits for a request that runs on another thread. A gateway that never answers is killed, which
// ends the request with a broken connection, so that the test fails instead of hanging.
std::string Await(std::future<std::string>& reply, test::RunningGateway& gateway,
                  std::chrono::seconds limit) {
  if (reply.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within " << limit.count() << " s; the gateway is killed";
    gateway.process().Signal(SIGKILL);
  }
  return reply.get();
}

std::future<std::string> Send(std::uint16_t port, Request request) {
  return std::async(std::launch::async, [port, request = std::move(request)] {
    try {
      GatewayClient client("127.0.0.1", port, kUser, kPassword);
      return request(client);
    } catch (const GatewayError& error) {
      return std::string("error: ") + error.what();
    } catch (const GatewayConnectionError& error) {
      return std::string("connection broken: ") + error.what();
    }
  });
}

class DatabaseFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.Exec(
        "DROP TABLE IF EXISTS big; "
        "CREATE TABLE big (id INT PRIMARY KEY, name VARCHAR(40)); "
        "INSERT INTO big SELECT seq, CONCAT('patient number ', seq) FROM seq_1_to_" +
        std::to_string(kBigRows) + "; " + kRestoreWard);
    ASSERT_TRUE(proxy.WaitForOpenLinks(1, 20s)) << "the start-up test opened no link";
  }

  std::string RunAndWait(Request request) {
    auto reply = Send(gateway.port(), std::move(request));
    return Await(reply, gateway, 60s);
  }

  // The ward's names as the table holds them: "all original", "all changed" or a mix.
  std::string WardState() {
    const auto count = [&](const std::string& pattern) {
      return db.Query("SELECT COUNT(*) FROM ward WHERE name LIKE '" + pattern + "'")[0][0].value();
    };
    const std::string n = std::to_string(kWardRows);
    const std::string original = count("bed %"), changed = count("changed %");
    if (original == n) return "all original";
    if (changed == n) return "all changed";
    return original + " original, " + changed + " changed";
  }

  // A delta that renames every bed of the ward, built from the ward as the gateway serves it.
  std::string WardDelta() {
    GatewayClient client("127.0.0.1", gateway.port(), kUser, kPassword);
    DeltaBuilder edits(ReadDataPacket(client.Kelto_GetDataset(kWardSql)));
    for (int row = 0; row < kWardRows; ++row) {
      edits.Modify(static_cast<size_t>(row), {{"name", "changed " + std::to_string(row + 1)}});
    }
    return edits.Build();
  }

  const std::string kRestoreWard =
      "DROP TABLE IF EXISTS ward; "
      "CREATE TABLE ward (id INT PRIMARY KEY, name VARCHAR(40)) ENGINE=InnoDB; "
      "INSERT INTO ward SELECT seq, CONCAT('bed ', seq) FROM seq_1_to_" +
      std::to_string(kWardRows);
  test::ScratchDatabase& db = Database();
  const test::ServerAddress server = test::TestServerFromEnvironment();
  FaultProxy proxy{server.host, static_cast<std::uint16_t>(server.port)};
  test::RunningGateway gateway{
      ZEM_GATEWAY_PATH,
      Settings(db.name(), {"127.0.0.1", proxy.port(), server.user, server.password, db.name()})};
};

// Each case breaks the link once, at a point it picks, and checks what the request that the fault
// hit came to, what the table holds, and that the next request of the same kind succeeds on a new
// link.
TEST_F(DatabaseFaultsTest, AFaultEndsOnlyTheRequestItHitsAndTheNextOneSucceedsOnANewLink) {
  enum class Fault {
    kResetWhileIdle,  // the link is reset between two requests
    kResetMidway,     // stalled after `after` more bytes toward `toward`, then reset
    kStallMidway,     // stalled there for 8 s, then passing again
    kDropFor5s,       // links closed and new ones refused for 5 s while the request waits
    kDelay50ms,       // every chunk held 50 ms on its way, for the whole request
  };
  struct Case {
    const char* name;
    Fault fault;
    FaultProxy::Direction toward;
    std::uint64_t after;
    bool delta;  // else a fetch of table big
    const char* expected;
    const char* ward_after;  // what the ward table holds after the faulty request
  };
  const std::string lost = "error: Lost connection to server during query";
  const std::string all_failed = "failed rows " + std::to_string(kWardRows);
  const std::string all_rows = "rows " + std::to_string(kBigRows);
  const Case cases[] = {
      // The gateway has read part of the rows and waits for more when the link dies.
      {"a reset during the fetch of a large result", Fault::kResetMidway, FaultProxy::kToClient,
       256 * 1024, false, lost.c_str(), "all original"},
      // About a quarter of the row statements have gone out; the transaction is rolled back, so no
      // row is written and every row counts as failed.
      {"a reset during a delta apply", Fault::kResetMidway, FaultProxy::kToServer, 24 * 1024, true,
       all_failed.c_str(), "all original"},
      // The next request finds the link closed before it sends anything and opens a new one.
      {"a reset while the link is idle, then a fetch", Fault::kResetWhileIdle,
       FaultProxy::kToClient, 0, false, all_rows.c_str(), "all original"},
      {"a reset while the link is idle, then a delta", Fault::kResetWhileIdle,
       FaultProxy::kToServer, 0, true, "failed rows 0", "all changed"},
      // A slow path is not a dead one: nothing cuts the request off.
      {"an 8 s stall during the fetch of a large result", Fault::kStallMidway,
       FaultProxy::kToClient, 256 * 1024, false, all_rows.c_str(), "all original"},
      {"an 8 s stall during a delta apply", Fault::kStallMidway, FaultProxy::kToServer, 24 * 1024,
       true, "failed rows 0", "all changed"},
      // The worker's connect loop retries once a second until the path is back.
      {"the path refuses links for 5 s", Fault::kDropFor5s, FaultProxy::kToClient, 0, false,
       all_rows.c_str(), "all original"},
      // A slow path: the request is slower, and otherwise the same.
      {"every chunk delayed by 50 ms during a fetch", Fault::kDelay50ms, FaultProxy::kToClient, 0,
       false, all_rows.c_str(), "all original"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.Exec(kRestoreWard);
    const std::string delta = c.delta ? WardDelta() : "";
    const Request request = [&](GatewayClient& client) {
      if (!c.delta) return Fetch(client, kBigSql);
      return "failed rows " + std::to_string(client.Kelto_UpdateDelta(delta, kWardSql));
    };
    ASSERT_EQ(proxy.OpenLinks(), 1);
    const int links_before = proxy.LinksAccepted();

    std::string outcome;
    Clock::time_point fault_ended = Clock::now();
    if (c.fault == Fault::kResetWhileIdle) {
      proxy.Reset();
      fault_ended = Clock::now();
      outcome = RunAndWait(request);
    } else if (c.fault == Fault::kDelay50ms) {
      proxy.Delay(50ms);
      outcome = RunAndWait(request);
      proxy.Pass();
      fault_ended = Clock::now();
    } else if (c.fault == Fault::kDropFor5s) {
      proxy.Drop();
      auto reply = Send(gateway.port(), request);
      EXPECT_EQ(reply.wait_for(5s), std::future_status::timeout) << "answered without a link";
      proxy.Pass();
      fault_ended = Clock::now();
      outcome = Await(reply, gateway, 60s);
      // Each refused attempt is logged with the client library's error.
      gateway.process().WaitForOutput("\x01", 300ms);  // reads what has been logged
      const std::string out = gateway.process().out();
      int attempts = 0;
      for (std::size_t at = 0; (at = out.find(kRefused, at)) != std::string::npos; ++at) ++attempts;
      EXPECT_GE(attempts, 3) << out;
    } else {
      proxy.StallAfter(c.toward, proxy.Bytes(c.toward) + c.after);
      auto reply = Send(gateway.port(), request);
      ASSERT_TRUE(proxy.WaitForStall(30s)) << "the request never reached the point of the fault";
      if (c.fault == Fault::kResetMidway) {
        proxy.Reset();
      } else {
        EXPECT_EQ(reply.wait_for(8s), std::future_status::timeout) << "answered while stalled";
      }
      proxy.Pass();
      fault_ended = Clock::now();
      outcome = Await(reply, gateway, 60s);
    }
    std::cout << "[ figures  ] " << c.name << ": " << outcome << ", answered "
              << Seconds(Clock::now() - fault_ended) << " s after the fault ended\n";
    EXPECT_EQ(outcome, c.expected) << gateway.process().out();
    EXPECT_EQ(WardState(), c.ward_after);
    if (c.fault == Fault::kResetMidway && c.delta) {
      EXPECT_TRUE(
          gateway.WaitForLog("DSP.ApplyUpdates Error : Lost connection to server during "
                             "query"));
    }

    // The next request of the same kind succeeds, on a link opened for it.
    db.Exec(kRestoreWard);
    EXPECT_EQ(RunAndWait(request), c.delta ? "failed rows 0" : all_rows);
    if (c.delta) {
      EXPECT_EQ(WardState(), "all changed");
    }
    const bool link_kept = c.fault == Fault::kStallMidway || c.fault == Fault::kDelay50ms;
    EXPECT_EQ(proxy.LinksAccepted(), links_before + (link_kept ? 0 : 1));
  }
}

// One request of the load: when it was sent and answered, and what it came to.
struct Record {
  int client = 0;
  Clock::time_point sent;
  Clock::time_point answered;
  std::string outcome;  // "ok", "wrong: ...", "error: ..." or "connection broken: ..."
};

// A client of the load: Kelto_GetDataset of SELECT <client>, <seq> and EchoString of
// "<client>/<seq>" in turn, each reply checked against what this client asked, until stop.
void RunLoadClient(int id, std::uint16_t port, const std::atomic<bool>& stop,
                   std::vector<Record>& records, std::mutex& records_mutex) {
  const auto keep = [&](Record record) {
    std::lock_guard lock(records_mutex);
    records.push_back(std::move(record));
  };
  std::optional<GatewayClient> client;
  try {
    client.emplace("127.0.0.1", port, kUser, kPassword);
  } catch (const std::exception& error) {
    keep({id, Clock::now(), Clock::now(), std::string("connection broken: ") + error.what()});
    return;
  }
  for (int seq = 1; !stop.load(); ++seq) {
    for (const bool dataset : {true, false}) {
      Record record{id, Clock::now(), {}, "ok"};
      try {
        if (dataset) {
          const ParsedPacket packet = ReadDataPacket(client->Kelto_GetDataset(
              "SELECT " + std::to_string(id) + " AS client, " + std::to_string(seq) + " AS seq"));
          const std::vector<std::optional<std::string>> asked{std::to_string(id),
                                                              std::to_string(seq)};
          if (packet.rows.size() != 1 || packet.rows[0].values != asked) {
            record.outcome = "wrong: a dataset reply that is not client " + std::to_string(id) +
                             ", seq " + std::to_string(seq);
          }
        } else {
          const std::string text = std::to_string(id) + "/" + std::to_string(seq);
          const std::string echoed = client->EchoString(text);
          if (echoed != text) record.outcome = "wrong: echo of " + text + " came back as " + echoed;
        }
      } catch (const GatewayError& error) {
        record.outcome = std::string("error: ") + error.what();
      } catch (const std::exception& error) {
        record.outcome = std::string("connection broken: ") + error.what();
      }
      record.answered = Clock::now();
      const bool broken = record.outcome.starts_with("connection broken");
      keep(std::move(record));
      if (broken) return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// The server is stopped for real for 30 s while six clients keep sending, then started again.
// Every request ends in its own answer or the database's error, nothing is answered to the wrong
// request, and the requests that queued behind the outage are answered soon after the server's
// return.
TEST(DatabaseOutage, RequestsQueuedDuringA30SecondOutageCompleteSoonAfterTheServerReturns) {
  constexpr int kClients = 6;
  constexpr auto kOutage = 30s;
  test::OwnServer own(test::FreeLoopbackPort());
  ASSERT_TRUE(own.Start());
  const test::ServerAddress shared = test::TestServerFromEnvironment();
  test::RunningGateway gateway{
      ZEM_GATEWAY_PATH,
      Settings("zem_test", {"127.0.0.1", own.port(), shared.user, shared.password, "zem_test"})};

  // The gateway's output is read all along, so that no log line is lost to a full pipe.
  std::atomic<bool> stop_reading{false};
  std::thread reader([&] {
    while (!stop_reading.load()) gateway.process().WaitForOutput("\x01", 100ms);
  });
  std::atomic<bool> stop{false};
  std::vector<Record> records;
  std::mutex records_mutex;
  std::vector<std::future<void>> clients;
  for (int id = 1; id <= kClients; ++id) {
    clients.push_back(std::async(std::launch::async, [&, id] {
      RunLoadClient(id, gateway.port(), stop, records, records_mutex);
    }));
  }

  std::this_thread::sleep_for(2s);
  const Clock::time_point stopping = Clock::now();
  ASSERT_TRUE(own.Stop());
  const Clock::time_point stopped = Clock::now();
  std::this_thread::sleep_for(kOutage / 2);
  // A call that needs no database is answered all through the outage: it does not queue.
  auto echo = Send(gateway.port(), [](GatewayClient& client) { return client.EchoString("up"); });
  EXPECT_EQ(Await(echo, gateway, 20s), "up") << "EchoString queued behind the outage";
  std::this_thread::sleep_for(kOutage / 2);
  const Clock::time_point starting = Clock::now();
  std::atomic<bool> started{false};
  std::thread start([&] { started = own.Start(); });
  while (!own.Accepting() && Clock::now() - starting < 60s) std::this_thread::sleep_for(10ms);
  const Clock::time_point back = Clock::now();
  start.join();
  ASSERT_TRUE(started.load());
  std::this_thread::sleep_for(3s);
  stop = true;

  // Bounded: a client still waiting after 30 s is hung; killing the gateway ends its request.
  bool hung = false;
  for (auto& client : clients) {
    if (client.wait_until(Clock::now() + 30s) != std::future_status::ready) hung = true;
  }
  stop_reading = true;
  reader.join();
  if (hung) gateway.process().Signal(SIGKILL);
  for (auto& client : clients) client.wait();
  ASSERT_FALSE(hung) << "a client's request never ended";

  std::map<std::string, int> errors;
  int wrong = 0, broken = 0;
  double longest_past_fault = 0, drain = 0;
  int queued = 0;
  for (const Record& r : records) {
    if (r.outcome.starts_with("wrong")) {
      ++wrong;
      ADD_FAILURE() << r.outcome;
    }
    if (r.outcome.starts_with("connection broken")) {
      ++broken;
      ADD_FAILURE() << "client " << r.client << ": " << r.outcome;
    }
    if (r.outcome.starts_with("error")) ++errors[r.outcome];
    // How long the request waited beyond the fault: from the later of its sending and the
    // server's return.
    longest_past_fault = std::max(longest_past_fault, Seconds(r.answered - std::max(r.sent, back)));
    if (r.sent < back && r.answered > back) {
      ++queued;
      drain = std::max(drain, Seconds(r.answered - back));
    }
  }
  std::string error_list;
  for (const auto& [text, count] : errors)
    error_list += "\n  " + std::to_string(count) + " x " + text;
  const std::string figures =
      "requests " + std::to_string(records.size()) + ", wrong " + std::to_string(wrong) +
      ", connection broken " + std::to_string(broken) + ", queued over the return " +
      std::to_string(queued) + ", drain after the return " + std::to_string(drain) +
      " s, longest wait past the fault " + std::to_string(longest_past_fault) + " s, stop took " +
      std::to_string(Seconds(stopped - stopping)) + " s, start (until accepting) " +
      std::to_string(Seconds(back - starting)) + " s; errors:" + error_list;
  std::cout << "[ figures  ] " << figures << "\n";
  RecordProperty("figures", figures);

  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(broken, 0);
  // Every client was waiting for the database when it came back (a dataset request queued).
  EXPECT_EQ(queued, kClients) << figures;
  // The goal is 2 s; 10 s still tells a slow, shared machine from a hang.
  EXPECT_LT(drain, 10.0) << figures;
  EXPECT_LT(longest_past_fault, 10.0) << figures;
  // Only the statements running when the server went down may fail, with its error.
  int error_count = 0;
  for (const auto& [text, count] : errors) error_count += count;
  EXPECT_LE(error_count, kClients) << figures;
  EXPECT_GT(records.size(), 100u) << figures;
}

}  // namespace
}  // namespace zem
