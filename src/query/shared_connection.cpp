/*
 * Holds the process-wide MySQL connection in an atomic pointer, which CreateGlobalConnection fills
 * once and GlobalMyQueryFetchThreadConnection reads. A separate atomic flag records the outcome of
 * the last open attempt.
 */
#include "query/shared_connection.h"

#include <atomic>

namespace zem {
namespace {

std::atomic<MySQLConnection*> g_connection{nullptr};

}  // namespace

MySQLConnection* GlobalMyQueryFetchThreadConnection() {
  return g_connection.load(std::memory_order_acquire);
}

MySQLConnectionProperties SharedConnectionProperties(const ConnectionSettingsRecord& settings) {
  MySQLConnectionProperties p;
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
  return p;
}

void CreateGlobalConnection() {
  // A second call returns here, so the first connection and its properties stay as they are.
  if (GlobalMyQueryFetchThreadConnection() != nullptr) return;
  auto* connection = new MySQLConnection();  // lives until the process ends
  connection->Properties() = SharedConnectionProperties(ConnectionSettings());
  // The release store pairs with the acquire load, so a thread that sees the pointer also sees its
  // properties already set.
  g_connection.store(connection, std::memory_order_release);
}

namespace {
std::atomic<bool> shared_link_usable{true};
}  // namespace

bool SharedLinkUsable() { return shared_link_usable.load(std::memory_order_relaxed); }

void NoteSharedLinkUsable(bool usable) {
  shared_link_usable.store(usable, std::memory_order_relaxed);
}

}  // namespace zem
