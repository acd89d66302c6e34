#include "console/startup.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/remote_log.h"
#include "query/request_gate.h"
#include "query/shared_connection.h"

namespace zem {
namespace {

// The settings file could not be read or written: the exact message, then what it means.
void LogSettingsFileFailure(const IniFileError& error) {
  LogError(error.what());
  LogError("The settings file could not be used (" + error.reason() +
           "); the database connection is neither built nor tested now, the first request "
           "builds it.");
}

// Builds the shared connection from ConnectionSettings and connects it once, logging each step.
bool BuildAndTestConnection() {
  std::lock_guard lock(GlobalQueryLock());
  CreateGlobalConnection();
  try {
    MySQLConnection* connection = GlobalMyQueryFetchThreadConnection();
    const MySQLConnectionProperties& properties = connection->Properties();
    LogInfo("Test connection to : " + properties.Server + "/" + properties.Database + "@" +
            properties.Username);
    connection->Open();
    LogInfo("Test success : " + connection->ServerVersion());
    return true;
  } catch (const std::exception& error) {
    LogError(error.what());
  } catch (...) {
    LogError("The connection test failed for an unknown reason.");
  }
  return false;
}

// Fills outcome as the steps succeed, so that a step that throws leaves what was done before it.
void RunStartUp(const StartUpOptions& options, StartUpOutcome& outcome) {
  const std::filesystem::path& path = options.settings_path;

  // Read everything first, logging nothing: the remote log's host and port come from this file,
  // and the first line logged sets the remote log up with whatever they are then.
  std::optional<IniFileError> read_error;
  IniFile file;
  try {
    file = IniFile::Load(path);
  } catch (const IniFileError& error) {
    read_error = error;
  }
  std::vector<std::string> problems;
  outcome.settings = ReadGatewaySettings(file, path.string(), problems);
  SetRemoteLogHost(outcome.settings.RemoteLogHost);
  SetRemoteLogPort(outcome.settings.RemoteLogPort);

  if (options.sink) {
    try {
      (options.first_line ? options.first_line : options.sink)("Application Start");
    } catch (...) {
      // The sink's own failure; its first line is lost, as any other line would be.
    }
    RegisterLogSink(options.sink);
  } else {
    LogInfo("Application Start");
  }
  for (const std::string& problem : problems) LogError(problem);
  if (UsesBuiltInGatewayPassword(outcome.settings.Authentication)) {
    LogError(BuiltInGatewayPasswordWarning(path));
  }

  const ConnectionSettingsRecord read = ReadDBSettings(file);
  UpdateConnectionSettings([&read](ConnectionSettingsRecord& settings) {
    settings.ServerAddress = read.ServerAddress;
    settings.DatabaseName = read.DatabaseName;
    settings.Port = read.Port;
    settings.UserName = read.UserName;
    settings.Password = read.Password;
  });
  if (read_error) {
    LogSettingsFileFailure(*read_error);
    return;
  }
  outcome.db_settings_read = true;

  const ConnectionSettingsRecord current = ConnectionSettings();
  try {
    WriteDBSettings(file, current);
    file.Save(path);
  } catch (const IniFileError& error) {
    LogSettingsFileFailure(error);
    return;
  }
  outcome.settings_written = true;
  LogInfo("MySQL : " + current.ServerAddress + ":" + current.DatabaseName + ":" + current.UserName);

  outcome.connection_tested = BuildAndTestConnection();
  outcome.connection_built = true;
}

}  // namespace

std::string BuiltInGatewayPasswordWarning(const std::filesystem::path& settings_path) {
  return "Warning: the gateway password is the built-in one, which anyone who has the gateway's "
         "source knows; set [Gateway] Password in " +
         settings_path.string() + " and restart.";
}

StartUpOutcome RunHeadlessStartUp(const StartUpOptions& options) {
  StartUpOutcome outcome;
  try {
    RunStartUp(options, outcome);
  } catch (const std::exception& error) {
    // Out of memory, or a value that cannot be written back: the caller goes on as the window
    // would after its default error report.
    LogError(error.what());
  } catch (...) {
    LogError("Start-up failed for an unknown reason.");
  }
  return outcome;
}

}  // namespace zem
