/*
 * Tests the MessagePack envelope of the remote protocol. It checks that EncodeMessage writes
 * exact, hand-built bytes and that DecodeMessage reads them back, along with the error text
 * DecodeMessage raises for each malformed or oversized payload and the call id such an error
 * carries. It also covers binary results, which EncodeBinaryResultPrefix writes ahead of raw bytes
 * and TakeBinaryResult takes apart again, and checks that this route agrees with the general
 * decoder. Expected payloads come from small helpers that write MessagePack headers directly, so
 * no expectation relies on the encoder under test.
 */
#include "remote/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zem {
namespace {

using nlohmann::json;

// Each int becomes one char, so callers pass byte values from 0 to 255. For example, Bytes({0xcd,
// 0x01, 0x2c}) is the three-byte uint16 form of 300.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}

// MessagePack pieces for expected payloads, written out by hand from the format's rules.
std::string FixMap(int entries) { return Bytes({0x80 | entries}); }
// The fix forms hold a count of 0 to 15 in the low four bits: FixMap(3) is 0x83 and FixArray(1) is
// 0x91. A larger count would spill into the type bits, so the tests only use small ones.
std::string FixArray(int elements) { return Bytes({0x90 | elements}); }
// The length goes into the header byte, so Str("type") is 0xa4 followed by the four letters, five
// bytes in all.
std::string Str(std::string_view text) {  // fixstr: up to 31 bytes
  return Bytes({0xa0 | static_cast<int>(text.size())}) + std::string(text);
}

// Returns "(decoded)" when decoding succeeds, so a payload that should have been refused shows up
// as a mismatched text rather than a missing exception. Exceptions other than EnvelopeError are
// not caught, so they fail the test.
std::string DecodeError(std::string_view payload) {
  try {
    DecodeMessage(payload);
  } catch (const EnvelopeError& error) {
    return error.what();
  }
  return "(decoded)";
}

// Keys are written in byte order at every level: "args" < "class" < "id" < "method" < "type".
// Integers take their smallest form: 7 is the single fixint byte 0x07, and 300 = 0x012c needs the
// uint16 form 0xcd 0x01 0x2c.
TEST(Envelope, MessagesAreMapsWithTheirKeysInByteOrder) {
  struct Case {
    const char* name;
    Message message;
    std::string payload;
  };
  // In the connect case the nested maps are sorted too: "DSAuthenticationPassword" comes before
  // "DSAuthenticationUser" because 'P' < 'U', and "id" comes before "params" in the filter entry.
  // The two-byte binary is written as bin 8: 0xc4, a length of 2, then the bytes.
  const Case cases[] = {
      {"connected", ConnectedMessage{}, FixMap(1) + Str("type") + Str("connected")},
      {"call", CallMessage{7, "TServerMethods1", "EchoString", {"hi"}},
       FixMap(5) + Str("args") + FixArray(1) + Str("hi") + Str("class") + Str("TServerMethods1") +
           Str("id") + Bytes({0x07}) + Str("method") + Str("EchoString") + Str("type") +
           Str("call")},
      {"result with an integer", ResultMessage{300, 2},
       FixMap(3) + Str("id") + Bytes({0xcd, 0x01, 0x2c}) + Str("type") + Str("result") +
           Str("value") + Bytes({0x02})},
      {"result with bytes", ResultMessage{1, BinaryValue(std::string("\x00\xff", 2))},
       FixMap(3) + Str("id") + Bytes({0x01}) + Str("type") + Str("result") + Str("value") +
           Bytes({0xc4, 0x02, 0x00, 0xff})},
      {"error of a call", ErrorMessage{9, "no"},
       FixMap(3) + Str("id") + Bytes({0x09}) + Str("message") + Str("no") + Str("type") +
           Str("error")},
      {"error of a connect", ErrorMessage{std::nullopt, "no"},
       FixMap(2) + Str("message") + Str("no") + Str("type") + Str("error")},
      {"connect",
       ConnectMessage{1, {{"ZLibCompression", {{"CompressMoreThan", "1024"}}}}, "zem", "pw"},
       FixMap(4) + Str("filters") + FixArray(1) + FixMap(2) + Str("id") + Str("ZLibCompression") +
           Str("params") + FixMap(1) + Str("CompressMoreThan") + Str("1024") + Str("properties") +
           FixMap(2) + Str("DSAuthenticationPassword") + Str("pw") + Str("DSAuthenticationUser") +
           Str("zem") + Str("protocol") + Bytes({0x01}) + Str("type") + Str("connect")},
  };
  // The round trip re-encodes the decoded message and compares bytes, so Message itself never
  // needs an equality operator.
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeMessage(c.message), c.payload) << c.name;
    // And back: decoding gives a message that encodes to the same bytes.
    EXPECT_EQ(EncodeMessage(DecodeMessage(c.payload)), c.payload) << c.name;
  }
}

