// The TCP server inside this process, on 127.0.0.1 and an ephemeral port, against the real test
// database: what a test sees better from inside (stopping, binding, the connection limit). The
// protocol itself is tested against the real program in gateway_wire_test.
#include "remote/tcp_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "client/gateway_client.h"
#include "support/log_capture.h"
#include "support/test_database.h"

namespace zem {
namespace {

using namespace std::chrono_literals;

constexpr char kUser[] = "zem";
constexpr char kPassword[] = "ward-7-password";

TcpServerSettings TestSettings() {
  TcpServerSettings settings;
  settings.ListenAddress = "127.0.0.1";
  settings.Port = 0;
  settings.Session.Authentication.GatewayPassword = kPassword;
  return settings;
}

// Waits until the gate has logged that it runs sql, i.e. holds GlobalQueryLock for it.
void AwaitStatement(const test::LogCapture& log, const std::string& sql) {
  for (int i = 0; i < 2000 && log.IndexOf("Kelto_GetDataSet:" + sql) < 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(log.IndexOf("Kelto_GetDataSet:" + sql), 0) << log.Dump();
}

TEST(TcpServer, StopLetsTheCallInFlightFinishAndClosesConnections) {
  test::ScratchDatabase db;
  test::LogCapture log;
  TcpServer server(TestSettings());
  const auto Client = [&] { return GatewayClient("127.0.0.1", server.port(), kUser, kPassword); };
  GatewayClient busy = Client();
  GatewayClient idle = Client();
  auto result =
      std::async(std::launch::async, [&] { return busy.Kelto_GetDataset("SELECT SLEEP(1) AS s"); });
  AwaitStatement(log, "SELECT SLEEP(1) AS s");
  server.Stop();
  EXPECT_NE(result.get().find("<ROW s=\"0\"/>"), std::string::npos);
  EXPECT_THROW(busy.EchoString("after"), GatewayConnectionError);
  EXPECT_THROW(idle.EchoString("after"), GatewayConnectionError);
  EXPECT_THROW(Client(), GatewayConnectionError);
  server.Stop();  // a second Stop does nothing
}

TEST(TcpServer, ABusyPortIsReportedWithAddressAndPort) {
  TcpServer first(TestSettings());
  TcpServerSettings settings = TestSettings();
  settings.Port = first.port();
  try {
    TcpServer second(settings);
    ADD_FAILURE() << "bound twice";
  } catch (const BindError& error) {
    EXPECT_NE(std::string(error.what()).find("127.0.0.1, port " + std::to_string(first.port())),
              std::string::npos)
        << error.what();
  }
}

TEST(TcpServer, MoreConnectionsThanTheLimitAreRefused) {
  TcpServerSettings settings = TestSettings();
  settings.MaxConnections = 1;
  TcpServer server(settings);
  GatewayClient first("127.0.0.1", server.port(), kUser, kPassword);
  try {
    GatewayClient second("127.0.0.1", server.port(), kUser, kPassword);
    ADD_FAILURE() << "a second connection was served";
  } catch (const GatewayError& error) {
    EXPECT_EQ(std::string(error.what()),
              "The gateway serves at most 1 connections at once ([Gateway] MaxConnections) and "
              "all are in use; try again later.");
  }
  EXPECT_EQ(first.EchoString("first"), "first");
}

TEST(TcpServer, ListensOnEveryAddressByDefault) {
  TcpServerSettings settings = TestSettings();
  settings.ListenAddress.clear();
  EXPECT_EQ(TcpServerSettings().Port, 211);
  TcpServer server(settings);
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    try {
      GatewayClient client(host, server.port(), kUser, kPassword);
      EXPECT_EQ(client.EchoString(host), host);
    } catch (const GatewayConnectionError& error) {
      // A machine without IPv6 loopback.
      EXPECT_EQ(std::string(host), "::1") << error.what();
    }
  }
}

}  // namespace
}  // namespace zem
