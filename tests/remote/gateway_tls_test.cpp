// TLS on the client port of the real zem-gateway program, against the real test database:
// certificates made for each test program by scripts/make-test-certificates.sh in a scratch
// folder; the client library, raw sockets and the zem-client program as clients.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/delta_builder.h"
#include "client/gateway_client.h"
#include "packet/data_packet_reader.h"
#include "remote/text_encryption.h"
#include "support/gateway_process.h"
#include "support/scratch_folder.h"
#include "support/shell.h"
#include "support/tcp_connect.h"
#include "support/test_database.h"

namespace zem {
namespace {

using namespace std::chrono_literals;

// The same user and password go into the gateway's database settings and into each client login.
constexpr char kUser[] = "zem";
// zem-client gets this password from the ZEM_PASSWORD environment variable rather than from an
// option.
constexpr char kPassword[] = "ward-7-password";

// A CA with a server and a client certificate, and a second CA (with its own client certificate)
// that the gateway does not know. Made once per test program.
class Certificates {
 public:
  // Runs the certificate script once per folder, "good" and "other"; a failing run is reported
  // with the script's output.
  Certificates() {
    for (const char* name : {"good", "other"}) {
      std::string output;
      const std::string command = std::string(ZEM_SOURCE_DIR) +
                                  "/scripts/make-test-certificates.sh " + (folder_ / name).string();
      EXPECT_EQ(test::Shell(command, &output), 0) << output;
    }
  }
  std::string Good(const std::string& file) const { return (folder_ / "good" / file).string(); }
  std::string Other(const std::string& file) const { return (folder_ / "other" / file).string(); }

  // [TLS] with the good server certificate, and ClientCA when given.
  std::string Section(const std::string& client_ca = "") const {
    // A ClientCA line is added only when a CA is given, which makes the gateway ask clients for
    // certificates.
    return "[TLS]\nCertificate=" + Good("server.crt") + "\nKey=" + Good("server.key") + "\n" +
           (client_ca.empty() ? "" : "ClientCA=" + client_ca + "\n");
  }

