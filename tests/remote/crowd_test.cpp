// The real zem-gateway program under a crowd of clients, against the real test database: 2,000
// connections held at once (logged in and idle, sending a call one byte a second, never finishing
// the login) while 16 clients keep calling; the connection limit; the limit on open files. Each
// gateway starts through prlimit with the soft limit on open files that fresh machines give a
// process (1024), as a service would.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/gateway_client.h"
#include "remote/compression_filter.h"
#include "remote/envelope.h"
#include "remote/frame.h"
#include "support/gateway_process.h"
#include "support/scratch_folder.h"
#include "support/tcp_connect.h"
#include "support/test_database.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kUser[] = "zem";
constexpr char kPassword[] = "ward-7-password";
constexpr char kPrlimit[] = "/usr/bin/prlimit";
constexpr rlim_t kFreshMachineSoftLimit = 1024;

constexpr int kIdleClients = 1000;
constexpr int kSlowSenders = 500;
constexpr int kStalledLogins = 500;
constexpr int kCrowd = kIdleClients + kSlowSenders + kStalledLogins;
constexpr int kHealthyClients = 16;
constexpr int kLoginTimeoutSeconds = 20;
// Each healthy client makes at least this many rounds, and goes on until the slow senders have
// sent this many bytes each, so that its calls and theirs overlap.
constexpr int kHealthyRounds = 20;
constexpr int kSlowBytesDuringTheCalls = 5;

// Waits, a little at a time, until done() holds or limit passes; true when it holds.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

rlimit FileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit;
}

// This process holds one descriptor per connection of the crowd too. The soft limit is raised while
// the object lives and put back after, so that the test leaves the process as it found it; declare
// it before anything that holds descriptors.
class RaisedOwnFileLimit {
 public:
  explicit RaisedOwnFileLimit(rlim_t needed) : before_(FileLimit()) {
    rlimit limit = before_;
    if (limit.rlim_cur >= needed) return;
    EXPECT_GE(limit.rlim_max, needed)
        << "the test needs " << needed << " open files; the hard limit is " << limit.rlim_max;
    limit.rlim_cur = std::min(needed, limit.rlim_max);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ~RaisedOwnFileLimit() { setrlimit(RLIMIT_NOFILE, &before_); }
  RaisedOwnFileLimit(const RaisedOwnFileLimit&) = delete;
  RaisedOwnFileLimit& operator=(const RaisedOwnFileLimit&) = delete;

 private:
  const rlimit before_;
};

// The gateway as a child process, started through prlimit with the given limits on open files.
class LimitedGateway {
 public:
  LimitedGateway(const std::string& database, const std::string& gateway_extra, rlim_t soft,
                 rlim_t hard)
      : port_(test::FreeLoopbackPort()) {
    const std::filesystem::path ini =
        test::WriteGatewaySettings(folder_, {.database = database,
                                             .gateway_port = port_,
                                             .user = kUser,
                                             .password = kPassword,
                                             .gateway_extra = gateway_extra});
    process_.emplace(
        kPrlimit,
        std::vector<std::string>{"--nofile=" + std::to_string(soft) + ":" + std::to_string(hard),
                                 "--", ZEM_GATEWAY_PATH, "--headless", "--config", ini.string()},
        folder_ / "config");
    EXPECT_TRUE(process_->WaitForOutput(test::ListeningLine(port_), 30s))
        << process_->out() << process_->err();
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  pid_t pid() const { return process_->pid(); }
  test::GatewayProcess& process() { return *process_; }
  std::unique_ptr<GatewayClient> Client() const {
    return std::make_unique<GatewayClient>("127.0.0.1", port(), kUser, kPassword);
  }

  // SIGTERM, then the exit; the log is complete afterwards.
  void Stop() {
    process_->Signal(SIGTERM);
    const std::optional<int> status = process_->WaitForExit(60s);
    ASSERT_TRUE(status) << "the gateway did not stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << process_->err();
  }

  // The lines of the log that hold text.
  std::vector<std::string> LinesWith(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : process_->OutputLines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  test::ScratchFolder folder_;
  int port_;
  std::optional<test::GatewayProcess> process_;
};

// A line of /proc/PID/status, such as "Threads", as a number; -1 when the process is gone.
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Sockets the process holds open.
int SocketCount(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return -1;
  int sockets = 0;
  while (const dirent* entry = readdir(directory)) {
    char target[64] = {};
    const std::string path = folder + "/" + entry->d_name;
    if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).starts_with("socket:")) {
      ++sockets;
    }
  }
  closedir(directory);
  return sockets;
}

// The soft and hard "Max open files" of /proc/PID/limits.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// A client connection on raw bytes, to do what GatewayClient would not: stop half way.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port)
      : fd_(test::ConnectTcp("127.0.0.1", port)), connected_(fd_ >= 0) {}
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool Write(std::string_view bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  static std::string FrameOf(const Message& message) {
    return Frame(CompressionFilter().EncodeBlock(EncodeMessage(message)), kDefaultMaxFrameBytes);
  }
  bool Login() {
    ConnectMessage connect;
    connect.DSAuthenticationUser = kUser;
    connect.DSAuthenticationPassword = kPassword;
    if (!Write(FrameOf(connect))) return false;
    const std::optional<Message> reply = Read(20s);
    return reply && std::holds_alternative<ConnectedMessage>(*reply);
  }
  // The next message, or nothing when the connection closed or limit passed.
  std::optional<Message> Read(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    char buffer[4096];
    while (true) {
      if (auto block = reader_.Next()) {
        return DecodeMessage(CompressionFilter().DecodeBlock(std::move(*block)));
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) != 1) {
        return std::nullopt;
      }
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return std::nullopt;
      reader_.Feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }
  // True when the server closes the connection within limit.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    pollfd entry{fd_, POLLIN, 0};
    char byte;
    return poll(&entry, 1, static_cast<int>(limit.count())) == 1 && recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  FrameReader reader_{kDefaultMaxFrameBytes};
};

std::string LoginTimeoutMessage(int seconds) {
  return "No whole connect message arrived within " + std::to_string(seconds * 1000) +
         " ms ([Gateway] LoginTimeout), so the connection is closed.";
}

// The number in a summary line "SUBJECT: N more in the last S s...".
long SummaryCount(const std::string& line) {
  static const std::regex kCount(": ([0-9]+) more in the last [0-9]+ s");
  std::smatch match;
  return std::regex_search(line, match, kCount) ? std::stol(match[1]) : -1;
}

class CrowdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.Exec(
        "CREATE TABLE ward (id INT PRIMARY KEY, name VARCHAR(20)); "
        "INSERT INTO ward SELECT seq, CONCAT('bed ', seq) FROM seq_1_to_50");
  }
  test::ScratchDatabase db;
};

