// Discovery as the operator and a phone see it: the window's "UDP Log" label on loopback
// (broadcast address 127.255.255.255), "Restart" on other addresses, a second gateway on the same
// machine, zem-client discover, and real broadcast to 255.255.255.255 between two network
// namespaces that the test makes and removes (skipped where they cannot be made).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/gateway_client.h"
#include "console/discovery.h"
#include "console/main_window.h"
#include "support/gateway_process.h"
#include "support/qt_application.h"
#include "support/scratch_folder.h"
#include "support/shell.h"
#include "support/test_database.h"
#include "support/udp_receiver.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The exact bind-failure text. It is compared with the error report box, with the exception a
// second window throws, and with a second gateway's standard error.
constexpr char kCouldNotBind[] = "Could not bind socket. Address and port are already in use.";
// Matches the 20-character stamp "yyyy-mm-dd hh:nn:ss " that must open every label text. Collect
// then cuts exactly those 20 characters off.
const std::regex kStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");

using test::Shell;

// Every text UDPLogLabel was given, without the time stamp (checked on the way), in order.
class LabelTexts {
 public:
  // The spy records every UDPLogLabelChanged emission from construction on, so texts shown before
  // the first WaitFor or Take are kept.
  explicit LabelTexts(TMainForm& form) : form_(form), spy_(&form, &TMainForm::UDPLogLabelChanged) {}

  // Runs the event loop until a text equal to wanted has been shown since the last Take.
  bool WaitFor(const std::string& wanted) {
    // Collect runs on every poll, so texts that arrive while waiting are checked and queued. The
    // search covers everything since the last Take, not only the newest text.
    return test::ProcessEventsUntil([&] {
      Collect();
      return std::find(texts_.begin(), texts_.end(), wanted) != texts_.end();
    });
  }
  // The texts shown since the last Take, beacons left out unless keep_beacons.
  std::vector<std::string> Take(bool keep_beacons = false) {
    Collect();
    std::vector<std::string> taken;
    for (const std::string& text : texts_) {
      // Beacons come on their own timer and would make expected lists depend on timing, so they
      // are left out by default. texts_ is cleared either way, so a later WaitFor matches only
      // texts shown after this call.
      if (keep_beacons || !text.starts_with("ZEM-DSNAP-SERVER:")) taken.push_back(text);
    }
    texts_.clear();
    return taken;
  }
  std::string Shown() const {
    // Reads the label itself, stamp included, rather than the signal history. That is why callers
    // compare it with EndsWith.
    return form_.findChild<QLabel*>("UDPLogLabel")->text().toStdString();
  }

 private:
  void Collect() {
    // seen_ counts the spy entries already converted, so each emission is checked and queued
    // exactly once.
    for (; seen_ < spy_.count(); ++seen_) {
      const std::string text = spy_.at(seen_).at(0).toString().toStdString();
      std::smatch match;
      // The stamp must start at position 0. A mismatch is a non-fatal failure that prints the
      // text, and the text is still queued.
      EXPECT_TRUE(std::regex_search(text, match, kStamp) && match.position(0) == 0) << text;
      // A text shorter than the stamp is kept whole, so a failed stamp check does not also throw
      // from substr.
      texts_.push_back(text.size() >= 20 ? text.substr(20) : text);
    }
  }

  TMainForm& form_;
  QSignalSpy spy_;
  qsizetype seen_ = 0;
  std::vector<std::string> texts_;
};

// Each test gets its own scratch folder and the test database server named by the environment.
class DiscoveryWindowTest : public test::WithApplication, public ::testing::Test {
 protected:
  // Writes a settings file with a fresh gateway port. The default broadcast address keeps beacons
  // on loopback, so a window hears its own beacon from 127.0.0.1.
  std::filesystem::path Settings(int discovery_port = 0,
                                 const std::string& broadcast = "127.255.255.255") {
    return test::WriteGatewaySettings(folder, {.database = server.database,
                                               .gateway_port = test::FreeLoopbackPort(),
                                               .user = "zem",
                                               .password = "discovery-test-password",
                                               .gateway_extra = "",
                                               .discovery_port = discovery_port,
                                               .broadcast_address = broadcast});
  }

  test::ScratchFolder folder;
  test::ServerAddress server = test::TestServerFromEnvironment();
};

