/*
 * Connects the test programs to the MariaDB server named by the environment. Each ScratchDatabase
 * creates a database of its own over a private client link, then points the shared query
 * connection at it, so workers started afterwards query that database. UseConnectionSettings and
 * OpenSharedConnection change the shared connection only while holding GlobalQueryLock. RunWorker
 * drives one fetch thread until it opens or fails and gathers what it left. FreeLoopbackPort
 * supplies ports for the servers the tests start.
 */
#include "support/test_database.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "query/connection_settings.h"
#include "query/query_fetch_thread.h"
#include "query/request_gate.h"
#include "query/shared_connection.h"

namespace zem::test {
namespace {

// Without the server's address every database test would fail slowly (a worker retries its
// connect for ever), so the whole test program stops at once with what to do.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so a variable that is exported but blank also stops the
  // program.
  if (value == nullptr || *value == '\0') {
    std::fprintf(stderr,
                 "%s is not set: run the tests through scripts/test.sh, which starts the test "
                 "database server, or export the values that scripts/test-db.sh prints\n",
                 name);
    std::exit(1);
  }
  return value;
}

}  // namespace

ServerAddress TestServerFromEnvironment() {
  ServerAddress server;
  server.host = Environment("ZEM_TEST_DB_HOST");
  const std::string port = Environment("ZEM_TEST_DB_PORT");
  // std::stoi throws on text that does not start with a number, and it stops at trailing text, so
  // "3306x" gives 3306.
  server.port = std::stoi(port);
  server.user = Environment("ZEM_TEST_DB_USER");
  server.password = Environment("ZEM_TEST_DB_PASSWORD");
  server.database = Environment("ZEM_TEST_DB_NAME");
  return server;
}

void UseConnectionSettings(const ConnectionSettingsRecord& settings) {
  // Both steps happen under one lock, so another holder of the lock never sees the new settings
  // paired with the old properties.
  std::lock_guard lock(GlobalQueryLock());
  SetConnectionSettings(settings);
  if (MySQLConnection* connection = GlobalMyQueryFetchThreadConnection()) {
    connection->Close();
    // LoginPrompt is saved first because assigning fresh properties built from settings would
    // replace it.
    const bool login_prompt = connection->Properties().LoginPrompt;
    connection->Properties() = SharedConnectionProperties(settings);
    connection->Properties().LoginPrompt = login_prompt;
  }
}

void OpenSharedConnection() {
  std::lock_guard lock(GlobalQueryLock());
  CreateGlobalConnection();
  MySQLConnection* connection = GlobalMyQueryFetchThreadConnection();
  try {
    // Only a link that is not connected is opened, so a repeated call keeps an open link as it is.
    // A throw becomes a test failure instead of ending the program.
    if (!connection->Connected()) connection->Open();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "cannot open the shared connection: " << error.what();
  }
}

ScratchDatabase::ScratchDatabase(ServerAddress server) : server_(std::move(server)) {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test programs apart, and the counter keeps several databases in
  // one process apart: zem_test_4711_0, then zem_test_4711_1.
  name_ = "zem_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  link_ = mysql_init(nullptr);
  mysql_optionsv(link_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // No default database is given, because the database is only created afterwards.
  // CLIENT_MULTI_STATEMENTS lets Exec send several statements in one query.
  if (!mysql_real_connect(link_, server_.host.c_str(), server_.user.c_str(),
                          server_.password.c_str(), nullptr, server_.port, nullptr,
                          CLIENT_MULTI_STATEMENTS)) {
    ADD_FAILURE() << "cannot reach the test server: " << mysql_error(link_);
    // Returns before creating anything, so the connection settings stay unchanged when the server
    // cannot be reached.
    return;
  }
  // The USE makes the new database this link's default, so later Exec and Query calls can name
  // tables without a prefix.
  Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4; USE `" + name_ + "`");
  UseConnectionSettings(ConnectionSettingsRecord{kDatabaseKindMySQL, server_.host, name_,
                                                 server_.port, server_.user, server_.password});
}

ScratchDatabase::~ScratchDatabase() {
  if (link_ == nullptr) return;
  // The shared link's default database is about to go.
  if (MySQLConnection* connection = GlobalMyQueryFetchThreadConnection()) {
    // The lock is taken only when a shared connection exists to close.
    std::lock_guard lock(GlobalQueryLock());
    connection->Close();
  }
  // IF EXISTS keeps the drop quiet when creating the database had failed.
  mysql_query(link_, ("DROP DATABASE IF EXISTS `" + name_ + "`").c_str());
  mysql_close(link_);
}

void ScratchDatabase::Exec(const std::string& sql) {
  if (mysql_query(link_, sql.c_str()) != 0) {
    ADD_FAILURE() << "setup statement failed: " << mysql_error(link_) << "\n" << sql;
    return;
  }
  int status = 0;
  // After a multi-statement query, every result must be stored and freed, and mysql_next_result
  // called until it returns -1; otherwise the link stays busy and the next query is refused. A
  // positive status means a later statement failed, and it also ends the loop.
  do {
    if (MYSQL_RES* result = mysql_store_result(link_)) mysql_free_result(result);
    status = mysql_next_result(link_);
    if (status > 0) ADD_FAILURE() << "setup statement failed: " << mysql_error(link_);
  } while (status == 0);
}

std::vector<Row> ScratchDatabase::Query(const std::string& sql) {
  std::vector<Row> rows;
  if (mysql_query(link_, sql.c_str()) != 0) {
    ADD_FAILURE() << "query failed: " << mysql_error(link_) << "\n" << sql;
    return rows;
  }
  MYSQL_RES* result = mysql_store_result(link_);
  // A statement that has no result set, such as an UPDATE, gives a null result and so an empty
  // vector.
  if (result == nullptr) return rows;
  const unsigned columns = mysql_num_fields(result);
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    Row values;
    for (unsigned i = 0; i < columns; ++i) {
      // The fetched lengths are used instead of strlen so values that contain zero bytes stay
      // whole. SQL NULL becomes nullopt, which is kept apart from an empty string.
      values.push_back(row[i] ? std::optional<std::string>(std::string(row[i], lengths[i]))
                              : std::nullopt);
    }
    rows.push_back(std::move(values));
  }
  mysql_free_result(result);
  return rows;
}

WorkerOutcome RunWorker(const std::string& sql) {
  TMyQueryFetchThread worker;
  worker.SetSQL(sql);
  worker.Start();
  // Polls every millisecond with no upper bound until the worker reports either a successful open
  // or a transaction error.
  while (!worker.OpenOK() && !worker.TransactionSQLError()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  WorkerOutcome outcome;
  // ok is read from the same error flag that ended the wait, before Terminate stops the worker.
  outcome.ok = !worker.TransactionSQLError();
  outcome.error = worker.LastMySQLErrorMessage();
  outcome.packet = worker.TakeSQLDATa();
  outcome.delta_result = worker.UpdateDeltaResult();
  worker.Terminate();
  return outcome;
}

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back. The socket
  // closes at once, so another process could take the port before the test uses it.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace zem::test
