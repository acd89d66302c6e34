// The headless start-up against the real test server: its log lines exactly, the settings file
// it leaves, the shared connection it builds, and what a file that cannot be used changes.
//
// Start-up runs once per process (it registers the log sink and builds the shared connection,
// neither of which can be undone), so every test runs its body in a fresh process.
#include "console/startup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/scratch_folder.h"
#include "query/shared_connection.h"
#include "support/fresh_process.h"
#include "support/test_database.h"
#include "support/udp_receiver.h"

namespace zem {
namespace {

// Collects what start-up sends to its sink.
class SinkLines {
 public:
  LogSink Sink() {
    return [lines = lines_](std::string_view line) {
      std::lock_guard lock(lines->mutex);
      lines->texts.emplace_back(line);
    };
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->texts;
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> texts;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Every test keeps the remote log and a beacon on loopback, whatever it is about.
const std::string kLoopbackOnly =
    "[RemoteLog]\nHost=127.0.0.1\n\n[Discovery]\nBroadcastAddress=127.255.255.255\n";

std::string FileFailureLine(const std::string& reason) {
  return "The settings file could not be used (" + reason +
         "); the database connection is neither built nor tested now, the first request builds "
         "it.";
}

// The client library's own message for a connect to 127.0.0.1:port (nothing listens there), which
// start-up must log verbatim.
std::string ConnectErrorText(int port) {
  ConnectionSettingsRecord settings;
  settings.ServerAddress = "127.0.0.1";
  settings.DatabaseName = "kel";
  settings.UserName = "root";
  settings.Port = port;
  MySQLConnection probe;
  probe.Properties() = SharedConnectionProperties(settings);
  try {
    probe.Open();
  } catch (const DatabaseError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Can't connect to server on '127.0.0.1'"))
        << error.what();
    return error.what();
  }
  ADD_FAILURE() << "something listens on port " << port;
  return "";
}

TEST(HeadlessStartUp, AReachableServerIsTestedAndStaysConnected) {
  if (test::RerunInFreshProcess()) return;
  test::ScratchDatabase db;
  const test::ServerAddress server = test::TestServerFromEnvironment();
  const auto version = db.Query("SELECT VERSION()");
  ASSERT_EQ(version.size(), 1u);
  test::ScratchFolder folder;
  const auto path = folder / "zem-gateway.ini";
  // A complete file: the write-back changes nothing, so the file stays byte for byte.
  const std::string text =
      "; ZEM gateway, test\r\n[Gateway]\r\nPassword=test gateway password\r\n"
      "\r\n[DB]\r\nIP_ADDRESS=" +
      server.host + "\r\nDATABASE=" + db.name() + "\r\nUSERNAME=" + server.user +
      "\r\nPASSWORD=" + server.password + "\r\nPORT=" + std::to_string(server.port) + "\r\n\r\n" +
      "[RemoteLog]\r\nHost=127.0.0.1\r\n";
  test::WriteWholeFile(path, text);

  SinkLines sink;
  const StartUpOutcome outcome = RunHeadlessStartUp({path, sink.Sink()});

  EXPECT_EQ(
      Joined(sink.Texts()),
      Joined({"Application Start", "MySQL : " + server.host + ":" + db.name() + ":" + server.user,
              "Test connection to : " + server.host + "/" + db.name() + "@" + server.user,
              "Test success : " + version[0][0].value_or("")}));
  for (const std::string& line : sink.Texts()) {
    EXPECT_EQ(line.find(server.password), std::string::npos) << "the password shows in: " << line;
  }
  EXPECT_TRUE(outcome.settings_written && outcome.connection_built && outcome.connection_tested);
  EXPECT_EQ(outcome.settings.Authentication.GatewayPassword, "test gateway password");
  EXPECT_EQ(test::ReadWholeFile(path), text);
  MySQLConnection* connection = GlobalMyQueryFetchThreadConnection();
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(connection->Connected()) << "the tested connection stays connected";
  EXPECT_EQ(connection->Properties().Charset, "tis620");
  EXPECT_EQ(ConnectionSettings().Port, server.port);
}

TEST(HeadlessStartUp, AnUnreachableServerLogsTheErrorTextAloneAndKeepsTheConnection) {
  if (test::RerunInFreshProcess()) return;
  test::ScratchFolder folder;
  const auto path = folder / "gateway.ini";
  const int free_port = test::FreeLoopbackPort();  // nothing listens there
  test::WriteWholeFile(path, kLoopbackOnly + "\n[DB]\nPORT=" + std::to_string(free_port) + "\n");

  SinkLines sink;
  const StartUpOutcome outcome = RunHeadlessStartUp({path, sink.Sink()});

  EXPECT_EQ(Joined(sink.Texts()),
            Joined({"Application Start", BuiltInGatewayPasswordWarning(path),
                    "MySQL : 127.0.0.1:kel:root", "Test connection to : 127.0.0.1/kel@root",
                    ConnectErrorText(free_port)}));
  EXPECT_TRUE(outcome.settings_written && outcome.connection_built);
  EXPECT_FALSE(outcome.connection_tested);
  MySQLConnection* connection = GlobalMyQueryFetchThreadConnection();
  ASSERT_NE(connection, nullptr) << "built before the test, so it stays for the first request";
  EXPECT_FALSE(connection->Connected());
  EXPECT_EQ(connection->Properties().Port, free_port);
  // The missing keys follow the one that was there, in the order they are written.
  EXPECT_EQ(test::ReadWholeFile(path),
            kLoopbackOnly + "\n[DB]\nPORT=" + std::to_string(free_port) +
                "\nIP_ADDRESS=127.0.0.1\nDATABASE=kel\nUSERNAME=root\nPASSWORD=\n");
}

TEST(HeadlessStartUp, AFirstStartCreatesTheFileWithMode0600AndTheDefaults) {
  if (test::RerunInFreshProcess()) return;
  test::ScratchFolder folder;
  const auto path = folder / "zem-gateway.ini";
  const mode_t old_umask = umask(022);

  SinkLines sink;
  const StartUpOutcome outcome = RunHeadlessStartUp({path, sink.Sink()});
  umask(old_umask);

  EXPECT_EQ(test::ReadWholeFile(path),
            "[DB]\nIP_ADDRESS=127.0.0.1\nDATABASE=kel\nUSERNAME=root\nPASSWORD=\nPORT=3306\n");
  EXPECT_EQ(test::PermissionBits(path), 0600u);
  const std::vector<std::string> lines = sink.Texts();
  // The last line is the test's outcome on 127.0.0.1:3306, whatever runs there.
  ASSERT_EQ(lines.size(), 5u) << Joined(lines);
  EXPECT_EQ(Joined({lines.begin(), lines.end() - 1}),
            Joined({"Application Start", BuiltInGatewayPasswordWarning(path),
                    "MySQL : 127.0.0.1:kel:root", "Test connection to : 127.0.0.1/kel@root"}));
  EXPECT_TRUE(outcome.settings_written && outcome.connection_built);
}

// Start-up with a settings file that cannot be written: the message, then nothing of the
// connection; ConnectionSettings keep what was read.
void ExpectStartUpWithoutWriteBack(const std::filesystem::path& path, const std::string& reason,
                                   const std::vector<std::string>& lines_before,
                                   const ConnectionSettingsRecord& expected_settings) {
  SinkLines sink;
  const StartUpOutcome outcome = RunHeadlessStartUp({path, sink.Sink()});
  std::vector<std::string> expected = lines_before;
  expected.push_back("Unable to write to " + path.string());
  expected.push_back(FileFailureLine(reason));
  EXPECT_EQ(Joined(sink.Texts()), Joined(expected));
  EXPECT_FALSE(outcome.settings_written || outcome.connection_built || outcome.connection_tested);
  EXPECT_EQ(GlobalMyQueryFetchThreadConnection(), nullptr) << "no shared connection yet";
  const ConnectionSettingsRecord settings = ConnectionSettings();
  EXPECT_EQ(settings.ServerAddress, expected_settings.ServerAddress);
  EXPECT_EQ(settings.DatabaseName, expected_settings.DatabaseName);
  EXPECT_EQ(settings.UserName, expected_settings.UserName);
  EXPECT_EQ(settings.Password, expected_settings.Password);
  EXPECT_EQ(settings.Port, expected_settings.Port);
}

TEST(HeadlessStartUp, AFileInAReadOnlyFolderIsReadButNotWrittenAndNothingIsConnected) {
  if (test::RerunInFreshProcess()) return;
  test::ScratchFolder folder;
  const auto path = folder / "zem-gateway.ini";
  const std::string text = kLoopbackOnly +
                           "[Gateway]\nPassword=gw\n[DB]\nIP_ADDRESS=127.9.8.7\nDATABASE=his\n"
                           "USERNAME=app\nPASSWORD=pw\nPORT=junk\n";
  test::WriteWholeFile(path, text);
  // A read-only folder even for root: a read-only bind mount in a mount namespace of this
  // process's own, gone when the process ends.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(folder.path().c_str(), folder.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, folder.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
          0) {
    GTEST_SKIP() << "cannot make a read-only folder here (mount namespace: " << std::strerror(errno)
                 << ")";
  }

  ConnectionSettingsRecord expected;
  expected.ServerAddress = "127.9.8.7";
  expected.DatabaseName = "his";
  expected.UserName = "app";
  expected.Password = "pw";
  expected.Port = 3306;
  ExpectStartUpWithoutWriteBack(path, "Read-only file system", {"Application Start"}, expected);

  umount2(folder.path().c_str(), MNT_DETACH);
  EXPECT_EQ(test::ReadWholeFile(path), text);
}

TEST(HeadlessStartUp, APathBelowAFileKeepsTheDefaultsAndNothingIsConnected) {
  if (test::RerunInFreshProcess()) return;
  test::ScratchFolder folder;
  test::WriteWholeFile(folder / "not-a-folder", "");
  const auto path = folder / "not-a-folder" / "zem-gateway.ini";
  ExpectStartUpWithoutWriteBack(path, "Not a directory",
                                {"Application Start", BuiltInGatewayPasswordWarning(path)},
                                ReadDBSettings(IniFile()));
}

TEST(HeadlessStartUp, AFileThatCannotBeReadIsNeitherWrittenNorConnected) {
  if (test::RerunInFreshProcess()) return;
  test::ScratchFolder folder;
  const auto path = folder / "zem-gateway.ini";
  std::filesystem::create_directory(path);

  SinkLines sink;
  const StartUpOutcome outcome = RunHeadlessStartUp({path, sink.Sink()});
  EXPECT_EQ(Joined(sink.Texts()),
            Joined({"Application Start", BuiltInGatewayPasswordWarning(path),
                    "Unable to read " + path.string(), FileFailureLine("Is a directory")}));
  EXPECT_FALSE(outcome.settings_written || outcome.connection_built);
  EXPECT_EQ(GlobalMyQueryFetchThreadConnection(), nullptr);
  EXPECT_EQ(ConnectionSettings().DatabaseName, "kel");
}

// The message field (the text before the first TAB) of the next datagram, or "" if none came.
std::string NextMessage(test::UdpReceiver& receiver) {
  const std::optional<std::string> datagram = receiver.Receive();
  return datagram ? datagram->substr(0, datagram->find('\t')) : "";
}

TEST(HeadlessStartUp, WithoutASinkEveryLineGoesToTheRemoteLogNamedInTheFile) {
  if (test::RerunInFreshProcess()) return;
  // The wait bounds the test if a datagram never comes; it is not a measure of anything.
  test::UdpReceiver receiver(std::chrono::seconds(10));
  test::ScratchFolder folder;
  const auto path = folder / "zem-gateway.ini";
  const int free_port = test::FreeLoopbackPort();
  test::WriteWholeFile(
      path, "[RemoteLog]\nHost=127.0.0.1\nPort=" + std::to_string(receiver.port()) +
                "\n[Gateway]\nMaxConnections=none\n[DB]\nPORT=" + std::to_string(free_port) + "\n");

  const StartUpOutcome outcome = RunHeadlessStartUp({path, nullptr});
  EXPECT_EQ(outcome.settings.RemoteLogPort, receiver.port());

  const std::vector<std::string> expected = {
      "Application Start",
      "Settings file " + path.string() +
          ", [Gateway] MaxConnections = \"none\": not a whole number from 1 to 10000; the "
          "default 2048 is used.",
      BuiltInGatewayPasswordWarning(path),
      "MySQL : 127.0.0.1:kel:root",
      "Test connection to : 127.0.0.1/kel@root",
      ConnectErrorText(free_port)};
  std::vector<std::string> received;
  for (std::size_t i = 0; i < expected.size(); ++i) received.push_back(NextMessage(receiver));
  EXPECT_EQ(Joined(received), Joined(expected))
      << "the very first line already went to the port of the file";
}

}  // namespace
}  // namespace zem
