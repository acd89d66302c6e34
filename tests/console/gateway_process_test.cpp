// The zem-gateway program as a process: started with a settings file of the test's own, against
// the test MariaDB server, reached over TCP with GatewayClient, stopped by a signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/gateway_client.h"
#include "console/scratch_folder.h"
#include "support/test_database.h"

extern char** environ;

namespace zem {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kUser[] = "zem";
constexpr char kPassword[] = "process-test-password";
// Start-up connects to the database before the server listens; generous, but bounded.
constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 30s;

// This process's environment with XDG_CONFIG_HOME set to config_home, so that the gateway's
// settings store goes to the test's folder, never into the user's own.
std::vector<std::string> EnvironmentWithConfigHome(const std::filesystem::path& config_home) {
  constexpr std::string_view kName = "XDG_CONFIG_HOME=";
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!std::string_view(*variable).starts_with(kName)) variables.emplace_back(*variable);
  }
  variables.push_back(std::string(kName) + config_home.string());
  return variables;
}

// One run of zem-gateway with its standard output and error read through pipes.
class GatewayProcess {
 public:
  GatewayProcess(const std::vector<std::string>& arguments,
                 const std::filesystem::path& config_home) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> all{ZEM_GATEWAY_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = EnvironmentWithConfigHome(config_home);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    int status = posix_spawn(&pid_, ZEM_GATEWAY_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (status != 0) {
      ADD_FAILURE() << "cannot start " << ZEM_GATEWAY_PATH;
      pid_ = -1;
    }
  }

  ~GatewayProcess() {
    if (pid_ > 0 && !exit_status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Reads standard output until a line holds needle or limit passes; true when one did.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !ReadSome(50ms)) {
        if (out_.find(needle) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (Exited()) return out_.find(needle) != std::string::npos;
      }
    }
    return true;
  }

  // Waits for the process to end (reading its output meanwhile) and returns its wait status, or
  // nothing when it is still running after limit.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Exited()) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      ReadSome(50ms);
    }
    while (ReadSome(0ms)) {
    }
    return exit_status_;
  }

  void Signal(int number) { kill(pid_, number); }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  std::vector<std::string> OutputLines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  bool Exited() {
    if (exit_status_) return true;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) exit_status_ = status;
    return exit_status_.has_value();
  }

  // Reads what is ready on either pipe, waiting up to wait; true when something was read.
  bool ReadSome(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) return false;
    bool any = false;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        any = true;
      }
    }
    return any;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> exit_status_;
};

// A settings file that points the gateway at database on the test server, keeps every datagram
// on loopback and sets a gateway password of its own (so no warning about the built-in one).
std::filesystem::path WriteSettings(const test::ScratchFolder& folder, const std::string& database,
                                    int gateway_port) {
  test::ServerAddress server = test::TestServerFromEnvironment();
  std::ostringstream ini;
  ini << "[DB]\nIP_ADDRESS=" << server.host << "\nDATABASE=" << database
      << "\nUSERNAME=" << server.user << "\nPASSWORD=" << server.password
      << "\nPORT=" << server.port << "\n\n[Gateway]\nPort=" << gateway_port
      << "\nUserName=" << kUser << "\nPassword=" << kPassword
      << "\n\n[RemoteLog]\nHost=127.0.0.1\n\n[Discovery]\nBroadcastAddress=127.255.255.255\n";
  std::filesystem::path path = folder / "zem-gateway.ini";
  test::WriteWholeFile(path, ini.str());
  return path;
}

std::string ListeningLine(int port) { return "Gateway listening on port " + std::to_string(port); }

