// The server methods, the database ones against the real test server.
#include "remote/server_methods.h"

#include <gtest/gtest.h>

#include "client/delta_builder.h"
#include "packet/data_packet_reader.h"
#include "query/request_gate.h"
#include "remote/text_encryption.h"
#include "support/log_capture.h"
#include "support/test_database.h"

namespace zem {
namespace {

// The fixed prolog of every data packet the gateway returns, including the newline after the XML
// declaration; the dataset test compares whole streams against it byte for byte.
constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";

TEST(ServerMethods, EchoStringReturnsTheTextUnchanged) {
  const TServerMethods1 methods;
  // The last case is built with an explicit length of 3, so its zero byte stays inside the string
  // instead of ending it.
  for (const std::string& text :
       {std::string(), std::string("abc"), std::string("สวัสดี 😀"), std::string("a\0b", 3)}) {
    EXPECT_EQ(methods.EchoString(text), text);
  }
}

// ReverseString reverses by code point, not by byte or grapheme. The four bytes of U+1F600 stay in
// order, a skin tone modifier swaps places with the emoji it followed, and a byte that starts no
// character comes back as U+FFFD.
TEST(ServerMethods, ReverseStringReversesCharacters) {
  const TServerMethods1 methods;
  struct Case {
    const char* name;
    std::string text;
    std::string reversed;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "abc", "cba"},
      {"zero byte", std::string("a\0b", 3), std::string("b\0a", 3)},
      // ท U+0E17, ี U+0E35, ่ U+0E48: the marks come before the letter they followed.
      {"Thai with combining marks", "\u0E17\u0E35\u0E48\u0E19", "\u0E19\u0E48\u0E35\u0E17"},
      {"Thai word", "สวัสดี", "\u0E35\u0E14\u0E2A\u0E31\u0E27\u0E2A"},
      // U+1F600 is one character, four bytes in UTF-8 and a surrogate pair in UTF-16.
      {"emoji", "a😀b", "b😀a"},
      {"emoji alone", "😀", "😀"},
      {"emoji with a skin tone modifier", "👍🏽", "🏽👍"},
      {"two-byte and three-byte characters", "é€", "€é"},
      {"byte that starts no character",
       "a\xFF"
       "b",
       "b\uFFFDa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(methods.ReverseString(c.text), c.reversed) << c.name;
  }
}

// The text is first converted to its code page 874 bytes, one '?' per character the code page
// lacks, so the four-byte emoji counts as one byte. Only then is it encrypted with the default
// passphrase.
TEST(ServerMethods, GetEncryptionTextEncryptsTheCodePage874Bytes) {
  const TServerMethods1 methods;
  struct Case {
    const char* name;
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "hello", "hello"},
      {"zero bytes", std::string("a\0b\0", 4), std::string("a\0b\0", 4)},
      {"Thai", "สวัสดี", "\xCA\xC7\xD1\xCA\xB4\xD5"},
      {"characters the code page lacks", "é😀中x", "???x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hex = methods.GetEncryptionText(c.text);
    // The output is 64 hex digits of header plus two per encrypted byte, e.g. "hello" gives 64 +
    // 10 = 74.
    EXPECT_EQ(hex.size(), 64 + 2 * c.bytes.size());
    EXPECT_EQ(hex, EncryptText(c.bytes, kDefaultEncryptionPassphrase));
  }
}

TEST(ServerMethods, GetEncryptionTextUsesThePassphraseSetting) {
  const TServerMethods1 methods;
  // The passphrase is process-wide, so the destructor puts the default back even when the test
  // leaves early; later tests rely on it.
  struct Restore {
    ~Restore() { SetEncryptionPassphrase(kDefaultEncryptionPassphrase); }
  } restore;
  // This is taken before the setting changes, so the comparison below shows that the new
  // passphrase, not the call, changed the output.
  const std::string with_default = methods.GetEncryptionText("abc");
  SetEncryptionPassphrase("Another ward passphrase");
  EXPECT_EQ(methods.GetEncryptionText("abc"), EncryptText("abc", "Another ward passphrase"));
  EXPECT_NE(methods.GetEncryptionText("abc"), with_default);
}

// The shared connection keeps the database it first connected to for the life of the process, so
// the tests of this program share one scratch database, made on first use and dropped at exit;
// each test makes its table afresh. They then pass alone, together and repeated in one process.
test::ScratchDatabase& Database() {
  static test::ScratchDatabase database;
  return database;
}

class ServerMethodsOnTheDatabase : public ::testing::Test {
 protected:
  // Each test starts from the same two rows. Row 2 has a NULL name so that packets show how a null
  // field is written.
  void SetUp() override {
    db.Exec(
        "DROP TABLE IF EXISTS t; "
        "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20)); "
        "INSERT INTO t VALUES (1, 'one'), (2, NULL)");
  }

