#include "query/sqlite_connection.h"

#include <sqlite3.h>

#include <string>

namespace zem {

SQLiteConnection::~SQLiteConnection() { Disconnect(); }

void SQLiteConnection::Connect() {
  Disconnect();
  // An empty name would make SQLite open a private temporary database, which is never the file
  // the caller means.
  if (Database.empty()) throw SQLiteError("unable to open database file: no file name given");
  int flags = SQLITE_OPEN_READWRITE;
  if (ForceCreateDatabase) flags |= SQLITE_OPEN_CREATE;
  sqlite3* handle = nullptr;
  const int status = sqlite3_open_v2(Database.c_str(), &handle, flags, nullptr);
  if (status != SQLITE_OK) {
    // A failed open still hands out a handle, which carries the message and must be closed.
    std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(status);
    sqlite3_close(handle);
    throw SQLiteError(message);
  }
  handle_ = handle;
}

void SQLiteConnection::Disconnect() noexcept {
  // sqlite3_close_v2 closes once the last statement is finalised; every statement of ours is
  // finalised before its call returns, so this closes at once.
  sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

sqlite3* SQLiteConnection::Handle() {
  if (handle_ == nullptr) {
    throw SQLiteError("The SQLite database " + Database.string() + " is not open");
  }
  return handle_;
}

void SQLiteConnection::ExecSQL(std::string_view sql) {
  sqlite3* handle = Handle();
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(handle, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message != nullptr ? message : sqlite3_errmsg(handle);
    sqlite3_free(message);
    throw SQLiteError(error);
  }
}

}  // namespace zem
