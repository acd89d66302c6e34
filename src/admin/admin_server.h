// The admin endpoint: a small HTTP server for the hospital's monitoring, apart from the client
// port ([Admin] Address and Port; off unless Port is set).
//
//   GET /live     200 "live": the process answers.
//   GET /ready    200 "ready" while the client port listens and the database link was usable at
//                 its last use; 503 with the reason otherwise. Never waits for GlobalQueryLock.
//   GET /metrics  every metric of Metrics() in the Prometheus text format.
//   anything else 404.
//
// It reads counters only: no secret, no SQL text and no client data can appear in an answer.
//
// Threads: cpp-httplib's own (a listening thread and a small pool); the constructor returns once
// the socket listens, the destructor stops and joins them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace zem {

struct AdminSettings {
  std::string Address = "127.0.0.1";  // [Admin] Address: a numeric IPv4 or IPv6 address
  std::uint16_t Port = 0;             // [Admin] Port: 0 turns the endpoint off
};

class AdminBindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AdminServer {
 public:
  // client_port_listening: whether the gateway's client port accepts connections now.
  // Throws AdminBindError when the address and port cannot be bound.
  AdminServer(const AdminSettings& settings, std::function<bool()> client_port_listening);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace zem
