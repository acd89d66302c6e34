/*
 * Runs one accepted gateway connection from the optional TLS handshake to the close.
 * ServeConnection wraps the socket in a ByteStream, completes TLS when configured, and then hands
 * over to Serve. Serve reads frames through BlockSource: the first block, under the login
 * deadline, must be a connect message that AnswerConnect accepts. After that the deadline is
 * lifted, and each call is dispatched to TServerMethods1 and answered through WriteReply. Outgoing
 * messages go through WritePayload, which frames the filter's output with scatter I/O. Traffic,
 * logins and calls are counted in Metrics, and refused credentials feed the optional
 * FailedLoginLimit.
 */
#include "remote/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "logging/log.h"
#include "metrics/metrics.h"
#include "remote/compression_filter.h"
#include "remote/dispatcher.h"
#include "remote/envelope.h"
#include "remote/handshake.h"
#include "remote/server_methods.h"
#include "tls/tls.h"

namespace zem {
namespace {

// Each read takes at most this many bytes into BlockSource's fixed buffer.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

// The connection's read side. Next() returns the next block, or nothing when the connection
// ended (closed, shut down, failed or, before the deadline set, timed out).
class BlockSource {
 public:
  BlockSource(ByteStream& stream, std::uint32_t max_frame_bytes)
      : stream_(stream), reader_(max_frame_bytes) {}

  // Why Next returned nothing; kNone until then, and with kBadFrame the FrameError text is in
  // reason().
  enum class End { kNone, kClosed, kTimedOut, kBadFrame };

  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    deadline_ = deadline;
  }

  std::optional<std::string> Next() {
    while (true) {
      // Blocks already decoded are handed out before the socket is read again, since one read can
      // complete several frames.
      if (auto block = reader_.Next()) return block;
      if (!Fill()) return std::nullopt;
    }
  }

  End end() const { return end_; }
  const std::string& reason() const { return reason_; }

 private:
  bool Fill() {
    // The poll is skipped when the stream already holds buffered bytes, since a poll on the socket
    // would not see bytes the stream has already taken off it.
    if (deadline_ && !stream_.HasBufferedBytes()) {
      // The remaining time is recomputed on each call, so retries after EINTR still end at the
      // same deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(End::kTimedOut);
      pollfd entry{stream_.fd(), POLLIN, 0};
      const int ready = poll(&entry, 1, static_cast<int>(left.count()));
      // An interrupted poll returns true, so Next loops into a fresh Fill.
      if (ready < 0 && errno == EINTR) return true;
      if (ready < 0) return Fail(End::kClosed);
      if (ready == 0) return Fail(End::kTimedOut);
    }
    const ssize_t got = stream_.Read(buffer_.data(), buffer_.size());
    if (got < 0 && errno == EINTR) return true;
    // A read of 0 is the peer closing; any other failure ends the connection the same way.
    if (got <= 0) return Fail(End::kClosed);
    try {
      reader_.Feed(std::string_view(buffer_.data(), static_cast<std::size_t>(got)));
    } catch (const FrameError& error) {
      reason_ = error.what();
      return Fail(End::kBadFrame);
    }
    return true;
  }

  bool Fail(End end) {
    end_ = end;
    return false;
  }