// Each message is encoded, decoded, and then read field by field, so a field lost by either
// direction fails the test.
TEST(Envelope, DecodesEveryFieldOfEachMessage) {
  const Message connect = DecodeMessage(EncodeMessage(ConnectMessage{
      1,
      {{"ZLibCompression", {{"FilterUnit", "DbxCompressionFilter"}, {"CompressMoreThan", "9"}}}},
      "zem",
      "ก password"}));
  const auto& c = std::get<ConnectMessage>(connect);
  EXPECT_EQ(c.protocol, 1);
  ASSERT_EQ(c.filters.size(), 1u);
  EXPECT_EQ(c.filters[0].id, "ZLibCompression");
  using Params = std::vector<std::pair<std::string, std::string>>;
  // The params were given with FilterUnit first but come back in key order, which matches the
  // sorted map the encoder writes.
  EXPECT_EQ(c.filters[0].params,
            (Params{{"CompressMoreThan", "9"}, {"FilterUnit", "DbxCompressionFilter"}}));
  EXPECT_EQ(c.DSAuthenticationUser, "zem");
  // A non-ASCII UTF-8 character in the password survives the round trip unchanged.
  EXPECT_EQ(c.DSAuthenticationPassword, "ก password");

  // 100000 bytes exceed the 65535 limit of the 16-bit binary length, so this argument goes through
  // the 32-bit form. The id 18446744073709551615 is the largest uint64 and needs the full
  // eight-byte integer.
  const std::string delta(100000, '\x7f');
  const Message call =
      DecodeMessage(EncodeMessage(CallMessage{18446744073709551615u,
                                              "TServerMethods1",
                                              "Kelto_UpdateDelta",
                                              {BinaryValue(delta), "SELECT * FROM patient"}}));
  const auto& k = std::get<CallMessage>(call);
  EXPECT_EQ(k.id, 18446744073709551615u);
  EXPECT_EQ(k.class_name, "TServerMethods1");
  EXPECT_EQ(k.method, "Kelto_UpdateDelta");
  ASSERT_EQ(k.args.size(), 2u);
  ASSERT_TRUE(k.args[0].is_binary());
  EXPECT_EQ(std::string(k.args[0].get_binary().begin(), k.args[0].get_binary().end()), delta);
  EXPECT_EQ(k.args[1], "SELECT * FROM patient");

  // -3 takes the negative fixint form and must come back as a signed value.
  const Message result = DecodeMessage(EncodeMessage(ResultMessage{4, -3}));
  const auto& r = std::get<ResultMessage>(result);
  EXPECT_EQ(r.id, 4u);
  EXPECT_EQ(r.value, -3);
  const Message error = DecodeMessage(EncodeMessage(ErrorMessage{5, "bad"}));
  const auto& e = std::get<ErrorMessage>(error);
  EXPECT_EQ(e.id, 5u);
  EXPECT_EQ(e.message, "bad");
  // A "connected" map with an extra "server" key still decodes as ConnectedMessage, so unknown
  // fields there are not an error.
  EXPECT_TRUE(std::holds_alternative<ConnectedMessage>(
      DecodeMessage(FixMap(2) + Str("type") + Str("connected") + Str("server") + Str("zem"))));
}

