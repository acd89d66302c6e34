// SQLiteConnection: one SQLite 3 database file, opened on demand (the SQLite C library).
//
// The gateway's only SQLite database is the data module's local settings store
// (console/application_datamodule.h). Building the connection or setting its properties touches
// no file; Connect() opens the file. SQLite reads the file's header only at the first statement,
// so a file that is not a database connects and fails at its first statement.
//
// Not thread-safe: one thread uses a connection (the data module's, on the thread that creates
// the module).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;

namespace zem {

// A failure reported by SQLite. what() is SQLite's own message ("no such table: sys_var", "unable
// to open database file", "file is not a database").
class SQLiteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SQLiteConnection {
 public:
  SQLiteConnection() = default;
  // Closes the file.
  ~SQLiteConnection();
  SQLiteConnection(const SQLiteConnection&) = delete;
  SQLiteConnection& operator=(const SQLiteConnection&) = delete;

  // The database file. Read by Connect(); a change reaches the next Connect().
  std::filesystem::path Database;
  // On: Connect() creates an empty database file when there is none. Off: a missing file fails.
  bool ForceCreateDatabase = false;

  // Opens Database for reading and writing (closing an open file first). Throws SQLiteError when
  // the path is empty, the file cannot be opened, or is missing and may not be created; a
  // missing folder is never created here.
  void Connect();
  void Disconnect() noexcept;
  bool Connected() const { return handle_ != nullptr; }

  // The open database; throws SQLiteError when not connected.
  sqlite3* Handle();

  // Runs sql as it stands (no quote replacement): every statement in it, one after the other,
  // rows discarded. Throws SQLiteError at the first failing statement; those before it stay done.
  void ExecSQL(std::string_view sql);

 private:
  sqlite3* handle_ = nullptr;
};

}  // namespace zem