  ByteStream& stream_;
  FrameReader reader_;
  std::array<char, kReadChunkBytes> buffer_{};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  End end_ = End::kNone;
  std::string reason_;
};

// iovec takes a non-const pointer; writing only reads the bytes.
iovec Piece(std::string_view bytes) { return {const_cast<char*>(bytes.data()), bytes.size()}; }

// Writes the payload made of `payload` pieces as one frame: the header, the filter's lead and,
// when the filter leaves the payload as it is, the pieces themselves (scatter I/O, no copy).
// Throws FrameError when the block is larger than the frame limit.
bool WritePayload(ByteStream& stream, const CompressionFilter& filter,
                  std::span<const std::string_view> payload, std::uint32_t max_frame_bytes) {
  // The header takes its length from block.size, which covers the lead and, when payload_follows,
  // the payload pieces sent after it.
  const OutgoingBlock block = filter.Encode(payload);
  const auto header = FrameHeader(block.size, max_frame_bytes);
  std::size_t payload_bytes = 0;
  for (std::string_view piece : payload) payload_bytes += piece.size();
  std::vector<iovec> pieces;
  pieces.push_back(Piece(std::string_view(header.data(), header.size())));
  pieces.push_back(Piece(block.lead));
  if (block.payload_follows) {
    for (std::string_view piece : payload) {
      // Empty pieces are left out of the iovec list, as they add no bytes.
      if (!piece.empty()) pieces.push_back(Piece(piece));
    }
  }
  if (!stream.WriteAll(pieces)) return false;
  // Counted only after a complete write: payload bytes as before the filter, wire bytes with the
  // 4-byte header.
  Metrics().sent_payload_bytes.Add(payload_bytes);
  Metrics().sent_wire_bytes.Add(header.size() + block.size);
  return true;
}

// The payload of a block read from the client, counted.
std::string DecodeIncoming(const CompressionFilter& filter, std::string block) {
  // Measured before block is moved into the filter; the 4 header bytes the reader stripped are
  // added back.
  const std::size_t wire_bytes = kFrameHeaderBytes + block.size();
  std::string payload = filter.DecodeBlock(std::move(block));
  Metrics().received_wire_bytes.Add(wire_bytes);
  Metrics().received_payload_bytes.Add(payload.size());
  return payload;
}

bool WriteMessage(ByteStream& stream, const CompressionFilter& filter, const Message& message,
                  std::uint32_t max_frame_bytes) {
  const std::string payload = EncodeMessage(message);
  const std::string_view pieces[] = {payload};
  return WritePayload(stream, filter, pieces, max_frame_bytes);
}

bool WriteReply(ByteStream& stream, const CompressionFilter& filter, const CallReply& reply,
                std::uint32_t max_frame_bytes) {
  if (reply.error) {
    return WriteMessage(stream, filter, ErrorMessage{reply.id, *reply.error}, max_frame_bytes);
  }
  try {
    if (reply.packet) {
      // A data packet goes out as a prefix and the packet itself as two pieces, so the packet is
      // never copied into one message.
      const std::string prefix = EncodeBinaryResultPrefix(reply.id, reply.packet->size());
      const std::string_view pieces[] = {prefix, *reply.packet};
      return WritePayload(stream, filter, pieces, max_frame_bytes);
    }
    return WriteMessage(stream, filter, ResultMessage{reply.id, reply.value}, max_frame_bytes);
  } catch (const std::length_error&) {
  } catch (const FrameError&) {
  }
  // Only a data packet can outgrow a frame; the client learns why instead of losing the stream.
  const std::size_t size = reply.packet ? reply.packet->size() : 0;
  return WriteMessage(stream, filter,
                      ErrorMessage{reply.id, "The result of " + std::to_string(size) +
                                                 " bytes is larger than the frame limit of " +
                                                 std::to_string(max_frame_bytes) +
                                                 " bytes ([Gateway] MaxFrameBytes); select fewer "
                                                 "rows or columns."},
                      max_frame_bytes);
}

const char* MessageTypeName(const Message& message) {
  constexpr const char* kNames[] = {"connect", "connected", "call", "result", "error"};
  return kNames[message.index()];
}

void Serve(ByteStream& stream, const SessionSettings& settings, const std::atomic<bool>& stopping,
           const std::string& peer, FailedLoginLimit* failed_logins) {
  const std::uint32_t limit = settings.MaxFrameBytes;
  const CompressionFilter default_filter(limit);
  BlockSource source(stream, limit);
  const auto log_close = [&](const std::string& reason) {
    LogInfo("Connection from " + peer + " closed: " + reason);
  };

  // The deadline is absolute, so it bounds the whole first frame, however slowly its bytes trickle
  // in.
  source.SetDeadline(std::chrono::steady_clock::now() + settings.LoginTimeout);
  std::optional<std::string> first = source.Next();
  if (!first) {
    if (source.end() == BlockSource::End::kTimedOut) {
      const std::string message = "No whole connect message arrived within " +
                                  std::to_string(settings.LoginTimeout.count()) +
                                  " ms ([Gateway] LoginTimeout), so the connection is closed.";
      const std::string line = "Connection from " + peer + " closed: " + message;
      // When a LoginTimeoutLog is set, the line goes to it instead of straight to the log.
      if (settings.LoginTimeoutLog != nullptr) {
        settings.LoginTimeoutLog->Hit(line, LimitLog::Clock::now());
      } else {
        LogInfo(line);
      }
      // The timeout reply uses the default filter, as no parameters have been agreed yet.
      WriteMessage(stream, default_filter, ErrorMessage{std::nullopt, message}, limit);
    } else if (source.end() == BlockSource::End::kBadFrame) {
      log_close(source.reason());
    }
    return;
  }
  std::optional<Message> connect;
  try {
    connect = DecodeMessage(DecodeIncoming(default_filter, std::move(*first)));
  } catch (const BlockFormatError& error) {
    log_close(error.what());
    return;
  } catch (const EnvelopeError& error) {
    WriteMessage(stream, default_filter, ErrorMessage{std::nullopt, error.what()}, limit);
    return;
  }
  const std::string address = PeerAddress(peer);
  // The same time point serves both the block check and the recorded failure.
  const auto now = FailedLoginLimit::Clock::now();
  const bool blocked = failed_logins != nullptr && failed_logins->IsBlocked(address, now);
  const HandshakeOutcome outcome = AnswerConnect(*connect, settings.Authentication, limit, blocked);
  // Only wrong credentials are recorded. In the metrics below, any refusal while blocked counts as
  // blocked, whatever its reason.
  if (outcome.credentials_refused && failed_logins != nullptr) {
    failed_logins->RecordFailure(address, now);
  }
  (outcome.accepted ? Metrics().logins_accepted
   : blocked        ? Metrics().logins_blocked
                    : Metrics().logins_refused)
      .Add();
  // The reply uses outcome.filter, which has default parameters on a refusal; a failed write or a
  // refusal ends the session.
  if (!WriteMessage(stream, outcome.filter, outcome.reply, limit) || !outcome.accepted) return;
  const CompressionFilter& filter = outcome.filter;
  // After login there is no read deadline: an idle session waits for its next call without a time
  // limit.
  source.SetDeadline(std::nullopt);

  const TServerMethods1 methods;
  // stopping is checked once per loop, before waiting for the next block; a wait already in
  // progress is not cut short by it.
  while (!stopping.load(std::memory_order_acquire)) {
    std::optional<std::string> block = source.Next();
    if (!block) {
      if (source.end() == BlockSource::End::kBadFrame) log_close(source.reason());
      return;
    }
    std::optional<Message> message;
    try {
      message = DecodeMessage(DecodeIncoming(filter, std::move(*block)));
    } catch (const BlockFormatError& error) {
      log_close(error.what());
      return;
    } catch (const EnvelopeError& error) {
      // A call whose id could be read is answered and the session goes on; anything else leaves
      // the stream's meaning unknown.
      WriteMessage(stream, filter, ErrorMessage{error.call_id(), error.what()}, limit);
      if (!error.call_id()) return;
      continue;
    }
    auto* call = std::get_if<CallMessage>(&*message);
    if (call == nullptr) {
      WriteMessage(
          stream, filter,
          ErrorMessage{std::nullopt,
                       std::string("Only \"call\" messages may follow \"connected\", not "
                                   "a \"") +
                           MessageTypeName(*message) + "\" message, so the connection is closed."},
          limit);
      return;
    }
    const auto arrived = std::chrono::steady_clock::now();
    // The method is looked up for the metrics before call is moved into DispatchCall.
    const CallMethod method = CallMethodFromName(call->method);
    const CallReply reply = DispatchCall(methods, std::move(*call));
    const bool written = WriteReply(stream, filter, reply, limit);
    // The call is counted even when its reply could not be written, and its duration includes the
    // writing.
    Metrics().CountCall(method, reply.error ? CallOutcome::kError : CallOutcome::kOk,
                        std::chrono::steady_clock::now() - arrived);
    if (!written) return;
  }
}

// How long a refused TLS client is given to read the gateway's alert and close its side.
constexpr auto kRefusalLinger = std::chrono::seconds(1);

// Ends a connection the gateway refuses without a reset: the gateway's side is closed (FIN after
// the alert) and what the client still sends is read and dropped until it closes too, or until
// linger. Closing a socket with unread bytes would send a reset instead, which can destroy the
// alert before the client reads it and leaves the client a "connection reset" in place of the
// reason.
void CloseGently(int fd, std::chrono::steady_clock::time_point until) {
  // Only the write side is shut, so the peer sees FIN while this side keeps draining what it
  // sends.
  shutdown(fd, SHUT_WR);
  std::array<char, 4096> sink;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    // A negative remaining time is clamped to 0, making poll return at once; a timeout or poll
    // error ends the drain.
    if (poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return;
    // MSG_DONTWAIT because poll has already reported data; 0 means the peer has closed too.
    if (recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) return;
  }
}

// The TLS handshake, bounded by the login timeout like the login itself; a failure is logged once.
bool StartTls(ByteStream& stream, const TlsServerContext& context, const SessionSettings& settings,
              const std::string& peer) {
  std::string reason;
  const auto deadline = std::chrono::steady_clock::now() + settings.LoginTimeout;
  if (stream.Accept(context, deadline, reason)) return true;
  // The linger is capped by the handshake deadline, so a refusal never outlasts the login timeout.
  CloseGently(stream.fd(), std::min(deadline, std::chrono::steady_clock::now() + kRefusalLinger));
  // The timeout setting is added to the line only when the reason is the stream's own timeout
  // text.
  LogInfo("Connection from " + peer + " closed: TLS handshake failed: " + reason +
          (reason == "not finished in time" ? " (" + std::to_string(settings.LoginTimeout.count()) +
                                                  " ms, [Gateway] LoginTimeout)"
                                            : ""));
  return false;
}

}  // namespace

