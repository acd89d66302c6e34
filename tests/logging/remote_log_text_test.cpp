/*
 * Checks how FormatRemoteLogRecord puts a message into a record. Printable and control ASCII pass
 * unchanged. Each well-formed UTF-8 character becomes one question mark. Each byte of an
 * ill-formed sequence (overlong, surrogate, above the range, stray or cut short) becomes its own
 * question mark.
 */
#include <gtest/gtest.h>

#include "logging/remote_log.h"

namespace zem {
namespace {

// The message field of the record made for message.
std::string SentMessage(std::string_view message) {
  const std::string record = FormatRemoteLogRecord(message, RemoteLogLevel::kInfo,
                                                   std::chrono::system_clock::now(), 0, "x");
  // When the marker is absent, find returns npos and substr(0, npos) keeps the whole record, so
  // the comparison fails instead of the helper crashing.
  return record.substr(0, record.find("\t9999\t"));
}

TEST(RemoteLog, SendsOneQuestionMarkPerCharacterAndPerByteThatIsNotUtf8) {
  struct Case {
    const char* what;
    std::string message;
    std::string sent;
  };
  const Case cases[] = {
      {"ASCII, control characters included", "a \x01\x7F z", "a \x01\x7F z"},
      {"two-byte character", "caf\xC3\xA9", "caf?"},
      {"Thai, three bytes each", "ชื่อ", "????"},
      {"four-byte character", "\xF0\x9F\x98\x80!", "?!"},
      {"last code point", "\xF4\x8F\xBF\xBF", "?"},
      {"stray continuation bytes",
       "a\x80\xBF"
       "b",
       "a??b"},
      {"overlong U+0000", "\xC0\x80", "??"},
      {"overlong U+0E01", "\xF0\x80\xB8\x81", "????"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"lead bytes that start nothing", "\xC1\xF5\xFF", "???"},
      {"character cut short before ASCII",
       "\xE0\xB8"
       "A",
       "??A"},
      {"character cut short at the end", "ok\xF0\x9F\x98", "ok???"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SentMessage(c.message), c.sent) << c.what;
  }
}

}  // namespace
}  // namespace zem