TEST_F(DiscoveryWindowTest, TheLabelShowsTheBeaconAndEachClientDatagramAsItArrives) {
  const int port = test::FreeUdpPort();
  TMainForm form(Settings(port));
  LabelTexts label(form);
  // Before any datagram arrives, the label reads "---".
  EXPECT_EQ(label.Shown(), "---");
  ASSERT_TRUE(label.WaitFor("ZEM-DSNAP-SERVER:127.0.0.1"));

  struct Case {
    const char* name;
    std::string datagram;
    // When shown is set, it is the text without its stamp; when empty, the case's datagram must
    // add no text at all.
    std::optional<std::string> shown;  // nothing: the label does not change
  };
  const Case cases[] = {
      {"ascii", "hello from a phone", "hello from a phone:127.0.0.1"},
      {"bytes above 127", "caf\xC3\xA9!", "caf\uFFFD\uFFFD!:127.0.0.1"},
      {"zero byte", std::string("left\0right", 10), "left"},
      {"markup stays text", "<b>bold</b>", "<b>bold</b>:127.0.0.1"},
      {"empty", "", std::nullopt},
      {"longer than 8192 bytes", std::string(9000, 'x'), std::nullopt},
  };
  // Each case ends with a numbered marker sent after its datagram. Seeing the marker stands in for
  // waiting on "nothing happened", so cases with no expected text need no timeout.
  int marker = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets aside beacons and earlier texts so the expectation covers only this case.
    label.Take();
    const std::string end = "marker " + std::to_string(++marker);
    test::SendTo("127.0.0.1", port, c.datagram);
    // The marker goes to the broadcast address, so every case also checks that broadcast datagrams
    // reach the listener.
    test::SendTo("127.255.255.255", port, end);
    ASSERT_TRUE(label.WaitFor(end + ":127.0.0.1"));
    std::vector<std::string> expected;
    if (c.shown) expected.push_back(*c.shown);
    expected.push_back(end + ":127.0.0.1");
    EXPECT_EQ(label.Take(), expected);
  }
  EXPECT_THAT(label.Shown(), ::testing::EndsWith(":127.0.0.1"));
  // None of the datagrams, the oversized one included, opened an error report.
  EXPECT_EQ(form.errors().OpenReports(), 0);
}

// The open error reports' texts.
std::vector<std::string> ReportTexts(TMainForm& form) {
  // Only visible boxes count, so a report the operator has already closed is not returned.
  std::vector<std::string> texts;
  for (QMessageBox* box : form.findChildren<QMessageBox*>("ErrorReport")) {
    if (box->isVisible()) texts.push_back(box->text().toStdString());
  }
  return texts;
}

TEST_F(DiscoveryWindowTest, RestartBindsToTheEditsTextAndReportsEachBindFailureOnce) {
  const int port = test::FreeUdpPort();
  TMainForm form(Settings(port));
  LabelTexts label(form);
  auto* edit = form.findChild<QLineEdit*>("ForceBindAddressEdit");
  auto* restart = form.findChild<QPushButton*>("Button2");
  ASSERT_TRUE(form.IdUDPServer1().Active());

  struct Good {
    const char* address;
    bool hears_beacon;  // a socket bound to 127.0.0.1 gets no broadcast
  };
  for (const Good& c : {Good{"127.0.0.1", false}, Good{"", true}, Good{"0.0.0.0", true}}) {
    SCOPED_TRACE(std::string("restart with \"") + c.address + "\"");
    edit->setText(c.address);
    restart->click();
    EXPECT_TRUE(form.IdUDPServer1().Active());
    // BindAddress keeps the edit's text exactly as typed, including the empty string.
    EXPECT_EQ(form.IdUDPServer1().BindAddress(), c.address);
    label.Take();
    test::SendTo("127.0.0.1", port, std::string("to ") + c.address);
    ASSERT_TRUE(label.WaitFor(std::string("to ") + c.address + ":127.0.0.1"));
    if (c.hears_beacon) {
      ASSERT_TRUE(label.WaitFor("ZEM-DSNAP-SERVER:127.0.0.1"));
    }
  }
  EXPECT_EQ(form.errors().OpenReports(), 0);

  // Addresses that cannot be bound: one report per click while it is open, the listener off.
  for (const char* address : {"192.0.2.1", "no address", "127.0.0.1 "}) {
    SCOPED_TRACE(std::string("restart with \"") + address + "\"");
    edit->setText(address);
    restart->click();
    EXPECT_FALSE(form.IdUDPServer1().Active());
    EXPECT_EQ(form.IdUDPServer1().BindAddress(), address);
    // There is still exactly one box after the second and third clicks, so a failure while the
    // report is open adds no other.
    EXPECT_EQ(ReportTexts(form), std::vector<std::string>{kCouldNotBind});
  }
  // Ticks retry with the same address and fail alike, without another box; nothing is heard. The
  // label changes queued before the first failed "Restart" are delivered and set aside first.
  QApplication::processEvents();
  label.Take(true);
  test::SendTo("127.0.0.1", port, "unheard");
  // Long enough for at least two beacon ticks, each of which retries the bind with the failing
  // address.
  const auto until = std::chrono::steady_clock::now() + 2 * kBeaconInterval + 500ms;
  // The lambda keeps the event loop running until the deadline passes; 10 s is the outer bound on
  // the wait.
  test::ProcessEventsUntil([&] { return std::chrono::steady_clock::now() > until; }, 10s);
  EXPECT_FALSE(form.IdUDPServer1().Active());
  EXPECT_EQ(form.errors().OpenReports(), 1);
  // Neither the "unheard" datagram nor a beacon reached the label; Take(true) would have kept
  // beacons, so none were shown.
  EXPECT_EQ(label.Take(true), std::vector<std::string>{});

  // Back to a good address: the listener and the beacon are back.
  edit->setText("0.0.0.0");
  restart->click();
  EXPECT_TRUE(form.IdUDPServer1().Active());
  // The beacon returning shows the tick timer resumed together with the listener.
  ASSERT_TRUE(label.WaitFor("ZEM-DSNAP-SERVER:127.0.0.1"));
}

