/*
 * Tests AnswerConnect. It takes a connection's first message, the configured user and password and
 * a payload limit, and returns the reply, whether the client is accepted, and the compression
 * filter the session then uses. The case table shows that a refused filter is reported even when
 * the credentials are also wrong. In every case the filter keeps the limit passed in, and its
 * threshold is 1024 except where an accepted connect asked for another. The second test shows that
 * the connected reply itself already goes through the client's filter.
 */
#include "remote/handshake.h"

#include <gtest/gtest.h>

#include <string>

namespace zem {
namespace {

// The credentials AnswerConnect checks against; the cases change them by one word or by letter
// case.
const AuthenticationSettings kSettings{"zem", "Ward-7 night"};
constexpr std::uint32_t kLimit = 1 << 20;

// Uses kProtocolVersion and the right credentials by default, so each case states only what it
// changes.
ConnectMessage Connect(std::vector<FilterRequest> filters, std::string user = "zem",
                       std::string password = "Ward-7 night") {
  return ConnectMessage{kProtocolVersion, std::move(filters), std::move(user), std::move(password)};
}

// The refusal for one filter parameter, quoting its name and value as the client sent them.
std::string Refusal(const char* name, const char* value) {
  return std::string("Filter ZLibCompression rejected setup parameter ") + name + " given value " +
         value +
         ". At this point the server communication is not possible due to this "
         "incompatibility.";
}

// An error reply to a connect answers no call, so each must come without an id.
std::string ReplyText(const HandshakeOutcome& outcome) {
  if (std::holds_alternative<ConnectedMessage>(outcome.reply)) return "connected";
  const auto& error = std::get<ErrorMessage>(outcome.reply);
  EXPECT_FALSE(error.id);
  return error.message;
}

TEST(Handshake, ChecksProtocolThenFilterParametersThenCredentials) {
  const std::string kRejected(kAuthenticationRejectedMessage);
  struct Case {
    const char* name;
    Message first;
    std::string reply;
    std::uint32_t threshold;  // of the session's filter
  };
  const Case cases[] = {
      {"right credentials, no filter parameters", Connect({}), "connected", 1024},
      {"the filter listed with its defaults",
       Connect({{"ZLibCompression",
                 {{"CompressMoreThan", "1024"}, {"FilterUnit", "DbxCompressionFilter"}}}}),
       "connected", 1024},
      {"a threshold of the client's", Connect({{"ZLibCompression", {{"compressmorethan", "64"}}}}),
       "connected", 64},
      {"wrong password", Connect({}, "zem", "Ward-7 day"), kRejected, 1024},
      {"user in another letter case", Connect({}, "Zem"), kRejected, 1024},
      {"empty user", Connect({}, ""), kRejected, 1024},
      {"a refused threshold", Connect({{"ZLibCompression", {{"CompressMoreThan", "lots"}}}}),
       Refusal("CompressMoreThan", "lots"), 1024},
      {"a refused filter unit", Connect({{"ZLibCompression", {{"FilterUnit", "Other"}}}}),
       Refusal("FilterUnit", "Other"), 1024},
      {"an unknown parameter", Connect({{"ZLibCompression", {{"Level", "9"}}}}),
       Refusal("Level", "9"), 1024},
      {"filter refused before wrong credentials are looked at",
       Connect({{"ZLibCompression", {{"Level", "9"}}}}, "nobody", "nothing"), Refusal("Level", "9"),
       1024},
      {"an unknown filter", Connect({{"PC1", {}}}),
       "Filter PC1 is not available on this gateway; the only filter is ZLibCompression.", 1024},
      {"the filter id in another letter case", Connect({{"zlibcompression", {}}}),
       "Filter zlibcompression is not available on this gateway; the only filter is "
       "ZLibCompression.",
       1024},
      {"another protocol", ConnectMessage{2, {}, "zem", "Ward-7 night"},
       "This gateway speaks protocol 1, but the client asked for protocol 2; use a client made "
       "for protocol 1.",
       1024},
      {"a call before connecting", CallMessage{1, "TServerMethods1", "EchoString", {"x"}},
       "The first message on a connection must be a \"connect\" message, not a \"call\" message.",
       1024},
  };
  for (const Case& c : cases) {
    const HandshakeOutcome outcome = AnswerConnect(c.first, kSettings, kLimit);
    EXPECT_EQ(ReplyText(outcome), c.reply) << c.name;
    // accepted must agree with the reply: true exactly when the reply is "connected".
    EXPECT_EQ(outcome.accepted, c.reply == "connected") << c.name;
    EXPECT_EQ(outcome.filter.compress_more_than(), c.threshold) << c.name;
    EXPECT_EQ(outcome.filter.max_payload_bytes(), kLimit) << c.name;
  }
}

TEST(Handshake, AnAcceptedClientIsAnsweredThroughItsOwnThreshold) {
  // The connect goes through encoding and decoding first, as it would on the wire.
  const HandshakeOutcome outcome = AnswerConnect(
      DecodeMessage(EncodeMessage(Connect({{"ZLibCompression", {{"CompressMoreThan", "0"}}}}))),
      kSettings, kLimit);
  ASSERT_TRUE(outcome.accepted);
  const std::string reply = outcome.filter.EncodeBlock(EncodeMessage(outcome.reply));
  // A threshold of 0 means even the small connected payload is over it, so the reply block starts
  // with 0x01, the compressed form.
  EXPECT_EQ(reply[0], '\x01');
  EXPECT_TRUE(
      std::holds_alternative<ConnectedMessage>(DecodeMessage(outcome.filter.DecodeBlock(reply))));
}

}  // namespace
}  // namespace zem
