// The zem-gateway program as a process: started with a settings file of the test's own, against
// the test MariaDB server, reached over TCP with GatewayClient, stopped by a signal.
#include "support/gateway_process.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/gateway_client.h"
#include "support/scratch_folder.h"
#include "support/test_database.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The credentials clients must present. They are written into every settings file and used by
// every GatewayClient.
constexpr char kUser[] = "zem";
constexpr char kPassword[] = "process-test-password";
// Start-up connects to the database before the server listens; generous, but bounded.
constexpr auto kStartLimit = 30s;
// Bound on how long a stopped process may take to exit.
constexpr auto kStopLimit = 30s;

// Settings for the given database and TCP port, with no extra [Gateway] lines.
std::filesystem::path WriteSettings(const test::ScratchFolder& folder, const std::string& database,
                                    int gateway_port) {
  return test::WriteGatewaySettings(folder, {.database = database,
                                             .gateway_port = gateway_port,
                                             .user = kUser,
                                             .password = kPassword,
                                             .gateway_extra = ""});
}

// The real program, with its configuration folder in the test's scratch folder.
class GatewayProcess : public test::GatewayProcess {
 public:
  // Runs ZEM_GATEWAY_PATH with folder/"config" as its configuration folder, so the settings store
  // ends up inside the scratch folder.
  GatewayProcess(const test::ScratchFolder& folder, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extra_environment = {})
      : test::GatewayProcess(ZEM_GATEWAY_PATH, arguments, folder / "config", extra_environment) {}
};

using test::ListeningLine;

TEST(GatewayProcess, LogsStartUpWithTimeStampsAndServesCalls) {
  test::ScratchDatabase database;
  // The second row has a NULL name, so the dataset packet carries a null value too.
  database.Exec(
      "CREATE TABLE patient (hn INT PRIMARY KEY, name VARCHAR(40) NULL);"
      "INSERT INTO patient VALUES (1, 'Somchai'), (2, NULL)");
  test::ScratchFolder folder;
  int port = test::FreeLoopbackPort();
  GatewayProcess gateway(
      folder, {"--headless", "--config", WriteSettings(folder, database.name(), port).string()});
  // The listening line appears only once the TCP server listens; on a timeout both output streams
  // are printed.
  ASSERT_TRUE(gateway.WaitForOutput(ListeningLine(port), kStartLimit))
      << gateway.out() << gateway.err();

  GatewayClient client("127.0.0.1", static_cast<std::uint16_t>(port), kUser, kPassword);
  EXPECT_EQ(client.EchoString("hello gateway"), "hello gateway");
  std::string packet = client.Kelto_GetDataset("SELECT hn, name FROM patient ORDER BY hn");
  EXPECT_THAT(packet, HasSubstr("Somchai"));
  client.Close();

  // SIGTERM must end the process with status 0 and the closing log line.
  gateway.Signal(SIGTERM);
  std::optional<int> status = gateway.WaitForExit(kStopLimit);
  ASSERT_TRUE(status) << "still running after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << gateway.err();

  // Every line: "yyyy-mm-dd hh:nn:ss.zzz " and the log line.
  const std::regex stamped(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (.*))");
  std::vector<std::string> texts;
  // Every line must carry the stamp, or the test stops there; texts keeps only what follows the
  // stamp.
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
    // Gives the text's index, or texts.size() when it is absent, hence the EXPECT_LT against size
    // below.
    return std::find(texts.begin(), texts.end(), text) - texts.begin();
  };
  const auto datamodule = at("TZEMApplicationDatamodule.DataModuleCreate");
  EXPECT_LT(datamodule, static_cast<std::ptrdiff_t>(texts.size()));
  // The listening line comes before the data module is created.
  EXPECT_LT(at(ListeningLine(port)), datamodule);
  const auto stopping =
      std::find_if(texts.begin(), texts.end(),
                   [](const std::string& text) { return text.starts_with("Gateway stopping"); }) -
      texts.begin();
  EXPECT_LT(datamodule, stopping);
  const std::string store =
      test::ReadWholeFile(folder / "config" / "zem-gateway" / "Documents" / "AppConfig.sqlite");
  // A SQLite database file starts with the 16-byte header "SQLite format 3" plus its NUL, so this
  // shows a real store was written.
  EXPECT_TRUE(store.starts_with(std::string("SQLite format 3\0", 16))) << "no settings store";
}

