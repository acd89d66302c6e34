#include "query/shared_connection.h"

#include <atomic>

#include "query/connection_settings.h"

namespace zem {
namespace {

std::atomic<MySQLConnection*> g_connection{nullptr};

}  // namespace

MySQLConnection* GlobalMyQueryFetchThreadConnection() {
  return g_connection.load(std::memory_order_acquire);
}

void CreateGlobalConnection() {
  if (GlobalMyQueryFetchThreadConnection() != nullptr) return;
  const ConnectionSettingsRecord settings = ConnectionSettings();
  auto* connection = new MySQLConnection();  // lives until the process ends
  MySQLConnectionProperties& p = connection->Properties();
  p.DisconnectedMode = true;
  p.MaxPoolSize = 10;
  p.MinPoolSize = 2;
  p.Pooling = true;
  p.Server = settings.ServerAddress;
  p.Database = settings.DatabaseName;
  p.Port = settings.Port;
  p.Charset = "tis620";
  p.Direct = true;
  p.Username = settings.UserName;
  p.Password = settings.Password;
  g_connection.store(connection, std::memory_order_release);
}

}  // namespace zem
