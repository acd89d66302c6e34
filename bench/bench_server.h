// The database server of a benchmark run (from the ZEM_TEST_DB_* environment that
// scripts/test-db.sh prints), a plain link to it, and pointing the gateway's connection at it.
#pragma once

#include <mysql.h>

#include <string>

namespace zem {

struct Server {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string database;
};

// Throws std::runtime_error saying how to start a server when a variable is missing.
Server ServerFromEnvironment();

// A Connector/C link of the benchmark's own, for filling tables and for bare fetch loops.
class Link {
 public:
  Link(const Server& server, const char* charset);
  ~Link() { mysql_close(link_); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  MYSQL* get() const { return link_; }
  void Exec(const std::string& sql);
  // The first value of the first row; empty for no row or NULL.
  std::string Scalar(const std::string& sql);
  [[noreturn]] void Fail(const std::string& sql) const;

 private:
  MYSQL* link_;
};

// Points ConnectionSettings at server and sends the gateway's log lines to a sink that drops them.
void UseWorkerConnection(const Server& server);

}  // namespace zem
