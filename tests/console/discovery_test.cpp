// The discovery listener and beacon on loopback (broadcast address 127.255.255.255): the label
// text rule, which datagrams reach the read handler, every bind failure's one text, and the
// beacon heard by the listener that sent it.
#include "console/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "support/udp_receiver.h"

namespace zem {
namespace {

using namespace std::chrono_literals;

// Builds a std::tm from calendar numbers without normalising it: tm_year counts from 1900 and
// tm_mon from 0, so Time(2024, 3, 5, 7, 8, 9) holds tm_year 124 and tm_mon 2, and every field not
// set stays zero.
std::tm Time(int year, int month, int day, int hour, int minute, int second) {
  std::tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

// The label is the stamp "YYYY-MM-DD HH:MM:SS", a blank, the datagram text, then ":" and the
// sender; a zero byte ends the label there, so the sender suffix is lost as well.
TEST(UdpLogLabelText, StampTextAndSenderWithHighBytesReplacedAndCutAtZero) {
  struct Case {
    const char* name;
    std::string datagram;
    std::string expected;
  };
  // In "bytes above 127" the four bytes 0x80, 0xC3, 0xA9 and 0xFF each become one U+FFFD, even
  // though 0xC3 0xA9 together would be valid UTF-8, while 0x7F counts as ASCII and passes
  // unchanged.
  const Case cases[] = {
      {"beacon", "ZEM-DSNAP-SERVER", "2024-03-05 07:08:09 ZEM-DSNAP-SERVER:10.1.2.3"},
      {"ascii with blanks kept", "  hi there \r\n", "2024-03-05 07:08:09   hi there \r\n:10.1.2.3"},
      {"bytes above 127", "a\x80\xC3\xA9\xFFz",
       "2024-03-05 07:08:09 a\uFFFD\uFFFD\uFFFD\uFFFDz:10.1.2.3"},
      {"byte 127 stays", "\x7F", "2024-03-05 07:08:09 \x7F:10.1.2.3"},
      {"zero byte ends the label", std::string("before\0after", 12), "2024-03-05 07:08:09 before"},
      {"zero byte first", std::string("\0rest", 5), "2024-03-05 07:08:09 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UdpLogLabelText(c.datagram, "10.1.2.3", Time(2024, 3, 5, 7, 8, 9)), c.expected)
        << c.name;
  }
  // A second date and sender show that every stamp field is zero-padded to its full width and that
  // the sender is taken as given.
  EXPECT_EQ(UdpLogLabelText("x", "127.0.0.1", Time(1999, 12, 31, 23, 59, 58)),
            "1999-12-31 23:59:58 x:127.0.0.1");
}

// What the read handler was given, in order.
class Heard {
 public:
  // The handler keeps a pointer to this object, so Heard is declared before the listener in each
  // test and so outlives it. The mutex guards the queue because the handler and Next may run on
  // different threads.
  DiscoveryListener::ReadHandler Handler() {
    return [this](std::string_view datagram, const std::string& sender) {
      std::lock_guard lock(mutex_);
      datagrams_.push_back({std::string(datagram), sender});
      arrived_.notify_all();
    };
  }
  // The next datagram, or nothing within 10 s.
  std::optional<std::pair<std::string, std::string>> Next() {
    std::unique_lock lock(mutex_);
    // With the predicate, a spurious wake-up goes back to waiting; a false result means ten
    // seconds passed with the queue still empty.
    if (!arrived_.wait_for(lock, 10s, [this] { return !datagrams_.empty(); })) return std::nullopt;
    auto first = datagrams_.front();
    datagrams_.pop_front();
    return first;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::pair<std::string, std::string>> datagrams_;
};

// Listens on a port found free at run time, so parallel runs and leftover sockets do not clash.
TEST(DiscoveryListener, PassesDatagramsOfOneTo8192BytesAndDropsEmptyAndLongerOnes) {
  Heard heard;
  DiscoveryListener listener(test::FreeUdpPort(), heard.Handler());
  listener.Activate();
  ASSERT_TRUE(listener.Active());
  struct Case {
    const char* name;
    std::string datagram;
    bool passed;
  };
  const Case cases[] = {
      {"ascii", "hello gateway", true},
      {"bytes above 127", "\xC3\xA9\xFF", true},
      {"zero byte: passed whole", std::string("ab\0cd", 5), true},
      {"empty", "", false},
      {"8192 bytes", std::string(8192, 'x'), true},
      {"8193 bytes", std::string(8193, 'y'), false},
      {"60000 bytes", std::string(60000, 'z'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // To this machine and to loopback's broadcast address alike; a marker after each datagram
    // shows that a dropped one was dropped, not late.
    for (const char* to : {"127.0.0.1", "127.255.255.255"}) {
      // The marker always follows its datagram from the same socket, so when the marker comes
      // first the datagram was dropped rather than still in flight.
      test::SendTo(to, listener.Port(), c.datagram);
      test::SendTo(to, listener.Port(), "marker");
      if (c.passed) {
        const auto first = heard.Next();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->first, c.datagram);
        // Whether sent to the host or to loopback's broadcast address, the sender always shows as
        // 127.0.0.1.
        EXPECT_EQ(first->second, "127.0.0.1");
      }
      const auto marker = heard.Next();
      ASSERT_TRUE(marker);
      EXPECT_EQ(marker->first, "marker");
    }
  }
  listener.Deactivate();
  EXPECT_FALSE(listener.Active());
}

// The holder keeps the port busy in the first three cases and frees it for the rest, so the
// address alone causes those failures.
TEST(DiscoveryListener, EveryBindFailureHasTheOneTextAndLeavesTheListenerInactive) {
  const int port = test::FreeUdpPort();
  DiscoveryListener holder(port, [](std::string_view, const std::string&) {});
  struct Case {
    const char* name;
    std::string address;
    bool port_held;
  };
  const Case cases[] = {
      {"port held by another socket, all addresses", "0.0.0.0", true},
      {"port held by another socket, empty address", "", true},
      {"port held by another socket, loopback", "127.0.0.1", true},
      {"an address of no interface here", "192.0.2.1", false},
      {"text that is no address", "gateway", false},
      {"blanks around an address", " 127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.port_held) {
      holder.Activate();
    } else {
      holder.Deactivate();
    }
    DiscoveryListener listener(port, [](std::string_view, const std::string&) {});
    listener.SetBindAddress(c.address);
    try {
      listener.Activate();
      ADD_FAILURE() << "bound";
    } catch (const DiscoveryBindError& error) {
      // A held port, a foreign address and a non-address all give this same text; only reason()
      // tells the causes apart.
      EXPECT_STREQ(error.what(), "Could not bind socket. Address and port are already in use.");
      EXPECT_FALSE(error.reason().empty());
    }
    EXPECT_FALSE(listener.Active());
    // A beacon tick tries again, with the same outcome.
    EXPECT_THROW(listener.SendBeacon("127.255.255.255"), DiscoveryBindError);
    EXPECT_FALSE(listener.Active());
  }
  // With the port free and a usable address, the same listener binds.
  holder.Deactivate();
  DiscoveryListener listener(port, [](std::string_view, const std::string&) {});
  listener.SetBindAddress("127.0.0.1");
  EXPECT_NO_THROW(listener.Activate());
  EXPECT_TRUE(listener.Active());
}

// The first SendBeacon activates the listener itself; the second tick finds it already active, and
// both beacons come back to it.
TEST(DiscoveryListener, TheBeaconActivatesTheListenerWhichHearsItFromItsOwnPort) {
  Heard heard;
  DiscoveryListener listener(test::FreeUdpPort(), heard.Handler());
  ASSERT_FALSE(listener.Active());
  for (int tick = 0; tick < 2; ++tick) {
    listener.SendBeacon("127.255.255.255");
    EXPECT_TRUE(listener.Active());
    const auto beacon = heard.Next();
    ASSERT_TRUE(beacon);
    EXPECT_EQ(beacon->first, "ZEM-DSNAP-SERVER");
    EXPECT_EQ(beacon->second, "127.0.0.1");
  }
  // A target that is not an address throws std::runtime_error.
  EXPECT_THROW(listener.SendBeacon("not an address"), std::runtime_error);
}

TEST(DiscoveryListener, DeactivatingEndsTheListenerAndFreesThePort) {
  const int port = test::FreeUdpPort();
  Heard heard;
  DiscoveryListener listener(port, heard.Handler());
  for (int round = 0; round < 3; ++round) {
    listener.Activate();
    // A second Activate while already active must not open another socket, or the port would still
    // be bound after Deactivate.
    listener.Activate();  // no second socket
    test::SendTo("127.0.0.1", port, "round " + std::to_string(round));
    const auto datagram = heard.Next();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->first, "round " + std::to_string(round));
    listener.Deactivate();
    EXPECT_FALSE(listener.Active());
    // The port is free again: another socket binds it without address reuse.
    DiscoveryListener other(port, [](std::string_view, const std::string&) {});
    // other goes out of scope before the next round, when listener must bind the same port again.
    EXPECT_NO_THROW(other.Activate());
  }
}

}  // namespace
}  // namespace zem
