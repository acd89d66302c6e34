/*
 * These tests check CompressionFilter's block framing against zlib itself. EncodeBlock writes 0x01
 * and a level-1 zlib stream when the payload is longer than CompressMoreThan, otherwise 0x02 and
 * the payload as it is, and DecodeBlock reverses both. Helpers build reference streams with zlib's
 * own calls, including gzip, raw deflate and preset-dictionary streams that DecodeBlock must
 * refuse with exact messages. SetParameter changes the threshold of one filter object and keeps
 * the old value when it rejects input, and a constructor argument caps how far DecodeBlock
 * inflates.
 */
#include "remote/compression_filter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zem {
namespace {

// Text that compresses the way data packets do, with some variety so the stream is not trivial.
std::string PacketLikeText(std::size_t size) {
  // Whole rows are appended until the size is reached, then the text is truncated, so the result
  // is exactly size bytes even mid-row. row * 7919 % 1000 varies the names so the text is not a
  // single repeated pattern.
  std::string text;
  for (std::uint64_t row = 0; text.size() < size; ++row) {
    text += "<ROW ID=\"" + std::to_string(row) + "\" NAME=\"patient " +
            std::to_string(row * 7919 % 1000) + "\"/>";
  }
  text.resize(size);
  return text;
}

// What zlib's own one-call compressor makes at level 1: deflateInit's defaults are a 15-bit
// window, memory level 8 and the default strategy, so this is the block format's stream.
std::string ZlibLevel1(std::string_view data) {
  // compressBound is zlib's worst-case output size, so compress2 cannot run out of room, and
  // afterwards size holds the bytes actually used.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 1),
            Z_OK);
  out.resize(size);
  return out;
}

// A stream in another format: windowBits 31 is gzip, -15 raw deflate.
std::string DeflateWithWindowBits(std::string_view data, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Spare bytes beyond deflateBound give a single deflate(Z_FINISH) call room to finish the stream
  // in every format tried.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  // zlib's next_in is not const, hence the cast; deflate only reads the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string WithPresetDictionary(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 1), Z_OK);
  const std::string dictionary = "patient";
  // A preset dictionary sets the FDICT flag in the zlib header, which is what DecodeBlock must
  // detect and refuse.
  deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                       static_cast<uInt>(dictionary.size()));
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Returns "(decoded)" when no exception is thrown, so a block that should have been refused shows
// up as a message mismatch.
std::string DecodeError(const CompressionFilter& filter, std::string block) {
  try {
    filter.DecodeBlock(std::move(block));
  } catch (const BlockFormatError& error) {
    return error.what();
  }
  return "(decoded)";
}

TEST(CompressionFilter, BlocksAboveTheThresholdAreCompressedTheOthersMarkedPlain) {
  struct Case {
    std::size_t size;
    bool compressed;
  };
  // 20 MiB: the inflated buffer grows several times, past the size that asks for huge pages.
  const Case cases[] = {{0, false},
                        {1, false},
                        {1023, false},
                        {1024, false},
                        {1025, true},
                        {300000, true},
                        {std::size_t{20} << 20, true}};
  // A default-built filter compresses only payloads strictly longer than 1024 bytes: 1024 stays
  // plain and 1025 is compressed.
  const CompressionFilter filter;
  for (const Case& c : cases) {
    const std::string payload = PacketLikeText(c.size);
    const std::string block = filter.EncodeBlock(payload);
    if (c.compressed) {
      // 0x01, then exactly zlib's level-1 stream, which zlib inflates back to the payload.
      EXPECT_EQ(block, std::string(1, '\x01') + ZlibLevel1(payload)) << c.size;
      EXPECT_EQ(block.substr(1, 2), "\x78\x01") << c.size;  // zlib header: 32 KiB window, level 1
      // uncompress takes the buffer capacity in size and sets it to the bytes written; the payload
      // length is known, so the buffer is exactly c.size.
      uLongf size = c.size;
      std::string inflated(c.size, '\0');
      EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                           reinterpret_cast<const Bytef*>(block.data() + 1), block.size() - 1),
                Z_OK);
      EXPECT_EQ(inflated, payload) << c.size;
    } else {
      EXPECT_EQ(block, std::string(1, '\x02') + payload) << c.size;
    }
    // DecodeBlock must give back the payload whichever marker the block carries.
    EXPECT_EQ(filter.DecodeBlock(block), payload) << c.size;
  }
}