 private:
  test::ScratchFolder folder_;
};

const Certificates& Certs() {
  // Made on first use and shared by every test in the program, so the certificate script runs only
  // once.
  static const Certificates certificates;
  return certificates;
}

test::ScratchDatabase& Database() {
  // One scratch database serves every test; SetUp recreates table t so no edit carries over to the
  // next test.
  static test::ScratchDatabase database;
  return database;
}

test::GatewaySettingsFile Settings(std::string extra_sections) {
  // LoginTimeout=1 is what the handshake-timeout test expects to see logged as 1000 ms.
  return {.database = Database().name(),
          .user = kUser,
          .password = kPassword,
          .gateway_extra = "LoginTimeout=1\n",
          .extra_sections = std::move(extra_sections)};
}

// Trusts only the good CA, so the good server certificate verifies and nothing else does.
TlsClientOptions TrustingGood() { return {.CAFile = Certs().Good("ca.crt")}; }

GatewayClient Connect(std::uint16_t port, std::optional<TlsClientOptions> tls,
                      const std::string& host = "127.0.0.1") {
  GatewayClientOptions options;
  options.Tls = std::move(tls);
  return GatewayClient(host, port, kUser, kPassword, options);
}

// The connection error of a client that cannot log in, or "" when it logged in.
std::string ConnectionFailure(std::uint16_t port, std::optional<TlsClientOptions> tls,
                              const std::string& host = "127.0.0.1") {
  try {
    GatewayClient client = Connect(port, std::move(tls), host);
    // An echo forces a full round trip: a refusal that reaches the client only at its first read,
    // as with TLS 1.3 client certificates, is caught here too.
    client.EchoString("x");
  } catch (const GatewayConnectionError& error) {
    // Only connection errors are turned into text; any other exception ends the test.
    return error.what();
  }
  return "";
}

// A TCP connection that sends nothing; Closed() waits (at most 20 s) for the gateway to end it.
class SilentConnection {
 public:
  explicit SilentConnection(std::uint16_t port) : fd_(test::ConnectTcp("127.0.0.1", port)) {
    // A negative descriptor means the connect failed, and errno says why.
    EXPECT_GE(fd_, 0) << std::strerror(errno);
  }
  ~SilentConnection() { close(fd_); }
  bool Closed() {
    pollfd entry{fd_, POLLIN, 0};
    // Waits up to 20000 ms; a timeout or a poll error counts as not closed.
    if (poll(&entry, 1, 20000) != 1) return false;
    char byte;
    // Only an orderly end of stream (recv gives 0) counts as closed; data or an error does not.
    return recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

class GatewayTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Database().Exec(
        "DROP TABLE IF EXISTS t; "
        "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20)); "
        "INSERT INTO t VALUES (1, 'one'), (2, 'two')");
  }
  // Built with the fixture, so each test starts its own TLS gateway before SetUp resets the table.
  test::RunningGateway gateway{ZEM_GATEWAY_PATH, Settings(Certs().Section())};
};

TEST_F(GatewayTlsTest, StartUpSaysTlsIsOnWithTheCertificate) {
  EXPECT_TRUE(gateway.WaitForLog(
      "TLS on the client port (TLS 1.2 or later), certificate CN=localhost, valid until "))
      << gateway.process().out();
  // A sound TLS set-up must log no warning at all.
  EXPECT_EQ(gateway.process().out().find("Warning:"), std::string::npos) << gateway.process().out();
}

TEST_F(GatewayTlsTest, AllFiveMethodsWorkOverTls) {
  GatewayClient client = Connect(gateway.port(), TrustingGood());
  EXPECT_EQ(client.EchoString("สวัสดี 😀"), "สวัสดี 😀");
  EXPECT_EQ(client.ReverseString("abc"), "cba");
  // The gateway's result must match local encryption with the default passphrase, since these
  // settings give no passphrase.
  EXPECT_EQ(client.GetEncryptionText("hello"), EncryptText("hello", kDefaultEncryptionPassphrase));
  const std::string sql = "SELECT id, name FROM t ORDER BY id";
  const std::string packet = client.Kelto_GetDataset(sql);
  EXPECT_NE(packet.find("<ROW id=\"2\" name=\"two\"/>"), std::string::npos) << packet;
  // Row 0 is id 1 under ORDER BY id; the delta changes its name, and the database is then read
  // directly to see the edit stored.
  DeltaBuilder edits(ReadDataPacket(packet));
  edits.Modify(0, {{"name", "uno"}});
  EXPECT_EQ(client.Kelto_UpdateDelta(edits.Build(), sql), 0);
  EXPECT_EQ(Database().Query("SELECT name FROM t WHERE id = 1"), (std::vector<test::Row>{{"uno"}}));
  // A result of several megabytes crosses many TLS records, compressed or not.
  const std::string big = client.Kelto_GetDataset(
      "SELECT seq, REPEAT(CHAR(65 + seq % 26), 200) AS filler FROM seq_1_to_20000");
  EXPECT_EQ(ReadDataPacket(big).rows.size(), 20000u);
  // The session must still work after the large reply.
  EXPECT_EQ(client.EchoString("still there"), "still there");
}

TEST_F(GatewayTlsTest, TheHostNameIsCheckedAgainstTheCertificate) {
  struct Case {
    const char* name;
    std::string host;
    bool accepted;
  };
  const Case cases[] = {
      {"address in the certificate", "127.0.0.1", true},
      {"name in the certificate", "localhost", true},
      {"loopback address not in the certificate", "127.0.0.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = ConnectionFailure(gateway.port(), TrustingGood(), c.host);
    if (c.accepted) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;
    }
  }
}

// Clients that cannot agree with the gateway fail with a clear error; the gateway logs the
// failed handshake once and goes on serving others.
TEST_F(GatewayTlsTest, ClientsThatCannotAgreeFailClearlyAndOthersGoOn) {
  // A second gateway with no TLS section gives a plain port for the mixed-up cases.
  test::RunningGateway plain{ZEM_GATEWAY_PATH, Settings("")};
  struct Case {
    const char* name;
    std::uint16_t port;
    std::optional<TlsClientOptions> tls;
    std::string client_error;  // a part of the client's error
    std::string gateway_log;   // a part of the line the TLS gateway logs; "" none
  };
  const Case cases[] = {
      {"a CA that did not sign the gateway's certificate", gateway.port(),
       TlsClientOptions{.CAFile = Certs().Other("ca.crt")},
       "failed: certificate verify failed (unable to get local issuer certificate)",
       "TLS handshake failed: tlsv1 alert unknown ca"},
      {"a plain client at the TLS port", gateway.port(), std::nullopt,
       "The gateway closed the connection.", "TLS handshake failed: wrong version number"},
      {"a TLS client at a plain port", plain.port(), TrustingGood(),
       "The TLS handshake with the gateway at 127.0.0.1 port " + std::to_string(plain.port()) +
           " failed: ",
       ""},
  };
  // Counts the cases in which the TLS gateway is expected to log a failed handshake; the plain
  // gateway logs none.
  int failed_handshakes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = ConnectionFailure(c.port, c.tls);
    EXPECT_NE(failure.find(c.client_error), std::string::npos) << failure;
    if (!c.gateway_log.empty()) {
      ++failed_handshakes;
      EXPECT_TRUE(gateway.WaitForLog(c.gateway_log)) << gateway.process().out();
    }
    // After every failure both gateways must still serve new clients.
    EXPECT_EQ(Connect(gateway.port(), TrustingGood()).EchoString("on"), "on");
    EXPECT_EQ(Connect(plain.port(), std::nullopt).EchoString("on"), "on");
  }
  // Once per connection.
  std::size_t count = 0;
  // Each failed connection must give exactly one "TLS handshake failed" line, never a repeat.
  for (const std::string& line : gateway.process().OutputLines()) {
    if (line.find("TLS handshake failed: ") != std::string::npos) ++count;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(failed_handshakes)) << gateway.process().out();
}

TEST_F(GatewayTlsTest, AClientThatNeverStartsTheHandshakeIsClosedAfterTheLoginTimeout) {
  // Never sends a ClientHello, so only the one-second login timeout can end the connection.
  SilentConnection silent(gateway.port());
  EXPECT_TRUE(silent.Closed());
  EXPECT_TRUE(gateway.WaitForLog(
      "closed: TLS handshake failed: not finished in time (1000 ms, [Gateway] LoginTimeout)"))
      << gateway.process().out();
  // The timeout closes that one connection, not the port.
  EXPECT_EQ(Connect(gateway.port(), TrustingGood()).EchoString("on"), "on");
}

// A stop shuts the connections down for reading; a TLS session idle in its read ends as promptly
// as a plain one, and so does a connection still in its handshake.
TEST_F(GatewayTlsTest, AStopEndsIdleTlsSessionsAndHandshakes) {
  GatewayClient idle = Connect(gateway.port(), TrustingGood());
  EXPECT_EQ(idle.EchoString("before"), "before");
  // Left in its handshake while the stop comes.
  SilentConnection handshaking(gateway.port());
  gateway.process().Signal(SIGTERM);
  // Both the idle session and the handshake must end by themselves within 20 s for the process to
  // exit.
  const std::optional<int> status = gateway.process().WaitForExit(20s);
  ASSERT_TRUE(status.has_value()) << gateway.process().out();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(gateway.process().out().find("Gateway stopped"), std::string::npos)
      << gateway.process().out();
  // Nothing may be reported as still in progress at exit.
  EXPECT_EQ(gateway.process().out().find("still in progress"), std::string::npos)
      << gateway.process().out();
}

TEST(GatewayMutualTls, OnlyClientsWithACertificateOfTheClientCAAreServed) {
  // ClientCA set to the good CA makes the gateway require client certificates signed by it.
  test::RunningGateway gateway{ZEM_GATEWAY_PATH, Settings(Certs().Section(Certs().Good("ca.crt")))};
  EXPECT_TRUE(
      gateway.WaitForLog("client certificates signed by " + Certs().Good("ca.crt") + " required"));
  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    std::string client_error;  // "" for a client that is served
  };
  const Case cases[] = {
      {"a certificate of the client CA", Certs().Good("client.crt"), Certs().Good("client.key"),
       ""},
      {"no certificate", "", "", "alert certificate required"},
      {"a certificate of another CA", Certs().Other("client.crt"), Certs().Other("client.key"),
       "alert unknown ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClientOptions tls = TrustingGood();
    tls.CertificateFile = c.certificate;
    tls.KeyFile = c.key;
    // TLS 1.3 refuses the client after the client's side of the handshake ended, so the client
    // learns it at its first read: from the gateway's alert.
    const std::string failure = ConnectionFailure(gateway.port(), tls);
    if (c.client_error.empty()) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_NE(failure.find(c.client_error), std::string::npos) << failure;
    }
  }
  // The gateway logs each of the two refusals with its own reason.
  EXPECT_TRUE(gateway.WaitForLog("TLS handshake failed: peer did not return a certificate"))
      << gateway.process().out();
  EXPECT_TRUE(gateway.WaitForLog("TLS handshake failed: certificate verify failed"))
      << gateway.process().out();
}

