// The zem-gateway program as a child process of a test: started with a settings file of the
// test's own (every datagram kept on loopback), its standard output and error read through pipes,
// stopped by a signal or killed when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_folder.h"
#include "support/test_database.h"

namespace zem::test {

// One run of the program at executable with arguments. The child's XDG_CONFIG_HOME is
// config_home when given, so that nothing it stores lands in the real user's folders. The child
// never sees this process's display (DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM): a window opens
// only where extra_environment ("NAME=value" entries) says so.
class GatewayProcess {
 public:
  GatewayProcess(const std::string& executable, const std::vector<std::string>& arguments,
                 const std::filesystem::path& config_home = {},
                 const std::vector<std::string>& extra_environment = {});
  ~GatewayProcess();  // kills the process when it still runs

  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Reads standard output until it holds needle or limit passes; true when it does.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds limit);
  // Waits for the process to end (reading its output meanwhile) and returns its wait status, or
  // nothing when it still runs after limit.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);

  void Signal(int number);
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  std::vector<std::string> OutputLines() const;

 private:
  bool Exited();
  // Reads what is ready on either pipe, waiting up to wait; true when something was read.
  bool ReadSome(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> exit_status_;
};

// What a test's settings file sets besides the database server of the environment.
struct GatewaySettingsFile {
  std::string database;  // [DB] DATABASE on the test server
  int gateway_port = 0;
  std::string user = "zem";
  std::string password;       // [Gateway] Password; a non-empty one avoids the start-up warning
  std::string gateway_extra;  // more "Key=Value" lines of section [Gateway]
  int discovery_port = 0;     // [Discovery] Port; 0 picks a free one (FreeUdpPort)
  // [Discovery] BroadcastAddress: loopback's, so that no beacon leaves the machine.
  std::string broadcast_address = "127.255.255.255";
  // [DB] IP_ADDRESS, PORT, USERNAME and PASSWORD: the environment's test server when not set (a
  // fault proxy in front of it, or a server of the test's own).
  std::optional<ServerAddress> database_server = std::nullopt;
  // Whole sections written after the others, such as "[TLS]\nCertificate=...\n".
  std::string extra_sections = "";
};

// Writes folder/zem-gateway.ini and returns its path. A discovery_port of 0 is replaced by a free
// UDP port, so that gateways of concurrent tests never meet on the default port.
std::filesystem::path WriteGatewaySettings(const ScratchFolder& folder,
                                           GatewaySettingsFile settings);

// The line the gateway logs once it accepts clients.
std::string ListeningLine(int port);

// A gateway started on a free loopback port with its own scratch folder, and waited for until it
// listens (the test fails when it does not within 30 s).
class RunningGateway {
 public:
  RunningGateway(const std::string& executable, GatewaySettingsFile settings);

  std::uint16_t port() const { return static_cast<std::uint16_t>(settings_.gateway_port); }
  GatewayProcess& process() { return *process_; }
  // True once the gateway has logged a line holding needle (within 20 s).
  bool WaitForLog(const std::string& needle);

 private:
  ScratchFolder folder_;
  GatewaySettingsFile settings_;
  std::optional<GatewayProcess> process_;
};

}  // namespace zem::test
