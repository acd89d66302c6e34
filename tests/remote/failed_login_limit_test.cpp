// The failed-login limit on a clock of the test's own: the one-minute window, the block's end,
// the limit turned off, and the table's bound.
#include "remote/failed_login_limit.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
using Clock = FailedLoginLimit::Clock;

const Clock::time_point kStart = Clock::time_point() + 24h;

TEST(FailedLoginLimit, BlocksAfterTheLimitWithinAMinuteUntilTheBlockEnds) {
  test::LogCapture log;
  FailedLoginLimit limit({.MaxFailedLogins = 3, .BlockSeconds = 60});
  const std::string a = "10.0.0.7";
  limit.RecordFailure(a, kStart);
  limit.RecordFailure(a, kStart + 30s);
  EXPECT_FALSE(limit.IsBlocked(a, kStart + 31s));
  limit.RecordFailure(a, kStart + 59s);
  EXPECT_TRUE(limit.IsBlocked(a, kStart + 59s));
  EXPECT_FALSE(limit.IsBlocked("10.0.0.8", kStart + 59s));
  EXPECT_TRUE(limit.IsBlocked(a, kStart + 59s + 59s));
  EXPECT_FALSE(limit.IsBlocked(a, kStart + 59s + 60s));
  EXPECT_EQ(log.StartingWith("Logins from 10.0.0.7 are refused for 60 s").size(), 1u) << log.Dump();

  // After a block the count starts afresh.
  limit.RecordFailure(a, kStart + 120s);
  limit.RecordFailure(a, kStart + 121s);
  EXPECT_FALSE(limit.IsBlocked(a, kStart + 122s));
  limit.RecordFailure(a, kStart + 122s);
  EXPECT_TRUE(limit.IsBlocked(a, kStart + 122s));
  EXPECT_EQ(log.StartingWith("Logins from 10.0.0.7").size(), 2u) << log.Dump();
}

TEST(FailedLoginLimit, FailuresSpreadOverMoreThanAMinuteNeverBlock) {
  FailedLoginLimit limit({.MaxFailedLogins = 3, .BlockSeconds = 60});
  for (int i = 0; i < 20; ++i) {
    limit.RecordFailure("10.0.0.7", kStart + i * 31s);
    EXPECT_FALSE(limit.IsBlocked("10.0.0.7", kStart + i * 31s)) << i;
  }
}

TEST(FailedLoginLimit, ZeroBlockSecondsTurnsTheLimitOff) {
  FailedLoginLimit limit({.MaxFailedLogins = 1, .BlockSeconds = 0});
  for (int i = 0; i < 5; ++i) limit.RecordFailure("10.0.0.7", kStart);
  EXPECT_FALSE(limit.IsBlocked("10.0.0.7", kStart));
  EXPECT_EQ(limit.TrackedAddresses(), 0u);
}

// One failure each from many addresses (a scan) does not grow the table past what the last
// minute holds.
TEST(FailedLoginLimit, AddressesWithoutRecentFailuresAreForgotten) {
  FailedLoginLimit limit({.MaxFailedLogins = 10, .BlockSeconds = 60});
  for (int i = 0; i < 100000; ++i) {
    limit.RecordFailure("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                            "." + std::to_string(i % 256),
                        kStart + i * 10ms);
  }
  // 100,000 failures over 1,000 s; at most a minute's worth (6,000) and one sweep's slack stay.
  EXPECT_LE(limit.TrackedAddresses(), 2u * 6000 + 1024);
}

TEST(FailedLoginLimit, PeerAddressDropsThePort) {
  EXPECT_EQ(PeerAddress("192.168.1.20:50123"), "192.168.1.20");
  EXPECT_EQ(PeerAddress("[fe80::1]:50123"), "[fe80::1]");
}

}  // namespace
}  // namespace zem
