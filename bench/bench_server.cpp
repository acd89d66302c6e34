/*
 * Reads the database server's address and credentials from required environment variables, opens a
 * Connector/C link to it for the benchmark's own statements, and points the gateway code's
 * connection settings at the same server. The Server from ServerFromEnvironment feeds both Link
 * and UseWorkerConnection; failures become std::runtime_error with the server's error text.
 */
#include "bench_server.h"

#include <cstdlib>
#include <stdexcept>

#include "logging/log.h"
#include "query/connection_settings.h"

namespace zem {
namespace {

std::string RequiredEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so a variable exported as nothing still stops the run with the
  // start-up hint.
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) +
                             " is not set. Start a database server first with\n"
                             "  eval \"$(scripts/test-db.sh start --dir DIR)\"\n"
                             "or run the benchmark through bench/run.sh, which does that.");
  }
  return value;
}

}  // namespace

Server ServerFromEnvironment() {
  Server server;
  server.host = RequiredEnvironment("ZEM_TEST_DB_HOST");
  // stoi throws on a port that is not a number, before any connection is tried.
  server.port = std::stoi(RequiredEnvironment("ZEM_TEST_DB_PORT"));
  server.user = RequiredEnvironment("ZEM_TEST_DB_USER");
  server.password = RequiredEnvironment("ZEM_TEST_DB_PASSWORD");
  server.database = RequiredEnvironment("ZEM_TEST_DB_NAME");
  return server;
}

Link::Link(const Server& server, const char* charset) : link_(mysql_init(nullptr)) {
  if (link_ == nullptr) throw std::runtime_error("mysql_init: out of memory");
  mysql_optionsv(link_, MYSQL_SET_CHARSET_NAME, charset);
  // The error text is copied into message before mysql_close, which frees the handle that text
  // lives in.
  if (mysql_real_connect(link_, server.host.c_str(), server.user.c_str(), server.password.c_str(),
                         server.database.c_str(), static_cast<unsigned>(server.port), nullptr,
                         CLIENT_MULTI_RESULTS) == nullptr) {
    const std::string message = "cannot connect to " + server.host + ":" +
                                std::to_string(server.port) + ": " + mysql_error(link_);
    mysql_close(link_);
    throw std::runtime_error(message);
  }
}

void Link::Exec(const std::string& sql) {
  if (mysql_real_query(link_, sql.data(), sql.size()) != 0) Fail(sql);
  // A statement with no result set gives null here; one with rows is stored and freed so the link
  // is ready for the next query.
  if (MYSQL_RES* result = mysql_store_result(link_)) mysql_free_result(result);
}

std::string Link::Scalar(const std::string& sql) {
  if (mysql_real_query(link_, sql.data(), sql.size()) != 0) Fail(sql);
  MYSQL_RES* result = mysql_store_result(link_);
  if (result == nullptr) Fail(sql);
  std::string value;
  if (MYSQL_ROW row = mysql_fetch_row(result); row != nullptr && row[0] != nullptr) {
    value = row[0];
  }
  mysql_free_result(result);
  return value;
}

void Link::Fail(const std::string& sql) const {
  throw std::runtime_error(std::string(mysql_error(link_)) +
                           "\n  statement: " + sql.substr(0, 160));
}

void UseWorkerConnection(const Server& server) {
  // The worker logs every statement; a sink keeps those lines off the remote UDP log.
  RegisterLogSink([](std::string_view) {});
  SetConnectionSettings(ConnectionSettingsRecord{kDatabaseKindMySQL, server.host, server.database,
                                                 server.port, server.user, server.password});
}

}  // namespace zem