TEST(GatewayProcess, LogsStartUpWithTimeStampsAndServesCalls) {
  test::ScratchDatabase database;
  database.Exec(
      "CREATE TABLE patient (hn INT PRIMARY KEY, name VARCHAR(40) NULL);"
      "INSERT INTO patient VALUES (1, 'Somchai'), (2, NULL)");
  test::ScratchFolder folder;
  int port = test::FreeLoopbackPort();
  GatewayProcess gateway(
      {"--headless", "--config", WriteSettings(folder, database.name(), port).string()},
      folder / "config");
  ASSERT_TRUE(gateway.WaitForOutput(ListeningLine(port), kStartLimit))
      << gateway.out() << gateway.err();

  GatewayClient client("127.0.0.1", static_cast<std::uint16_t>(port), kUser, kPassword);
  EXPECT_EQ(client.EchoString("hello gateway"), "hello gateway");
  std::string packet = client.Kelto_GetDataset("SELECT hn, name FROM patient ORDER BY hn");
  EXPECT_THAT(packet, HasSubstr("Somchai"));
  client.Close();

  gateway.Signal(SIGTERM);
  std::optional<int> status = gateway.WaitForExit(kStopLimit);
  ASSERT_TRUE(status) << "still running after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << gateway.err();

  // Every line: "yyyy-mm-dd hh:nn:ss.zzz " and the log line.
  const std::regex stamped(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (.*))");
  std::vector<std::string> texts;
  for (const std::string& line : gateway.OutputLines()) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, stamped)) << "not stamped: " << line;
    texts.push_back(match[2]);
  }
  test::ServerAddress server = test::TestServerFromEnvironment();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Application Start");
  EXPECT_THAT(texts, ::testing::Contains("MySQL : " + server.host + ":" + database.name() + ":" +
                                         server.user));
  EXPECT_THAT(texts, ::testing::Contains("Test connection to : " + server.host + "/" +
                                         database.name() + "@" + server.user));
  EXPECT_THAT(texts, ::testing::Contains(::testing::StartsWith("Test success : ")));
  EXPECT_THAT(texts, ::testing::Contains(ListeningLine(port)));
  EXPECT_THAT(texts,
              ::testing::Contains("Kelto_GetDataSet:SELECT hn, name FROM patient ORDER BY hn"));
  EXPECT_EQ(texts.back(), "Gateway stopped");
  // The database password never shows.
  EXPECT_THAT(gateway.out(), ::testing::Not(HasSubstr(server.password)));

  // The data module is created once the server listens, before the stop signal, and makes its
  // settings store under the configuration folder it was given.
  const auto at = [&texts](const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) - texts.begin();
  };
  const auto datamodule = at("TZEMApplicationDatamodule.DataModuleCreate");
  EXPECT_LT(datamodule, static_cast<std::ptrdiff_t>(texts.size()));
  EXPECT_LT(at(ListeningLine(port)), datamodule);
  const auto stopping =
      std::find_if(texts.begin(), texts.end(),
                   [](const std::string& text) { return text.starts_with("Gateway stopping"); }) -
      texts.begin();
  EXPECT_LT(datamodule, stopping);
  const std::string store =
      test::ReadWholeFile(folder / "config" / "zem-gateway" / "Documents" / "AppConfig.sqlite");
  EXPECT_TRUE(store.starts_with(std::string("SQLite format 3\0", 16))) << "no settings store";
}

// A stop signal while a request runs: the request still gets its answer, then the process ends
// with status 0.
TEST(GatewayProcess, StopSignalLetsTheRequestInFlightFinish) {
  for (int stop_signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(stop_signal));
    test::ServerAddress server = test::TestServerFromEnvironment();
    test::ScratchFolder folder;
    int port = test::FreeLoopbackPort();
    GatewayProcess gateway(
        {"--headless", "--config", WriteSettings(folder, server.database, port).string()},
        folder / "config");
    ASSERT_TRUE(gateway.WaitForOutput(ListeningLine(port), kStartLimit))
        << gateway.out() << gateway.err();

    GatewayClient client("127.0.0.1", static_cast<std::uint16_t>(port), kUser, kPassword);
    std::string packet;
    std::string failure;
    std::thread request([&] {
      try {
        packet = client.Kelto_GetDataset("SELECT SLEEP(2) AS slept");
      } catch (const std::exception& error) {
        failure = error.what();
      }
    });
    // The gateway logs the statement as it takes the request.
    bool taken = gateway.WaitForOutput("Kelto_GetDataSet:SELECT SLEEP(2) AS slept", kStartLimit);
    gateway.Signal(stop_signal);
    request.join();
    ASSERT_TRUE(taken) << gateway.out();
    EXPECT_EQ(failure, "");
    EXPECT_THAT(packet, HasSubstr("slept"));

    std::optional<int> status = gateway.WaitForExit(kStopLimit);
    ASSERT_TRUE(status) << "still running after the stop signal";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << gateway.err();
    EXPECT_THAT(gateway.out(), HasSubstr("Gateway stopped"));
  }
}

TEST(GatewayProcess, PortInUseEndsTheProcessWithAClearMessage) {
  // Another listener holds the port on every IPv4 address.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int port = ntohs(address.sin_port);

  test::ServerAddress server = test::TestServerFromEnvironment();
  test::ScratchFolder folder;
  GatewayProcess gateway(
      {"--headless", "--config", WriteSettings(folder, server.database, port).string()},
      folder / "config");
  std::optional<int> status = gateway.WaitForExit(kStartLimit);
  close(holder);
  ASSERT_TRUE(status) << "still running with its port taken";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_THAT(gateway.err(),
              HasSubstr("zem-gateway: cannot listen on port " + std::to_string(port) + ": "));
  EXPECT_THAT(gateway.out(), ::testing::Not(HasSubstr(ListeningLine(port))));
}

}  // namespace
}  // namespace zem
