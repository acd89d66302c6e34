/*
 * Implements a block filter: the first byte of each block marks it as a zlib stream
 * (kCompressedBlock) or a plain payload. Encode compresses only when the payload's total size
 * exceeds the CompressMoreThan threshold set through SetParameter. Otherwise it returns just the
 * marker and flags that the payload follows, so the caller sends it without copying; EncodeBlock
 * joins the two parts. DecodeBlock removes the marker or inflates the rest, refusing output beyond
 * max_payload_bytes_. The zlib streams are wrapped so their state is released on every return or
 * throw.
 */
#include "remote/compression_filter.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

#include "text/ascii.h"
#include "text/string_buffer.h"

namespace zem {
namespace {

// zlib counts in 32-bit unsigned ints; larger inputs and outputs are handed over in pieces.
constexpr std::size_t kZlibChunk = std::size_t{1} << 30;
// The starting output size, and the least that the compressed output grows by each time.
constexpr std::size_t kFirstOutput = 64 * 1024;

// zlib's fastest level: speed over ratio.
constexpr int kLevel = 1;
constexpr int kWindowBits = 15;  // 15 and not 31 or 47: the zlib format only, never gzip
// zlib's default memory level.
constexpr int kMemLevel = 8;

// Digits only, no sign or blanks, at most 2147483647 (the framework's integer range).
bool ParseThreshold(std::string_view text, std::uint32_t& value) {
  if (!IsAsciiDigits(text)) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so n stays far below the 64-bit limit. "2147483648" is refused at
    // its last digit.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
  }
  value = static_cast<std::uint32_t>(n);
  return true;
}

// Caps each count handed to zlib at 1 GiB, which fits in uInt.
uInt ChunkOf(std::size_t n) { return static_cast<uInt>(std::min(n, kZlibChunk)); }

struct DeflateStream {
  z_stream z{};
  DeflateStream() {
    const int rc = deflateInit2(&z, kLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) throw std::runtime_error("zlib could not set up a deflate stream.");
  }
  // Runs on every exit from Compress, including throws, so the deflate state is always freed.
  ~DeflateStream() { deflateEnd(&z); }
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
};

struct InflateStream {
  z_stream z{};
  InflateStream() {
    const int rc = inflateInit2(&z, kWindowBits);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) throw std::runtime_error("zlib could not set up an inflate stream.");
  }
  // Frees the inflate state on every exit from Inflate.
  ~InflateStream() { inflateEnd(&z); }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
};

// Points z's output at the free part of out (which holds `offset` bytes before the stream).
void ExposeOutput(z_stream& z, std::string& out, std::size_t offset) {
  // total_out counts all output so far. With offset 1 and 100 bytes produced, zlib writes next at
  // out[101].
  const std::size_t produced = offset + z.total_out;
  z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
  z.avail_out = ChunkOf(out.size() - produced);
}

std::string Compress(std::span<const std::string_view> pieces, std::size_t total) {
  DeflateStream stream;
  z_stream& z = stream.z;
  // The most that total input bytes can deflate to, used to cap how far the buffer grows.
  const std::size_t bound = deflateBound(&z, total);
  // Output grows as needed: a data packet shrinks several times, so a buffer of the input's
  // size would mostly stay unused.
  std::string out;
  // For a total of 1,000,000 bytes this starts at 1 + 65536 + 250000 bytes, unless bound is
  // smaller; the 1 is the marker.
  ResizeAdvisingHugePages(out, 1 + std::min(bound, kFirstOutput + total / 4));
  out[0] = kCompressedBlock;
  ExposeOutput(z, out, 1);
  auto run = [&](int flush) {
    for (;;) {
      if (z.avail_out == 0) {
        // The buffer grows only when it is really full. avail_out can also reach 0 because ChunkOf
        // exposed only 1 GiB of a larger free part, and then it is just exposed again. Growth
        // takes the larger of double the size (capped at 1 + bound) and size + kFirstOutput.
        if (1 + z.total_out == out.size()) {
          ResizeAdvisingHugePages(
              out, std::max(std::min(out.size() * 2, 1 + bound), out.size() + kFirstOutput));
        }
        ExposeOutput(z, out, 1);
      }
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("zlib failed while compressing a block.");
      // Without flushing, the loop stops once the input is used up. With Z_FINISH it stops only at
      // the end of the stream.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_in == 0) return;
    }
  };
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      // zlib's next_in is not const, but deflate only reads through it.
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      z.avail_in = ChunkOf(piece.size());
      // Pieces over 1 GiB are fed in successive chunks.
      piece.remove_prefix(z.avail_in);
      run(Z_NO_FLUSH);
    }
  }
  // Z_FINISH with no input left writes out the remaining compressed data and the stream's trailer.
  z.avail_in = 0;
  run(Z_FINISH);
  // Drops the unused tail, keeping the marker and the stream.
  out.resize(1 + z.total_out);
  return out;
}

