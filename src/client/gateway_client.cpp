/*
 * Implements a blocking gateway client over one TCP socket, optionally under TLS. The constructor
 * connects, does the TLS handshake and exchanges connect and connected messages. After that, each
 * Call sends a call message with a fresh id and reads frames until the answer with that id
 * arrives. Outgoing messages are encoded, passed through filter_ and framed; incoming bytes go
 * through reader_ and filter_'s decoding. A transport failure goes through Broken, which closes
 * the socket and records the reason that Send and ReceivePayload throw from then on.
 */
#include "client/gateway_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

namespace zem {
namespace {

// Tries each address getaddrinfo returns, in order, and returns the first socket that connects.
// The hints leave the family open, so both IPv4 and IPv6 entries can be tried, and the error
// reported is errno from the last failed attempt.
int ConnectTo(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  const std::string where = host + " port " + service;
  if (status != 0) {
    throw GatewayConnectionError("Cannot find the gateway at " + where + ": " +
                                 gai_strerror(status));
  }
  int last_error = 0;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    if (connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
      freeaddrinfo(found);
      const int on = 1;
      // Small frames are sent at once instead of waiting to be coalesced; a failure of setsockopt
      // is ignored.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return fd;
    }
    last_error = errno;
    close(fd);
  }
  freeaddrinfo(found);
  throw GatewayConnectionError("Cannot connect to the gateway at " + where + ": " +
                               std::strerror(last_error));
}

}  // namespace

GatewayClient::GatewayClient(const std::string& host, std::uint16_t port, const std::string& user,
                             const std::string& password, GatewayClientOptions options)
    : options_(options), filter_(options.MaxFrameBytes), reader_(options.MaxFrameBytes) {
  // The same threshold is set on the local filter and sent to the gateway in the connect message's
  // filter parameters.
  const std::string threshold = std::to_string(options.CompressMoreThan);
  filter_.SetParameter("CompressMoreThan", threshold);
  fd_ = ConnectTo(host, port);
  stream_ = std::make_unique<ByteStream>(fd_);
  if (options_.Tls) {
    std::string reason;
    // Both a failed Connect and a TlsError from building the context end in reason; a non-empty
    // reason closes the socket, is kept in broken_ and is thrown.
    try {
      const TlsClientContext context(*options_.Tls);
      if (!stream_->Connect(context, host, reason)) {
        reason = "The TLS handshake with the gateway at " + host + " port " + std::to_string(port) +
                 " failed: " + reason +
                 " (does the gateway speak TLS on this port, and is its certificate signed by "
                 "the CA given?).";
      }
    } catch (const TlsError& error) {
      reason = error.what();
    }
    if (!reason.empty()) {
      Close();
      broken_ = reason;
      throw GatewayConnectionError(reason);
    }
  }
  ConnectMessage connect;
  connect.filters.push_back({std::string(kCompressionFilterId), {{"CompressMoreThan", threshold}}});
  connect.DSAuthenticationUser = user;
  connect.DSAuthenticationPassword = password;
  // Any exception, whether GatewayError for an error answer or Broken's own, closes the socket
  // before it is rethrown. The destructor does not run for an object whose constructor throws, so
  // the socket would otherwise stay open.
  try {
    Send(connect);
    const Message answer = Receive();
    if (const auto* error = std::get_if<ErrorMessage>(&answer)) {
      throw GatewayError(error->message);
    }
    if (!std::holds_alternative<ConnectedMessage>(answer)) {
      Broken("The gateway answered the connect message with another message than \"connected\".");
    }
  } catch (...) {
    Close();
    throw;
  }
}

GatewayClient::~GatewayClient() { Close(); }

// An earlier reason in broken_ is kept; only an empty one becomes the closed-connection text, so
// later calls report the most specific reason.
void GatewayClient::Close() noexcept {
  stream_.reset();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (broken_.empty()) broken_ = "The connection to the gateway is closed.";
}

void GatewayClient::Broken(const std::string& reason) {
  stream_.reset();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  broken_ = reason;
  throw GatewayConnectionError(reason);
}

void GatewayClient::Send(const Message& message) {
  if (fd_ < 0) throw GatewayConnectionError(broken_);
  std::string frame;
  try {
    // The message is encoded, then passed through filter_, then framed under MaxFrameBytes.
    frame = Frame(filter_.EncodeBlock(EncodeMessage(message)), options_.MaxFrameBytes);
  } catch (const FrameError& error) {
    throw GatewayConnectionError(error.what());  // too large to send; the connection is fine
  }
  iovec piece{frame.data(), frame.size()};
  if (!stream_->WriteAll(std::span<iovec>(&piece, 1))) {
    Broken(std::string("The connection to the gateway broke while sending: ") +
           (stream_->failure().empty() ? std::strerror(errno) : stream_->failure()));
  }
}