// A stop signal while a request runs: the request still gets its answer, then the process ends
// with status 0.
TEST(GatewayProcess, StopSignalLetsTheRequestInFlightFinish) {
  // SIGTERM and SIGINT must behave alike.
  for (int stop_signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(stop_signal));
    test::ServerAddress server = test::TestServerFromEnvironment();
    test::ScratchFolder folder;
    int port = test::FreeLoopbackPort();
    GatewayProcess gateway(
        folder, {"--headless", "--config", WriteSettings(folder, server.database, port).string()});
    ASSERT_TRUE(gateway.WaitForOutput(ListeningLine(port), kStartLimit))
        << gateway.out() << gateway.err();

    GatewayClient client("127.0.0.1", static_cast<std::uint16_t>(port), kUser, kPassword);
    std::string packet;
    std::string failure;
    // The request runs on its own thread, because the main thread must send the signal while the
    // request waits.
    std::thread request([&] {
      try {
        packet = client.Kelto_GetDataset("SELECT SLEEP(2) AS slept");
      } catch (const std::exception& error) {
        failure = error.what();
      }
    });
    // The gateway logs the statement as it takes the request.
    bool taken = gateway.WaitForOutput("Kelto_GetDataSet:SELECT SLEEP(2) AS slept", kStartLimit);
    // Sent only after the statement is logged, so SLEEP(2) is still running when the stop arrives.
    gateway.Signal(stop_signal);
    request.join();
    // Checked only after join, so an ASSERT cannot return with a joinable thread, which would call
    // std::terminate.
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

// A request that outlasts [Gateway] StopSeconds does not keep the process from ending.
TEST(GatewayProcess, AStopAbandonsARequestThatOutlastsStopSeconds) {
  test::ServerAddress server = test::TestServerFromEnvironment();
  test::ScratchFolder folder;
  int port = test::FreeLoopbackPort();
  const auto settings = test::WriteGatewaySettings(folder, {.database = server.database,
                                                            .gateway_port = port,
                                                            .user = kUser,
                                                            .password = kPassword,
                                                            .gateway_extra = "StopSeconds=1\n"});
  GatewayProcess gateway(folder, {"--headless", "--config", settings.string()});
  ASSERT_TRUE(gateway.WaitForOutput(ListeningLine(port), kStartLimit)) << gateway.err();

  GatewayClient client("127.0.0.1", static_cast<std::uint16_t>(port), kUser, kPassword);
  std::string failure;
  std::thread request([&] {
    try {
      // SLEEP(25) outlasts both the one-second StopSeconds and the 15 s wait below.
      client.Kelto_GetDataset("SELECT SLEEP(25) AS slept");
    } catch (const std::exception& error) {
      failure = error.what();
    }
  });
  ASSERT_TRUE(gateway.WaitForOutput("Kelto_GetDataSet:SELECT SLEEP(25)", kStartLimit));
  gateway.Signal(SIGTERM);
  // Long before the statement would end.
  std::optional<int> status = gateway.WaitForExit(15s);
  // Joined after the exit. The process ending closes the connection, so the client call fails and
  // failure is not empty.
  request.join();
  ASSERT_TRUE(status) << "still running after StopSeconds";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_THAT(gateway.out(), HasSubstr("Gateway stopped with requests still in progress after 1 s "
                                       "([Gateway] StopSeconds); they are abandoned"));
  EXPECT_NE(failure, "");
}

// [Gateway] RequestWaitSeconds reaches the requests: with the database down, a request fails once
// it has waited that long, with a message that says so.
TEST(GatewayProcess, RequestWaitSecondsEndsTheWaitForADatabaseThatIsDown) {
  test::ServerAddress server = test::TestServerFromEnvironment();
  test::ScratchFolder folder;
  const int port = test::FreeLoopbackPort();
  // A fresh free port on which nothing listens stands for a database that is down.
  const int closed_port = test::FreeLoopbackPort();  // no database listens there
  const auto settings =
      test::WriteGatewaySettings(folder, {.database = server.database,
                                          .gateway_port = port,
                                          .user = kUser,
                                          .password = kPassword,
                                          .gateway_extra = "RequestWaitSeconds=1\n"});
  // The settings file's [DB] section names the test server; point it at the closed port.
  std::string text = test::ReadWholeFile(settings);
  const std::string server_port = "PORT=" + std::to_string(server.port);
  // Replaces the first "PORT=<server port>"; if that text were absent, find would return npos and
  // replace would throw std::out_of_range.
  text.replace(text.find(server_port), server_port.size(), "PORT=" + std::to_string(closed_port));
  std::ofstream(settings, std::ios::trunc) << text;

  GatewayProcess gateway(folder, {"--headless", "--config", settings.string()});
  // The gateway still starts and listens even though the database cannot be reached.
  ASSERT_TRUE(gateway.WaitForOutput(ListeningLine(port), kStartLimit)) << gateway.err();
  GatewayClient client("127.0.0.1", static_cast<std::uint16_t>(port), kUser, kPassword);
  try {
    client.Kelto_GetDataset("SELECT 1 AS one");
    ADD_FAILURE() << "a request to a database that is down succeeded";
  } catch (const GatewayError& error) {
    EXPECT_THAT(error.what(), HasSubstr("The database cannot be reached: the request waited 1 s "
                                        "([Gateway] RequestWaitSeconds)"));
  }
  // Echo does not need the database, and the connection stays usable after the failed request.
  EXPECT_EQ(client.EchoString("still here"), "still here");
}

// Under systemd a Type=notify service reports READY=1 once it listens and STOPPING=1 on a stop,
// as datagrams to $NOTIFY_SOCKET.
TEST(GatewayProcess, ReportsReadinessAndStoppingToTheServiceManager) {
  test::ServerAddress server = test::TestServerFromEnvironment();
  test::ScratchFolder folder;
  const std::string socket_path = (folder / "notify").string();
  // The test acts as the service manager: it binds a Unix datagram socket and passes its path in
  // NOTIFY_SOCKET.
  int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so the zeroed structure keeps a terminating NUL.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Waits up to 30 s and returns a descriptive string rather than blocking, so a failed EXPECT_EQ
  // shows what happened.
  const auto receive = [notify] {
    pollfd entry{notify, POLLIN, 0};
    if (poll(&entry, 1, 30000) != 1) return std::string("nothing within 30 s");
    char buffer[512];
    const ssize_t got = recv(notify, buffer, sizeof buffer, 0);
    return got < 0 ? std::string("recv failed") : std::string(buffer, std::size_t(got));
  };

  int port = test::FreeLoopbackPort();
  GatewayProcess gateway(
      folder, {"--headless", "--config", WriteSettings(folder, server.database, port).string()},
      {"NOTIFY_SOCKET=" + socket_path});
  EXPECT_EQ(receive(), "READY=1");
  // Ready means listening.
  EXPECT_EQ(GatewayClient("127.0.0.1", static_cast<std::uint16_t>(port), kUser, kPassword)
                .EchoString("ready"),
            "ready");
  gateway.Signal(SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  ASSERT_TRUE(gateway.WaitForExit(kStopLimit));
  close(notify);
}

TEST(GatewayProcess, PortInUseEndsTheProcessWithAClearMessage) {
  // Another listener holds the port on every IPv4 address.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // INADDR_ANY with port 0 lets the kernel pick a free port; getsockname below reads the chosen
  // port back.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // listen makes the holder a real listener, so the gateway cannot take the port.
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int port = ntohs(address.sin_port);

  test::ServerAddress server = test::TestServerFromEnvironment();
  test::ScratchFolder folder;
  GatewayProcess gateway(
      folder, {"--headless", "--config", WriteSettings(folder, server.database, port).string()});
  // The gateway must exit by itself; the holder is closed only after that.
  std::optional<int> status = gateway.WaitForExit(kStartLimit);
  close(holder);
  ASSERT_TRUE(status) << "still running with its port taken";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_THAT(gateway.err(),
              HasSubstr("zem-gateway: cannot listen on port " + std::to_string(port) + ": "));
  EXPECT_THAT(gateway.out(), ::testing::Not(HasSubstr(ListeningLine(port))));
}

// Without --headless the program opens its window (here on the offscreen platform): the log goes
// to the window, not to standard output, clients are served, and a stop signal closes the window
// and ends the process cleanly.
TEST(GatewayProcess, TheWindowServesClientsAndAStopSignalClosesIt) {
  test::ServerAddress server = test::TestServerFromEnvironment();
  test::ScratchFolder folder;
  int port = test::FreeLoopbackPort();
  GatewayProcess gateway(folder,
                         {"--config", WriteSettings(folder, server.database, port).string()},
                         {"QT_QPA_PLATFORM=offscreen"});
  // The window shows the log; the client's first answer says the server is up.
  std::optional<GatewayClient> client;
  // 300 tries 100 ms apart is about 30 s. Window mode prints no listening line, so connecting is
  // the only readiness sign. Only GatewayConnectionError is retried.
  for (int attempt = 0; attempt < 300 && !client; ++attempt) {
    try {
      client.emplace("127.0.0.1", static_cast<std::uint16_t>(port), kUser, kPassword);
    } catch (const GatewayConnectionError&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(client) << gateway.err();
  EXPECT_EQ(client->EchoString("window"), "window");
  EXPECT_THAT(client->Kelto_GetDataset("SELECT 1 AS one"), HasSubstr("one"));
  client->Close();

  gateway.Signal(SIGTERM);
  std::optional<int> status = gateway.WaitForExit(kStopLimit);
  ASSERT_TRUE(status) << "still running after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << gateway.err();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << gateway.err();
  // In window mode nothing goes to standard output.
  EXPECT_EQ(gateway.out(), "");
  EXPECT_TRUE(std::filesystem::exists(folder / "config" / "zem-gateway" / "Documents" /
                                      "AppConfig.sqlite"));
}

TEST(GatewayProcess, WithoutADisplayTheWindowIsRefusedWithWhatToDo) {
  test::ServerAddress server = test::TestServerFromEnvironment();
  test::ScratchFolder folder;
  int port = test::FreeLoopbackPort();
  // No offscreen platform is set here, so with no display the program must end with status 2 and
  // point to --headless.
  GatewayProcess gateway(folder,
                         {"--config", WriteSettings(folder, server.database, port).string()});
  std::optional<int> status = gateway.WaitForExit(kStartLimit);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_THAT(gateway.err(), HasSubstr("no display to show the window on"));
  EXPECT_THAT(gateway.err(), HasSubstr("--headless"));
}

}  // namespace
}  // namespace zem
