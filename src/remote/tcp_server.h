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
// when PoolSize threads are idle again. Nagle's algorithm is off on every connection.
//
// Failure: the constructor throws BindError when the address and port cannot be bound or
// listened on. A connection beyond MaxConnections gets an error message without id and is
// closed; the others go on.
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

#include "remote/session.h"

namespace zem {

inline constexpr std::uint16_t kDefaultGatewayPort = 211;
inline constexpr std::size_t kConnectionThreadsKeptReady = 10;

struct TcpServerSettings {
  // A numeric IPv4 or IPv6 address to listen on; empty: every IPv4 and IPv6 address (one
  // dual-stack socket, or IPv4 alone where the system has no IPv6).
  std::string ListenAddress;
  // [Gateway] Port; 0 picks a free port (see TcpServer::port()).
  std::uint16_t Port = kDefaultGatewayPort;
  // [Gateway] MaxConnections: connections served at once; 0 means no limit.
  std::size_t MaxConnections = 0;
  std::size_t PoolSize = kConnectionThreadsKeptReady;
  // [Gateway] MaxFailedLogins and LoginBlockSeconds, shared by every connection.
  FailedLoginLimitSettings FailedLogins;
  // Credentials, frame limit and login timeout of every session.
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
    std::thread thread;
    bool finished = false;
  };
  void Worker(std::list<WorkerThread>::iterator self);
  void ReapFinishedThreads();

  const TcpServerSettings settings_;
  FailedLoginLimit failed_logins_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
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