// Byte positions in the parser's errors count from 1. In "cut short", FixMap(2), 0xa4 and "ty"
// make four bytes, so the string runs out at byte 5. In "bytes after the map", 1 + 5 + 10 = 16
// bytes form the whole map, so the stray 0x00 is byte 17.
TEST(Envelope, PayloadsThatAreNotMessagesAreRefusedClearly) {
  const std::string kNotMessagePack = "The message is not one valid MessagePack value (";
  // 0x91 is an array of one element, so 100000 of them closed by nil (0xc0) nest arrays 100000
  // levels deep with only 100001 bytes.
  std::string deep(100000, '\x91');
  deep += '\xc0';
  std::string deep_maps;
  // 40 maps, each with one key "k", nest deeper than the 32-level limit while staying small.
  for (int i = 0; i < 40; ++i) deep_maps += FixMap(1) + Str("k");
  deep_maps += Bytes({0xc0});
  // 0xdd is array 32, and its count 0x00011170 is 70000, which is above the 65536-value limit. All
  // 70000 nils are present, so the refusal comes from the count check and not from running out of
  // input.
  std::string many = Bytes({0xdd, 0x00, 0x01, 0x11, 0x70}) + std::string(70000, '\xc0');
  // The header announces four entries but only type and id follow; the "method not a string" case
  // appends class and method to fill it.
  std::string call = FixMap(4) + Str("type") + Str("call") + Str("id") + Bytes({0x05});
  const std::string kWhere = " of the \"call\" message";
  struct Case {
    const char* name;
    std::string payload;
    std::string message;
  };
  // Other headers used below: 0xc6 with 0xffffffff is a bin 32 claiming four billion bytes, and
  // 0xdf is a map 32 claiming four billion entries. 0xff is the fixint -1, 0xcb is a float64, 0xcf
  // is a uint64, 0xd4 is fixext 1, and 0xc3 is true. The pair 0xc0 0x80 is not well-formed UTF-8.
  // "call without class" carries an id but neither class nor method, and the error names class.
  const Case cases[] = {
      {"empty", "",
       kNotMessagePack +
           "parse error at byte 1: syntax error while parsing MessagePack value: unexpected end of "
           "input)."},
      {"a byte MessagePack never uses", Bytes({0xc1}),
       kNotMessagePack +
           "parse error at byte 1: syntax error while parsing MessagePack value: invalid byte: "
           "0xC1)."},
      {"cut short", FixMap(2) + Bytes({0xa4}) + "ty",
       kNotMessagePack +
           "parse error at byte 5: syntax error while parsing MessagePack string: unexpected end "
           "of input)."},
      {"bytes after the map", FixMap(1) + Str("type") + Str("connected") + Bytes({0x00}),
       kNotMessagePack +
           "parse error at byte 17: syntax error while parsing MessagePack value: expected end of "
           "input; last byte: 0x00)."},
      {"binary longer than the payload", Bytes({0xc6, 0xff, 0xff, 0xff, 0xff, 1, 2, 3}),
       kNotMessagePack +
           "parse error at byte 9: syntax error while parsing MessagePack binary: unexpected end "
           "of input)."},
      {"a map of four billion entries", Bytes({0xdf, 0xff, 0xff, 0xff, 0xff}),
       kNotMessagePack +
           "parse error at byte 6: syntax error while parsing MessagePack string: unexpected end "
           "of input)."},
      {"an array", FixArray(0),
       "A message must be a MessagePack map with a \"type\" field, not an array."},
      {"nil", Bytes({0xc0}), "A message must be a MessagePack map with a \"type\" field, not nil."},
      {"a string", Str("call"),
       "A message must be a MessagePack map with a \"type\" field, not a string."},
      {"no type", FixMap(1) + Str("id") + Bytes({0x01}),
       "A message must have a \"type\" field that is a string (connect, connected, call, result "
       "or error)."},
      {"type not a string", FixMap(1) + Str("type") + Bytes({0x01}),
       "A message must have a \"type\" field that is a string (connect, connected, call, result "
       "or error)."},
      {"unknown type", FixMap(1) + Str("type") + Str("ping"),
       "The message type \"ping\" is unknown; the types are connect, connected, call, result and "
       "error."},
      {"type in another letter case", FixMap(1) + Str("type") + Str("Connected"),
       "The message type \"Connected\" is unknown; the types are connect, connected, call, result "
       "and error."},
      {"text not UTF-8", FixMap(1) + Str("type") + Bytes({0xa2, 0xc0, 0x80}),
       "The message holds a text that is not well-formed UTF-8 (byte 0 of the text); texts are "
       "sent as UTF-8."},
      {"key not UTF-8", FixMap(1) + Bytes({0xa1, 0xff}) + Bytes({0xc0}),
       "The message holds a text that is not well-formed UTF-8 (byte 0 of the text); texts are "
       "sent as UTF-8."},
      {"extension value", FixMap(1) + Str("x") + Bytes({0xd4, 0x05, 0x01}),
       "The message holds a MessagePack extension value (type 5), which this protocol does not "
       "use; send byte streams as binary."},
      {"arrays nested 100000 deep", deep,
       "The message nests maps and arrays more than 32 levels deep; no message of this protocol "
       "needs that many."},
      {"maps nested 40 deep", deep_maps,
       "The message nests maps and arrays more than 32 levels deep; no message of this protocol "
       "needs that many."},
      {"70000 values", many,
       "The message holds more than 65536 values; no message of this protocol needs that many."},
      {"call without class", FixMap(2) + Str("type") + Str("call") + Str("id") + Bytes({0x05}),
       "Field \"class\" is missing from the \"call\" message."},
      {"call without id", FixMap(1) + Str("type") + Str("call"),
       "Field \"id\" is missing from the \"call\" message."},
      {"call id negative", FixMap(2) + Str("type") + Str("call") + Str("id") + Bytes({0xff}),
       "Field \"id\"" + kWhere + " must be a non-negative integer, not a negative integer."},
      {"call id a string", FixMap(2) + Str("type") + Str("call") + Str("id") + Str("5"),
       "Field \"id\"" + kWhere + " must be a non-negative integer, not a string."},
      {"call id a float",
       FixMap(2) + Str("type") + Str("call") + Str("id") +
           Bytes({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}),
       "Field \"id\"" + kWhere + " must be a non-negative integer, not a float."},
      {"method not a string",
       call + Str("class") + Str("TServerMethods1") + Str("method") + Bytes({0xc0}),
       "Field \"method\"" + kWhere + " must be a string, not nil."},
      {"args not an array",
       FixMap(5) + Str("type") + Str("call") + Str("id") + Bytes({0x05}) + Str("class") +
           Str("TServerMethods1") + Str("method") + Str("EchoString") + Str("args") + Str("hi"),
       "Field \"args\"" + kWhere + " must be an array, not a string."},
      {"result without value", FixMap(2) + Str("type") + Str("result") + Str("id") + Bytes({0x01}),
       "Field \"value\" is missing from the \"result\" message."},
      {"error without message", FixMap(1) + Str("type") + Str("error"),
       "Field \"message\" is missing from the \"error\" message."},
      {"connect protocol a string",
       FixMap(2) + Str("type") + Str("connect") + Str("protocol") + Str("1"),
       "Field \"protocol\" of the \"connect\" message must be an integer, not a string."},
      {"connect protocol above 64-bit signed",
       FixMap(2) + Str("type") + Str("connect") + Str("protocol") +
           Bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       "Field \"protocol\" of the \"connect\" message must be at most 9223372036854775807."},
      {"connect without filters",
       FixMap(2) + Str("type") + Str("connect") + Str("protocol") + Bytes({0x01}),
       "Field \"filters\" is missing from the \"connect\" message."},
      {"filters a map",
       FixMap(3) + Str("type") + Str("connect") + Str("protocol") + Bytes({0x01}) + Str("filters") +
           FixMap(0),
       "Field \"filters\" of the \"connect\" message must be an array, not a map."},
      {"filter entry a string",
       FixMap(3) + Str("type") + Str("connect") + Str("protocol") + Bytes({0x01}) + Str("filters") +
           FixArray(1) + Str("ZLibCompression"),
       "Each entry of \"filters\" of the \"connect\" message must be a map with \"id\" and "
       "\"params\", not a string."},
      {"filter without params",
       FixMap(3) + Str("type") + Str("connect") + Str("protocol") + Bytes({0x01}) + Str("filters") +
           FixArray(1) + FixMap(1) + Str("id") + Str("ZLibCompression"),
       "Field \"params\" is missing from an entry of \"filters\" of the \"connect\" message."},
      {"parameter value an integer",
       FixMap(3) + Str("type") + Str("connect") + Str("protocol") + Bytes({0x01}) + Str("filters") +
           FixArray(1) + FixMap(2) + Str("id") + Str("ZLibCompression") + Str("params") +
           FixMap(1) + Str("CompressMoreThan") + Bytes({0xcd, 0x04, 0x00}),
       "Field \"CompressMoreThan\" of \"params\" of filter \"ZLibCompression\" of the \"connect\" "
       "message must be a string, not an integer."},
      {"connect without properties",
       FixMap(3) + Str("type") + Str("connect") + Str("protocol") + Bytes({0x01}) + Str("filters") +
           FixArray(0),
       "Field \"properties\" is missing from the \"connect\" message."},
      {"connect without password",
       FixMap(4) + Str("type") + Str("connect") + Str("protocol") + Bytes({0x01}) + Str("filters") +
           FixArray(0) + Str("properties") + FixMap(1) + Str("DSAuthenticationUser") + Str("zem"),
       "Field \"DSAuthenticationPassword\" is missing from \"properties\" of the \"connect\" "
       "message."},
      {"user not a string",
       FixMap(4) + Str("type") + Str("connect") + Str("protocol") + Bytes({0x01}) + Str("filters") +
           FixArray(0) + Str("properties") + FixMap(2) + Str("DSAuthenticationUser") +
           Bytes({0xc3}) + Str("DSAuthenticationPassword") + Str("pw"),
       "Field \"DSAuthenticationUser\" of \"properties\" of the \"connect\" message must be a "
       "string, not a boolean."},
  };
  // Each case must fail with exactly its text; a case that decodes shows up as "(decoded)".
  for (const Case& c : cases) EXPECT_EQ(DecodeError(c.payload), c.message) << c.name;
}

