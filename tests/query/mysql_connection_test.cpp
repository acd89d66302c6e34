// The database link against the real test server: always TCP to the configured port, keepalive
// on, a slow statement on a live link left alone, an interrupted poll no reason to drop a link.
#include "query/mysql_connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <regex>

#include "query/mysql_query.h"
#include "query/request_gate.h"
#include "query/shared_connection.h"
#include "support/log_capture.h"
#include "support/test_database.h"

namespace {

// Connector/C takes "localhost" as its default Unix socket, which it reads from MYSQL_UNIX_PORT
// when the library starts (before main here). Pointing that at the test server's socket makes the
// mistake visible: a link through the socket reaches the server whatever port is configured.
const bool g_default_socket_is_the_test_servers = [] {
  const char* socket = std::getenv("ZEM_TEST_DB_SOCKET");
  return socket != nullptr && setenv("MYSQL_UNIX_PORT", socket, 1) == 0;
}();

// The gateway's own calls of poll go here (-Wl,--wrap=poll, this program only; the client
// library's calls are not wrapped). The next g_interrupted_polls calls fail with EINTR, as they
// do when a signal arrives during the poll.
std::atomic<int> g_interrupted_polls{0};

}  // namespace

// The linker's --wrap gives these two their names.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __real_poll(pollfd* fds, nfds_t count, int timeout);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_poll(pollfd* fds, nfds_t count, int timeout) {
  int left = g_interrupted_polls.load();
  while (left > 0 && !g_interrupted_polls.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) {
    errno = EINTR;
    return -1;
  }
  return __real_poll(fds, count, timeout);
}

