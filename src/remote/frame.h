// Framing of the gateway's TCP connections: every block travels as a 4-byte big-endian length N
// followed by the N bytes of the block. N is at least 1 and at most the connection's limit
// ([Gateway] MaxFrameBytes, default 256 MiB); a length outside that range cannot be a frame of
// this protocol, so the connection that sent it is closed.
//
// Pure byte handling, no sockets: the TCP server and the client library feed it what they read
// and write what it returns. Not thread-safe; one FrameReader per connection.
//
// Writing a large block without copying it: send FrameHeader(size) and then the block's own
// bytes with scatter I/O (writev), so the block is never joined to its header in a second buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zem {

// Default of [Gateway] MaxFrameBytes: the largest frame, and also the largest payload after
// inflating a compressed block.
inline constexpr std::uint32_t kDefaultMaxFrameBytes = 256u * 1024 * 1024;
inline constexpr std::size_t kFrameHeaderBytes = 4;

// A frame length that no frame of this protocol has (0, or above the limit). The message says
// which length and which limit; the connection cannot go on, since the stream is out of step.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The four header bytes (big-endian) of a frame that carries block_size bytes. Throws
// FrameError when block_size is 0 or above max_frame_bytes, since the peer would refuse such a
// frame and close the connection.
std::array<char, kFrameHeaderBytes> FrameHeader(std::size_t block_size,
                                                std::uint32_t max_frame_bytes);

// Header and block joined in one string, for small blocks (it copies the block). Throws as
// FrameHeader.
std::string Frame(std::string_view block, std::uint32_t max_frame_bytes);

// Incremental reader: feed it the bytes of a connection as they arrive, in pieces of any size,
// and take whole blocks out. A frame that has not fully arrived waits for more bytes.
//
//   FrameReader reader(max_frame_bytes);
//   reader.Feed(received);                         // throws FrameError: close the connection
//   while (auto block = reader.Next()) Handle(*block);
class FrameReader {
 public:
  explicit FrameReader(std::uint32_t max_frame_bytes = kDefaultMaxFrameBytes);

  // Takes in the next bytes of the stream. Throws FrameError as soon as a header announces a
  // length of 0 or above the limit, before any of that frame's bytes are stored; the reader
  // then stays failed and every later Feed throws the same error. Storage for a frame grows with
  // the bytes that actually arrive, so an announced length alone reserves no memory.
  void Feed(std::string_view bytes);

  // The next whole block (without its header), oldest first, or nothing when no frame is
  // complete yet.
  std::optional<std::string> Next();

  // Bytes of a frame that has begun but not ended (its header bytes included); 0 when the stream
  // stands between frames. A connection that ends while this is not 0 was cut inside a frame.
  std::size_t PendingBytes() const;

 private:
  std::uint32_t max_frame_bytes_;
  std::array<char, kFrameHeaderBytes> header_{};
  std::size_t header_filled_ = 0;
  std::uint32_t frame_length_ = 0;  // 0 while the header is incomplete
  std::string block_;               // the frame being filled
  std::deque<std::string> complete_;
  std::string error_;  // not empty once a bad length was read
};

}  // namespace zem