std::string Inflate(std::string_view stream_bytes, std::uint32_t max_payload_bytes) {
  constexpr const char* kBlock = "A compressed block (first byte 0x01) ";
  if (stream_bytes.empty()) {
    throw BlockFormatError(std::string(kBlock) +
                           "holds no zlib stream at all; the block is cut short.");
  }
  InflateStream stream;
  z_stream& z = stream.z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream_bytes.data()));
  z.avail_in = static_cast<uInt>(stream_bytes.size());  // a frame is below 4 GiB
  // Room for one byte past the limit: a stream that fills it is known to be too large, and
  // inflating stops there.
  const std::size_t cap = std::size_t{max_payload_bytes} + 1;
  std::string out;
  // Starts at four times the stream's size, at least 64 KiB, and never above cap. A 10,000-byte
  // stream starts at 65536 bytes.
  ResizeAdvisingHugePages(out, std::min(cap, std::max(kFirstOutput, 4 * stream_bytes.size())));
  ExposeOutput(z, out, 0);
  const auto too_large = [&] {
    return BlockFormatError(std::string(kBlock) + "inflates to more than " +
                            std::to_string(max_payload_bytes) +
                            " bytes, the limit ([Gateway] MaxFrameBytes); it is not read.");
  };
  for (;;) {
    if (z.avail_out == 0) {
      // Below the cap here: a full buffer at the cap has already been refused.
      if (z.total_out == out.size()) ResizeAdvisingHugePages(out, std::min(cap, out.size() * 2));
      ExposeOutput(z, out, 0);
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Checked after every call. The buffer never exceeds the limit plus one byte, so any output
    // past the limit is caught here.
    if (z.total_out > max_payload_bytes) throw too_large();
    if (rc == Z_STREAM_END) break;
    // A failed allocation inside zlib is reported as bad_alloc, as during setup.
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc == Z_NEED_DICT) {
      throw BlockFormatError(std::string(kBlock) +
                             "asks for a preset dictionary, which this filter never uses.");
    }
    if (rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR) {
      throw BlockFormatError(std::string(kBlock) + "is not a valid zlib stream (" +
                             (z.msg != nullptr ? z.msg : "corrupt data") + ").");
    }
    // Z_OK or Z_BUF_ERROR: go on while there is input; with all input used and room left, the
    // stream has not ended where the block does.
    if (z.avail_in == 0 && z.avail_out != 0) {
      throw BlockFormatError(std::string(kBlock) +
                             "ends before its zlib stream does; the block is cut short.");
    }
  }
  // Bytes left after the end of the stream make the block invalid instead of being ignored.
  if (z.avail_in != 0) {
    throw BlockFormatError(std::string(kBlock) + "has " + std::to_string(z.avail_in) +
                           " bytes after the end of its zlib stream.");
  }
  // Trims the buffer to the inflated length.
  out.resize(z.total_out);
  return out;
}

}  // namespace

// The value is repeated exactly as given, inside fixed wording.
std::string FilterRefusal(std::string_view filter_id, std::string_view name,
                          std::string_view value) {
  std::string text = "Filter ";
  text.append(filter_id).append(" rejected setup parameter ").append(name);
  text.append(" given value ").append(value);
  text.append(
      ". At this point the server communication is not possible due to this incompatibility.");
  return text;
}

CompressionFilter::CompressionFilter(std::uint32_t max_payload_bytes)
    : max_payload_bytes_(max_payload_bytes) {}

void CompressionFilter::SetParameter(std::string_view name, std::string_view value) {
  // Parameter names and the FilterUnit value are compared without regard to case.
  if (EqualsIgnoringCase(name, "CompressMoreThan")) {
    std::uint32_t threshold = 0;
    // A threshold that fails to parse falls through to the refusal below.
    if (ParseThreshold(value, threshold)) {
      compress_more_than_ = threshold;
      return;
    }
  } else if (EqualsIgnoringCase(name, "FilterUnit")) {
    if (EqualsIgnoringCase(value, "DbxCompressionFilter")) return;
  }
  // Reached for any unknown name and for any value not accepted above.
  throw FilterSetupError(FilterRefusal(kCompressionFilterId, name, value));
}

OutgoingBlock CompressionFilter::Encode(std::span<const std::string_view> pieces) const {
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  OutgoingBlock block;
  // The comparison is strict: a payload exactly at the threshold is sent plain.
  if (total > compress_more_than_) {
    block.lead = Compress(pieces, total);
    block.size = block.lead.size();
  } else {
    block.lead.assign(1, kPlainBlock);
    block.payload_follows = true;
    // The lead is the marker alone, and size counts that byte plus the payload that the caller
    // sends after it.
    block.size = 1 + total;
  }
  return block;
}

std::string CompressionFilter::EncodeBlock(std::string_view payload) const {
  // The single payload is passed as a span of one piece.
  OutgoingBlock block = Encode(std::span(&payload, 1));
  if (block.payload_follows) block.lead.append(payload);
  return std::move(block.lead);
}

std::string CompressionFilter::DecodeBlock(std::string block) const {
  if (block.empty()) {
    throw BlockFormatError(
        "A block is empty: it lacks the filter's first byte (0x01 compressed, 0x02 plain).");
  }
  if (block[0] != kCompressedBlock) {
    // For a plain block, removing the marker leaves the payload in the block's own buffer.
    block.erase(0, 1);
    return block;
  }
  // substr(1) skips the marker. The size limit is the one given at construction.
  return Inflate(std::string_view(block).substr(1), max_payload_bytes_);
}

}  // namespace zem
