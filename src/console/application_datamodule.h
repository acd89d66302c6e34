// TZEMApplicationDatamodule: the application data module, the last of the gateway's long-lived
// objects to be created at start-up (after the start-up steps of startup.h and the server), and
// the first to be destroyed at exit. Creating it runs DataModuleCreate, destroying it
// DataModuleDestroy; the headless program and the window create it alike.
//
// DataModuleCreate:
//   1. logs "TZEMApplicationDatamodule.DataModuleCreate" (its only line);
//   2. sets DatabaseKind to "MySQL" and, unless ConnectionSettings hold the settings file's
//      section "DB", writes the connection defaults into ConnectionSettings: ServerAddress
//      "127.0.0.1", UserName "sa", DatabaseName "kel", Password [DataModule] DefaultPassword,
//      Port 3306; all of it in one step while holding GlobalQueryLock, so a request (which reads
//      ConnectionSettings under that lock) sees either none of it or all of it;
//   3. builds its own MySQL connection (no login prompt, character set tis620; never connected)
//      and a query bound to it (never opened); nothing in the gateway uses them yet;
//   4. opens the local settings store, SettingsStorePath(), creating its folders, the file, and in
//      it table sys_var (ID, sys_name, sys_value) with the unique index sys_var_sys_name_idx when
//      the table is missing. A store that has the table is left as it is (rows and all).
//
// Why the defaults never replace the file's values: the shared connection is built from
// ConnectionSettings. Start-up builds it before the data module exists, but when the settings
// file could not be written back it leaves the building to the first request, which comes after
// the data module. Defaults written over the file's values would then send every query to
// another server, as another user. So the defaults only fill ConnectionSettings that no settings
// file has filled (the file could not be read, or start-up did not get that far).
//
// Failures of the settings store are swallowed, without a line of their own: no home folder, a
// folder that cannot be created, a file that cannot be opened or created, a statement that
// fails. A store whose existence test fails (a file that is not a database) gives one LogError
// line with SQLite's message (GetLiteQueryValue). Start-up goes on in every case; the store then
// stays as it was (absent, or without the table).
//
// The default password is never logged.
//
// Thread: create and destroy on the thread that starts and stops the gateway (the window thread),
// not while holding GlobalQueryLock; creating waits for the request that holds it. The settings
// store is used by that thread alone.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "console/gateway_settings.h"
#include "query/mysql_connection.h"
#include "query/mysql_query.h"
#include "query/sqlite_connection.h"

namespace zem {

// The connection defaults of the data module (the password is a setting, below).
inline constexpr std::string_view kDataModuleServerAddress = "127.0.0.1";
inline constexpr std::string_view kDataModuleUserName = "sa";
inline constexpr std::string_view kDataModuleDatabaseName = "kel";
inline constexpr std::int32_t kDataModulePort = 3306;

// The settings store's file, and the statements that make and test it, each exactly as run.
inline constexpr std::string_view kSettingsStoreFileName = "AppConfig.sqlite";
inline constexpr std::string_view kCreateSysVarTable =
    "CREATE TABLE if not exists [sys_var] (\r\n"
    "[ID] INTEGER PRIMARY KEY AUTOINCREMENT,\r\n"
    "[sys_name] VARCHAR(250),\r\n"
    "[sys_value] VARCHAR(250));";
inline constexpr std::string_view kCreateSysVarIndex =
    "CREATE unique INDEX sys_var_sys_name_idx ON sys_var (sys_name)";
// GetLiteQueryValue runs it with single quotes, so "table" and "sys_var" are text literals.
inline constexpr std::string_view kSysVarExistsTest =
    " SELECT count(name) as cc FROM sqlite_master WHERE type=\"table\" AND name=\"sys_var\"";

// The per-user folder of the settings store: $XDG_CONFIG_HOME (when set to an absolute path),
// else $HOME/.config, else the home folder of the user's account plus /.config; then
// "zem-gateway/Documents". Nothing when no home folder can be found. Reads the environment only.
std::optional<std::filesystem::path> SettingsFolder();
// SettingsFolder() / "AppConfig.sqlite".
std::optional<std::filesystem::path> SettingsStorePath();

struct DataModuleSettings {
  // [DataModule] DefaultPassword: the Password among the connection defaults.
  std::string default_password{kDefaultDataModulePassword};
  // ConnectionSettings hold the settings file's section "DB" (StartUpOutcome::db_settings_read):
  // the defaults are then not written.
  bool connection_settings_from_file = false;
};

class TZEMApplicationDatamodule {
 public:
  // Runs DataModuleCreate. Throws only what memory allocation throws.
  explicit TZEMApplicationDatamodule(DataModuleSettings settings);
  // Runs DataModuleDestroy.
  ~TZEMApplicationDatamodule();
  TZEMApplicationDatamodule(const TZEMApplicationDatamodule&) = delete;
  TZEMApplicationDatamodule& operator=(const TZEMApplicationDatamodule&) = delete;

  // The module's own MySQL connection and its query (bound to it); owned by the module.
  MySQLConnection* MyConnection() const { return FMyConnection.get(); }
  MySQLQuery* MyQuery() const { return FOnlineQuery.get(); }

 private:
  void DataModuleCreate();
  // Releases the query, the MySQL connection and the settings store (closing its file).
  void DataModuleDestroy() noexcept;
  void WriteConnectionDefaults();
  void OpenSettingsStore();

  DataModuleSettings settings_;
  std::unique_ptr<MySQLConnection> FMyConnection;
  std::unique_ptr<MySQLQuery> FOnlineQuery;
  // Open from creation until destruction when the store could be opened.
  std::unique_ptr<SQLiteConnection> FAppConfigSQLiteConnection;
};

}  // namespace zem
