// zem-gateway: the gateway program. For now it runs without a window only (--headless): start-up
// (startup.h) with every log line on standard output, the settings applied, the TCP server on
// [Gateway] Port, then the application data module (application_datamodule.h), until SIGINT or
// SIGTERM; the data module is destroyed first, then the server stops.
//
// Exit status: 0 after a stop by SIGINT or SIGTERM; 1 when the server cannot start (the port
// cannot be bound, a setting cannot be applied), with the reason on standard error; 2 for bad
// arguments (CLI11's usage message).
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "console/application_datamodule.h"
#include "console/gateway_settings.h"
#include "console/startup.h"
#include "console/stdout_log_sink.h"
#include "logging/log.h"
#include "remote/tcp_server.h"
#include "remote/text_encryption.h"

namespace zem {
namespace {

TcpServerSettings ServerSettingsFrom(const GatewaySettings& settings) {
  TcpServerSettings server;
  server.Port = static_cast<std::uint16_t>(settings.GatewayPort);
  server.MaxConnections = static_cast<std::size_t>(settings.MaxConnections);
  server.Session.Authentication = settings.Authentication;
  server.Session.MaxFrameBytes = settings.MaxFrameBytes;
  server.Session.LoginTimeout = std::chrono::seconds(settings.LoginTimeout);
  return server;
}

// Waits for SIGINT or SIGTERM, which every thread of the process keeps blocked (see RunGateway),
// and returns its number.
int WaitForStopSignal(const sigset_t& stop_signals) {
  for (;;) {
    int signal_number = 0;
    if (sigwait(&stop_signals, &signal_number) == 0) return signal_number;
  }
}

int RunHeadless(const std::filesystem::path& settings_path, const sigset_t& stop_signals) {
  // Registered as the process's LogSink, which stays for good: never destroyed, so that a line
  // logged late (by a query thread still ending at exit) still finds it.
  static StdoutLogSink& output = *new StdoutLogSink;
  StartUpOutcome outcome = RunHeadlessStartUp({settings_path, output.Sink()});
  const GatewaySettings& settings = outcome.settings;

  try {
    SetEncryptionPassphrase(settings.EncryptionPassphrase);
  } catch (const std::exception& error) {
    // ReadGatewaySettings checks the passphrase already; this is the last guard.
    LogError(std::string("[Encryption] Passphrase cannot be used: ") + error.what());
    output.Flush();
    std::cerr << "zem-gateway: [Encryption] Passphrase cannot be used: " << error.what() << "\n";
    return 1;
  }

  std::optional<TcpServer> server;
  try {
    server.emplace(ServerSettingsFrom(settings));
  } catch (const std::exception& error) {
    LogError(std::string("The gateway cannot listen: ") + error.what());
    output.Flush();
    std::cerr << "zem-gateway: cannot listen on port " << settings.GatewayPort << ": "
              << error.what() << "\n";
    return 1;
  }
  LogInfo("Gateway listening on port " + std::to_string(server->port()));

  // Created last, as the window's start-up creates it, and destroyed first.
  std::optional<TZEMApplicationDatamodule> datamodule;
  try {
    datamodule.emplace(
        DataModuleSettings{settings.DataModuleDefaultPassword,
                           /*connection_settings_from_file=*/outcome.db_settings_read});
  } catch (const std::exception& error) {
    // Only memory can run out here; the gateway serves without the data module.
    LogError(error.what());
  }

  int signal_number = WaitForStopSignal(stop_signals);
  LogInfo(std::string("Gateway stopping (") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM") +
          "): finishing the requests in progress");
  datamodule.reset();
  server->Stop();
  LogInfo("Gateway stopped");
  output.Flush();
  return 0;
}

}  // namespace
}  // namespace zem

int main(int argc, char** argv) {
  CLI::App app{"zem-gateway: the ZEM gateway between mobile applications and the MySQL database"};
  bool headless = false;
  std::string config;
  app.add_flag("--headless", headless,
               "run without a window: log lines go to standard output, time-stamped; SIGINT or "
               "SIGTERM stops the gateway");
  app.add_option("--config", config,
                 "the settings file (default: the executable's path plus \".ini\")")
      ->type_name("FILE");
  CLI11_PARSE(app, argc, argv);

  if (!headless) {
    std::cerr << "zem-gateway: this build has no window yet; running headless "
                 "(pass --headless to say so)\n";
  }
  std::filesystem::path settings_path =
      config.empty() ? zem::DefaultSettingsPath() : std::filesystem::path(config);

  // Blocked before any thread starts, so every thread inherits the mask and only the sigwait in
  // this thread ever takes the stop signals; no work happens in a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A shell starts a background command with SIGINT ignored; the gateway still stops on it.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // A reader of standard output that goes away must not end the gateway.
  signal(SIGPIPE, SIG_IGN);

  return zem::RunHeadless(settings_path, stop_signals);
}
