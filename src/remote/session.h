// One client connection's life on the server: frame reader, compression filter and envelope in,
// the connect handshake, then the calls in the order they arrive, each answered before the next
// is read. docs/protocol.md is the contract.
//
// Thread: ServeConnection runs on the connection's own thread and blocks in reads, in the
// methods (a database call waits for GlobalQueryLock, holding no other connection back) and in
// writes. The settings must not change while it runs.
//
// Ownership: the socket stays the caller's; ServeConnection neither closes nor shuts it down.
// To end a session from another thread, shut the socket down for reading (shutdown SHUT_RD): the
// session finishes the call it is running, writes its answer, and returns.
//
// Failure: nothing a client sends ends anything but its own connection; ServeConnection never
// throws. With TLS, a handshake that fails or does not finish within the login timeout closes
// the connection with one log line that gives OpenSSL's reason. A frame or block that cannot be
// read, a refused connect, a later payload that is not a call, and a client that sends no whole
// connect message within the login timeout end the session (the last three with an error message
// without id first).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "logging/limit_log.h"
#include "remote/authentication.h"
#include "remote/failed_login_limit.h"
#include "remote/frame.h"
#include "tls/tls.h"

namespace zem {

struct SessionSettings {
  AuthenticationSettings Authentication;
  // [Gateway] MaxFrameBytes: the largest frame in both directions and the largest inflated
  // payload.
  std::uint32_t MaxFrameBytes = kDefaultMaxFrameBytes;
  // [Gateway] LoginTimeout: how long a new connection may take to deliver its whole connect
  // message.
  std::chrono::milliseconds LoginTimeout{std::chrono::seconds(10)};
  // Where connections closed by LoginTimeout are logged, so that a crowd of them gives a line and
  // a count rather than a line each; not owned, and outliving every session (the TcpServer's).
  // Null: each is logged by itself.
  LimitLog* LoginTimeoutLog = nullptr;
  // [TLS]: when set, every connection starts with a TLS handshake, which must finish within
  // LoginTimeout, and the frames travel inside TLS. Shared by every session; never changed.
  std::shared_ptr<const TlsServerContext> Tls;
};

// Serves the connected socket fd until the client closes it, the session fails, or `stopping`
// is set and the socket shut down for reading. `peer` ("address:port") names the client in log
// lines; its address is what failed_logins, when given, counts wrong credentials by.
void ServeConnection(int fd, const SessionSettings& settings, const std::atomic<bool>& stopping,
                     const std::string& peer, FailedLoginLimit* failed_logins = nullptr) noexcept;

// Writes one whole message as a frame through a filter with default parameters, without waiting
// for a slow peer (used to refuse a connection before a session starts). Never throws.
void SendRefusal(int fd, const std::string& message, std::uint32_t max_frame_bytes) noexcept;

}  // namespace zem
