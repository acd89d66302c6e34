// The client side of the gateway's TCP protocol (docs/protocol.md): one connection, logged in
// when the constructor returns, and the five methods of TServerMethods1 as blocking calls.
//
//   GatewayClient client("127.0.0.1", 211, "zem", password);
//   std::string packet = client.Kelto_GetDataset("SELECT * FROM patient");
//   client.Close();
//
// Thread: not thread-safe. One object is one connection; use it from one thread at a time (or
// make one client per thread). Each call waits for its answer.
//
// Failure: the server's error answers (a refused login, a failed statement with the database's
// own text, a bad call) throw GatewayError whose what() is the server's message unchanged. A
// connection that cannot be opened, breaks, or carries bytes that are not this protocol throws
// GatewayConnectionError; the client is then closed and every later call throws that error
// again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "remote/compression_filter.h"
#include "remote/envelope.h"
#include "remote/frame.h"
#include "tls/tls.h"

namespace zem {

// An error answer of the gateway. what() is its message, as the server wrote it.
class GatewayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection itself failed (cannot connect, closed, broken stream).
class GatewayConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GatewayClientOptions {
  // The filter parameter sent in the connect message; the client also compresses the blocks it
  // writes by it.
  std::uint32_t CompressMoreThan = kDefaultCompressMoreThan;
  // The largest frame (and inflated payload) this client accepts.
  std::uint32_t MaxFrameBytes = kDefaultMaxFrameBytes;
  // Set: the connection speaks TLS (for a gateway with [TLS] Certificate and Key). The gateway's
  // certificate is checked against the CA and the host name unless Verify is false.
  std::optional<TlsClientOptions> Tls = std::nullopt;
};

class GatewayClient {
 public:
  // Connects to host (a name or numeric address) and port, sends the connect message and waits
  // for "connected". Throws GatewayError when the gateway refuses (e.g. wrong credentials),
  // GatewayConnectionError when no connection can be made or the TLS handshake fails (its
  // message then gives OpenSSL's reason, such as a certificate that does not verify).
  GatewayClient(const std::string& host, std::uint16_t port, const std::string& user,
                const std::string& password, GatewayClientOptions options = {});
  ~GatewayClient();

  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;

  std::string EchoString(std::string_view value);
  std::string ReverseString(std::string_view value);
  std::string GetEncryptionText(std::string_view text);
  // The data packet of the statement's rows; empty when the statement is a command.
  std::string Kelto_GetDataset(std::string_view sql);
  // The number of delta rows that failed to apply.
  std::int32_t Kelto_UpdateDelta(std::string_view delta, std::string_view sql);

  // Closes the connection; later calls throw GatewayConnectionError. Idempotent.
  void Close() noexcept;

 private:
  // The answer to one call: bytes when a byte-stream result came in the gateway's own form
  // (TakeBinaryResult), else the decoded value.
  struct Answer {
    std::optional<std::string> bytes;
    nlohmann::json value;
  };

  nlohmann::json Call(std::string_view method, std::vector<nlohmann::json> args);
  // With bytes_expected, a byte-stream result is taken out of its payload in place instead of
  // going through a MessagePack value: a data packet of many megabytes is not copied twice.
  Answer Call(std::string_view method, std::vector<nlohmann::json> args, bool bytes_expected);
  void Send(const Message& message);
  // The next block's payload, inflated.
  std::string ReceivePayload();
  Message Decode(std::string_view payload);
  Message Receive() { return Decode(ReceivePayload()); }
  [[noreturn]] void Broken(const std::string& reason);

  int fd_ = -1;
  std::unique_ptr<ByteStream> stream_;  // over fd_ while it is open
  GatewayClientOptions options_;
  CompressionFilter filter_;
  FrameReader reader_;
  std::uint64_t next_id_ = 1;
  std::string broken_;  // why the connection ended, once it has
};

}  // namespace zem
