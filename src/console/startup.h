// The gateway's start-up without a window: configures the log, loads ConnectionSettings from the
// settings file, writes section "DB" back, builds the shared connection and tests it, reporting
// each step in the log. The headless program (zem-gateway --headless) calls it before it starts
// the server; the window's create handler does the same steps around its own first line.
//
// The log lines, in this order (each a whole line, nothing added):
//   Application Start                                   (straight to the sink, when one is given)
//   one line per bad setting                            (gateway_settings.h, ReadGatewaySettings)
//   a warning while [Gateway] Password is the built-in one
//   MySQL : SERVER:DATABASE:USER
//   Test connection to : SERVER/DATABASE@USER           (taken back from the shared connection)
//   Test success : VERSION     or the connection error's message text alone
// The database password never appears.
//
// When the settings file cannot be written, the line "Unable to write to PATH" and one with the
// system's reason follow the warnings, and start-up ends there: no "MySQL : " line, no shared
// connection, no test. ConnectionSettings keep the values read, and the first request builds the
// shared connection from ConnectionSettings as they then stand. A file that exists but cannot be
// read ("Unable to read PATH") ends start-up at the same place, without writing, and leaves the
// "DB" defaults in ConnectionSettings.
//
// Thread: call once per process, from the thread that starts the gateway, before the server
// accepts clients and before anything else is logged (the remote log takes its host and port
// from the settings file here; see remote_log.h). Takes GlobalQueryLock while it builds and tests
// the shared connection. Blocks while the test connects (up to the connect timeout when the
// database host does not answer).
#pragma once

#include <filesystem>

#include "console/gateway_settings.h"
#include "logging/log.h"

namespace zem {

struct StartUpOptions {
  // The settings file (SettingsPathFromArguments).
  std::filesystem::path settings_path;
  // The on-screen destination (the headless program's standard output). When given it receives
  // "Application Start" directly and is then registered as LogSink, so every later line goes to
  // it. When empty, "Application Start" and the rest go through LogInfo and LogError, to whatever
  // destination the log has (the remote log while no sink is registered).
  LogSink sink;
  // When given (with sink), receives "Application Start" in place of sink: the window writes its
  // first line straight into its view, ahead of every line that sink queues.
  LogSink first_line = {};
};

struct StartUpOutcome {
  // The settings outside section "DB", with defaults for what is missing or bad. Start-up
  // applies only the remote log's host and port; the caller applies the rest.
  GatewaySettings settings;
  // Section "DB" was read from the settings file and ConnectionSettings hold it (a file that does
  // not exist reads as empty, so then they hold its defaults). False when the file could not be
  // read, or start-up failed before. The data module then leaves ConnectionSettings alone
  // (application_datamodule.h).
  bool db_settings_read = false;
  // Section "DB" was read and written back.
  bool settings_written = false;
  // The shared connection was built (false after a read or write failure).
  bool connection_built = false;
  // The test connected; the shared connection then stays connected.
  bool connection_tested = false;
};

// Runs the start-up steps described above. Never throws: each failure is logged and start-up
// goes on as far as the steps allow; the outcome says how far it got.
StartUpOutcome RunHeadlessStartUp(const StartUpOptions& options);

// The warning logged while the built-in gateway password is in force.
std::string BuiltInGatewayPasswordWarning(const std::filesystem::path& settings_path);

}  // namespace zem