  const TServerMethods1 methods{};
  // The capture is made with the fixture, before any call, so the log lines of the method under
  // test are all in it.
  test::LogCapture log;
  test::ScratchDatabase& db = Database();
};

TEST_F(ServerMethodsOnTheDatabase, GetDatasetReturnsThePacketAndLogsItsSize) {
  const std::string sql = "SELECT id, name FROM t ORDER BY id";
  const DataPacket stream = methods.Kelto_GetDataset(sql);
  // INT becomes i4 and VARCHAR(20) becomes string.uni with WIDTH 20; the NULL name of row 2 is
  // left out of its ROW element.
  const std::string expected = std::string(kHeader) +
                               "<FIELD attrname=\"id\" fieldtype=\"i4\"/>"
                               "<FIELD attrname=\"name\" fieldtype=\"string.uni\" WIDTH=\"20\"/>"
                               "</FIELDS><PARAMS/></METADATA><ROWDATA>"
                               "<ROW id=\"1\" name=\"one\"/><ROW id=\"2\"/></ROWDATA></DATAPACKET>";
  EXPECT_EQ(stream, expected);

  // The gate's line, the worker's lines (connect lines only when it opened the connection), then
  // the size, after the worker has ended.
  const auto texts = log.Texts();
  // The checks index from the end, so at least this many lines must exist before texts.size() - 3
  // can be used.
  ASSERT_GE(texts.size(), 5u) << log.Dump();
  EXPECT_EQ(texts.front(), "Kelto_GetDataSet:" + sql);
  // 2 is the number of rows the query returned.
  EXPECT_EQ(texts[texts.size() - 3], "Provider request data done : 2");
  EXPECT_EQ(texts[texts.size() - 2], "TMyQueryFetchThread.Execute  Done.");
  EXPECT_EQ(texts.back(), " TM Size : " + std::to_string(expected.size()));
  // The literal pins the expected packet length, so a change to the header or the escaping fails
  // here as well as above.
  EXPECT_EQ(texts.back(), " TM Size : 293");
  // Exactly one size line is written per call.
  EXPECT_EQ(log.StartingWith(" TM Size").size(), 1u) << log.Dump();
}

TEST_F(ServerMethodsOnTheDatabase, GetDatasetOfACommandRunsItAndReturnsAnEmptyStream) {
  const DataPacket stream = methods.Kelto_GetDataset("INSERT INTO t VALUES (3, 'three')");
  EXPECT_EQ(stream, "");
  // A separate query proves the command really ran, since the stream itself is empty.
  EXPECT_EQ(db.Query("SELECT name FROM t WHERE id = 3"), (std::vector<test::Row>{{"three"}}));
  const auto texts = log.Texts();
  ASSERT_GE(texts.size(), 3u) << log.Dump();
  EXPECT_EQ(texts.front(), "Kelto_GetDataSet:INSERT INTO t VALUES (3, 'three')");
  EXPECT_EQ(texts[texts.size() - 2], "TMyQueryFetchThread.Execute  Done.");
  EXPECT_EQ(texts.back(), " TM Size : 0");
}

TEST_F(ServerMethodsOnTheDatabase, GetDatasetPassesTheDatabaseErrorOnAndLogsNoSize) {
  try {
    methods.Kelto_GetDataset("SELECT * FROM nowhere");
    FAIL() << "no exception";
  } catch (const RequestError& error) {
    // The database's message passes through unchanged. It names the table with the scratch
    // database's name, which is read from db rather than written out.
    EXPECT_EQ(std::string(error.what()), "Table '" + db.name() + ".nowhere' doesn't exist");
  }
  // On error no size is logged, yet the worker still logs its end as the last line.
  EXPECT_TRUE(log.StartingWith(" TM Size").empty()) << log.Dump();
  EXPECT_EQ(log.Texts().back(), "TMyQueryFetchThread.Execute  Done.") << log.Dump();
}

TEST_F(ServerMethodsOnTheDatabase, UpdateDeltaAppliesTheDeltaAndCountsFailedRows) {
  const std::string sql = "SELECT id, name FROM t";
  // The delta is built on the rows the same SQL returns; row index 0 is id 1, which gets Thai
  // text, and id 4 is added.
  DeltaBuilder edits(ReadDataPacket(methods.Kelto_GetDataset(sql)));
  edits.Modify(0, {{"name", "หนึ่ง"}});
  edits.Insert({{"id", "4"}, {"name", "four"}});
  // The return value counts the rows that failed to apply, here none.
  EXPECT_EQ(methods.Kelto_UpdateDelta(edits.Build(), sql), 0) << log.Dump();
  EXPECT_EQ(db.Query("SELECT id, name FROM t ORDER BY id"),
            (std::vector<test::Row>{{"1", "หนึ่ง"}, {"2", std::nullopt}, {"4", "four"}}));
  EXPECT_NE(log.IndexOf("Kelto_UpdateDelta:" + sql), -1) << log.Dump();

  // Another client deleted row 2 before this client's change to it arrives.
  DeltaBuilder late(ReadDataPacket(methods.Kelto_GetDataset(sql)));
  // The delete comes after the fetch, so the delta's row index 1 (id 2) no longer exists when it
  // arrives; this is reported as one failed row, not as an exception.
  db.Exec("DELETE FROM t WHERE id = 2");
  late.Modify(1, {{"name", "two"}});
  EXPECT_EQ(methods.Kelto_UpdateDelta(late.Build(), sql), 1) << log.Dump();
}

TEST_F(ServerMethodsOnTheDatabase, UpdateDeltaPassesTheErrorOn) {
  struct Case {
    const char* name;
    std::string delta;
  };
  // An empty stream and a truncated element both fail while the delta is being read.
  const Case cases[] = {{"empty stream", ""}, {"not a packet", "<DATAPACKET"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      methods.Kelto_UpdateDelta(c.delta, "SELECT id, name FROM t");
      FAIL() << "no exception";
    } catch (const RequestError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("The delta cannot be read: "))
          << error.what();
    }
  }
  // Still two rows: a delta that cannot be read changes nothing.
  EXPECT_EQ(db.Query("SELECT COUNT(*) FROM t"), (std::vector<test::Row>{{"2"}}));
}

}  // namespace
}  // namespace zem
