// The application data module: its settings store in every state it can be found in (real SQLite
// files under a scratch configuration folder, never the user's own), the connection defaults it
// writes, and, with the real start-up against the real test server, that queries keep the
// settings file's values once it has started.
#include "console/application_datamodule.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_folder.h"
#include "console/startup.h"
#include "query/connection_settings.h"
#include "query/request_gate.h"
#include "query/shared_connection.h"
#include "query/single_value_lookup.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "support/test_database.h"

namespace zem {
namespace {

const std::string kCreateLine = "TZEMApplicationDatamodule.DataModuleCreate";

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Sets an environment variable for the test's time and puts the old value back afterwards.
class EnvironmentVariable {
 public:
  explicit EnvironmentVariable(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~EnvironmentVariable() { Set(saved_); }
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Every row of sql on the SQLite file at path, each row's columns joined by " | ". Read with the
// SQLite library directly, not through the code under test.
std::vector<std::string> SQLiteRows(const std::filesystem::path& path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(handle);
    sqlite3_close(handle);
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(handle) << "\n" << sql;
  }
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      if (column > 0) row += " | ";
      const unsigned char* text = sqlite3_column_text(statement, column);
      row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return rows;
}

void SQLiteExec(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* handle = nullptr;
  char* message = nullptr;
  if (sqlite3_open(path.c_str(), &handle) != SQLITE_OK ||
      sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    ADD_FAILURE() << (message != nullptr ? message : sqlite3_errmsg(handle)) << "\n" << sql;
  }
  sqlite3_free(message);
  sqlite3_close(handle);
}

std::vector<std::string> Schema(const std::filesystem::path& path) {
  return SQLiteRows(path,
                    "SELECT type || ' ' || name || ': ' || sql FROM sqlite_master ORDER BY type, "
                    "name");
}

// sqlite_master keeps each statement's text with SQLite's few normalisations (IF NOT EXISTS and
// the final ';' dropped, keywords before the name in upper case), so the table's text shows its
// CR LF line breaks exactly as they were run.
const std::string kIndexRow =
    "index sys_var_sys_name_idx: CREATE UNIQUE INDEX sys_var_sys_name_idx ON sys_var (sys_name)";
const std::string kSequenceRow = "table sqlite_sequence: CREATE TABLE sqlite_sequence(name,seq)";
const std::string kTableRow =
    "table sys_var: CREATE TABLE [sys_var] (\r\n[ID] INTEGER PRIMARY KEY AUTOINCREMENT,\r\n"
    "[sys_name] VARCHAR(250),\r\n[sys_value] VARCHAR(250))";

// Each test points the settings folder into a scratch folder and puts ConnectionSettings back.
class DataModule : public ::testing::Test {
 protected:
  void SetUp() override {
    xdg_config_home_.Set(config_home_.string());
    home_.Set((scratch_ / "home").string());
  }
  void TearDown() override { SetConnectionSettings(saved_settings_); }