void ServeConnection(int fd, const SessionSettings& settings, const std::atomic<bool>& stopping,
                     const std::string& peer, FailedLoginLimit* failed_logins) noexcept {
  // Every exception is caught here, since one leaving a noexcept function would end the whole
  // program.
  try {
    ByteStream stream(fd);
    if (settings.Tls != nullptr && !StartTls(stream, *settings.Tls, settings, peer)) return;
    Serve(stream, settings, stopping, peer, failed_logins);
  } catch (const std::exception& error) {
    LogError("Connection from " + peer + " ended by a failure: " + error.what());
  } catch (...) {
    LogError("Connection from " + peer + " ended by an unknown failure.");
  }
}

void SendRefusal(int fd, const std::string& message, std::uint32_t max_frame_bytes) noexcept {
  // The frame is tried once with a non-blocking send whose result is ignored. MSG_NOSIGNAL keeps a
  // closed peer from raising SIGPIPE, and any exception is swallowed so the function can stay
  // noexcept.
  try {
    const CompressionFilter filter(max_frame_bytes);
    // The message is built with a filter on default parameters and framed like any other reply.
    const std::string frame = Frame(
        filter.EncodeBlock(EncodeMessage(ErrorMessage{std::nullopt, message})), max_frame_bytes);
    (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } catch (...) {
  }
}

}  // namespace zem