// call_id is set when decoding got as far as reading a valid "id" and stays empty when it did not.
// For example, 0x2a gives 42, while a payload that is not MessagePack or lacks an id gives none.
TEST(Envelope, AnErrorInACallWhoseIdWasReadCarriesThatId) {
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::uint64_t> call_id;
  };
  const Case cases[] = {
      {"call without method",
       FixMap(3) + Str("type") + Str("call") + Str("id") + Bytes({0x2a}) + Str("class") +
           Str("TServerMethods1"),
       42},
      {"call without id", FixMap(1) + Str("type") + Str("call"), std::nullopt},
      {"result without value", FixMap(2) + Str("type") + Str("result") + Str("id") + Bytes({0x07}),
       7},
      {"not MessagePack", Bytes({0xc1}), std::nullopt},
  };
  for (const Case& c : cases) {
    try {
      DecodeMessage(c.payload);
      // Reached only if the payload decoded, which every case here must not do.
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const EnvelopeError& error) {
      EXPECT_EQ(error.call_id(), c.call_id) << c.name;
    }
  }
}

// Ids 0, 7, 128, 300, 70000 and 2^40 cross the fixint, uint8, uint16, uint32 and uint64 forms.
// Sizes 255/256 and 65535/65536 cross the bin 8, bin 16 and bin 32 limits. The prefix plus raw
// bytes must decode to the same result that EncodeMessage would produce.
TEST(Envelope, ABinaryResultWrittenAroundItsBytesDecodesAsTheSameResult) {
  const std::uint64_t ids[] = {0, 7, 128, 300, 70000, std::uint64_t{1} << 40};
  const std::size_t sizes[] = {0, 1, 255, 256, 65535, 65536, 1 << 20};
  for (std::uint64_t id : ids) {
    for (std::size_t size : sizes) {
      std::string bytes(size, '\0');
      // The fill depends on the id, so payloads differ between ids and a swapped or misplaced byte
      // changes the value.
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + id);
      const std::string payload = EncodeBinaryResultPrefix(id, size) + bytes;
      const ResultMessage expected{id, BinaryValue(bytes)};
      const Message message = DecodeMessage(payload);
      const auto& decoded = std::get<ResultMessage>(message);
      EXPECT_EQ(decoded.id, id) << id << " / " << size;
      EXPECT_EQ(decoded.value, expected.value) << id << " / " << size;
      // Comparing parsed documents rather than bytes allows a different binary length form below
      // 64 KiB, where the prefix's bin 32 and the encoder's shorter form differ in bytes but not
      // in value.
      EXPECT_EQ(json::from_msgpack(payload), json::from_msgpack(EncodeMessage(expected)))
          << id << " / " << size;
      if (size >= 65536) {
        // From 64 KiB on nlohmann also writes the 32-bit binary form: the bytes are the same.
        EXPECT_EQ(payload, EncodeMessage(expected)) << id << " / " << size;
      }
    }
  }
  // A length of 2^32 does not fit the 32-bit binary length, so the prefix refuses it instead of
  // writing a wrong header.
  EXPECT_THROW(EncodeBinaryResultPrefix(1, std::size_t{1} << 32), std::length_error);
}

