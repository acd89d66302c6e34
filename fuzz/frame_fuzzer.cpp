// Harness for the incoming side of a connection: FrameReader fed the stream in arbitrary pieces,
// each block through CompressionFilter::DecodeBlock.
//
// Input: byte 0 picks the frame limit, byte 1 the chunking, byte 2 the filter's CompressMoreThan;
// the rest is the byte stream as a peer would send it.
//
// Properties:
// - the reader yields exactly the blocks a straightforward reading of the length prefixes gives,
//   whatever the chunking, fails exactly at the first header whose length is 0 or above the
//   limit (and keeps failing), and otherwise leaves exactly the unfinished frame pending;
// - a block that is not compressed decodes to its bytes after the marker; a decoded payload never
//   exceeds the limit;
// - every decoded payload, encoded again by the filter and framed, reads back through a fresh
//   reader (other chunking) and decodes to the same payload.
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "remote/compression_filter.h"
#include "remote/frame.h"

namespace zem {
namespace {

using fuzz::Check;
using fuzz::Choices;

constexpr std::array<std::uint32_t, 8> kLimits = {1, 2, 5, 16, 100, 1000, 4096, 65536};
constexpr std::array<std::uint32_t, 4> kThresholds = {0, 1, 16, 1024};

struct Expected {
  std::vector<std::string> blocks;
  bool fails = false;
  std::size_t pending = 0;  // when it does not fail
};

Expected ReadByHand(std::string_view stream, std::uint32_t limit) {
  Expected expected;
  std::size_t at = 0;
  while (stream.size() - at >= kFrameHeaderBytes) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) {
      length = (length << 8) | static_cast<unsigned char>(stream[at + i]);
    }
    if (length == 0 || length > limit) {
      expected.fails = true;
      return expected;
    }
    if (stream.size() - at - kFrameHeaderBytes < length) break;
    expected.blocks.emplace_back(stream.substr(at + kFrameHeaderBytes, length));
    at += kFrameHeaderBytes + length;
  }
  expected.pending = stream.size() - at;
  return expected;
}

// Feeds stream in pieces chosen by choices; returns the blocks and whether Feed failed.
std::vector<std::string> ReadInPieces(FrameReader& reader, std::string_view stream,
                                      Choices& choices, bool& failed) {
  std::vector<std::string> blocks;
  failed = false;
  while (!stream.empty() && !failed) {
    const std::size_t piece = std::min<std::size_t>(stream.size(), 1 + choices.Next(9));
    try {
      reader.Feed(stream.substr(0, piece));
    } catch (const FrameError&) {
      failed = true;
    }
    stream.remove_prefix(piece);
    while (auto block = reader.Next()) blocks.push_back(std::move(*block));
  }
  return blocks;
}

void CheckRoundTrip(const CompressionFilter& filter, const std::string& payload,
                    std::uint32_t limit, Choices& choices) {
  const std::string block = filter.EncodeBlock(payload);
  if (block.size() > limit) return;  // the writer's frame would be refused; nothing to read
  const std::string stream = Frame(block, limit);
  FrameReader reader(limit);
  bool failed = false;
  const auto blocks = ReadInPieces(reader, stream, choices, failed);
  Check(!failed, "a frame the writer made was refused by the reader");
  Check(blocks.size() == 1 && blocks[0] == block, "a framed block did not read back as itself");
  Check(reader.PendingBytes() == 0, "a whole frame left bytes pending");
  Check(filter.DecodeBlock(blocks[0]) == payload, "an encoded payload did not decode to itself");
}

// The payload of one whole zlib stream that inflates to at most limit bytes with nothing after
// it, by zlib's uncompress2; nothing otherwise.
std::optional<std::string> InflateWhole(std::string_view stream, std::uint32_t limit) {
  std::string out(std::size_t{limit} + 1, '\0');
  uLongf out_size = out.size();
  uLong in_size = stream.size();
  const int status = uncompress2(reinterpret_cast<Bytef*>(out.data()), &out_size,
                                 reinterpret_cast<const Bytef*>(stream.data()), &in_size);
  if (status != Z_OK || out_size > limit || in_size != stream.size()) return std::nullopt;
  out.resize(out_size);
  return out;
}

}  // namespace
}  // namespace zem

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zem;
  if (size < 3) return 0;
  const std::uint32_t limit = kLimits[data[0] % kLimits.size()];
  Choices choices(data[1]);
  CompressionFilter filter(limit);
  filter.SetParameter("CompressMoreThan",
                      std::to_string(kThresholds[data[2] % kThresholds.size()]));
  const std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);

  const Expected expected = ReadByHand(stream, limit);
  FrameReader reader(limit);
  bool failed = false;
  const auto blocks = ReadInPieces(reader, stream, choices, failed);
  fuzz::Check(blocks == expected.blocks, "the reader's blocks differ from the length prefixes'");
  fuzz::Check(failed == expected.fails,
              "the reader failed where no bad length was, or not where "
              "one was");
  if (failed) {
    bool fails_again = false;
    try {
      reader.Feed("x");
    } catch (const FrameError&) {
      fails_again = true;
    }
    fuzz::Check(fails_again, "a failed reader accepted more bytes");
  } else {
    fuzz::Check(reader.PendingBytes() == expected.pending,
                "PendingBytes is not the unfinished frame's size");
  }

  for (const std::string& block : blocks) {
    std::optional<std::string> payload;
    try {
      payload = filter.DecodeBlock(block);
    } catch (const BlockFormatError&) {
      fuzz::Check(block[0] == kCompressedBlock, "an uncompressed block was refused");
    }
    if (block[0] == kCompressedBlock) {
      // zlib's own one-shot inflate must agree on what the block holds.
      const auto zlib = InflateWhole(std::string_view(block).substr(1), limit);
      fuzz::Check(payload == zlib, "DecodeBlock and zlib disagree on a compressed block");
    } else {
      fuzz::Check(payload == std::string_view(block).substr(1),
                  "an uncompressed block's payload is not its bytes after the marker");
    }
    if (!payload) continue;
    fuzz::Check(payload->size() <= limit, "a payload inflated past the limit");
    CheckRoundTrip(filter, *payload, limit, choices);
  }
  return 0;
}
