// Access to the throwaway MariaDB server that scripts/test.sh starts (see scripts/test-db.sh).
#pragma once

#include <mysql.h>

#include <optional>
#include <string>
#include <vector>

#include "packet/data_packet.h"
#include "query/connection_settings.h"

namespace zem::test {

struct ServerAddress {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string database;
};

// The server named by the ZEM_TEST_DB_* environment. When it is not set the test program ends at
// once, saying how to start the test server.
ServerAddress TestServerFromEnvironment();

// Points ConnectionSettings at settings. When the shared connection exists already (an earlier
// test of the same process built it), it gets the properties that CreateGlobalConnection would
// give it for settings (LoginPrompt kept), and its link is closed, so the next worker opens a
// link to that server and database. Takes GlobalQueryLock.
void UseConnectionSettings(const ConnectionSettingsRecord& settings);

// Builds the shared connection if needed and opens its link, as the start-up connection test
// does, so that the gate knows the server's version (the query-cache hint depends on it). Logs
// nothing. Takes GlobalQueryLock; fails the test if the link cannot be opened.
void OpenSharedConnection();

using Row = std::vector<std::optional<std::string>>;

// A database of the test's own on the test server, dropped again at the end. The constructor
// points ConnectionSettings and the shared connection at it (UseConnectionSettings), so the next
// worker uses it; the destructor closes the shared connection's link again. Statements run here
// go over a separate utf8mb4 link, not the gateway's connection.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(ServerAddress server = TestServerFromEnvironment());
  ~ScratchDatabase();

  const std::string& name() const { return name_; }
  // Runs statements (several allowed, separated by ';'); fails the test on error.
  void Exec(const std::string& sql);
  std::vector<Row> Query(const std::string& sql);

 private:
  ServerAddress server_;
  std::string name_;
  MYSQL* link_ = nullptr;
};

// Runs one statement in a worker, as the request gate does (without its lock and without the
// gate's trimming and hint), and returns what the worker left.
struct WorkerOutcome {
  bool ok = false;
  std::string error;
  std::optional<DataPacket> packet;
  int delta_result = 0;
};
WorkerOutcome RunWorker(const std::string& sql);

// Free TCP port on 127.0.0.1 at the time of the call.
int FreeLoopbackPort();

}  // namespace zem::test
