// A link whose network path dies without a word (a host gone, a cable pulled). The test server
// runs in a network namespace of the test's own, reached over a veth pair that the test takes
// down and brings up again. Without keepalive and TCP_USER_TIMEOUT such a request would hold
// GlobalQueryLock for many minutes; with them it fails after DeadLinkSeconds. Skipped where
// network namespaces cannot be made (they need root).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "query/connection_settings.h"
#include "query/request_gate.h"
#include "query/shared_connection.h"
#include "support/log_capture.h"
#include "support/test_database.h"

namespace zem {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a shell command; returns its exit status and puts its output into output.
int Shell(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return status;
}

// A route of last resort for the test's subnet that discards every packet: while the path is cut
// (the veth's own route gone), nothing for the server leaves by the default route.
std::string GuardRoute(const std::string& subnet) {
  return "blackhole " + subnet + "0/30 metric 4242";
}

// A throwaway server (scripts/test-db.sh) in its own network namespace, behind a veth pair:
// 10.251.N.1 on the test's side, 10.251.N.2 in the namespace.
class ServerBehindVeth {
 public:
  ServerBehindVeth()
      : id_(std::to_string(getpid())),
        namespace_("zem-deadlink-" + id_),
        near_("zdl" + id_ + "a"),
        far_("zdl" + id_ + "b"),
        subnet_("10.251." + std::to_string(getpid() % 250) + "."),
        dir_(fs::temp_directory_path() / ("zem-deadlink-" + id_)) {
    std::string output;
    if (Shell("ip netns add " + namespace_, &output) != 0) {
      unavailable_ = "cannot make a network namespace (root needed): " + output;
      return;
    }
    made_namespace_ = true;
    if (Shell("ip route add " + GuardRoute(subnet_), &output) != 0) {
      ADD_FAILURE() << "cannot add the guard route: " << output;
      return;
    }
    guarded_ = true;
    const std::string in_namespace = "ip -n " + namespace_ + " ";
    for (const std::string& step : {
             "ip link add " + near_ + " type veth peer name " + far_ + " netns " + namespace_,
             "ip addr add " + subnet_ + "1/30 dev " + near_,
             "ip link set " + near_ + " up",
             in_namespace + "addr add " + subnet_ + "2/30 dev " + far_,
             in_namespace + "link set " + far_ + " up",
             in_namespace + "link set lo up",
             "ip netns exec " + namespace_ + " " + ZEM_SOURCE_DIR +
                 "/scripts/test-db.sh start --dir " + dir_.string() + " --port 3306 --bind " +
                 subnet_ + "2",
         }) {
      if (Shell(step, &output) != 0) {
        ADD_FAILURE() << "setting up the server behind a veth pair failed at: " << step << "\n"
                      << output;
        return;
      }
    }
    std::ifstream env(dir_ / "env");
    for (std::string line; std::getline(env, line);) {
      const auto equals = line.find('=');
      if (line.starts_with("export ") && equals != std::string::npos) {
        values_[line.substr(7, equals - 7)] = line.substr(equals + 1);
      }
    }
    running_ = true;
  }

  ~ServerBehindVeth() {
    // Stopping a server that did not start is no error.
    if (made_namespace_) {
      Shell(std::string(ZEM_SOURCE_DIR) + "/scripts/test-db.sh stop --dir " + dir_.string());
    }
    // Deleting the namespace deletes the veth pair with it.
    if (made_namespace_) Shell("ip netns del " + namespace_);
    if (guarded_) Shell("ip route del " + GuardRoute(subnet_));
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  const std::string& unavailable() const { return unavailable_; }
  bool running() const { return running_; }
  std::string address() const { return subnet_ + "2"; }
  ConnectionSettingsRecord Settings() const {
    return {kDatabaseKindMySQL,
            address(),
            values_.at("ZEM_TEST_DB_NAME"),
            3306,
            values_.at("ZEM_TEST_DB_USER"),
            values_.at("ZEM_TEST_DB_PASSWORD")};
  }

  // The path dies: packets to the server go nowhere, and nothing tells the link.
  void Cut() { ASSERT_EQ(Shell("ip link set " + near_ + " down"), 0); }
  void Restore() { ASSERT_EQ(Shell("ip link set " + near_ + " up"), 0); }

 private:
  std::string id_;
  std::string namespace_;
  std::string near_;
  std::string far_;
  std::string subnet_;
  fs::path dir_;
  std::map<std::string, std::string> values_;
  std::string unavailable_;
  bool made_namespace_ = false;
  bool guarded_ = false;
  bool running_ = false;
};

// The outcome of one request: its error text, or "" when it succeeded.
std::string Outcome(const std::string& statement) {
  try {
    RequestDataSet(statement);
    return "";
  } catch (const std::exception& error) {
    return error.what();
  }
}

TEST(DeadLink, ARequestOnAPathThatDiedFailsInsteadOfHanging) {
  ServerBehindVeth server;
  if (!server.unavailable().empty()) GTEST_SKIP() << server.unavailable();
  ASSERT_TRUE(server.running());
  test::LogCapture log;
  test::UseConnectionSettings(server.Settings());
  {
    // A dead link fails after 2 + 1 * 3 = 5 seconds.
    std::lock_guard lock(GlobalQueryLock());
    CreateGlobalConnection();
    MySQLConnectionProperties& p = GlobalMyQueryFetchThreadConnection()->Properties();
    p.KeepAliveIdleSeconds = 2;
    p.KeepAliveIntervalSeconds = 1;
    p.KeepAliveProbes = 3;
  }
  ASSERT_EQ(Outcome("SELECT 1 AS one"), "");

  struct Case {
    const char* name;
    const char* statement;
    bool cut_while_running;  // else cut while the link is idle, then send
  };
  const Case cases[] = {
      // Nothing is in flight: keepalive probes find the dead path.
      {"the path dies during a slow statement", "SELECT SLEEP(30) AS slept", true},
      // The statement is in flight and never acknowledged: TCP_USER_TIMEOUT gives up.
      {"the path died while the link was idle", "SELECT 2 AS two", false},
  };
  for (const Case& c : cases) {
    const size_t started = log.StartingWith("TMyQueryFetchThread.Execute:").size();
    if (!c.cut_while_running) server.Cut();
    auto request = std::async(std::launch::async, Outcome, std::string(c.statement));
    if (c.cut_while_running) {
      for (int i = 0;
           i < 1000 && log.StartingWith("TMyQueryFetchThread.Execute:").size() == started; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(500ms);  // the statement is on its way
      server.Cut();
    }
    // Bounded: after 20 s the path comes back, and a link that did not give up then finishes its
    // statement and succeeds, which fails the test below.
    request.wait_for(20s);
    server.Restore();
    const std::string error = request.get();
    EXPECT_EQ(error, "Lost connection to server during query") << c.name << "\n" << log.Dump();

    // The next request opens a new link.
    const size_t opened =
        log.StartingWith("Connecting to mysql : " + server.address() + " OK").size();
    EXPECT_EQ(Outcome("SELECT 3 AS three"), "") << c.name << "\n" << log.Dump();
    EXPECT_EQ(log.StartingWith("Connecting to mysql : " + server.address() + " OK").size(),
              opened + 1)
        << c.name << "\n"
        << log.Dump();
  }
}

}  // namespace
}  // namespace zem
