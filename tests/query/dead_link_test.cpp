// A link whose network path dies without a word (a host gone, a cable pulled). The test server
// runs in a network namespace of the test's own, reached over a veth pair that the test takes
// down and brings up again. Without keepalive and TCP_USER_TIMEOUT such a request would hold
// GlobalQueryLock for many minutes; with them it fails after DeadLinkSeconds. Skipped where
// network namespaces cannot be made (they need root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "query/connection_settings.h"
#include "query/request_gate.h"
#include "query/shared_connection.h"
#include "support/fault_proxy.h"
#include "support/log_capture.h"
#include "support/shell.h"
#include "support/tcp_connect.h"
#include "support/test_database.h"

namespace zem {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Shell;

// What one run of the test makes, all named after its process id: a network namespace, a veth
// pair with a /30 network of 10.251.0.0/16 (the test's side .1, the namespace's .2), a server
// folder, and a route of last resort for that network that discards every packet, so that while
// the path is cut (the veth's own route gone) nothing for the server leaves by the default route.
struct Layout {
  explicit Layout(int pid)
      : namespace_name("zem-deadlink-" + std::to_string(pid)),
        near("zdl" + std::to_string(pid) + "a"),
        far("zdl" + std::to_string(pid) + "b"),
        dir(fs::temp_directory_path() / namespace_name) {
    const int block = pid % 16384;
    const std::string base = "10.251." + std::to_string(block / 64) + ".";
    network = base + std::to_string(block % 64 * 4) + "/30";
    near_address = base + std::to_string(block % 64 * 4 + 1);
    far_address = base + std::to_string(block % 64 * 4 + 2);
  }
  std::string GuardRoute() const { return "blackhole " + network + " metric 4242"; }

  std::string namespace_name;
  std::string near;
  std::string far;
  fs::path dir;
  std::string network;
  std::string near_address;
  std::string far_address;
};

// Removes whatever of layout exists; the rest is no error. Deleting the namespace deletes the
// veth pair with it.
void TearDown(const Layout& layout) {
  Shell(std::string(ZEM_SOURCE_DIR) + "/scripts/test-db.sh stop --dir " + layout.dir.string());
  Shell("ip netns del " + layout.namespace_name);
  Shell("ip route del " + layout.GuardRoute());
  std::error_code ignored;
  fs::remove_all(layout.dir, ignored);
}

// A run that crashed could not tear its layout down: clear those whose process is gone, found by
// their namespaces and their folders.
void TearDownLeftovers() {
  const std::string prefix = "zem-deadlink-";
  std::string names;
  Shell("ip netns list", &names);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), error)) {
    names += " " + entry.path().filename().string();
  }
  std::set<int> gone;
  std::istringstream words(names);
  for (std::string name; words >> name;) {
    if (!name.starts_with(prefix)) continue;
    const std::string pid = name.substr(prefix.size());
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (kill(std::stoi(pid), 0) != 0 && errno == ESRCH) gone.insert(std::stoi(pid));
  }
  for (int pid : gone) TearDown(Layout(pid));
}

// A throwaway server (scripts/test-db.sh) in its own network namespace, behind a veth pair.
class ServerBehindVeth {
 public:
  ServerBehindVeth() : layout_(getpid()) {
    TearDownLeftovers();
    std::string output;
    if (Shell("ip netns add " + layout_.namespace_name, &output) != 0) {
      unavailable_ = "cannot make a network namespace (root needed): " + output;
      return;
    }
    made_ = true;
    const std::string in_namespace = "ip -n " + layout_.namespace_name + " ";
    for (const std::string& step : {
             "ip route add " + layout_.GuardRoute(),
             "ip link add " + layout_.near + " type veth peer name " + layout_.far + " netns " +
                 layout_.namespace_name,
             "ip addr add " + layout_.near_address + "/30 dev " + layout_.near,
             "ip link set " + layout_.near + " up",
             in_namespace + "addr add " + layout_.far_address + "/30 dev " + layout_.far,
             in_namespace + "link set " + layout_.far + " up",
             in_namespace + "link set lo up",
             "ip netns exec " + layout_.namespace_name + " " + ZEM_SOURCE_DIR +
                 "/scripts/test-db.sh start --dir " + layout_.dir.string() +
                 " --port 3306 --bind " + address(),
         }) {
      if (Shell(step, &output) != 0) {
        ADD_FAILURE() << "setting up the server behind a veth pair failed at: " << step << "\n"
                      << output;
        return;
      }
    }
    std::ifstream env(layout_.dir / "env");
    for (std::string line; std::getline(env, line);) {
      const auto equals = line.find('=');
      if (line.starts_with("export ") && equals != std::string::npos) {
        values_[line.substr(7, equals - 7)] = line.substr(equals + 1);
      }
    }
    running_ = true;
  }

