/*
 * Runs the gateway program as a child process, collects its output, and writes the settings file
 * that such a child is started with. The child is started with posix_spawn, with its standard
 * output and error on two pipes. GatewayProcess appends everything read to out_ and err_, and its
 * waits loop on ReadSome with short polls. Exited reaps the child with a non-blocking waitpid and
 * keeps the status, so the destructor, Signal and later waits never act on a pid that has already
 * been reaped. RunningGateway picks a free port, writes the settings into its scratch folder,
 * starts the program headless and waits for the listening line.
 */
#include "support/gateway_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string_view>

#include "support/test_database.h"
#include "support/udp_receiver.h"

extern char** environ;

namespace zem::test {

using namespace std::chrono_literals;

namespace {

// The current environment without the display, with XDG_CONFIG_HOME replaced when config_home
// is given, and with extra.
std::vector<std::string> ChildEnvironment(const std::filesystem::path& config_home,
                                          const std::vector<std::string>& extra) {
  // The trailing '=' makes this match the whole name, so a longer variable that merely starts with
  // DISPLAY is kept.
  const auto named = [](const char* entry, std::string_view name) {
    return std::string_view(entry).starts_with(std::string(name) + "=");
  };
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Because extra is appended after these variables are dropped, a test can give the child a
    // display only by passing one in extra.
    if (named(*entry, "DISPLAY") || named(*entry, "WAYLAND_DISPLAY") ||
        named(*entry, "QT_QPA_PLATFORM")) {
      continue;
    }
    if (!config_home.empty() && named(*entry, "XDG_CONFIG_HOME")) continue;
    variables.emplace_back(*entry);
  }
  if (!config_home.empty()) variables.push_back("XDG_CONFIG_HOME=" + config_home.string());
  variables.insert(variables.end(), extra.begin(), extra.end());
  return variables;
}

// The pointers point into texts, so texts must outlive the result and must not be resized while
// the result is in use.
std::vector<char*> NullTerminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

GatewayProcess::GatewayProcess(const std::string& executable,
                               const std::vector<std::string>& arguments,
                               const std::filesystem::path& config_home,
                               const std::vector<std::string>& extra_environment) {
  int out[2], err[2];
  // dup2 clears close-on-exec on the copies it makes, so the child inherits only its standard
  // output and error from these pipes.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> all{executable};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment = ChildEnvironment(config_home, extra_environment);
  // The temporary vectors from NullTerminated live until the end of this full expression, which
  // covers the posix_spawn call that reads them.
  const int status = posix_spawn(&pid_, executable.c_str(), &actions, nullptr,
                                 NullTerminated(all).data(), NullTerminated(environment).data());
  posix_spawn_file_actions_destroy(&actions);
  // With the write ends closed in the parent, the child's exit makes the pipes report end of file
  // instead of staying open.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  // The read ends are kept even when the spawn fails; a pid_ of -1 makes the destructor and Signal
  // leave any process alone.
  if (status != 0) {
    ADD_FAILURE() << "cannot start " << executable << ": " << std::strerror(status);
    pid_ = -1;
  }
}

GatewayProcess::~GatewayProcess() {
  // A child that is already reaped is not signalled again, because its pid may by then belong to
  // another process.
  if (pid_ > 0 && !exit_status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool GatewayProcess::WaitForOutput(const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Once the process has ended and its pipes are drained, nothing more can come.
    if (!ReadSome(50ms) && Exited() && !ReadSome(0ms))
      return out_.find(needle) != std::string::npos;
  }
  return true;
}

std::optional<int> GatewayProcess::WaitForExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Exited()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Reading while waiting keeps the child from blocking on a full pipe before it can exit.
    ReadSome(50ms);
  }
  // Drains what the child wrote before exiting; the loop stops once a poll finds nothing new or
  // the pipes are at end of file.
  while (ReadSome(0ms)) {
  }
  return exit_status_;
}

void GatewayProcess::Signal(int number) {
  if (pid_ > 0 && !exit_status_) kill(pid_, number);
}

std::vector<std::string> GatewayProcess::OutputLines() const {
  std::vector<std::string> lines;
  std::istringstream in(out_);
  // A last line with no trailing newline is still returned.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool GatewayProcess::Exited() {
  // The status is cached because a second waitpid on a reaped pid fails.
  if (exit_status_) return true;
  int status = 0;
  if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) exit_status_ = status;
  return exit_status_.has_value();
}

bool GatewayProcess::ReadSome(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // A timeout and a poll error both count as reading nothing.
  if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) return false;
  bool any = false;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    // At most 4096 bytes are read per pipe per call, so callers loop; on a hang-up the read
    // returns 0 and nothing is added.
    if (fds[i].revents == 0) continue;
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      any = true;
    }
  }
  return any;
}

std::filesystem::path WriteGatewaySettings(const ScratchFolder& folder,
                                           GatewaySettingsFile settings) {
  if (settings.discovery_port == 0) settings.discovery_port = FreeUdpPort();
  const ServerAddress server =
      settings.database_server ? *settings.database_server : TestServerFromEnvironment();
  std::ostringstream ini;
  // gateway_extra stays inside [Gateway] whether or not it ends in a newline, because a newline is
  // written before [RemoteLog]; extra_sections goes last.
  ini << "[DB]\nIP_ADDRESS=" << server.host << "\nDATABASE=" << settings.database
      << "\nUSERNAME=" << server.user << "\nPASSWORD=" << server.password
      << "\nPORT=" << server.port << "\n\n[Gateway]\nPort=" << settings.gateway_port
      << "\nUserName=" << settings.user << "\nPassword=" << settings.password << "\n"
      << settings.gateway_extra
      << "\n[RemoteLog]\nHost=127.0.0.1\n\n[Discovery]\nPort=" << settings.discovery_port
      << "\nBroadcastAddress=" << settings.broadcast_address << "\n\n"
      << settings.extra_sections;
  // Every settings file has this same name, so each gateway needs its own scratch folder.
  const std::filesystem::path path = folder / "zem-gateway.ini";
  WriteWholeFile(path, ini.str());
  return path;
}

std::string ListeningLine(int port) { return "Gateway listening on port " + std::to_string(port); }

RunningGateway::RunningGateway(const std::string& executable, GatewaySettingsFile settings)
    : settings_(std::move(settings)) {
  // The port is chosen before the file is written and kept in settings_, so port() and the awaited
  // listening line both use the same number.
  settings_.gateway_port = FreeLoopbackPort();
  const std::filesystem::path ini = WriteGatewaySettings(folder_, settings_);
  // The child's config home is a subfolder of the scratch folder, so anything the child stores is
  // kept inside it.
  process_.emplace(executable, std::vector<std::string>{"--headless", "--config", ini.string()},
                   folder_ / "config");
  // On a timeout, the test fails with both streams shown, but construction still completes and the
  // child keeps running until destruction.
  EXPECT_TRUE(process_->WaitForOutput(ListeningLine(settings_.gateway_port), 30s))
      << process_->out() << process_->err();
}

bool RunningGateway::WaitForLog(const std::string& needle) {
  return process_->WaitForOutput(needle, 20s);
}

}  // namespace zem::test