TEST_F(DiscoveryWindowTest, ASecondWindowOnTheSamePortCannotBeBuiltAndTheFirstKeepsListening) {
  const int port = test::FreeUdpPort();
  const std::filesystem::path settings = Settings(port);
  TMainForm first(settings);
  LabelTexts label(first);
  // The second constructor must throw DiscoveryBindError. Reaching the next line means it bound a
  // port that the first window already holds.
  try {
    TMainForm second(settings);
    ADD_FAILURE() << "the second window was built";
  } catch (const DiscoveryBindError& error) {
    EXPECT_STREQ(error.what(), kCouldNotBind);
  }
  // The failed construction leaves the first window's socket bound and receiving.
  EXPECT_TRUE(first.IdUDPServer1().Active());
  test::SendTo("127.0.0.1", port, "still here");
  EXPECT_TRUE(label.WaitFor("still here:127.0.0.1"));
}

// The real programs, with their configuration folders in the test's scratch folder.
test::GatewayProcess StartGateway(const test::ScratchFolder& folder,
                                  const std::filesystem::path& settings, bool window,
                                  const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> arguments(prefix.begin() + (prefix.empty() ? 0 : 1), prefix.end());
  if (!prefix.empty()) arguments.push_back(ZEM_GATEWAY_PATH);
  if (!window) arguments.push_back("--headless");
  arguments.insert(arguments.end(), {"--config", settings.string()});
  return test::GatewayProcess(
      prefix.empty() ? ZEM_GATEWAY_PATH : prefix.front(), arguments, folder / "config",
      window ? std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"} : std::vector<std::string>{});
}

TEST(DiscoveryProcess, ASecondGatewayOnTheMachineEndsWithTheBindErrorAndTheFirstKeepsServing) {
  const test::ServerAddress server = test::TestServerFromEnvironment();
  const int discovery_port = test::FreeUdpPort();
  test::ScratchFolder first_folder;
  const int first_port = test::FreeLoopbackPort();
  test::GatewayProcess first =
      StartGateway(first_folder,
                   test::WriteGatewaySettings(first_folder, {.database = server.database,
                                                             .gateway_port = first_port,
                                                             .password = "first-password",
                                                             .gateway_extra = "",
                                                             .discovery_port = discovery_port}),
                   /*window=*/false);
  // The first gateway must hold discovery_port before the second one starts.
  ASSERT_TRUE(first.WaitForOutput(test::ListeningLine(first_port), 30s)) << first.err();

  // The second gateway fails on the same port both headless and with its window.
  for (const bool window : {false, true}) {
    SCOPED_TRACE(window ? "window" : "headless");
    test::ScratchFolder folder;
    const int port = test::FreeLoopbackPort();
    test::GatewayProcess second =
        StartGateway(folder,
                     test::WriteGatewaySettings(folder, {.database = server.database,
                                                         .gateway_port = port,
                                                         .password = "second-password",
                                                         .gateway_extra = "",
                                                         .discovery_port = discovery_port}),
                     window);
    const std::optional<int> status = second.WaitForExit(30s);
    ASSERT_TRUE(status) << "the second gateway still runs";
    ASSERT_TRUE(WIFEXITED(*status));
    // Exit status 1, the bind text prefixed with the program name, and no listening line: the
    // failure comes before the TCP server opens.
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_THAT(second.err(), HasSubstr(std::string("zem-gateway: ") + kCouldNotBind));
    EXPECT_THAT(second.out(), ::testing::Not(HasSubstr(test::ListeningLine(port))));
  }

  // Only after both second gateways have ended does this echo show the first one still serves
  // clients.
  GatewayClient client("127.0.0.1", static_cast<std::uint16_t>(first_port), "zem",
                       "first-password");
  EXPECT_EQ(client.EchoString("still serving"), "still serving");
  client.Close();

  // zem-client discover cannot listen where a gateway holds the port, and says why.
  std::string output;
  // --timeout 1 keeps the run short; the expected status 4 comes from the bind failure, not from
  // the timeout.
  const int status = Shell(std::string(ZEM_CLIENT_PATH) + " discover --port " +
                               std::to_string(discovery_port) + " --timeout 1",
                           &output);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
  EXPECT_THAT(output, HasSubstr("cannot listen on UDP port " + std::to_string(discovery_port)));
  EXPECT_THAT(output, HasSubstr("A gateway (or another program) on this machine holds the port"));

  first.Signal(SIGTERM);
  const std::optional<int> first_status = first.WaitForExit(30s);
  ASSERT_TRUE(first_status);
  // A SIGTERM ends the first gateway with status 0 even after the failed starts beside it.
  EXPECT_TRUE(WIFEXITED(*first_status) && WEXITSTATUS(*first_status) == 0) << first.err();
}

// Two network namespaces joined by a veth pair, named after the test's process id, each with a
// default route through its end of the pair so that 255.255.255.255 can leave it (and goes
// nowhere else). Removed again at the end; leftovers of a crashed run are removed first.
class NamespacePair {
 public:
  // The process id goes into every name, so parallel runs do not collide and RemoveLeftovers can
  // tell dead runs from live ones.
  NamespacePair() : pid_(getpid()) {
    RemoveLeftovers();
    std::string output;
    // The first step failing usually means no root. made_ stays false, so the destructor deletes
    // nothing and the test skips.
    if (Shell("ip netns add " + Name('a'), &output) != 0) {
      unavailable_ = "cannot make a network namespace (root needed): " + output;
      return;
    }
    // Set as soon as namespace 'a' exists, so the destructor removes it even if a later step
    // fails.
    made_ = true;
    const int block = pid_ % 16384;
    const std::string base = "10.252." + std::to_string(block / 64) + ".";
    addresses_[0] = base + std::to_string(block % 64 * 4 + 1);
    addresses_[1] = base + std::to_string(block % 64 * 4 + 2);
    const std::string veth = "zds" + std::to_string(pid_);
    std::vector<std::string> steps = {"ip netns add " + Name('b'),
                                      "ip link add " + veth + "a netns " + Name('a') +
                                          " type veth peer name " + veth + "b netns " + Name('b')};
    for (const char side : {'a', 'b'}) {
      const std::string in = "ip -n " + Name(side) + " ";
      const std::string device = veth + side;
      steps.push_back(in + "link set lo up");
      steps.push_back(in + "addr add " + Address(side) + "/30 dev " + device);
      steps.push_back(in + "link set " + device + " up");
      steps.push_back(in + "route add default dev " + device);
    }
    for (const std::string& step : steps) {
      // Setup stops at the first failing step and records why; the namespaces already made are
      // still deleted by the destructor.
      if (Shell(step, &output) != 0) {
        unavailable_ = "cannot set the namespaces up (" + step + "): " + output;
        return;
      }
    }
  }
  ~NamespacePair() {
    if (!made_) return;
    Shell("ip netns del " + Name('a'));  // takes the veth pair with it
    Shell("ip netns del " + Name('b'));
  }

  const std::string& unavailable() const { return unavailable_; }
  std::string Name(char side) const { return "zem-discovery-" + std::to_string(pid_) + "-" + side; }
  const std::string& Address(char side) const { return addresses_[side == 'a' ? 0 : 1]; }

 private:
  // A name zem-discovery-<pid>-<side> whose pid no longer exists is removed. kill with signal 0
  // failing with ESRCH means no such process; namespaces of live processes are left alone.
  static void RemoveLeftovers() {
    const std::string prefix = "zem-discovery-";
    std::string names;
    Shell("ip netns list", &names);
    std::istringstream words(names);
    for (std::string name; words >> name;) {
      if (!name.starts_with(prefix)) continue;
      const std::string rest = name.substr(prefix.size());
      const std::string pid = rest.substr(0, rest.find('-'));
      // Only all-digit pids reach stoi, so other names that share the prefix cannot make it throw.
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (kill(std::stoi(pid), 0) != 0 && errno == ESRCH) Shell("ip netns del " + name);
    }
  }

  int pid_;
  bool made_ = false;
  std::string unavailable_;
  std::string addresses_[2];
};

// Runs make with this thread in the network namespace name, so that the sockets it opens belong
// there; the thread returns to its own namespace afterwards.
template <typename Make>
auto InNamespace(const std::string& name, Make make) {
  // The thread's own namespace is opened before switching so it can go back. /run/netns/<name> is
  // where ip netns keeps named namespaces.
  const int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int other = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(own, 0);
  EXPECT_GE(other, 0);
  // setns changes only the calling thread's namespace, so other threads keep theirs.
  EXPECT_EQ(setns(other, CLONE_NEWNET), 0) << std::strerror(errno);
  // Back restores the thread's namespace after make() has returned, or thrown. Sockets that make()
  // opened stay in the other namespace.
  struct Back {
    int own, other;
    ~Back() {
      EXPECT_EQ(setns(own, CLONE_NEWNET), 0) << std::strerror(errno);
      close(own);
      close(other);
    }
  } back{own, other};
  return make();
}

TEST_F(DiscoveryWindowTest, RealBroadcastIsHeardAcrossTwoNamespacesByWindowsAndDiscover) {
  NamespacePair pair;
  // Without the rights to make namespaces the test is skipped, not failed.
  if (!pair.unavailable().empty()) GTEST_SKIP() << pair.unavailable();
  const int port = test::FreeUdpPort();
  // The real broadcast address: inside these namespaces it reaches the other one and no further.
  const std::filesystem::path settings = Settings(port, "255.255.255.255");

  {
    // Both windows are built on this thread, each inside its own namespace, and the thread returns
    // to its own namespace after each.
    auto a = InNamespace(pair.Name('a'), [&] { return std::make_unique<TMainForm>(settings); });
    auto b = InNamespace(pair.Name('b'), [&] { return std::make_unique<TMainForm>(settings); });
    LabelTexts heard_by_a(*a);
    LabelTexts heard_by_b(*b);
    // Each window hears the other's beacon from the other's veth address, so the broadcast crossed
    // the pair.
    EXPECT_TRUE(heard_by_a.WaitFor("ZEM-DSNAP-SERVER:" + pair.Address('b')))
        << ::testing::PrintToString(heard_by_a.Take(true));
    EXPECT_TRUE(heard_by_b.WaitFor("ZEM-DSNAP-SERVER:" + pair.Address('a')))
        << ::testing::PrintToString(heard_by_b.Take(true));
    EXPECT_EQ(a->errors().OpenReports(), 0);
    EXPECT_EQ(b->errors().OpenReports(), 0);
  }

  // A headless gateway in one namespace; zem-client discover in the other hears it.
  test::ScratchFolder gateway_folder;
  // The windows were destroyed at the closing brace, freeing the discovery port for the headless
  // gateway.
  const int gateway_port = test::FreeLoopbackPort();
  test::GatewayProcess gateway = StartGateway(
      gateway_folder,
      test::WriteGatewaySettings(gateway_folder, {.database = server.database,
                                                  .gateway_port = gateway_port,
                                                  .password = "namespace-password",
                                                  .gateway_extra = "",
                                                  .discovery_port = port,
                                                  .broadcast_address = "255.255.255.255"}),
      /*window=*/false, {"/usr/bin/env", "ip", "netns", "exec", pair.Name('a')});
  // The gateway runs inside namespace a, through the ip netns exec prefix.
  ASSERT_TRUE(gateway.WaitForOutput(test::ListeningLine(gateway_port), 30s))
      << gateway.out() << gateway.err();
  std::string output;
  // discover runs inside namespace b, with 5 s to hear a beacon sent from a.
  const int status = Shell("ip netns exec " + pair.Name('b') + " " + ZEM_CLIENT_PATH +
                               " discover --port " + std::to_string(port) + " --timeout 5",
                           &output);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  // discover prints each gateway it hears as a stamped line ending in the sender's address; a's
  // address shows the beacon crossed.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )" + pair.Address('a'));
  std::istringstream lines(output);
  int heard = 0;
  // regex_match yields a bool, so each matching line adds 1.
  for (std::string text; std::getline(lines, text);) heard += std::regex_match(text, line);
  EXPECT_GE(heard, 1) << output;
  gateway.Signal(SIGTERM);
  EXPECT_TRUE(gateway.WaitForExit(30s));
  // The headless gateway logs nothing of what it hears.
  EXPECT_THAT(gateway.out(), ::testing::Not(HasSubstr("ZEM-DSNAP-SERVER")));
}

}  // namespace
}  // namespace zem