namespace zem {
namespace {

ConnectionSettingsRecord Settings(const test::ScratchDatabase& db, std::string address, int port) {
  const test::ServerAddress server = test::TestServerFromEnvironment();
  return {kDatabaseKindMySQL, std::move(address), db.name(), port, server.user, server.password};
}

int SocketOption(MySQLConnection& connection, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(static_cast<int>(mysql_get_socket(connection.Link())), level, name, &value,
                       &length),
            0)
      << "option " << name;
  return value;
}

struct KeepAlive {
  int idle;
  int interval;
  int probes;
};

KeepAlive KeepAliveOf(MySQLConnection& connection) {
  return {SocketOption(connection, IPPROTO_TCP, TCP_KEEPIDLE),
          SocketOption(connection, IPPROTO_TCP, TCP_KEEPINTVL),
          SocketOption(connection, IPPROTO_TCP, TCP_KEEPCNT)};
}

TEST(DatabaseLink, LocalhostMeansTcpToTheConfiguredPort) {
  ASSERT_TRUE(g_default_socket_is_the_test_servers)
      << "ZEM_TEST_DB_SOCKET is not set: start the server with scripts/test-db.sh";
  test::ScratchDatabase db;
  const int port = test::TestServerFromEnvironment().port;
  test::UseConnectionSettings(Settings(db, "localhost", port));
  test::LogCapture log;

  // Through the gateway. The server names a TCP client by address and port, a socket client
  // plainly "localhost".
  const auto packet = RequestDataSet(
      "SELECT @@port AS port, HOST AS peer FROM information_schema.PROCESSLIST "
      "WHERE ID = CONNECTION_ID()");
  ASSERT_TRUE(packet);
  EXPECT_NE(packet->find("port=\"" + std::to_string(port) + "\""), std::string::npos) << *packet;
  EXPECT_TRUE(std::regex_search(*packet, std::regex(R"(peer="[0-9a-f.:]+:\d+")"))) << *packet;
  EXPECT_NE(log.IndexOf("Connecting to mysql : localhost"), -1) << log.Dump();
  {
    std::lock_guard lock(GlobalQueryLock());
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    MySQLConnection* shared = GlobalMyQueryFetchThreadConnection();
    ASSERT_EQ(getsockname(static_cast<int>(mysql_get_socket(shared->Link())),
                          reinterpret_cast<sockaddr*>(&local), &length),
              0);
    EXPECT_TRUE(local.ss_family == AF_INET || local.ss_family == AF_INET6) << local.ss_family;
  }

  // A port where no server listens fails, although a server answers on the default socket.
  MySQLConnection wrong_port;
  wrong_port.Properties() =
      SharedConnectionProperties(Settings(db, "localhost", test::FreeLoopbackPort()));
  try {
    wrong_port.Open();
    ADD_FAILURE() << "reached a server on a port where none listens";
  } catch (const DatabaseError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Can't connect to server on 'localhost'"))
        << error.what();
  }
}

TEST(DatabaseLink, KeepAliveIsOnWithTheConfiguredValues) {
  test::ScratchDatabase db;
  const test::ServerAddress server = test::TestServerFromEnvironment();
  struct Case {
    const char* name;
    KeepAlive set;  // {0, 0, 0}: the defaults
    KeepAlive expected;
    int user_timeout_ms;
  };
  const Case cases[] = {
      {"defaults", {0, 0, 0}, {30, 10, 3}, 60000},
      {"short, as for a test", {1, 1, 2}, {1, 1, 2}, 3000},
      {"another", {45, 5, 4}, {45, 5, 4}, 65000},
  };
  for (const Case& c : cases) {
    MySQLConnection connection;
    connection.Properties() = SharedConnectionProperties(Settings(db, server.host, server.port));
    if (c.set.idle != 0) {
      connection.Properties().KeepAliveIdleSeconds = c.set.idle;
      connection.Properties().KeepAliveIntervalSeconds = c.set.interval;
      connection.Properties().KeepAliveProbes = c.set.probes;
    }
    ASSERT_NO_THROW(connection.Open()) << c.name;
    EXPECT_EQ(SocketOption(connection, SOL_SOCKET, SO_KEEPALIVE), 1) << c.name;
    const KeepAlive on = KeepAliveOf(connection);
    EXPECT_EQ(on.idle, c.expected.idle) << c.name;
    EXPECT_EQ(on.interval, c.expected.interval) << c.name;
    EXPECT_EQ(on.probes, c.expected.probes) << c.name;
    EXPECT_EQ(SocketOption(connection, IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout_ms) << c.name;
  }

  // The shared connection's link, opened by a worker, has the defaults.
  ASSERT_TRUE(RequestDataSet("SET @a = 1") == std::nullopt);
  std::lock_guard lock(GlobalQueryLock());
  MySQLConnection& shared = *GlobalMyQueryFetchThreadConnection();
  EXPECT_EQ(SocketOption(shared, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(KeepAliveOf(shared).idle, 30);
  EXPECT_EQ(SocketOption(shared, IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
}

TEST(DatabaseLink, ASlowStatementOnALiveLinkIsNotCutOff) {
  test::ScratchDatabase db;
  {
    // A dead link would fail after 1 + 1 * 2 = 3 seconds; the statement takes 4.
    std::lock_guard lock(GlobalQueryLock());
    CreateGlobalConnection();
    MySQLConnectionProperties& p = GlobalMyQueryFetchThreadConnection()->Properties();
    p.KeepAliveIdleSeconds = 1;
    p.KeepAliveIntervalSeconds = 1;
    p.KeepAliveProbes = 2;
  }
  std::optional<DataPacket> packet;
  ASSERT_NO_THROW(packet = RequestDataSet("SELECT SLEEP(4) AS slept"));
  ASSERT_TRUE(packet);
  EXPECT_NE(packet->find("<ROW slept=\"0\"/>"), std::string::npos) << *packet;

  std::lock_guard lock(GlobalQueryLock());
  MySQLConnection& shared = *GlobalMyQueryFetchThreadConnection();
  const KeepAlive on = KeepAliveOf(shared);
  EXPECT_EQ(on.idle + on.interval * on.probes, 3) << "the statement ran with the short settings";
}

TEST(DatabaseLink, AnInterruptedPollDoesNotDropAHealthyLink) {
  test::ScratchDatabase db;
  const test::ServerAddress server = test::TestServerFromEnvironment();
  MySQLConnection connection;
  connection.Properties() = SharedConnectionProperties(Settings(db, server.host, server.port));
  connection.Open();
  const std::uint32_t id = connection.ThreadId();

  g_interrupted_polls = 3;
  EXPECT_TRUE(connection.Connected());
  EXPECT_EQ(g_interrupted_polls.load(), 0) << "the polls were not interrupted: the test is void";
  g_interrupted_polls = 0;
  EXPECT_EQ(connection.ThreadId(), id) << "the link was reopened";
  auto query = connection.CreateDataSet();
  query->SQL = "SELECT CONNECTION_ID() AS id";
  DataPacket packet;
  ASSERT_EQ(query->OpenIntoPacket(packet), 1u);
  EXPECT_NE(packet.find("id=\"" + std::to_string(id) + "\""), std::string::npos) << packet;
}

}  // namespace
}  // namespace zem
