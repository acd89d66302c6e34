/*
 * Builds an HTTP server with three GET routes and runs its accepting loop on thread_ for the
 * object's lifetime. The constructor binds first, so a bind failure throws before any thread
 * exists. Only after a successful bind is the thread started and the port recorded; the destructor
 * stops the server and joins that thread.
 */
#include "admin/admin_server.h"

#include <httplib.h>

#include "metrics/metrics.h"
#include "query/shared_connection.h"

namespace zem {

AdminServer::AdminServer(const AdminSettings& settings, std::function<bool()> client_port_listening)
    : server_(std::make_unique<httplib::Server>()) {
  server_->Get("/live", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("live\n", "text/plain");
  });
  // The client port is checked before the database link, so when both fail the 503 body names the
  // closed port.
  server_->Get("/ready", [listening = std::move(client_port_listening)](
                             const httplib::Request&, httplib::Response& response) {
    if (!listening()) {
      response.status = 503;
      response.set_content("not ready: the client port does not listen\n", "text/plain");
    } else if (!SharedLinkUsable()) {
      response.status = 503;
      response.set_content("not ready: the last attempt to reach the database failed\n",
                           "text/plain");
    } else {
      response.set_content("ready\n", "text/plain");
    }
  });
  server_->Get("/metrics", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(RenderMetrics(Metrics()), "text/plain; version=0.0.4; charset=utf-8");
  });

  if (!server_->bind_to_port(settings.Address, settings.Port)) {
    throw AdminBindError("The admin endpoint cannot listen on " + settings.Address + ", port " +
                         std::to_string(settings.Port) +
                         " ([Admin] Address and Port): the address is not this machine's or the "
                         "port is in use.");
  }
  port_ = settings.Port;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket listens already; wait for the accepting loop too, so that a stop right after
  // construction finds it running and ends it.
  while (!server_->is_running()) std::this_thread::yield();
}

AdminServer::~AdminServer() {
  // Stop must come before join: listen_after_bind does not return until the server is stopped, so
  // joining first would block forever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zem