// TakeBinaryResult must agree with DecodeMessage on every prefix layout, including the 127/128
// step from fixint to uint8 ids, and must return exactly the bytes that were appended.
TEST(Envelope, ABinaryResultIsTakenOutOfItsPayloadAsDecodeMessageReadsIt) {
  const std::uint64_t ids[] = {0, 7, 127, 128, 300, 70000, std::uint64_t{1} << 40};
  const std::size_t sizes[] = {0, 1, 255, 65536, 1 << 20};
  for (std::uint64_t id : ids) {
    for (std::size_t size : sizes) {
      std::string bytes(size, '\0');
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + id);
      std::string payload = EncodeBinaryResultPrefix(id, size) + bytes;
      const auto decoded = std::get<ResultMessage>(DecodeMessage(payload));
      const std::optional<BinaryResult> taken = TakeBinaryResult(payload);
      ASSERT_TRUE(taken) << id << " / " << size;
      EXPECT_EQ(taken->id, decoded.id) << id << " / " << size;
      EXPECT_EQ(BinaryValue(taken->bytes), decoded.value) << id << " / " << size;
      EXPECT_EQ(taken->bytes, bytes) << id << " / " << size;
    }
  }
}

// TakeBinaryResult accepts only the exact layout EncodeBinaryResultPrefix writes: keys id, type,
// value in that order, a non-negative id, a bin 32 header, and exactly as many bytes as it
// announces. Anything else, even an equivalent result in another form, returns nothing.
TEST(Envelope, EveryOtherPayloadIsLeftToDecodeMessage) {
  // Id 7 and three bytes, so "abc" completes the payload. substr(0, 8) stops inside the map, which
  // is already longer than eight bytes before the binary header.
  const std::string prefix = EncodeBinaryResultPrefix(7, 3);
  const std::string whole = prefix + "abc";
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"empty", ""},
      {"cut short in the prefix", prefix.substr(0, 8)},
      {"cut short in the bytes", whole.substr(0, whole.size() - 1)},
      {"a byte after the bytes", whole + "d"},
      // The same result in the binary's 8-bit form, as nlohmann writes small values.
      {"bin 8 form", EncodeMessage(ResultMessage{7, BinaryValue("abc")})},
      {"a text result", EncodeMessage(ResultMessage{7, "abc"})},
      {"an error answer", EncodeMessage(ErrorMessage{7, "abc"})},
      {"a negative id", FixMap(3) + Str("id") + Bytes({0xff}) + Str("type") + Str("result") +
                            Str("value") + Bytes({0xc6, 0, 0, 0, 3}) + "abc"},
      {"keys in another order", FixMap(3) + Str("type") + Str("result") + Str("id") +
                                    Bytes({0x07}) + Str("value") + Bytes({0xc6, 0, 0, 0, 3}) +
                                    "abc"},
      {"an extension value", FixMap(3) + Str("id") + Bytes({0x07}) + Str("type") + Str("result") +
                                 Str("value") + Bytes({0xc9, 0, 0, 0, 3, 1}) + "abc"},
  };
  for (const Case& c : cases) {
    std::string payload = c.payload;
    EXPECT_FALSE(TakeBinaryResult(payload)) << c.name;
    // A refused payload must be left byte for byte as it was, so that DecodeMessage can still read
    // it afterwards.
    EXPECT_EQ(payload, c.payload) << c.name;
  }
}

}  // namespace
}  // namespace zem
