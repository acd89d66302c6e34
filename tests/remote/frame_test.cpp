/*
 * Checks the gateway's framing: each block is sent as a four-byte big-endian length followed by
 * the block, and FrameReader rebuilds blocks from bytes fed in pieces of any size. FrameHeader and
 * Frame write the header and refuse an empty block or one over the limit with a FrameError. The
 * reader throws the same error once a bad length's fourth byte arrives, and from then on it keeps
 * throwing and yields nothing.
 */
#include "remote/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zem {
namespace {

// Builds a byte string from integer values so headers can be written byte by byte; each value is
// cut to a char.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}

// Copies FrameHeader's four bytes into a string so they can be compared with Bytes(...).
std::string HeaderOf(std::size_t size, std::uint32_t limit = kDefaultMaxFrameBytes) {
  const auto header = FrameHeader(size, limit);
  return std::string(header.data(), header.size());
}

std::vector<std::string> Drain(FrameReader& reader) {
  // Next returns an empty optional once no whole block is buffered, so this collects every
  // complete block and leaves any partial frame in the reader.
  std::vector<std::string> blocks;
  while (auto block = reader.Next()) blocks.push_back(std::move(*block));
  return blocks;
}

// The exact wording FrameHeader and FrameReader throw for a length of zero; the tests compare
// whole messages.
const std::string kZeroLength =
    "A frame announced a length of 0 bytes, but every frame carries at least its filter byte; the "
    "byte stream is out of step, so the connection is closed.";

// The exact over-limit message, which states both the length and the limit.
std::string OverLimit(std::uint64_t length, std::uint32_t limit) {
  return "A frame of " + std::to_string(length) + " bytes is larger than the limit of " +
         std::to_string(limit) + " bytes ([Gateway] MaxFrameBytes), so the connection is closed.";
}

TEST(Frame, HeaderIsTheLengthInFourBigEndianBytes) {
  struct Case {
    std::size_t size;
    std::string header;
  };
  const Case cases[] = {
      {1, Bytes({0, 0, 0, 1})},
      {255, Bytes({0, 0, 0, 0xff})},
      {256, Bytes({0, 0, 1, 0})},
      {0x01020304, Bytes({1, 2, 3, 4})},
      {kDefaultMaxFrameBytes, Bytes({0x10, 0, 0, 0})},
  };
  // For example, 256 is one 256 and no units, so its header is 0,0,1,0.
  for (const Case& c : cases) EXPECT_EQ(HeaderOf(c.size), c.header) << c.size;
  // Frame puts the header in front of the payload: three bytes give 0,0,0,3 and then "abc".
  EXPECT_EQ(Frame("abc", 16), Bytes({0, 0, 0, 3}) + "abc");
}

TEST(Frame, WritingAnEmptyOrOversizedBlockIsRefused) {
  struct Case {
    std::size_t size;
    std::uint32_t limit;
    std::string message;
  };
  const Case cases[] = {
      {0, 16, kZeroLength},
      {17, 16, OverLimit(17, 16)},
      {std::size_t{kDefaultMaxFrameBytes} + 1, kDefaultMaxFrameBytes,
       OverLimit(std::size_t{kDefaultMaxFrameBytes} + 1, kDefaultMaxFrameBytes)},
      {std::size_t{1} << 33, kDefaultMaxFrameBytes,
       OverLimit(std::size_t{1} << 33, kDefaultMaxFrameBytes)},
  };
  for (const Case& c : cases) {
    try {
      FrameHeader(c.size, c.limit);
      // Only reached when FrameHeader did not throw.
      ADD_FAILURE() << c.size << " was accepted";
    } catch (const FrameError& error) {
      EXPECT_EQ(error.what(), c.message) << c.size;
    }
  }
  // The limit is inclusive: only a size above it is refused.
  EXPECT_EQ(HeaderOf(16, 16), Bytes({0, 0, 0, 16}));  // exactly the limit is a frame
}

TEST(Frame, ABadLengthEndsTheStreamAsSoonAsItsHeaderIsComplete) {
  struct Case {
    const char* name;
    std::string header;
    std::uint32_t limit;
    std::string message;
  };
  const Case cases[] = {
      {"zero", Bytes({0, 0, 0, 0}), 1024, kZeroLength},
      {"one over the limit", Bytes({0, 0, 4, 1}), 1024, OverLimit(1025, 1024)},
      {"largest length", Bytes({0xff, 0xff, 0xff, 0xff}), kDefaultMaxFrameBytes,
       OverLimit(0xffffffffu, kDefaultMaxFrameBytes)},
      {"default limit plus one", Bytes({0x10, 0, 0, 1}), kDefaultMaxFrameBytes,
       OverLimit(std::size_t{kDefaultMaxFrameBytes} + 1, kDefaultMaxFrameBytes)},
  };
  for (const Case& c : cases) {
    FrameReader reader(c.limit);
    // Three header bytes are not yet a length.
    reader.Feed(c.header.substr(0, 3));
    // A length is not read until all four header bytes are in, so no error yet and all three bytes
    // stay buffered.
    EXPECT_EQ(reader.PendingBytes(), 3u) << c.name;
    try {
      // The fourth byte completes the length, e.g. 0,0,4,1 is 4 × 256 + 1 = 1025, above 1024, so
      // Feed throws before it reads any payload.
      reader.Feed(c.header.substr(3) + "payload");
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const FrameError& error) {
      EXPECT_EQ(error.what(), c.message) << c.name;
    }
    // The stream is out of step for good: more bytes do not make it readable again.
    try {
      // A valid frame after the error still throws the first message, so the reader never resumes
      // in the middle of bad bytes.
      reader.Feed(Frame("x", c.limit));
      ADD_FAILURE() << c.name << ": recovered";
    } catch (const FrameError& error) {
      EXPECT_EQ(error.what(), c.message) << c.name;
    }
    EXPECT_FALSE(reader.Next()) << c.name;
  }
}

TEST(Frame, AFrameOfExactlyTheLimitIsRead) {
  FrameReader reader(8);
  reader.Feed(Frame("12345678", 8));
  EXPECT_EQ(Drain(reader), std::vector<std::string>{"12345678"});
}

TEST(Frame, ATruncatedFrameWaitsForTheRestOfItsBytes) {
  FrameReader reader;
  const std::string frame = Frame("hello, gateway", kDefaultMaxFrameBytes);
  reader.Feed(frame.substr(0, 9));
  // Nine bytes are the four-byte header and five of the fourteen payload bytes, so no block is
  // ready yet.
  EXPECT_FALSE(reader.Next());
  EXPECT_EQ(reader.PendingBytes(), 9u);
  reader.Feed(frame.substr(9, frame.size() - 10));
  EXPECT_FALSE(reader.Next());
  // All but the last of the eighteen frame bytes are now buffered.
  EXPECT_EQ(reader.PendingBytes(), frame.size() - 1);
  reader.Feed(frame.substr(frame.size() - 1));
  EXPECT_EQ(Drain(reader), std::vector<std::string>{"hello, gateway"});
  EXPECT_EQ(reader.PendingBytes(), 0u);
}

TEST(Frame, FramesSplitAcrossManyFeedsComeOutWholeAndInOrder) {
  std::string large(100000, '\0');
  // Varied byte values, zeros among them, so a reordered or shifted byte would change the block.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
  // Blocks of 70000 and 100000 bytes need the third header byte, and the last block is a single
  // zero byte that must still count as a one-byte frame.
  const std::vector<std::string> blocks = {"a", std::string(70000, 'b'), large, "last block",
                                           std::string(1, '\0')};
  std::string stream;
  for (const std::string& block : blocks) stream += Frame(block, kDefaultMaxFrameBytes);

  struct Case {
    const char* name;
    std::vector<std::size_t> piece_sizes;  // repeated until the stream is fed
  };
  const Case cases[] = {
      {"one byte at a time", {1}},
      {"sizes that straddle every header", {2, 3, 5, 7}},
      {"a header byte short", {3}},
      {"large pieces", {65536, 1, 4096}},
      {"everything at once", {stream.size()}},
  };
  for (const Case& c : cases) {
    FrameReader reader;
    std::vector<std::string> received;
    std::size_t offset = 0;
    for (std::size_t turn = 0; offset < stream.size(); ++turn) {
      // The sizes repeat in turn; the last piece may run past the end of the stream, and substr
      // then just gives the bytes that are left.
      const std::size_t size = c.piece_sizes[turn % c.piece_sizes.size()];
      reader.Feed(std::string_view(stream).substr(offset, size));
      offset += size;
      // Draining after every piece checks that blocks come out as soon as they are whole and stay
      // in order.
      for (std::string& block : Drain(reader)) received.push_back(std::move(block));
    }
    EXPECT_EQ(received, blocks) << c.name;
    EXPECT_EQ(reader.PendingBytes(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace zem
