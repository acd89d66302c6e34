#include "console/application_datamodule.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "logging/log.h"
#include "query/connection_settings.h"
#include "query/request_gate.h"
#include "query/single_value_lookup.h"

namespace zem {
namespace {

// The folder named after the program, under the user's configuration folder.
constexpr std::string_view kProgramFolderName = "zem-gateway";
constexpr std::string_view kDocumentsFolderName = "Documents";

std::optional<std::filesystem::path> AbsoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // The XDG rules ignore a relative path: it would depend on the current folder.
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> AccountHomeFolder() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> ConfigurationFolder() {
  if (auto folder = AbsoluteFromEnvironment("XDG_CONFIG_HOME")) return folder;
  auto home = AbsoluteFromEnvironment("HOME");
  if (!home) home = AccountHomeFolder();
  if (!home) return std::nullopt;
  return *home / ".config";
}

}  // namespace

std::optional<std::filesystem::path> SettingsFolder() {
  auto folder = ConfigurationFolder();
  if (!folder) return std::nullopt;
  return *folder / kProgramFolderName / kDocumentsFolderName;
}

std::optional<std::filesystem::path> SettingsStorePath() {
  auto folder = SettingsFolder();
  if (!folder) return std::nullopt;
  return *folder / kSettingsStoreFileName;
}

TZEMApplicationDatamodule::TZEMApplicationDatamodule(DataModuleSettings settings)
    : settings_(std::move(settings)) {
  DataModuleCreate();
}

TZEMApplicationDatamodule::~TZEMApplicationDatamodule() { DataModuleDestroy(); }

void TZEMApplicationDatamodule::DataModuleCreate() {
  LogInfo("TZEMApplicationDatamodule.DataModuleCreate");

  FMyConnection = std::make_unique<MySQLConnection>();
  FMyConnection->Properties().LoginPrompt = false;
  FMyConnection->Properties().Charset = "tis620";
  FOnlineQuery = FMyConnection->CreateDataSet();

  WriteConnectionDefaults();
  OpenSettingsStore();
}

void TZEMApplicationDatamodule::WriteConnectionDefaults() {
  // The server accepts clients already: a request must see all of this or none of it.
  std::lock_guard lock(GlobalQueryLock());
  UpdateConnectionSettings([this](ConnectionSettingsRecord& connection) {
    connection.DatabaseKind = kDatabaseKindMySQL;
    if (settings_.connection_settings_from_file) return;
    connection.ServerAddress = kDataModuleServerAddress;
    connection.UserName = kDataModuleUserName;
    connection.DatabaseName = kDataModuleDatabaseName;
    connection.Password = settings_.default_password;
    connection.Port = kDataModulePort;
  });
}

void TZEMApplicationDatamodule::OpenSettingsStore() {
  FAppConfigSQLiteConnection = std::make_unique<SQLiteConnection>();
  const std::optional<std::filesystem::path> folder = SettingsFolder();
  if (folder) {
    std::error_code ignored;  // a folder that cannot be made shows when the file is opened
    std::filesystem::create_directories(*folder, ignored);
    FAppConfigSQLiteConnection->Database = *folder / kSettingsStoreFileName;
  }
  FAppConfigSQLiteConnection->ForceCreateDatabase = true;

  // The store is a convenience: whatever fails here, the gateway starts without it.
  try {
    FAppConfigSQLiteConnection->Connect();  // creates an empty file when there is none
    QueryValue count;
    GetLiteQueryValue(*FAppConfigSQLiteConnection, kSysVarExistsTest, count);
    if (QueryValueEquals(count, 0)) {
      FAppConfigSQLiteConnection->ExecSQL(kCreateSysVarTable);
      FAppConfigSQLiteConnection->ExecSQL(kCreateSysVarIndex);
    }
  } catch (...) {
    // SilentAbort (the test logged its failure already) and every other failure alike.
  }
}

void TZEMApplicationDatamodule::DataModuleDestroy() noexcept {
  // The query refers to the connection, so it goes first.
  FOnlineQuery.reset();
  FMyConnection.reset();
  FAppConfigSQLiteConnection.reset();
}

}  // namespace zem