// Settings that cannot give a working TLS port stop the start-up: exit 1, the reason on standard
// error.
TEST(GatewayTlsStartUp, UnusableTlsSettingsStopTheStartUp) {
  test::ScratchFolder folder;
  const std::string world_key = (folder / "world.key").string();
  std::filesystem::copy_file(Certs().Good("server.key"), world_key);
  // 0644 lets every user read the key, which the gateway must refuse.
  chmod(world_key.c_str(), 0644);
  const std::string not_a_key = (folder / "not-a.key").string();
  // A certificate saved as the key, kept at 0600 so it passes the permission check and fails only
  // when parsed.
  std::filesystem::copy_file(Certs().Good("ca.crt"), not_a_key);
  chmod(not_a_key.c_str(), 0600);
  struct Case {
    const char* name;
    std::string section;
    std::string error;  // a part of standard error
  };
  const Case cases[] = {
      {"a world-readable key",
       "[TLS]\nCertificate=" + Certs().Good("server.crt") + "\nKey=" + world_key + "\n",
       "zem-gateway: TLS cannot be set up: The key file ([TLS] Key) " + world_key +
           " may be read by every user of the machine; make it readable by its owner (and the "
           "ssl-cert group) only, e.g. chmod 600 " +
           world_key + "."},
      {"a certificate without its key", "[TLS]\nCertificate=" + Certs().Good("server.crt") + "\n",
       "[TLS] Certificate is set but [TLS] Key is not; TLS needs both"},
      {"a key without its certificate", "[TLS]\nKey=" + Certs().Good("server.key") + "\n",
       "[TLS] Key is set but [TLS] Certificate is not; TLS needs both"},
      {"a key of another certificate",
       "[TLS]\nCertificate=" + Certs().Good("server.crt") + "\nKey=" + Certs().Other("server.key") +
           "\n",
       "does not belong to the certificate " + Certs().Good("server.crt") +
           ": key values mismatch; give the key the certificate was made for."},
      {"a certificate file that is not there",
       "[TLS]\nCertificate=" + (folder / "missing.crt").string() +
           "\nKey=" + Certs().Good("server.key") + "\n",
       "missing.crt cannot be read: No such file or directory"},
      {"a key file that is a certificate",
       "[TLS]\nCertificate=" + Certs().Good("server.crt") + "\nKey=" + not_a_key + "\n",
       "holds no usable PEM private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchFolder run;
    test::GatewaySettingsFile settings = Settings(c.section);
    // A fresh port whose listening line must never appear, showing the gateway stopped before it
    // listened.
    settings.gateway_port = test::FreeLoopbackPort();
    const auto ini = test::WriteGatewaySettings(run, settings);
    test::GatewayProcess process(ZEM_GATEWAY_PATH, {"--headless", "--config", ini.string()},
                                 run / "config");
    // 60 s, to leave room for a slow start-up before the exit.
    const std::optional<int> status = process.WaitForExit(60s);
    ASSERT_TRUE(status.has_value()) << process.out();
    // Every unusable setting must end with exit status 1.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_NE(process.err().find(c.error), std::string::npos) << process.err();
    EXPECT_EQ(process.out().find(test::ListeningLine(settings.gateway_port)), std::string::npos);
  }
}

TEST(GatewayTlsStartUp, AGroupReadableKeyIsAccepted) {
  test::ScratchFolder folder;
  const std::string group_key = (folder / "group.key").string();
  std::filesystem::copy_file(Certs().Good("server.key"), group_key);
  // 0640 lets the group read the key, which is allowed, unlike the world-readable 0644.
  chmod(group_key.c_str(), 0640);
  test::RunningGateway gateway{
      ZEM_GATEWAY_PATH,
      Settings("[TLS]\nCertificate=" + Certs().Good("server.crt") + "\nKey=" + group_key + "\n")};
  EXPECT_EQ(Connect(gateway.port(), TrustingGood()).EchoString("on"), "on");
}

TEST_F(GatewayTlsTest, ZemClientSpeaksTls) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int status;
    std::string out;
    std::string err;  // a part of standard error; "" for none at all
  };
  // Each case runs zem-client against this test's TLS gateway.
  const std::string port = std::to_string(gateway.port());
  const Case cases[] = {
      {"--tls with the gateway's CA", {"--tls", "--ca", Certs().Good("ca.crt")}, 0, "hello\n", ""},
      {"--tls-insecure",
       {"--tls-insecure"},
       0,
       "hello\n",
       "zem-client: warning: --tls-insecure: the gateway's certificate and name are not checked"},
      {"--tls with another CA",
       {"--tls", "--ca", Certs().Other("ca.crt")},
       3,
       "",
       "certificate verify failed"},
      {"no TLS at the TLS port", {}, 3, "", "The gateway closed the connection."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"--host", "127.0.0.1", "--port", port};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    // The echo command comes after the connection options.
    arguments.insert(arguments.end(), {"echo", "hello"});
    test::GatewayProcess client(ZEM_CLIENT_PATH, arguments, {},
                                {std::string("ZEM_PASSWORD=") + kPassword});
    const std::optional<int> status = client.WaitForExit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << *status << client.err();
    EXPECT_EQ(client.out(), c.out);
    if (c.err.empty()) {
      // An empty expectation means nothing at all on standard error, not even a warning.
      EXPECT_EQ(client.err(), "");
    } else {
      EXPECT_NE(client.err().find(c.err), std::string::npos) << client.err();
    }
  }
}

}  // namespace
}  // namespace zem