  ~ServerBehindVeth() {
    if (made_) TearDown(layout_);
  }

  const std::string& unavailable() const { return unavailable_; }
  bool running() const { return running_; }
  const std::string& address() const { return layout_.far_address; }
  ConnectionSettingsRecord Settings() const {
    return {kDatabaseKindMySQL,
            address(),
            values_.at("ZEM_TEST_DB_NAME"),
            3306,
            values_.at("ZEM_TEST_DB_USER"),
            values_.at("ZEM_TEST_DB_PASSWORD")};
  }

  // A fault proxy in front of the server, on address() and a port of its own, inside the
  // namespace: it is made on a thread that has entered the namespace, so its sockets and its own
  // thread live there and the path to it is the veth pair as well.
  std::unique_ptr<test::FaultProxy> ProxyInFront() const {
    std::unique_ptr<test::FaultProxy> proxy;
    std::thread([&] {
      const std::string path = "/var/run/netns/" + layout_.namespace_name;
      const int handle = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (handle < 0 || setns(handle, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter " << path << ": " << std::strerror(errno);
      } else {
        proxy = std::make_unique<test::FaultProxy>(address(), 3306, address());
      }
      if (handle >= 0) close(handle);
    }).join();
    return proxy;
  }

  // The path dies: packets to the server go nowhere, and nothing tells the link.
  void Cut() { ASSERT_EQ(Shell("ip link set " + layout_.near + " down"), 0); }
  void Restore() { ASSERT_EQ(Shell("ip link set " + layout_.near + " up"), 0); }

 private:
  Layout layout_;
  std::map<std::string, std::string> values_;
  std::string unavailable_;
  bool made_ = false;
  bool running_ = false;
};

// The size of the server's greeting, the first packet of every link: a 4-byte header (3 bytes of
// length, little-endian, and a sequence number) and its payload. 0 when it cannot be read.
std::uint64_t GreetingBytes(const std::string& host, std::uint16_t port) {
  const int fd = test::ConnectTcp(host, port);
  unsigned char header[4];
  std::uint64_t size = 0;
  if (fd >= 0 && recv(fd, header, sizeof header, MSG_WAITALL) == sizeof header) {
    size = 4 + (header[0] | header[1] << 8 | header[2] << 16);
  }
  if (fd >= 0) close(fd);
  return size;
}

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

// The path dies in the middle of the login, after the server's greeting: the login packet has been
// taken and acknowledged on the far side, and the answer never comes. Keepalive is not on the link
// yet; the client library's connect timeout (15 s) bounds every read of the login instead.
TEST(DeadLink, ALoginOnAPathThatDiedFailsAndTheNextAttemptConnects) {
  ServerBehindVeth server;
  if (!server.unavailable().empty()) GTEST_SKIP() << server.unavailable();
  ASSERT_TRUE(server.running());
  const std::unique_ptr<test::FaultProxy> proxy = server.ProxyInFront();
  ASSERT_NE(proxy, nullptr);
  const std::uint64_t greeting = GreetingBytes(server.address(), 3306);
  ASSERT_GT(greeting, 4u);

  test::LogCapture log;
  ConnectionSettingsRecord settings = server.Settings();
  settings.Port = proxy->port();
  test::UseConnectionSettings(settings);
  {
    std::lock_guard lock(GlobalQueryLock());
    CreateGlobalConnection();
  }
  proxy->StallAfter(test::FaultProxy::kToClient,
                    proxy->Bytes(test::FaultProxy::kToClient) + greeting);
  auto request = std::async(std::launch::async, Outcome, std::string("SELECT 1 AS one"));
  ASSERT_TRUE(proxy->WaitForStall(20s)) << log.Dump();
  std::this_thread::sleep_for(500ms);  // the login packet reaches the proxy
  server.Cut();

  // Bounded: after 25 s the path comes back and the stalled login goes through, so a login that
  // waits without a limit succeeds in the end instead of failing here.
  const auto cut = std::chrono::steady_clock::now();
  bool failed = false;
  while (!failed && std::chrono::steady_clock::now() - cut < 25s) {
    std::this_thread::sleep_for(100ms);
    for (const std::string& line : log.Texts()) {
      failed |= line.starts_with("Lost connection to server at 'reading authorization packet'");
    }
  }
  server.Restore();
  proxy->Pass();
  EXPECT_TRUE(failed) << "the login did not fail on the dead path\n" << log.Dump();

  // The worker tries again once the path is back, and the request is served.
  ASSERT_EQ(request.wait_for(30s), std::future_status::ready) << log.Dump();
  EXPECT_EQ(request.get(), "") << log.Dump();
  EXPECT_EQ(log.StartingWith("Connecting to mysql : " + server.address() + " OK").size(), 1u)
      << log.Dump();
}

}  // namespace
}  // namespace zem
