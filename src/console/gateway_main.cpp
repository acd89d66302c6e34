// zem-gateway: the gateway program. By default it opens the operator's window (main_window.h),
// whose create handler runs the start-up (startup.h) with every log line shown in the window; with
// --headless every log line goes to standard output instead. Then, in both modes, the soft limit on
// open files is raised to the hard limit (file_limit.h), the TCP server starts on [Gateway] Port
// and the application data module (application_datamodule.h) is created, until the window is
// closed or SIGINT or SIGTERM arrives; the data module is destroyed first, then the server stops.
//
// In both modes the discovery listener runs and the beacon goes out every two seconds
// (discovery.h): the window shows what it hears; the headless gateway shows nothing and logs only
// a failing beacon (once per distinct failure).
//
// Under systemd (Type=notify) the gateway reports READY=1 once it listens and STOPPING=1 when a
// stop begins; elsewhere those reports go nowhere.
//
// A stop waits [Gateway] StopSeconds for the requests in progress; a request still running then
// is abandoned (the database rolls back what it did not commit) and the process ends all the same.
//
// Exit status: 0 after the window was closed or a stop by SIGINT or SIGTERM; 1 when the server
// cannot start (the port cannot be bound, a setting cannot be applied) or the discovery port
// cannot be bound (a second gateway on this machine), with the reason on standard error; 2 for bad
// arguments (CLI11's usage message) and for a window without a display.
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "admin/admin_server.h"
#include "console/application_datamodule.h"
#include "console/discovery.h"
#include "console/file_limit.h"
#include "console/gateway_settings.h"
#include "console/main_window.h"
#include "console/startup.h"
#include "console/stdout_log_sink.h"
#include "logging/log.h"
#include "query/request_gate.h"
#include "remote/tcp_server.h"
#include "remote/text_encryption.h"
#include "tls/tls.h"

