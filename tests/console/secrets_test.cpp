// No secret leaves the gateway: the gateway password, the database password, the data module's
// default password and the encryption passphrase, and a client's wrong guess, never appear in
// standard output or error, in a remote log datagram, or in a reply, whether the gateway runs
// headless or with its window, reaches its database or not, or reads a bad setting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/gateway_client.h"
#include "support/gateway_process.h"
#include "support/scratch_folder.h"
#include "support/test_database.h"
#include "support/udp_receiver.h"

namespace zem {
namespace {

using namespace std::chrono_literals;

constexpr char kGatewayPassword[] = "gw-secret-5b1f";
constexpr char kPassphrase[] = "pass-secret-77aa";
constexpr char kDataModulePassword[] = "dm-secret-90cc";
constexpr char kWrongDatabasePassword[] = "db-secret-4e2a";
constexpr char kGuess[] = "guess-secret-3c1d";

struct Case {
  const char* name;
  bool window;
  bool database_reachable;  // else [DB] PASSWORD is kWrongDatabasePassword
  // A line standard output must hold, so that the secret's absence is not for want of output.
  const char* expected_line;
  // [Encryption] Passphrase; one the code page cannot carry is refused at start-up (by key, not
  // by value) and the built-in one is used.
  std::string passphrase = kPassphrase;
};

// Writes the settings file of a case and returns its path.
std::filesystem::path WriteSettings(const test::ScratchFolder& folder, const Case& c,
                                    int gateway_port, int remote_log_port) {
  const test::ServerAddress server = test::TestServerFromEnvironment();
  const auto path = folder / "zem-gateway.ini";
  std::ofstream ini(path);
  ini << "[DB]\nIP_ADDRESS=" << server.host << "\nDATABASE=" << server.database
      << "\nUSERNAME=" << server.user
      << "\nPASSWORD=" << (c.database_reachable ? server.password : kWrongDatabasePassword)
      << "\nPORT=" << server.port << "\n\n[Gateway]\nPort=" << gateway_port
      << "\nUserName=zem\nPassword=" << kGatewayPassword
      << "\n\n[Encryption]\nPassphrase=" << c.passphrase
      << "\n\n[DataModule]\nDefaultPassword=" << kDataModulePassword
      << "\n\n[RemoteLog]\nHost=127.0.0.1\nPort=" << remote_log_port
      << "\n\n[Discovery]\nPort=" << test::FreeUdpPort() << "\nBroadcastAddress=127.255.255.255\n";
  return path;
}

// Logs in until the server answers (the window mode gives no listening line on standard output),
// at most 30 s. Returns the reply's error text, or "" when accepted.
std::string TryLogin(std::uint16_t port, const std::string& password) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    try {
      GatewayClient client("127.0.0.1", port, "zem", password);
      return "";
    } catch (const GatewayConnectionError&) {
      std::this_thread::sleep_for(100ms);
    } catch (const GatewayError& refusal) {
      return refusal.what();
    }
  }
  return "no answer";
}

TEST(Secrets, NoSecretAppearsInAnyOutputOrReply) {
  const Case cases[] = {
      {"headless", false, true, "doesn't exist"},
      {"headless, database password wrong", false, false, "Access denied for user"},
      {"window", true, true, ""},
      {"headless, unusable passphrase", false, true, "[Encryption] Passphrase = (not shown)",
       std::string(kPassphrase) + " \u2603"},
  };
  const test::ServerAddress server = test::TestServerFromEnvironment();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchFolder folder;
    test::UdpReceiver remote_log(200ms);
    const int port = test::FreeLoopbackPort();
    const auto settings = WriteSettings(folder, c, port, remote_log.port());
    std::vector<std::string> arguments = {"--config", settings.string()};
    if (!c.window) arguments.insert(arguments.begin(), "--headless");
    test::GatewayProcess gateway(ZEM_GATEWAY_PATH, arguments, folder / "config",
                                 c.window ? std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"}
                                          : std::vector<std::string>{});
    const auto gateway_port = static_cast<std::uint16_t>(port);

    // A wrong guess, the same guess again (the limit does not show it either), then a login that
    // works and calls that fail.
    std::vector<std::string> replies;
    replies.push_back(TryLogin(gateway_port, kGuess));
    replies.push_back(TryLogin(gateway_port, kGuess));
    EXPECT_EQ(TryLogin(gateway_port, kGatewayPassword), "");
    GatewayClient client("127.0.0.1", gateway_port, "zem", kGatewayPassword);
    replies.push_back(client.GetEncryptionText("hello"));
    if (c.database_reachable) {
      try {
        client.Kelto_GetDataset("SELECT no_such_column FROM no_such_table");
      } catch (const GatewayError& error) {
        replies.push_back(error.what());
      }
    }
    client.Close();

    gateway.Signal(SIGTERM);
    ASSERT_TRUE(gateway.WaitForExit(30s)) << "still running after SIGTERM";
    std::string datagrams;
    while (std::optional<std::string> datagram = remote_log.Receive()) {
      datagrams += *datagram + "\n";
    }
    if (!c.window) EXPECT_THAT(gateway.out(), ::testing::HasSubstr("Gateway stopped"));
    EXPECT_THAT(gateway.out(), ::testing::HasSubstr(c.expected_line));

    struct Output {
      const char* name;
      std::string text;
    };
    std::string all_replies;
    for (const std::string& reply : replies) all_replies += reply + "\n";
    const Output outputs[] = {{"standard output", gateway.out()},
                              {"standard error", gateway.err()},
                              {"remote log", datagrams},
                              {"replies", all_replies}};
    const std::string secrets[] = {kGatewayPassword,       kPassphrase, kDataModulePassword,
                                   kWrongDatabasePassword, kGuess,      server.password};
    for (const Output& output : outputs) {
      for (const std::string& secret : secrets) {
        EXPECT_EQ(output.text.find(secret), std::string::npos)
            << output.name << " shows " << secret << ":\n"
            << output.text;
      }
    }
  }
}

}  // namespace
}  // namespace zem