  test::ScratchFolder scratch_;
  const std::filesystem::path config_home_ = scratch_ / "config";
  const std::filesystem::path store_ =
      config_home_ / "zem-gateway" / "Documents" / "AppConfig.sqlite";
  EnvironmentVariable xdg_config_home_{"XDG_CONFIG_HOME"};
  EnvironmentVariable home_{"HOME"};
  const ConnectionSettingsRecord saved_settings_ = ConnectionSettings();
};

TEST_F(DataModule, SettingsFolderFollowsXdgConfigHomeThenHome) {
  const passwd* account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  const std::string account_home = account->pw_dir;
  struct Case {
    const char* name;
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> home;
    std::string folder;
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME", "/srv/zem/config", "/home/nurse",
       "/srv/zem/config/zem-gateway/Documents"},
      {"HOME without XDG_CONFIG_HOME", std::nullopt, "/home/nurse",
       "/home/nurse/.config/zem-gateway/Documents"},
      {"empty XDG_CONFIG_HOME", "", "/home/nurse", "/home/nurse/.config/zem-gateway/Documents"},
      {"relative XDG_CONFIG_HOME", "config", "/home/nurse",
       "/home/nurse/.config/zem-gateway/Documents"},
      {"neither: the account's home", std::nullopt, std::nullopt,
       account_home + "/.config/zem-gateway/Documents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xdg_config_home_.Set(c.xdg_config_home);
    home_.Set(c.home);
    EXPECT_EQ(SettingsFolder().value_or("(none)").string(), c.folder);
    EXPECT_EQ(SettingsStorePath().value_or("(none)").string(), c.folder + "/AppConfig.sqlite");
  }
}

TEST_F(DataModule, TheSettingsStoreInEveryStateItCanBeFound) {
  const std::string kSysVarRows = "SELECT ID, sys_name, sys_value FROM sys_var ORDER BY ID";
  struct Case {
    const char* name;
    // Prepares the scratch folder before the data module is created.
    std::function<void()> prepare;
    std::vector<std::string> log;
    // sqlite_master afterwards; nullopt: there is no store file.
    std::optional<std::vector<std::string>> schema;
    std::string rows_sql;  // run afterwards when there is a store
    std::vector<std::string> rows;
  };
  const std::filesystem::path blocking_file = scratch_ / "a file";
  const Case cases[] = {
      {"first start: folders, file, table and index are made",
       [] {},
       {kCreateLine},
       std::vector{kIndexRow, kSequenceRow, kTableRow},
       kSysVarRows,
       {}},
      {"second start: the rows are kept",
       [&] {
         TZEMApplicationDatamodule first({});
         SQLiteExec(store_, "INSERT INTO sys_var (sys_name, sys_value) VALUES ('theme', 'dark')");
       },
       {kCreateLine},
       std::vector{kIndexRow, kSequenceRow, kTableRow},
       kSysVarRows,
       {"1 | theme | dark"}},
      {"the table is found: nothing runs, not even the missing index",
       [&] {
         std::filesystem::create_directories(store_.parent_path());
         SQLiteExec(store_, std::string(kCreateSysVarTable) +
                                "INSERT INTO sys_var (sys_name, sys_value) VALUES ('a', 'b');");
       },
       {kCreateLine},
       std::vector{kSequenceRow, kTableRow},
       kSysVarRows,
       {"1 | a | b"}},
      {"a store without the table gets it; other tables are left alone",
       [&] {
         std::filesystem::create_directories(store_.parent_path());
         SQLiteExec(store_, "CREATE TABLE other (x TEXT); INSERT INTO other VALUES ('kept');");
       },
       {kCreateLine},
       std::vector<std::string>{kIndexRow, "table other: CREATE TABLE other (x TEXT)", kSequenceRow,
                                kTableRow},
       "SELECT x FROM other",
       {"kept"}},
      {"a folder that cannot be created: no store and no error line",
       [&] {
         test::WriteWholeFile(blocking_file, "");
         xdg_config_home_.Set((blocking_file / "config").string());
       },
       {kCreateLine},
       std::nullopt,
       "",
       {}},
      {"a folder in the store's place cannot be opened: no error line",
       [&] { std::filesystem::create_directories(store_); },
       {kCreateLine},
       std::nullopt,
       "",
       {}},
      {"a file that is not a database: the failed test is the one error line",
       [&] {
         std::filesystem::create_directories(store_.parent_path());
         test::WriteWholeFile(store_, "settings, but not a database\n");
       },
       {kCreateLine, "file is not a database"},
       std::nullopt,
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_home_);
    std::filesystem::remove_all(blocking_file);
    xdg_config_home_.Set(config_home_.string());
    c.prepare();
    const std::string before =
        std::filesystem::is_regular_file(store_) ? test::ReadWholeFile(store_) : "";
    {
      test::LogCapture log;
      TZEMApplicationDatamodule datamodule({});
      EXPECT_EQ(Joined(log.Texts()), Joined(c.log));
    }
    if (c.schema) {
      ASSERT_TRUE(std::filesystem::is_regular_file(store_));
      EXPECT_EQ(Joined(Schema(store_)), Joined(*c.schema));
      EXPECT_EQ(Joined(SQLiteRows(store_, c.rows_sql)), Joined(c.rows));
    } else if (std::filesystem::is_regular_file(store_)) {
      EXPECT_EQ(test::ReadWholeFile(store_), before)
          << "a store that cannot be used is not changed";
    }
  }
  EXPECT_FALSE(std::filesystem::exists(blocking_file / "config"));
}

TEST_F(DataModule, ConnectionDefaultsReplaceOnlySettingsThatNoFileGave) {
  const ConnectionSettingsRecord from_file{"", "10.1.2.3", "his", 3307, "app", "file password"};
  struct Case {
    const char* name;
    DataModuleSettings settings;
    ConnectionSettingsRecord expected;
  };
  const Case cases[] = {
      {"built-in default password",
       {},
       {"MySQL", "127.0.0.1", "kel", 3306, "sa", std::string(kDefaultDataModulePassword)}},
      {"configured default password",
       {"configured secret", false},
       {"MySQL", "127.0.0.1", "kel", 3306, "sa", "configured secret"}},
      {"empty default password", {"", false}, {"MySQL", "127.0.0.1", "kel", 3306, "sa", ""}},
      {"settings from the file are kept",
       {"configured secret", true},
       {"MySQL", "10.1.2.3", "his", 3307, "app", "file password"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetConnectionSettings(from_file);
    test::LogCapture log;
    TZEMApplicationDatamodule datamodule(c.settings);
    const ConnectionSettingsRecord now = ConnectionSettings();
    EXPECT_EQ(now.DatabaseKind, c.expected.DatabaseKind);
    EXPECT_EQ(now.ServerAddress, c.expected.ServerAddress);
    EXPECT_EQ(now.DatabaseName, c.expected.DatabaseName);
    EXPECT_EQ(now.Port, c.expected.Port);
    EXPECT_EQ(now.UserName, c.expected.UserName);
    EXPECT_EQ(now.Password, c.expected.Password);
    // One line only: the default password never shows.
    EXPECT_EQ(Joined(log.Texts()), Joined({kCreateLine}));

    // Its own connection: no prompt, tis620, nothing else set, never connected.
    ASSERT_NE(datamodule.MyConnection(), nullptr);
    const MySQLConnectionProperties& properties = datamodule.MyConnection()->Properties();
    EXPECT_FALSE(properties.LoginPrompt);
    EXPECT_EQ(properties.Charset, "tis620");
    EXPECT_EQ(properties.Server, "");
    EXPECT_EQ(properties.Username, "");
    EXPECT_FALSE(datamodule.MyConnection()->Connected());
    ASSERT_NE(datamodule.MyQuery(), nullptr);
    EXPECT_EQ(datamodule.MyQuery()->SQL, "");
  }
}

// A read-only folder even for root: a read-only bind mount in a mount namespace of this process's
// own, gone when the process ends. False (with errno) when this machine does not allow it.
bool MakeReadOnly(const std::filesystem::path& folder) {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// Start-up as the gateway runs it (its sink collects the lines), then the data module with the
// settings that start-up read.
struct GatewayStart {
  StartUpOutcome outcome;
  std::unique_ptr<TZEMApplicationDatamodule> datamodule;
};

GatewayStart StartLikeTheGateway(const std::filesystem::path& settings_file,
                                 std::vector<std::string>& lines) {
  auto collected = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  GatewayStart start;
  // Nothing left over from before: whatever ConnectionSettings hold now comes from start-up.
  SetConnectionSettings({});
  start.outcome = RunHeadlessStartUp({settings_file, [collected](std::string_view line) {
                                        std::lock_guard lock(collected->first);
                                        collected->second.emplace_back(line);
                                      }});
  start.datamodule = std::make_unique<TZEMApplicationDatamodule>(DataModuleSettings{
      start.outcome.settings.DataModuleDefaultPassword, start.outcome.db_settings_read});
  std::lock_guard lock(collected->first);
  lines = collected->second;
  return start;
}

// The settings file of the test server's database db, with a [DataModule] DefaultPassword that
// must not reach ConnectionSettings.
std::string SettingsText(const std::string& db) {
  const test::ServerAddress server = test::TestServerFromEnvironment();
  return "[RemoteLog]\nHost=127.0.0.1\n[Discovery]\nBroadcastAddress=127.255.255.255\n"
         "[Gateway]\nPassword=gw\n[DataModule]\nDefaultPassword=module default\n[DB]\nIP_ADDRESS=" +
         server.host + "\nDATABASE=" + db + "\nUSERNAME=" + server.user +
         "\nPASSWORD=" + server.password + "\nPORT=" + std::to_string(server.port) + "\n";
}

// After the data module has started, ConnectionSettings still hold the file's values, and a
// client request and the "Test DB" lookup both reach the file's database.
void ExpectQueriesUseTheFile(const test::ScratchDatabase& db) {
  const test::ServerAddress server = test::TestServerFromEnvironment();
  const ConnectionSettingsRecord now = ConnectionSettings();
  ASSERT_EQ(now.ServerAddress, server.host);
  ASSERT_EQ(now.Port, server.port);
  ASSERT_EQ(now.DatabaseName, db.name());
  ASSERT_EQ(now.UserName, server.user);
  ASSERT_EQ(now.Password, server.password);

  const std::optional<DataPacket> packet = RequestDataSet("SELECT DATABASE() AS db");
  ASSERT_TRUE(packet.has_value());
  EXPECT_NE(packet->find("\"" + db.name() + "\""), std::string::npos) << *packet;
  QueryValue value;
  GetMyQueryValue("SELECT DATABASE()", value);
  EXPECT_EQ(QueryValueText(value), db.name());
}

TEST_F(DataModule, QueriesKeepTheSettingsFileValuesAfterTheDataModuleStarts) {
  if (test::RerunInFreshProcess()) return;
  test::ScratchDatabase db;
  const auto settings_file = scratch_ / "zem-gateway.ini";
  test::WriteWholeFile(settings_file, SettingsText(db.name()));

  std::vector<std::string> lines;
  const GatewayStart start = StartLikeTheGateway(settings_file, lines);
  ASSERT_TRUE(start.outcome.connection_tested) << Joined(lines);
  EXPECT_EQ(lines.back(), kCreateLine) << "the data module comes after start-up";
  ExpectQueriesUseTheFile(db);
}

// Start-up could not write the file back, so it left the shared connection to the first request,
// which comes after the data module: that request still goes to the file's server and database.
TEST_F(DataModule, AfterAFailedWriteBackTheFirstRequestStillUsesTheSettingsFile) {
  if (test::RerunInFreshProcess()) return;
  test::ScratchDatabase db;
  const auto folder = scratch_ / "read-only";
  std::filesystem::create_directory(folder);
  const auto settings_file = folder / "zem-gateway.ini";
  test::WriteWholeFile(settings_file, SettingsText(db.name()));
  if (!MakeReadOnly(folder)) {
    GTEST_SKIP() << "cannot make a read-only folder here (mount namespace: " << std::strerror(errno)
                 << ")";
  }

  std::vector<std::string> lines;
  const GatewayStart start = StartLikeTheGateway(settings_file, lines);
  umount2(folder.c_str(), MNT_DETACH);
  ASSERT_TRUE(start.outcome.db_settings_read);
  ASSERT_FALSE(start.outcome.settings_written);
  ASSERT_EQ(GlobalMyQueryFetchThreadConnection(), nullptr) << Joined(lines);
  test::LogCapture log;
  ExpectQueriesUseTheFile(db);
  EXPECT_GE(log.IndexOf("Create new GlobalMyQueryFetchThreadConnection"), 0) << log.Dump();
}

// A settings file that cannot be read gives start-up nothing but the section's defaults; the
// data module's defaults, with the configured password, take their place.
TEST_F(DataModule, WhenTheSettingsFileCannotBeReadTheDataModuleDefaultsApply) {
  if (test::RerunInFreshProcess()) return;
  const auto settings_file = scratch_ / "zem-gateway.ini";
  std::filesystem::create_directory(settings_file);

  std::vector<std::string> lines;
  const GatewayStart start = StartLikeTheGateway(settings_file, lines);
  EXPECT_FALSE(start.outcome.db_settings_read);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Application Start");
  EXPECT_EQ(lines.back(), kCreateLine);
  const ConnectionSettingsRecord now = ConnectionSettings();
  EXPECT_EQ(now.DatabaseKind, "MySQL");
  EXPECT_EQ(now.ServerAddress, "127.0.0.1");
  EXPECT_EQ(now.DatabaseName, "kel");
  EXPECT_EQ(now.Port, 3306);
  EXPECT_EQ(now.UserName, "sa");
  EXPECT_EQ(now.Password, kDefaultDataModulePassword);
  EXPECT_EQ(GlobalMyQueryFetchThreadConnection(), nullptr);
}

}  // namespace
}  // namespace zem
