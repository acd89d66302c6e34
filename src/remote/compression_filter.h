// The transport filter "ZLibCompression": every block that a connection writes or reads passes
// through it. Its block format:
//
//   outgoing, payload of L bytes, L >  CompressMoreThan:  0x01, then the payload as one zlib
//            stream (RFC 1950; deflate level 1, 15-bit window, memory level 8, default strategy)
//   outgoing, payload of L bytes, L <= CompressMoreThan:  0x02, then the payload unchanged
//   incoming, first byte 0x01:   the rest inflated as one zlib stream
//   incoming, any other first byte:  the rest unchanged
//
// Parameters (names compared without regard to letter case; any other name is refused):
//   CompressMoreThan  the threshold in bytes, decimal digits only, 0 to 2147483647; default 1024
//   FilterUnit        only "DbxCompressionFilter", compared without regard to letter case
//
// Thread: a configured filter is immutable and may be used from any thread; SetParameter is for
// setting it up before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "remote/frame.h"

namespace zem {

inline constexpr std::string_view kCompressionFilterId = "ZLibCompression";
inline constexpr std::uint32_t kDefaultCompressMoreThan = 1024;
inline constexpr char kCompressedBlock = 0x01;
inline constexpr char kPlainBlock = 0x02;

// A filter parameter that the filter refuses. what() is the refusal, exactly:
// "Filter <id> rejected setup parameter <name> given value <value>. At this point the server
// communication is not possible due to this incompatibility."
class FilterSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An incoming block that cannot be read: empty, or a compressed block that is not one whole zlib
// stream, or that inflates to more bytes than the limit. The message says which.
class BlockFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The refusal text for a parameter, as FilterSetupError carries it.
std::string FilterRefusal(std::string_view filter_id, std::string_view name,
                          std::string_view value);

// An outgoing block in the pieces it is written in: `lead`, then, when payload_follows, the
// payload's own pieces unchanged. A large uncompressed payload is thus never copied behind its
// marker byte; write the frame header, lead and the payload pieces with scatter I/O.
struct OutgoingBlock {
  std::string lead;  // 0x01 and the whole zlib stream, or the 0x02 byte alone
  bool payload_follows = false;
  std::size_t size = 0;  // bytes of the whole block: the frame's length
};

class CompressionFilter {
 public:
  // The filter with its defaults (CompressMoreThan 1024). max_payload_bytes bounds what an
  // incoming compressed block may inflate to: the connection's frame limit.
  explicit CompressionFilter(std::uint32_t max_payload_bytes = kDefaultMaxFrameBytes);

  // Sets one parameter by the rules above, or throws FilterSetupError with the refusal (name and
  // value quoted as given) and leaves the filter unchanged.
  void SetParameter(std::string_view name, std::string_view value);

  std::uint32_t compress_more_than() const { return compress_more_than_; }
  std::uint32_t max_payload_bytes() const { return max_payload_bytes_; }

  // The outgoing rule for the payload made of `pieces` laid end to end (e.g. a small envelope
  // prefix and a large data packet). The compressor reads the pieces where they are; nothing is
  // joined first. Throws std::bad_alloc when memory runs out, std::runtime_error if zlib fails.
  OutgoingBlock Encode(std::span<const std::string_view> pieces) const;

  // The outgoing rule for one payload, as one string (copies an uncompressed payload; for small
  // blocks and tests).
  std::string EncodeBlock(std::string_view payload) const;

  // The incoming rule: the payload that block carries. The block is taken over, so an
  // uncompressed payload stays in its own storage (its first byte is removed in place). Throws
  // BlockFormatError for an empty block, and for a 0x01 block that is not one whole zlib stream
  // (not zlib, cut short, bytes after the stream's end) or inflates past max_payload_bytes; in
  // the last case inflating stops at the limit, so a small block cannot make the gateway
  // allocate more.
  std::string DecodeBlock(std::string block) const;

 private:
  std::uint32_t compress_more_than_ = kDefaultCompressMoreThan;
  std::uint32_t max_payload_bytes_;
};

}  // namespace zem
