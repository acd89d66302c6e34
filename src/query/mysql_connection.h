// MySQLConnection: one MySQL link over MariaDB Connector/C, opened on demand.
//
// The connection speaks the MySQL protocol itself (Connector/C), always over TCP to Server:Port
// (also for "localhost", which Connector/C would otherwise take as its default Unix socket,
// ignoring the port), uses the character set tis620, and never prompts: a failed login is an
// exception. Building it or changing its properties does not connect; Open() does. Connected()
// notices a link that the server has dropped since its last use (a server restart), closes it,
// and reports false, so the next user reopens it.
//
// Dead links: a link whose path dies without a word (a host gone, a cable pulled, a firewall that
// forgets the connection) would pass Connected() and then block its user for many minutes while
// it holds GlobalQueryLock. TCP keepalive (KeepAlive* properties) and TCP_USER_TIMEOUT make such
// a link fail within KeepAliveIdleSeconds + KeepAliveIntervalSeconds * KeepAliveProbes (one
// minute with the defaults) with "Lost connection to server during query". A slow statement on a
// live link is never cut off: the server's kernel answers the probes and acknowledges the data
// while the statement runs, so there is deliberately no read timeout. See docs/operations.md,
// "Database link".
//
// Pooling: the query service runs one statement at a time under GlobalQueryLock, so a pool of
// links would never have more than one in use. The connection therefore keeps its one link open
// between requests, which is what taking a link from a pool and handing it back amounts to. The
// pool properties are kept for the record (docs/operations.md).
//
// Not thread-safe: the query service uses it only while holding GlobalQueryLock.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zem {

class MySQLQuery;

// A failure reported by the database or by the client library. what() is the database's own
// error text, unchanged, since it goes to the client as the request's error message.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(unsigned error_number, const std::string& message)
      : std::runtime_error(message), error_number_(error_number) {}
  // Raises the current error of link.
  [[noreturn]] static void Throw(MYSQL* link);
  unsigned error_number() const { return error_number_; }

 private:
  unsigned error_number_;
};

// Read by Open(); a change reaches the next link opened, not the open one.
struct MySQLConnectionProperties {
  bool DisconnectedMode = false;
  int MaxPoolSize = 0;
  int MinPoolSize = 0;
  bool Pooling = false;
  bool LoginPrompt = true;  // there is no dialog: connecting never waits for input either way
  std::string Server;
  std::string Database;
  std::int32_t Port = 3306;
  std::string Charset;
  bool Direct = false;
  std::string Username;
  std::string Password;
  // TCP keepalive of the link: the first probe after this many seconds without traffic, then one
  // every KeepAliveIntervalSeconds; after KeepAliveProbes unanswered probes the link fails. Data
  // sent and not acknowledged fails it after the same total time (TCP_USER_TIMEOUT). Each at
  // least 1.
  int KeepAliveIdleSeconds = 30;
  int KeepAliveIntervalSeconds = 10;
  int KeepAliveProbes = 3;
};

// How long a link whose path has died takes to fail: idle + interval * probes.
int DeadLinkSeconds(const MySQLConnectionProperties& properties);

class MySQLConnection {
 public:
  MySQLConnection() = default;
  ~MySQLConnection();
  MySQLConnection(const MySQLConnection&) = delete;
  MySQLConnection& operator=(const MySQLConnection&) = delete;

  MySQLConnectionProperties& Properties() { return properties_; }
  const MySQLConnectionProperties& Properties() const { return properties_; }

  // Opens a link with the current properties (closing any old one first). Throws DatabaseError
  // with the client library's message, such as "Can't connect to server on '127.0.0.1' (111)".
  void Open();
  void Close();
  // True while the link is open and the server has not closed it (or keepalive has not given it
  // up). A dropped link is closed here.
  bool Connected();

  // The server's id of the current link; 0 when closed.
  std::uint32_t ThreadId() const;
  // The server's version text; throws DatabaseError when not connected.
  std::string ServerVersion() const;
  // The version text of the server of the last link opened, kept after Close(); empty before the
  // first successful Open(). Lets a caller decide about server-specific SQL before it connects.
  const std::string& LastServerVersion() const { return last_server_version_; }

  // A new query bound to this connection; the caller owns it. The connection must outlive it.
  std::unique_ptr<MySQLQuery> CreateDataSet();

  // The open link, for queries bound to this connection; throws DatabaseError when closed.
  MYSQL* Link();

  // Runs one statement (UTF-8, converted to tis620 here) and leaves its results for the caller.
  // Throws DatabaseError or TextConversionError.
  void Send(std::string_view statement);
  // Reads and drops every result the last statement still has pending, so that the link is
  // ready for the next statement whatever happened before. Never throws.
  void DiscardPendingResults() noexcept;

 private:
  MySQLConnectionProperties properties_;
  MYSQL* link_ = nullptr;
  std::string last_server_version_;
};

}  // namespace zem
