// ConnectionSettings: the process-wide database connection settings.
//
// One record for the whole process. Readers take a snapshot and writers replace fields under one
// mutex, so a reader on another thread never sees half of an update.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zem {

// The only kind of database the gateway serves; MySQL-specific steps compare against it exactly.
inline constexpr const char* kDatabaseKindMySQL = "MySQL";

struct ConnectionSettingsRecord {
  std::string DatabaseKind = kDatabaseKindMySQL;
  std::string ServerAddress;
  std::string DatabaseName;
  std::int32_t Port = 0;
  std::string UserName;
  std::string Password;
};

// A consistent copy of the current settings.
ConnectionSettingsRecord ConnectionSettings();
// Replaces all settings at once.
void SetConnectionSettings(ConnectionSettingsRecord settings);
// Changes some settings in one step; edit runs under the settings' lock and must not log.
void UpdateConnectionSettings(const std::function<void(ConnectionSettingsRecord&)>& edit);

bool IsMySQLKind(const ConnectionSettingsRecord& settings);

}  // namespace zem