namespace zem {
namespace {

TcpServerSettings ServerSettingsFrom(const GatewaySettings& settings) {
  TcpServerSettings server;
  server.Port = static_cast<std::uint16_t>(settings.GatewayPort);
  server.MaxConnections = static_cast<std::size_t>(settings.MaxConnections);
  server.Session.Authentication = settings.Authentication;
  server.Session.MaxFrameBytes = settings.MaxFrameBytes;
  server.Session.LoginTimeout = std::chrono::seconds(settings.LoginTimeout);
  server.FailedLogins = {settings.MaxFailedLogins, settings.LoginBlockSeconds};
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

// The client port's TLS context when [TLS] Certificate and Key are set, nothing when neither is;
// the start-up lines say which. Throws TlsError (or std::invalid_argument for one of the two
// alone) with a sentence for the operator.
std::shared_ptr<const TlsServerContext> LoadTls(const GatewaySettings& settings) {
  if (settings.TlsCertificate.empty() && settings.TlsKey.empty()) {
    if (!settings.TlsClientCA.empty()) {
      throw std::invalid_argument(
          "[TLS] ClientCA is set but [TLS] Certificate and Key are not; set both to turn TLS on, "
          "or remove ClientCA.");
    }
    return nullptr;
  }
  if (settings.TlsCertificate.empty() || settings.TlsKey.empty()) {
    throw std::invalid_argument(
        std::string("[TLS] ") + (settings.TlsCertificate.empty() ? "Key" : "Certificate") +
        " is set but [TLS] " + (settings.TlsCertificate.empty() ? "Certificate" : "Key") +
        " is not; TLS needs both (or neither, for plain TCP).");
  }
  auto context = std::make_shared<const TlsServerContext>(
      TlsServerFiles{settings.TlsCertificate, settings.TlsKey, settings.TlsClientCA});
  LogInfo("TLS on the client port (TLS 1.2 or later), certificate " + context->subject() +
          ", valid until " + context->expiry() +
          (context->asks_client_certificate()
               ? ", client certificates signed by " + settings.TlsClientCA + " required"
               : std::string()));
  if (context->days_left() < 0) {
    LogError("Warning: the TLS certificate " + settings.TlsCertificate + " expired on " +
             context->expiry() + "; clients that check it refuse the gateway. Renew it.");
  } else if (context->days_left() < 30) {
    LogError("Warning: the TLS certificate " + settings.TlsCertificate + " expires on " +
             context->expiry() + ", in " + std::to_string(context->days_left()) +
             " days; renew it before then.");
  }
  return context;
}

// The settings outside section "DB" applied and the server listening; nothing when either fails,
// after the reason went to the log and to standard error.
std::unique_ptr<TcpServer> StartServer(const GatewaySettings& settings,
                                       const std::function<void()>& flush_log) {
  try {
    SetEncryptionPassphrase(settings.EncryptionPassphrase);
  } catch (const std::exception& error) {
    // ReadGatewaySettings checks the passphrase already; this is the last guard.
    LogError(std::string("[Encryption] Passphrase cannot be used: ") + error.what());
    flush_log();
    std::cerr << "zem-gateway: [Encryption] Passphrase cannot be used: " << error.what() << "\n";
    return nullptr;
  }
  SetRequestWaitLimit(std::chrono::seconds(settings.RequestWaitSeconds));
  // Every connection holds a descriptor; a soft limit of 1024 would refuse clients long before
  // MaxConnections.
  const OpenFileLimit files = RaiseOpenFileLimit();
  if (auto warning =
          OpenFileLimitWarning(files, static_cast<std::size_t>(settings.MaxConnections))) {
    LogError(*warning);
  }
  TcpServerSettings server_settings = ServerSettingsFrom(settings);
  try {
    server_settings.Session.Tls = LoadTls(settings);
  } catch (const std::exception& error) {
    LogError(std::string("TLS cannot be set up: ") + error.what());
    flush_log();
    std::cerr << "zem-gateway: TLS cannot be set up: " << error.what() << "\n";
    return nullptr;
  }
  std::unique_ptr<TcpServer> server;
  try {
    server = std::make_unique<TcpServer>(std::move(server_settings));
  } catch (const std::exception& error) {
    LogError(std::string("The gateway cannot listen: ") + error.what());
    flush_log();
    std::cerr << "zem-gateway: cannot listen on port " << settings.GatewayPort << ": "
              << error.what() << "\n";
    return nullptr;
  }
  LogInfo("Gateway listening on port " + std::to_string(server->port()));
  sd_notify(0, "READY=1");
  return server;
}

// The admin endpoint when [Admin] Port is set: started after the server, so /ready can say
// whether the client port listens. Returns false, after the reason went to the log and to
// standard error, when it cannot listen.
bool StartAdmin(const GatewaySettings& settings, const std::atomic<bool>& listening,
                std::unique_ptr<AdminServer>& admin, const std::function<void()>& flush_log) {
  if (settings.AdminPort == 0) return true;
  try {
    admin = std::make_unique<AdminServer>(
        AdminSettings{settings.AdminAddress, static_cast<std::uint16_t>(settings.AdminPort)},
        [&listening] { return listening.load(); });
  } catch (const std::exception& error) {
    LogError(error.what());
    flush_log();
    std::cerr << "zem-gateway: " << error.what() << "\n";
    return false;
  }
  LogInfo("Admin endpoint listening on " + settings.AdminAddress + " port " +
          std::to_string(settings.AdminPort));
  return true;
}

// Stops the server, waiting at most stop_seconds for the requests in progress; when one still
// runs then, the log says so and the process ends at once with status 0.
void StopServerWithin(TcpServer& server, int stop_seconds, const std::function<void()>& flush_log) {
  sd_notify(0, "STOPPING=1");
  std::packaged_task<void()> stop([&server] { server.Stop(); });
  std::future<void> stopped = stop.get_future();
  std::thread stopper(std::move(stop));
  if (stopped.wait_for(std::chrono::seconds(stop_seconds)) == std::future_status::timeout) {
    LogError("Gateway stopped with requests still in progress after " +
             std::to_string(stop_seconds) + " s ([Gateway] StopSeconds); they are abandoned");
    flush_log();
    std::_Exit(0);
  }
  stopper.join();
}

// Created last, as the window's start-up creates it, and destroyed first.
std::unique_ptr<TZEMApplicationDatamodule> CreateDataModule(const StartUpOutcome& outcome) {
  std::unique_ptr<TZEMApplicationDatamodule> datamodule;
  try {
    datamodule = std::make_unique<TZEMApplicationDatamodule>(
        DataModuleSettings{outcome.settings.DataModuleDefaultPassword,
                           /*connection_settings_from_file=*/outcome.db_settings_read});
  } catch (const std::exception& error) {
    // Only memory can run out here; the gateway serves without the data module.
    LogError(error.what());
  }
  return datamodule;
}

// The report of a discovery socket that cannot be bound at start-up, which ends the gateway.
void ReportBindFailure(const DiscoveryBindError& error) {
  std::cerr << "zem-gateway: " << error.what() << " (" << error.reason()
            << "; is another gateway running on this machine?)\n";
}

// The headless gateway's beacon: the listener hears without a label; a failing tick is logged
// when its failure differs from the last one, so a lasting failure is logged once, not every two
// seconds.
class HeadlessDiscovery {
 public:
  explicit HeadlessDiscovery(const GatewaySettings& settings)
      : broadcast_address_(settings.BroadcastAddress),
        listener_(settings.DiscoveryPort, [](std::string_view, const std::string&) {}) {
    listener_.Activate();
    timer_.emplace(kBeaconInterval, [this] { Tick(); });
  }
  ~HeadlessDiscovery() {
    timer_.reset();  // no tick runs any more
  }

 private:
  void Tick() {
    std::string failure;
    try {
      listener_.SendBeacon(broadcast_address_);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure != last_failure_ && !failure.empty()) LogError(failure);
    last_failure_ = failure;
  }

  const std::string broadcast_address_;
  DiscoveryListener listener_;
  std::string last_failure_;
  std::optional<PeriodicTimer> timer_;
};

std::string StopSignalName(int signal_number) {
  return signal_number == SIGINT ? "SIGINT" : "SIGTERM";
}

int RunHeadless(const std::filesystem::path& settings_path, const sigset_t& stop_signals) {
  // Registered as the process's LogSink, which stays for good: never destroyed, so that a line
  // logged late (by a query thread still ending at exit) still finds it.
  static StdoutLogSink& output = *new StdoutLogSink;
  StartUpOutcome outcome =
      RunHeadlessStartUp({.settings_path = settings_path, .sink = output.Sink(), .first_line = {}});
  std::optional<HeadlessDiscovery> discovery;
  try {
    discovery.emplace(outcome.settings);
  } catch (const DiscoveryBindError& error) {
    LogError(error.what());
    output.Flush();
    ReportBindFailure(error);
    return 1;
  } catch (const std::exception& error) {
    LogError(error.what());
    output.Flush();
    std::cerr << "zem-gateway: " << error.what() << "\n";
    return 1;
  }
  std::unique_ptr<TcpServer> server = StartServer(outcome.settings, [] { output.Flush(); });
  if (!server) return 1;
  std::atomic<bool> listening = true;
  std::unique_ptr<AdminServer> admin;
  if (!StartAdmin(outcome.settings, listening, admin, [] { output.Flush(); })) return 1;
  std::unique_ptr<TZEMApplicationDatamodule> datamodule = CreateDataModule(outcome);

  int signal_number = WaitForStopSignal(stop_signals);
  LogInfo("Gateway stopping (" + StopSignalName(signal_number) +
          "): finishing the requests in progress");
  listening = false;
  datamodule.reset();
  StopServerWithin(*server, outcome.settings.StopSeconds, [] { output.Flush(); });
  discovery.reset();
  LogInfo("Gateway stopped");
  output.Flush();
  return 0;
}

// Qt needs a display; without one it would end the process with a message about plugins.
bool DisplayAvailable() {
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The window: start-up in its create handler, then the server, then the event loop until the
// operator closes the window or a stop signal arrives.
int RunWindow(int argc, char** argv, const std::filesystem::path& settings_path,
              const sigset_t& stop_signals) {
  QApplication application(argc, argv);
  // The listener is bound while the window is built; when that fails (a second gateway on this
  // machine holds the port) the start-up stops before it began.
  std::optional<TMainForm> window;
  try {
    window.emplace(settings_path);
  } catch (const DiscoveryBindError& error) {
    ReportBindFailure(error);
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "zem-gateway: " << error.what() << "\n";
    return 1;
  }
  TMainForm& form = *window;
  std::unique_ptr<TcpServer> server = StartServer(form.startup().settings, [] {});
  if (!server) return 1;
  std::atomic<bool> listening = true;
  std::unique_ptr<AdminServer> admin;
  if (!StartAdmin(form.startup().settings, listening, admin, [] {})) return 1;
  std::unique_ptr<TZEMApplicationDatamodule> datamodule = CreateDataModule(form.startup());

  // A stop signal closes the window as the operator would. At the end the watcher is woken by a
  // signal of its own, which it then ignores.
  std::atomic<bool> window_closed = false;
  std::thread signal_watcher([&] {
    const int signal_number = WaitForStopSignal(stop_signals);
    if (window_closed) return;
    LogInfo("Gateway stopping (" + StopSignalName(signal_number) +
            "): finishing the requests in progress");
    QMetaObject::invokeMethod(
        &form, [&form] { form.close(); }, Qt::QueuedConnection);
  });

  form.show();
  application.exec();
  window_closed = true;
  pthread_kill(signal_watcher.native_handle(), SIGTERM);
  signal_watcher.join();
  listening = false;
  datamodule.reset();
  StopServerWithin(*server, form.startup().settings.StopSeconds, [] {});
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

  if (!headless && !zem::DisplayAvailable()) {
    std::cerr << "zem-gateway: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are "
                 "not set); run it with --headless, or set QT_QPA_PLATFORM (for example to "
                 "offscreen)\n";
    return 2;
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

  return headless ? zem::RunHeadless(settings_path, stop_signals)
                  : zem::RunWindow(argc, argv, settings_path, stop_signals);
}