TEST_F(CrowdTest, TwoThousandConnectionsAreHeldWhileSixteenClientsKeepBeingServed) {
  const RaisedOwnFileLimit file_limit(kCrowd + kHealthyClients + 256);
  LimitedGateway gateway(db.name(), "LoginTimeout=" + std::to_string(kLoginTimeoutSeconds) + "\n",
                         kFreshMachineSoftLimit, FileLimit().rlim_max);
  const std::string kSql = "SELECT id, name FROM ward ORDER BY id";
  const std::string expected_packet = gateway.Client()->Kelto_GetDataset(kSql);
  ASSERT_NE(expected_packet.find("name=\"bed 50\""), std::string::npos) << expected_packet;

  // The crowd: logged-in clients that stay idle, logged-in clients that send a call one byte a
  // second, and connections that never finish their login.
  std::vector<std::unique_ptr<GatewayClient>> idle;
  for (int i = 0; i < kIdleClients; ++i) idle.push_back(gateway.Client());
  std::vector<std::unique_ptr<RawConnection>> slow;
  std::vector<std::string> slow_calls;
  for (int i = 0; i < kSlowSenders; ++i) {
    slow.push_back(std::make_unique<RawConnection>(gateway.port()));
    ASSERT_TRUE(slow.back()->Login()) << "slow sender " << i;
    slow_calls.push_back(RawConnection::FrameOf(
        CallMessage{7, "TServerMethods1", "EchoString", {"slow sender " + std::to_string(i)}}));
  }
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < kStalledLogins; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(gateway.port()));
    ASSERT_TRUE(stalled.back()->connected()) << "stalled login " << i;
    ASSERT_TRUE(stalled.back()->Write(std::string("\0\0\0", 3)));  // a frame header begun
  }
  // Held at once: the gateway has a socket for each (the login timeout is far off yet).
  EXPECT_TRUE(WaitUntil([&] { return SocketCount(gateway.pid()) >= kCrowd; }, 30s))
      << SocketCount(gateway.pid()) << " sockets";
  const long threads_with_the_crowd = ProcStatus(gateway.pid(), "Threads");
  EXPECT_GE(threads_with_the_crowd, kCrowd);

  // One byte a second to every slow sender, never the last byte of its call.
  std::atomic<int> slow_bytes_sent{0};
  std::atomic<bool> calls_done{false};
  std::thread dribbler([&] {
    const std::size_t shortest =
        std::min_element(slow_calls.begin(), slow_calls.end(), [](const auto& a, const auto& b) {
          return a.size() < b.size();
        })->size();
    for (std::size_t sent = 0; sent + 1 < shortest && !calls_done; ++sent) {
      for (int i = 0; i < kSlowSenders; ++i) {
        if (!slow[i]->Write(slow_calls[i].substr(sent, 1))) return;
      }
      slow_bytes_sent = static_cast<int>(sent + 1);
      std::this_thread::sleep_for(1s);
    }
  });

  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::atomic<int> calls_made{0};
  std::vector<std::thread> healthy;
  for (int c = 0; c < kHealthyClients; ++c) {
    healthy.emplace_back([&, c] {
      try {
        const std::unique_ptr<GatewayClient> client = gateway.Client();
        for (int round = 0;
             round < kHealthyRounds || (slow_bytes_sent < kSlowBytesDuringTheCalls && round < 5000);
             ++round) {
          const std::string text =
              "client " + std::to_string(c) + " round " + std::to_string(round);
          if (client->EchoString(text) != text)
            throw std::runtime_error("EchoString: another text");
          if (client->Kelto_GetDataset(kSql) != expected_packet) {
            throw std::runtime_error("Kelto_GetDataset: another packet");
          }
          calls_made += 2;
        }
      } catch (const std::exception& error) {
        std::lock_guard lock(failures_mutex);
        failures.push_back("healthy client " + std::to_string(c) + ": " + error.what());
      }
    });
  }
  for (std::thread& thread : healthy) thread.join();
  calls_done = true;
  dribbler.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GE(calls_made, kHealthyClients * kHealthyRounds * 2);
  EXPECT_GE(slow_bytes_sent, kSlowBytesDuringTheCalls);

  // The slow senders were held all along: the rest of each call is answered.
  const int sent = slow_bytes_sent;
  for (int i = 0; i < kSlowSenders; ++i) {
    SCOPED_TRACE("slow sender " + std::to_string(i));
    ASSERT_TRUE(slow[i]->Write(std::string_view(slow_calls[i]).substr(sent)));
    const std::optional<Message> reply = slow[i]->Read(20s);
    ASSERT_TRUE(reply && std::holds_alternative<ResultMessage>(*reply));
    EXPECT_EQ(std::get<ResultMessage>(*reply).value, "slow sender " + std::to_string(i));
  }
  // The stalled logins end by the login timeout, each with the message, then closed.
  const auto stalled_limit = std::chrono::seconds(kLoginTimeoutSeconds + 40);
  for (int i = 0; i < kStalledLogins; ++i) {
    SCOPED_TRACE("stalled login " + std::to_string(i));
    const std::optional<Message> reply = stalled[i]->Read(stalled_limit);
    ASSERT_TRUE(reply && std::holds_alternative<ErrorMessage>(*reply));
    EXPECT_EQ(std::get<ErrorMessage>(*reply).message, LoginTimeoutMessage(kLoginTimeoutSeconds));
    EXPECT_TRUE(stalled[i]->ClosedWithin(20s));
  }

  // Released: the gateway still serves, and the threads of the crowd end.
  idle.clear();
  slow.clear();
  stalled.clear();
  const std::unique_ptr<GatewayClient> after = gateway.Client();
  EXPECT_EQ(after->EchoString("after the crowd"), "after the crowd");
  EXPECT_EQ(after->Kelto_GetDataset(kSql), expected_packet);
  EXPECT_TRUE(WaitUntil([&] { return ProcStatus(gateway.pid(), "Threads") < 100; }, 30s))
      << ProcStatus(gateway.pid(), "Threads") << " threads; " << threads_with_the_crowd
      << " with the crowd";
  gateway.Stop();

  // 500 logins timed out: one line of their own, then counts.
  const std::vector<std::string> own_lines =
      gateway.LinesWith("closed: " + LoginTimeoutMessage(kLoginTimeoutSeconds));
  EXPECT_EQ(own_lines.size(), 1u);
  long counted = 0;
  const std::vector<std::string> summaries =
      gateway.LinesWith("Connections closed by [Gateway] LoginTimeout (" +
                        std::to_string(kLoginTimeoutSeconds * 1000) + " ms): ");
  for (const std::string& line : summaries) counted += SummaryCount(line);
  EXPECT_EQ(counted, kStalledLogins - 1) << ::testing::PrintToString(summaries);
  EXPECT_LE(summaries.size(), 2u);
  EXPECT_TRUE(gateway.LinesWith("refused").empty());
  EXPECT_TRUE(gateway.LinesWith("cannot accept").empty());
}