// A complete block already buffered in reader_ is returned before the socket is read again, so
// several frames arriving in one read are handed out one per call. A block that cannot be decoded
// breaks the connection.
std::string GatewayClient::ReceivePayload() {
  if (fd_ < 0) throw GatewayConnectionError(broken_);
  std::array<char, 64 * 1024> buffer;
  while (true) {
    if (auto block = reader_.Next()) {
      try {
        return filter_.DecodeBlock(std::move(*block));
      } catch (const std::exception& error) {
        Broken(std::string("The gateway sent a message that cannot be read: ") + error.what());
      }
    }
    const ssize_t got = stream_->Read(buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) Broken("The gateway closed the connection.");
    if (got < 0) {
      Broken(std::string("The connection to the gateway broke: ") +
             (stream_->failure().empty() ? std::strerror(errno) : stream_->failure()));
    }
    try {
      reader_.Feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    } catch (const FrameError& error) {
      Broken(error.what());
    }
  }
}

// Broken always throws, so the catch needs no return value.
Message GatewayClient::Decode(std::string_view payload) {
  try {
    return DecodeMessage(payload);
  } catch (const std::exception& error) {
    Broken(std::string("The gateway sent a message that cannot be read: ") + error.what());
  }
}

nlohmann::json GatewayClient::Call(std::string_view method, std::vector<nlohmann::json> args) {
  return std::move(Call(method, std::move(args), /*bytes_expected=*/false).value);
}

GatewayClient::Answer GatewayClient::Call(std::string_view method, std::vector<nlohmann::json> args,
                                          bool bytes_expected) {
  // Ids increase with each call, so a late answer to an abandoned call carries another id and is
  // skipped.
  const std::uint64_t id = next_id_++;
  Send(CallMessage{id, std::string(kServerMethodsClass), std::string(method), std::move(args)});
  while (true) {
    std::string payload = ReceivePayload();
    // A binary result frame is recognised in the raw payload and returned as bytes without
    // decoding a message; when TakeBinaryResult gives nullopt, the payload is decoded normally.
    if (bytes_expected) {
      if (std::optional<BinaryResult> result = TakeBinaryResult(payload)) {
        if (result->id == id) return Answer{std::move(result->bytes), {}};
        continue;  // an answer to an earlier call that was given up on
      }
    }
    Message answer = Decode(payload);
    if (auto* result = std::get_if<ResultMessage>(&answer); result && result->id == id) {
      return Answer{std::nullopt, std::move(result->value)};
    }
    // An error without an id concerns the whole connection and breaks it. One with this call's id
    // throws GatewayError and leaves the connection usable, and errors for other ids are skipped.
    if (auto* error = std::get_if<ErrorMessage>(&answer)) {
      if (!error->id) Broken(error->message);
      if (*error->id == id) throw GatewayError(error->message);
    }
    // An answer to an earlier call that was given up on: skip it.
  }
}

namespace {

std::string Text(const nlohmann::json& value, std::string_view method) {
  if (!value.is_string()) {
    throw GatewayConnectionError("The gateway answered " + std::string(method) +
                                 " with a value that is not a text.");
  }
  return value.get<std::string>();
}

}  // namespace

std::string GatewayClient::EchoString(std::string_view value) {
  return Text(Call("EchoString", {std::string(value)}), "EchoString");
}

std::string GatewayClient::ReverseString(std::string_view value) {
  return Text(Call("ReverseString", {std::string(value)}), "ReverseString");
}

std::string GatewayClient::GetEncryptionText(std::string_view text) {
  return Text(Call("GetEncryptionText", {std::string(text)}), "GetEncryptionText");
}

std::string GatewayClient::Kelto_GetDataset(std::string_view sql) {
  Answer answer = Call("Kelto_GetDataset", {std::string(sql)}, /*bytes_expected=*/true);
  // The answer is either the raw bytes of a binary result frame or, failing that, a JSON binary
  // value.
  if (answer.bytes) return std::move(*answer.bytes);
  const nlohmann::json& value = answer.value;
  if (!value.is_binary()) {
    throw GatewayConnectionError(
        "The gateway answered Kelto_GetDataset with a value that is not a byte stream.");
  }
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

std::int32_t GatewayClient::Kelto_UpdateDelta(std::string_view delta, std::string_view sql) {
  const nlohmann::json value = Call("Kelto_UpdateDelta", {BinaryValue(delta), std::string(sql)});
  if (!value.is_number_integer()) {
    throw GatewayConnectionError(
        "The gateway answered Kelto_UpdateDelta with a value that is not an integer.");
  }
  return value.get<std::int32_t>();
}

}  // namespace zem
