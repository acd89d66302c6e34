// The gateway's TCP server: listens on one port, serves every connection on a thread of its own
// (ServeConnection, session.h) and publishes TServerMethods1 to logged-in clients.
//
//   TcpServerSettings settings;            // port 211 on every IPv4 and IPv6 address
//   settings.Port = 0;                      // an ephemeral port, for tests
//   TcpServer server(settings);             // listening when the constructor returns
//   Connect(..., server.port());
//   server.Stop();                          // or let the destructor stop it
//
// Threads: the server accepts on a thread of its own and keeps PoolSize connection threads
// ready; a connection that finds none idle gets a new thread, which ends after its connection
// when PoolSize threads are idle again. Connection threads have stacks of
// kConnectionThreadStackBytes. Nagle's algorithm is off on every connection.
//
// Limits: a connection beyond MaxConnections gets an error message without id and is closed; the
// others go on. Such refusals, connections closed by the login timeout and connections that
// cannot be accepted (out of descriptors) are each logged through a LimitLog (limit_log.h): the
// first with its own line, a crowd of them as a count at most once a minute, or at once when the
// connections fall below MaxConnections again (refusals), and what is still counted at Stop().
// The accepting thread logs the counts that fall due.
//
// Failure: the constructor throws BindError when the address and port cannot be bound or
// listened on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "logging/limit_log.h"
#include "remote/session.h"
#include "remote/sized_thread.h"

namespace zem {

inline constexpr std::uint16_t kDefaultGatewayPort = 211;
inline constexpr std::size_t kConnectionThreadsKeptReady = 10;
inline constexpr std::size_t kDefaultMaxConnections = 2048;

// The stack of each connection thread. A call runs entirely on its connection's thread: the
// session's 64 KiB read buffer, the envelope, the server method, the request gate and the query
// worker (Connector/C, the packet writer, delta apply with its prepared statements), the log line
// and, on an error path, the exception's unwinding. The deepest use of these, measured with
// DeepestSizedThreadStack() over multi-megabyte fetches, delta applies that need their second
// attempt, failing statements and broken frames (tests/remote/connection_stack_test.cpp, which
// requires a 4x margin), was 72 KiB in an -O2 build, 84 KiB in a Debug build with
// AddressSanitizer and 76 KiB with ThreadSanitizer; 64 KiB of it is the read buffer. 512 KiB
// leaves 6x for paths and library versions not measured. It costs address space, not memory: only touched pages are
// resident. The default of 8 MiB would reserve 16 GiB of address space for 2,000 connections,
// which strict overcommit or an address-space limit refuses.
inline constexpr std::size_t kConnectionThreadStackBytes = 512 * 1024;

struct TcpServerSettings {
  // A numeric IPv4 or IPv6 address to listen on; empty: every IPv4 and IPv6 address (one
  // dual-stack socket, or IPv4 alone where the system has no IPv6).
  std::string ListenAddress;
  // [Gateway] Port; 0 picks a free port (see TcpServer::port()).
  std::uint16_t Port = kDefaultGatewayPort;
  // [Gateway] MaxConnections: connections served at once; 0 means no limit.
  std::size_t MaxConnections = kDefaultMaxConnections;
  std::size_t PoolSize = kConnectionThreadsKeptReady;
  // [Gateway] MaxFailedLogins and LoginBlockSeconds, shared by every connection.
  FailedLoginLimitSettings FailedLogins;
  // Credentials, frame limit and login timeout of every session. The server sets
  // Session.LoginTimeoutLog to a log of its own.
  SessionSettings Session;
};

// The listening socket could not be set up. what() names the address, the port and the system's
// reason.
class BindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TcpServer {
 public:
  // Binds, listens and starts accepting. Throws BindError.
  explicit TcpServer(TcpServerSettings settings);
  // Stop().
  ~TcpServer();

  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // The port the server listens on (the ephemeral one when Port was 0).
  std::uint16_t port() const { return port_; }

  // Stops accepting, lets each connection finish the call it is running and write its answer,
  // closes every connection and returns when all the server's threads have ended. Idempotent;
  // call it from a thread that is not one of the server's.
  void Stop();

  // Connections being served now (for tests and the operator).
  std::size_t ActiveConnections() const;

 private:
  void AcceptLoop();
  void Hand(int fd, std::string peer);
  struct WorkerThread {
    SizedThread thread;
    bool finished = false;
  };
  void Worker(std::list<WorkerThread>::iterator self);
  void ReapFinishedThreads();
  // Wakes the accepting thread: to stop, or to wait for a limit log's next summary.
  void WakeAcceptor() noexcept;
  // Milliseconds until the first limit log summary falls due, for poll; -1 when none waits.
  int MillisecondsUntilNextSummary() const;

  int wake_pipe_[2] = {-1, -1};
  LimitLog refusals_;
  LimitLog login_timeouts_;
  LimitLog accept_failures_;
  const TcpServerSettings settings_;
  FailedLoginLimit failed_logins_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::once_flag stopped_;

  struct Pending {
    int fd;
    std::string peer;
  };
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Pending> pending_;  // accepted, waiting for a thread
  std::set<int> active_;         // being served
  std::list<WorkerThread> workers_;
  std::size_t idle_ = 0;
};

}  // namespace zem