TEST_F(CrowdTest, ConnectionsBeyondTheLimitAreRefusedAndABurstIsLoggedOnce) {
  constexpr int kLimit = 4;
  constexpr int kBurst = 50;
  LimitedGateway gateway(db.name(), "MaxConnections=" + std::to_string(kLimit) + "\n",
                         kFreshMachineSoftLimit, FileLimit().rlim_max);
  const std::string refusal = "The gateway serves at most " + std::to_string(kLimit) +
                              " connections at once ([Gateway] MaxConnections) and all are in "
                              "use; try again later.";
  std::vector<std::unique_ptr<GatewayClient>> held;
  for (int i = 0; i < kLimit; ++i) held.push_back(gateway.Client());
  for (int i = 0; i < kBurst; ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i));
    try {
      gateway.Client();
      ADD_FAILURE() << "a connection beyond the limit was served";
    } catch (const GatewayError& error) {
      EXPECT_EQ(error.what(), refusal);
    }
  }
  EXPECT_EQ(held.front()->EchoString("still served"), "still served");

  // One connection fewer: the count of the burst is logged at once, and a client gets in.
  held.pop_back();
  const std::string summary = "Connections refused by [Gateway] MaxConnections (" +
                              std::to_string(kLimit) + "): " + std::to_string(kBurst - 1) +
                              " more in the last ";
  EXPECT_TRUE(gateway.process().WaitForOutput(summary, 20s)) << gateway.process().out();
  EXPECT_TRUE(WaitUntil(
      [&] {
        try {
          held.push_back(gateway.Client());
          return true;
        } catch (const GatewayError&) {
          return false;  // the released connection's thread has not finished yet
        }
      },
      20s));
  EXPECT_EQ(held.back()->EchoString("in again"), "in again");
  gateway.Stop();

  const std::vector<std::string> own_lines = gateway.LinesWith(" refused: " + refusal);
  ASSERT_EQ(own_lines.size(), 1u) << gateway.process().out();
  EXPECT_TRUE(std::regex_search(
      own_lines[0],
      std::regex(
          "^[-0-9]+ [:.0-9]+ Connection from (127\\.0\\.0\\.1|\\[::ffff:127\\.0\\.0\\.1\\]):[0-9]+ "
          "refused: ")))
      << own_lines[0];
  const std::vector<std::string> summaries =
      gateway.LinesWith("Connections refused by [Gateway] MaxConnections");
  ASSERT_EQ(summaries.size(), 1u) << gateway.process().out();
  EXPECT_TRUE(summaries[0].ends_with(" s; now below the limit.")) << summaries[0];
}