TEST(CompressionFilter, TheThresholdParameterMovesTheBoundary) {
  struct Case {
    const char* threshold;
    std::size_t size;
    char marker;
  };
  // A threshold T sends a T-byte payload plain and a T+1-byte payload compressed. Leading zeros
  // still parse as decimal, and the largest accepted value keeps even 300000 bytes plain.
  const Case cases[] = {
      {"0", 0, 0x02},          {"0", 1, 0x01},
      {"10", 10, 0x02},        {"10", 11, 0x01},
      {"2048", 2048, 0x02},    {"2048", 2049, 0x01},
      {"0002048", 2049, 0x01}, {"2147483647", 300000, 0x02},
  };
  for (const Case& c : cases) {
    // Each case uses a new filter, so no threshold carries over from the previous case.
    CompressionFilter filter;
    filter.SetParameter("CompressMoreThan", c.threshold);
    const std::string payload = PacketLikeText(c.size);
    const std::string block = filter.EncodeBlock(payload);
    EXPECT_EQ(block[0], c.marker) << c.threshold << " / " << c.size;
    EXPECT_EQ(filter.DecodeBlock(block), payload) << c.threshold << " / " << c.size;
  }
}

TEST(CompressionFilter, PiecesAreEncodedAsTheirJoinedPayloadWithoutCopyingPlainOnes) {
  const std::string prefix = "envelope prefix";
  const std::string packet = PacketLikeText(200000);
  const CompressionFilter filter;

  // The empty middle piece must add nothing to the joined payload.
  const std::string_view pieces[] = {prefix, "", packet};
  const OutgoingBlock compressed = filter.Encode(pieces);
  // When compressing, lead already holds the whole block, one stream over the joined pieces, so
  // nothing follows it.
  EXPECT_FALSE(compressed.payload_follows);
  EXPECT_EQ(compressed.lead, filter.EncodeBlock(prefix + packet));
  EXPECT_EQ(compressed.size, compressed.lead.size());

  CompressionFilter never;
  never.SetParameter("CompressMoreThan", "2147483647");
  const OutgoingBlock plain = never.Encode(pieces);
  EXPECT_TRUE(plain.payload_follows);
  EXPECT_EQ(plain.lead, "\x02");
  // For a plain block lead is only the 0x02 marker, and the pieces are sent after it unchanged.
  // size counts the marker and every piece: 1 + 15 + 200000.
  EXPECT_EQ(plain.size, 1 + prefix.size() + packet.size());
}

TEST(CompressionFilter, IncomingBlocksNotMarkedCompressedLoseOnlyTheirFirstByte) {
  struct Case {
    std::string block;
    std::string payload;
  };
  // Any first byte other than 0x01 means plain, 0x00, 0x03, 0xff and a letter included, and the
  // rest comes back unchanged even when it starts like a zlib header.
  const Case cases[] = {
      {"\x02hello", "hello"},
      {std::string("\x02", 1), ""},
      {std::string("\x00\x01\x02", 3), std::string("\x01\x02", 2)},
      {"\x03" + std::string(2000, 'x'), std::string(2000, 'x')},
      {"\xff\x78\x01", "\x78\x01"},
      {"A plain text", " plain text"},
  };
  const CompressionFilter filter;
  for (const Case& c : cases) {
    EXPECT_EQ(filter.DecodeBlock(c.block), c.payload) << static_cast<int>(c.block[0]);
  }
}

TEST(CompressionFilter, CompressedBlocksThatAreNotOneWholeZlibStreamAreRefused) {
  const std::string payload = PacketLikeText(5000);
  const std::string stream = ZlibLevel1(payload);
  std::string damaged = stream;
  // Flipping every bit of the last byte damages the Adler-32 trailer, which zlib reports as an
  // incorrect data check.
  damaged.back() = static_cast<char>(damaged.back() ^ 0xff);
  const std::string kBlock = "A compressed block (first byte 0x01) ";
  struct Case {
    const char* name;
    std::string block;
    std::string message;
  };
  // Each refusal names its cause. The bytes left after a stream's end are counted exactly, so two
  // concatenated streams report the whole second stream's length.
  const Case cases[] = {
      {"empty block", "",
       "A block is empty: it lacks the filter's first byte (0x01 compressed, "
       "0x02 plain)."},
      {"marker alone", "\x01", kBlock + "holds no zlib stream at all; the block is cut short."},
      {"not zlib", "\x01plain text, not zlib",
       kBlock + "is not a valid zlib stream (incorrect header check)."},
      {"gzip", "\x01" + DeflateWithWindowBits(payload, 31),
       kBlock + "is not a valid zlib stream (incorrect header check)."},
      {"raw deflate", "\x01" + DeflateWithWindowBits(payload, -15),
       kBlock + "is not a valid zlib stream (unknown compression method)."},
      {"damaged checksum", "\x01" + damaged,
       kBlock + "is not a valid zlib stream (incorrect data check)."},
      {"cut short", "\x01" + stream.substr(0, stream.size() - 5),
       kBlock + "ends before its zlib stream does; the block is cut short."},
      {"header only", "\x01" + stream.substr(0, 2),
       kBlock + "ends before its zlib stream does; the block is cut short."},
      {"trailing garbage", "\x01" + stream + "xyz",
       kBlock + "has 3 bytes after the end of its zlib stream."},
      {"two streams", "\x01" + stream + stream,
       kBlock + "has " + std::to_string(stream.size()) +
           " bytes after the end of its zlib stream."},
      {"preset dictionary", "\x01" + WithPresetDictionary(payload),
       kBlock + "asks for a preset dictionary, which this filter never uses."},
  };
  const CompressionFilter filter;
  for (const Case& c : cases) EXPECT_EQ(DecodeError(filter, c.block), c.message) << c.name;
}

