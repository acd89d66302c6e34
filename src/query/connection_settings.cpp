/*
 * Holds one settings record for the whole process behind one mutex. Readers get a copy, and
 * writers replace the record or edit it while holding the lock, so no reader sees half of a
 * change.
 */
#include "query/connection_settings.h"

#include <mutex>

namespace zem {
namespace {

std::mutex g_mutex;
ConnectionSettingsRecord g_settings;

}  // namespace

ConnectionSettingsRecord ConnectionSettings() {
  std::lock_guard lock(g_mutex);
  return g_settings;
}

void SetConnectionSettings(ConnectionSettingsRecord settings) {
  std::lock_guard lock(g_mutex);
  g_settings = std::move(settings);
}

void UpdateConnectionSettings(const std::function<void(ConnectionSettingsRecord&)>& edit) {
  std::lock_guard lock(g_mutex);
  edit(g_settings);
}

bool IsMySQLKind(const ConnectionSettingsRecord& settings) {
  return settings.DatabaseKind == kDatabaseKindMySQL;
}

}  // namespace zem