TEST_F(CrowdTest, TheGatewayRaisesItsOpenFileLimitAndSaysWhenItIsTooLow) {
  const rlim_t hard = FileLimit().rlim_max;
  ASSERT_GT(hard, kFreshMachineSoftLimit);
  struct Case {
    const char* name;
    rlim_t soft;
    rlim_t hard;
    std::string max_connections;  // [Gateway] MaxConnections; empty: the default
    std::string expected_soft;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"a fresh machine's soft limit is raised to the hard one", kFreshMachineSoftLimit, hard, "",
       std::to_string(hard), std::nullopt},
      {"a hard limit too low for the default 2048 connections", 256, 256, "", "256",
       "The gateway may have 256 files open at once (RLIMIT_NOFILE, hard limit 256), fewer than "
       "the 2112 that [Gateway] MaxConnections (2048) needs, so connections beyond that cannot "
       "be accepted; raise the hard limit (LimitNOFILE= in the systemd unit, or ulimit -Hn) or "
       "lower MaxConnections."},
      {"a hard limit enough for fewer connections", 128, 256, "MaxConnections=150\n", "256",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedGateway gateway(db.name(), c.max_connections, c.soft, c.hard);
    EXPECT_EQ(OpenFileLimits(gateway.pid()),
              std::make_pair(c.expected_soft, std::to_string(c.hard)));
    const std::unique_ptr<GatewayClient> client = gateway.Client();
    EXPECT_EQ(client->EchoString("served"), "served");
    gateway.Stop();
    const std::vector<std::string> warnings = gateway.LinesWith("RLIMIT_NOFILE");
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1u) << gateway.process().out();
      EXPECT_TRUE(warnings[0].ends_with(*c.warning)) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
  }
}

}  // namespace
}  // namespace zem