TEST(CompressionFilter, InflatingStopsAtTheLimit) {
  // The limit here is 1 MiB; the expected message spells it out as 1048576.
  constexpr std::uint32_t kLimit = 1 << 20;
  const CompressionFilter filter(kLimit);
  const std::string too_large =
      "A compressed block (first byte 0x01) inflates to more than 1048576 bytes, the limit "
      "([Gateway] MaxFrameBytes); it is not read.";
  // A bomb: 16 MiB of zeros in a block of some tens of kilobytes.
  const std::string bomb = "\x01" + ZlibLevel1(std::string(16 << 20, '\0'));
  // This guards the premise that the bomb is small on the wire, so the refusal below comes from
  // the inflated size, not the block size.
  ASSERT_LT(bomb.size(), 100000u);
  EXPECT_EQ(DecodeError(filter, bomb), too_large);
  // A payload one byte over the limit is refused with the same message as the bomb.
  EXPECT_EQ(DecodeError(filter, "\x01" + ZlibLevel1(std::string(kLimit + 1, 'z'))), too_large);
  // Exactly the limit is allowed.
  const std::string at_limit = PacketLikeText(kLimit);
  EXPECT_EQ(filter.DecodeBlock("\x01" + ZlibLevel1(at_limit)), at_limit);
}

TEST(CompressionFilter, AcceptsItsTwoParametersWithoutRegardToLetterCase) {
  struct Case {
    const char* name;
    const char* value;
    std::uint32_t threshold;
  };
  // Names match without regard to letter case, and values must be plain decimal digits, leading
  // zeros allowed. FilterUnit accepts only DbxCompressionFilter in any case and leaves the
  // threshold at its default 1024.
  const Case cases[] = {
      {"CompressMoreThan", "1024", 1024},
      {"compressmorethan", "0", 0},
      {"COMPRESSMORETHAN", "2147483647", 2147483647},
      {"CompressMoreThan", "00512", 512},
      {"FilterUnit", "DbxCompressionFilter", 1024},
      {"filterunit", "DBXCOMPRESSIONFILTER", 1024},
      {"FILTERUNIT", "dbxcompressionfilter", 1024},
  };
  for (const Case& c : cases) {
    CompressionFilter filter;
    filter.SetParameter(c.name, c.value);
    EXPECT_EQ(filter.compress_more_than(), c.threshold) << c.name << "=" << c.value;
  }
}

TEST(CompressionFilter, RefusesEveryOtherParameterOrValueWithTheFrameworkMessage) {
  struct Case {
    const char* name;
    const char* value;
  };
  // Signs, blanks, hex, exponents, non-ASCII digits, values above 2147483647, other units and any
  // other parameter name are all refused.
  const Case cases[] = {
      {"CompressMoreThan", "abc"},
      {"CompressMoreThan", ""},
      {"CompressMoreThan", "-1"},
      {"CompressMoreThan", "+1024"},
      {"CompressMoreThan", " 1024"},
      {"CompressMoreThan", "1024 "},
      {"CompressMoreThan", "1e3"},
      {"CompressMoreThan", "0x400"},
      {"CompressMoreThan", "2147483648"},
      {"CompressMoreThan", "99999999999999999999999"},
      {"CompressMoreThan", "١٠٢٤"},
      {"FilterUnit", "ZLibCompression"},
      {"FilterUnit", ""},
      {"FilterUnit", "DbxCompressionFilter "},
      {"Level", "9"},
      {"", "1024"},
      {"CompressMoreThan ", "1024"},
      {"Compress More Than", "1024"},
  };
  for (const Case& c : cases) {
    CompressionFilter filter;
    // A known threshold is set first, so the check after the throw shows that a refused
    // SetParameter keeps the earlier value.
    filter.SetParameter("CompressMoreThan", "77");
    try {
      filter.SetParameter(c.name, c.value);
      ADD_FAILURE() << c.name << "=" << c.value << " was accepted";
    } catch (const FilterSetupError& error) {
      // The message repeats the given name and value as they are, including empty text and blanks.
      EXPECT_EQ(error.what(), std::string("Filter ZLibCompression rejected setup parameter ") +
                                  c.name + " given value " + c.value +
                                  ". At this point the server communication is not possible due "
                                  "to this incompatibility.")
          << c.name << "=" << c.value;
    }
    EXPECT_EQ(filter.compress_more_than(), 77u) << c.name << "=" << c.value;
  }
}

}  // namespace
}  // namespace zem
