/*
 * Tests where log lines go. LogError, LogInfo and LogDetail send one tab-separated UDP datagram
 * per call to a remote log until a sink is registered; after that, lines go only to sinks.
 * FormatRemoteLogRecord builds the datagram text. Tests that need a process with no sink or remote
 * log yet rerun themselves in a fresh process. UdpReceiver catches datagrams on a local port, and
 * SplitTabs breaks a record into its fields.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <regex>

#include "logging/log.h"
#include "logging/remote_log.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "support/udp_receiver.h"

namespace zem {
namespace {

// Splits on every tab and keeps empty fields, so n tabs give n + 1 fields: "a\t\t" gives "a", ""
// and "".
std::vector<std::string> SplitTabs(const std::string& record) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = record.find('\t', start)) != std::string::npos; start = tab + 1) {
    fields.push_back(record.substr(start, tab - start));
  }
  fields.push_back(record.substr(start));
  return fields;
}

TEST(RemoteLog, SendsOneTenFieldDatagramPerCallUntilASinkIsRegistered) {
  if (test::RerunInFreshProcess()) return;  // needs a process without a sink or remote log
  // Receive waits up to 300 ms, so a missing datagram fails the check instead of blocking.
  test::UdpReceiver receiver(std::chrono::milliseconds(300));
  SetRemoteLogHost("127.0.0.1");
  SetRemoteLogPort(receiver.port());

  LogError("x");
  auto record = receiver.Receive();
  ASSERT_TRUE(record) << "no datagram for LogError";
  auto fields = SplitTabs(*record);
  ASSERT_EQ(fields.size(), 10u) << *record;
  EXPECT_EQ(fields[0], "x");
  EXPECT_EQ(fields[1], "9999");
  // Field 2 is a 17-digit local time from year down to milliseconds, laid out as the byte-exact
  // test below shows; fields 7 to 9 are empty, yet all nine tabs remain.
  EXPECT_TRUE(std::regex_match(fields[2], std::regex(R"(\d{17})"))) << fields[2];
  EXPECT_TRUE(std::regex_match(fields[3], std::regex(R"(\d+)"))) << fields[3];
  EXPECT_EQ(fields[4], "error");
  EXPECT_EQ(fields[5], "40000");
  EXPECT_EQ(fields[6], "logging_test");
  EXPECT_EQ(fields[7] + fields[8] + fields[9], "");
  EXPECT_EQ(std::count(record->begin(), record->end(), '\t'), 9);

  // LogInfo and LogDetail are the same line at level info; non-ASCII characters become "?".
  LogInfo("ก-é x");
  LogDetail("ก-é x");
  for (const char* call : {"LogInfo", "LogDetail"}) {
    record = receiver.Receive();
    ASSERT_TRUE(record) << "no datagram for " << call;
    fields = SplitTabs(*record);
    EXPECT_EQ(fields[0], "?-? x") << call;
    EXPECT_EQ(fields[4], "info") << call;
    EXPECT_EQ(fields[5], "20000") << call;
  }

  // Once the capture sink exists, neither call may produce a datagram, and both texts reach the
  // sink in call order.
  test::LogCapture capture;
  LogInfo("after the sink");
  LogError("also after the sink");
  EXPECT_FALSE(receiver.Receive()) << "a datagram was sent after the sink was registered";
  EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"after the sink", "also after the sink"}));
}

TEST(RemoteLog, RecordIsByteExact) {
  // tm_year counts from 1900 and tm_mon from 0, so month 11 is the twelfth. tm_isdst -1 lets
  // mktime decide daylight saving, and the added 42 ms appear as the last three digits, "042".
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 16;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 7;
  local.tm_isdst = -1;
  const auto when =
      std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(42);
  // The message's own quotes and tab pass through unchanged, so a tab in the text adds a field;
  // the record ends in three empty fields.
  EXPECT_EQ(
      FormatRemoteLogRecord("Kelto \"a\"\tb", RemoteLogLevel::kInfo, when, 1234, "zem-gateway"),
      "Kelto \"a\"\tb\t9999\t20261216090507042\t1234\tinfo\t20000\tzem-gateway\t\t\t");
}

TEST(RemoteLog, EmptyHostAndZeroPortMeanTheDefaults) {
  if (test::RerunInFreshProcess()) return;  // needs a process without a sink or remote log
  LogInfo("first line sets the remote log up");
  EXPECT_EQ(RemoteLogHost(), "127.0.0.1");
  EXPECT_EQ(RemoteLogPort(), 9009);
}

TEST(LogSink, NoRemoteLogIsSetUpOnceASinkExists) {
  if (test::RerunInFreshProcess()) return;  // needs a process without a remote log
  test::LogCapture capture;
  // An empty line still reaches the sink, and with a sink present no logging call sets up the
  // remote log.
  LogDetail("");
  LogError("e");
  EXPECT_FALSE(RemoteLogIsSetUp());
  EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"", "e"}));
}

TEST(LogSink, ASinkThatThrowsNeverReachesTheCaller) {
  // The three calls are declared noexcept, so an exception from a sink must be caught inside them,
  // for both kinds of throw the helper offers.
  static_assert(noexcept(LogError(""))&& noexcept(LogInfo(""))&& noexcept(LogDetail("")));
  test::LogCapture capture;
  for (const auto throws :
       {test::ThrowingLogSink::Throws::kRuntimeError, test::ThrowingLogSink::Throws::kBadAlloc}) {
    test::ThrowingLogSink failing(throws);
    EXPECT_NO_THROW(LogError("e"));
    EXPECT_NO_THROW(LogInfo("i"));
    EXPECT_NO_THROW(LogDetail("d"));
  }
  LogInfo("after");
  // The capture sink, registered first, still receives every line while a throwing sink exists,
  // once per kind, and "after" once that sink is gone.
  EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"e", "i", "d", "e", "i", "d", "after"}));
}

}  // namespace
}  // namespace zem
