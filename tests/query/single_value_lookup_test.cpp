// The single-value lookups: GetLiteQueryValue on a real SQLite file, GetMyQueryValue on the
// shared connection to the real test server, and the QueryValue they return.
#include "query/single_value_lookup.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_folder.h"
#include "query/request_gate.h"
#include "query/shared_connection.h"
#include "query/tis620_codec.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "support/test_database.h"

namespace zem {
namespace {

using namespace std::string_literals;

// "integer 5", "text \"a\"": what a failing check shows.
std::string Describe(const QueryValue& value) {
  // There is one overload per QueryValue alternative, so std::visit picks the label from the held
  // type. The double case goes through QueryValueText, so a failure shows the same digits the code
  // under test prints.
  struct Name {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(std::int64_t number) const {
      return "integer " + std::to_string(number);
    }
    std::string operator()(double number) const {
      return "double " + QueryValueText(QueryValue(number));
    }
    std::string operator()(const std::string& text) const { return "text \"" + text + "\""; }
    std::string operator()(const QueryDateTime& value) const {
      return "date/time \"" + value.text + "\"";
    }
  };
  return std::visit(Name{}, value);
}

// Ends every captured line with a newline, so no lines give "" and one line L gives "L\n".
// Whole-log comparisons can then tell zero lines apart from one empty line.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Preset into each result so a test can see whether the lookup wrote its output at all. The SQLite
// lookup writes null when there are no rows, while the MySQL lookup leaves this text in place.
const QueryValue kUnchanged = "set by the caller"s;

// Each case gives the text QueryValueText must produce and the result of QueryValueEquals against
// one int64. In these cases only integers, and doubles with the same whole value, compare equal.
// Null, the text "0" and a date never do, and null's text is empty.
TEST(QueryValue, TextAndComparisonWithAnInteger) {
  struct Case {
    const char* name;
    QueryValue value;
    std::string text;
    std::int64_t compared_with;
    bool equal;
  };
  // Compared below with 2^63, so the expected false there rules out a comparison done in double
  // precision, where both sides would be the same value.
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"null", std::monostate{}, "", 0, false},
      {"zero", std::int64_t{0}, "0", 0, true},
      {"negative", std::int64_t{-7}, "-7", -7, true},
      {"another integer", std::int64_t{1}, "1", 0, false},
      {"whole double", 3.0, "3", 3, true},
      {"fraction", 0.5, "0.5", 0, false},
      {"shortest double text", 0.1, "0.1", 0, false},
      // 2^63 is not int64's largest value, though the largest value rounds to it as a double.
      {"double beyond int64", 9223372036854775808.0, "9223372036854775808", kLargest, false},
      {"text of a number", "0"s, "0", 0, false},
      {"date", QueryDateTime{"2026-12-16 21:05:09.123"}, "2026-12-16 21:05:09.123", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QueryValueText(c.value), c.text);
    EXPECT_EQ(QueryValueEquals(c.value, c.compared_with), c.equal);
  }
}

// A settings-store-like SQLite file with rows of every storage class.
class LiteLookup : public ::testing::Test {
 protected:
  // Runs before each test. ForceCreateDatabase lets this connection make the file, and the three
  // rows cover an integer, a real, Thai text, a three-byte blob, an empty blob, a NULL blob, and a
  // column that is NULL in every row.
  void SetUp() override {
    SQLiteConnection setup;
    setup.Database = store_;
    setup.ForceCreateDatabase = true;
    setup.Connect();
    setup.ExecSQL(
        "CREATE TABLE numbers (i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER);"
        "INSERT INTO numbers VALUES (1, 1.25, 'สวัสดี', x'00ff41', NULL);"
        "INSERT INTO numbers VALUES (2, 2.5, 'two', x'', NULL);"
        "INSERT INTO numbers VALUES (3, -3.75, 'three', NULL, NULL);");
    // This file exists but holds plain text, so its failure comes from its content, unlike
    // missing_, which is never created.
    test::WriteWholeFile(not_a_database_, "this is not a database file, only text\n");
  }

  test::ScratchFolder folder_;
  // folder_ is declared first, so member initialisation makes the scratch folder before these
  // paths are built from it.
  const std::filesystem::path store_ = folder_ / "AppConfig.sqlite";
  const std::filesystem::path not_a_database_ = folder_ / "text.sqlite";
  const std::filesystem::path missing_ = folder_ / "missing.sqlite";
};

TEST_F(LiteLookup, EdgeCases) {
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::string sql;
    QueryValue expected;
    std::string error;  // the one LogError line of a failure, then the silent abort
  };
  // An empty error means success with nothing logged. A non-empty one means exactly that log line,
  // a null result in place of kUnchanged, and then SilentAbort.
  const Case cases[] = {
      {"no rows gives null", store_, "SELECT i FROM numbers WHERE i > 100", std::monostate{}, ""},
      {"first column of the first row", store_, "SELECT i, s FROM numbers ORDER BY i DESC",
       std::int64_t{3}, ""},
      {"real", store_, "SELECT r FROM numbers WHERE i = 2", 2.5, ""},
      {"text as stored", store_, "SELECT s FROM numbers WHERE i = 1", "สวัสดี"s, ""},
      {"blob bytes", store_, "SELECT b FROM numbers WHERE i = 1", "\x00\xff\x41"s, ""},
      {"empty blob", store_, "SELECT b FROM numbers WHERE i = 2", ""s, ""},
      {"null value", store_, "SELECT n FROM numbers", std::monostate{}, ""},
      // The table test of the settings store: double quotes become single quotes, so both words
      // are text literals, never names.
      {"table test, table present", store_,
       " SELECT count(name) as cc FROM sqlite_master WHERE type=\"table\" AND name=\"numbers\"",
       std::int64_t{1}, ""},
      {"table test, table absent", store_,
       " SELECT count(name) as cc FROM sqlite_master WHERE type=\"table\" AND name=\"sys_var\"",
       std::int64_t{0}, ""},
      // Two double quotes become two single quotes: an escaped quote inside a literal.
      {"quotes replaced", store_, "SELECT 'a\"\"b'", "a'b"s, ""},
      {"a missing table", store_, "SELECT * FROM missing", std::monostate{},
       "no such table: missing"},
      {"a syntax error", store_, "SELEC 1", std::monostate{}, "near \"SELEC\": syntax error"},
      {"a command is refused", store_, "CREATE TABLE made (x)", std::monostate{},
       "The statement returned no result set"},
      {"an empty statement", store_, "  ", std::monostate{}, "The statement is empty"},
      {"not a database", not_a_database_, "SELECT count(*) FROM sqlite_master", std::monostate{},
       "file is not a database"},
      {"no file", missing_, "SELECT 1", std::monostate{}, "unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not connected: the lookup opens the connection itself.
    SQLiteConnection connection;
    // Only Database is set and ForceCreateDatabase is not, so the lookup's own connect must open
    // an existing file and must not create missing.sqlite.
    connection.Database = c.file;
    QueryValue result = kUnchanged;
    // Made inside the loop, so each case sees only the lines its own lookup logged.
    test::LogCapture log;
    bool aborted = false;
    try {
      GetLiteQueryValue(connection, c.sql, result);
    } catch (const SilentAbort& abort) {
      aborted = true;
      // SilentAbort carries a fixed text; the specific reason reaches the log only through the one
      // line checked below.
      EXPECT_STREQ(abort.what(), "Operation aborted");
    }
    EXPECT_EQ(result, c.expected) << Describe(result);
    EXPECT_EQ(aborted, !c.error.empty());
    EXPECT_EQ(Joined(log.Texts()), c.error.empty() ? "" : c.error + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(missing_)) << "a lookup never creates a file";
  QueryValue made;
  SQLiteConnection connection;
  connection.Database = store_;
  // A new connection reads sqlite_master. A count of 0 shows the CREATE TABLE case was refused
  // before it ran, not run and then reported as having no result set.
  GetLiteQueryValue(connection, "SELECT count(*) FROM sqlite_master WHERE name = 'made'", made);
  EXPECT_EQ(made, QueryValue(std::int64_t{0})) << "the refused command did not run";
}

// The test server's scratch database with one row of every kind of column the lookup maps.
class MyLookup : public ::testing::Test {
 protected:
  // Row 1 holds edge values: a negative TINYINT, a BIGINT beyond 32 bits, the largest BIGINT
  // UNSIGNED, a TIME above 24 hours, Thai text, a blob and a ten-bit BIT. Row 2 holds zeros and
  // empty values, and nul is NULL in both rows.
  void SetUp() override {
    db_.Exec(
        "CREATE TABLE kinds (id INT PRIMARY KEY, small TINYINT, big BIGINT, ubig BIGINT UNSIGNED,"
        " amount DECIMAL(12,3), dbl DOUBLE, flt FLOAT, d DATE, dt DATETIME(3), tm TIME,"
        " txt VARCHAR(20), blb BLOB, bits BIT(10), nul INT NULL);"
        "INSERT INTO kinds VALUES (1, -5, -9000000000, 18446744073709551615, 12345.678, 2.5,"
        " 1.5, '2026-12-16', '2026-12-16 21:05:09.123', '838:59:59', 'สวัสดี', x'00ff41',"
        " b'1000000001', NULL),"
        " (2, 7, 0, 0, 0, 0, 0, '2000-01-01', '2000-01-01 00:00:00', '00:00:00', 'two', '', 0,"
        " NULL)");
  }

  test::ScratchDatabase db_;
};

TEST_F(MyLookup, EdgeCases) {
  // The expected version comes from the test's own query helper, and value_or("") turns a NULL
  // cell into empty text.
  const auto version = db_.Query("SELECT VERSION()");
  ASSERT_EQ(version.size(), 1u);
  struct Case {
    const char* name;
    std::string sql;
    QueryValue expected;
  };
  // These cases fix the mapping by column type. Integer types and BIT become int64; b'1000000001'
  // is 512 + 1 = 513. DOUBLE and FLOAT become double, and DATE, DATETIME and TIME become
  // QueryDateTime with the server's text. BIGINT UNSIGNED and DECIMAL stay text, so no digits are
  // lost. NULL overwrites the preset value, while an empty result leaves it.
  const Case cases[] = {
      // The window's "Test DB"; the link is closed (ScratchDatabase), so the lookup connects.
      {"server version", "select version() as cc", version[0][0].value_or("")},
      {"no rows leaves the value", "SELECT id FROM kinds WHERE id > 100", kUnchanged},
      {"first column of the first row", "SELECT id, txt FROM kinds ORDER BY id DESC",
       std::int64_t{2}},
      {"count", "SELECT COUNT(*) FROM kinds", std::int64_t{2}},
      {"tinyint", "SELECT small FROM kinds WHERE id = 1", std::int64_t{-5}},
      {"bigint", "SELECT big FROM kinds WHERE id = 1", std::int64_t{-9000000000}},
      {"bigint unsigned keeps its digits", "SELECT ubig FROM kinds WHERE id = 1",
       "18446744073709551615"s},
      {"decimal keeps its digits", "SELECT amount FROM kinds WHERE id = 1", "12345.678"s},
      {"double", "SELECT dbl FROM kinds WHERE id = 1", 2.5},
      {"float", "SELECT flt FROM kinds WHERE id = 1", 1.5},
      {"date", "SELECT d FROM kinds WHERE id = 1", QueryDateTime{"2026-12-16"}},
      {"datetime", "SELECT dt FROM kinds WHERE id = 1", QueryDateTime{"2026-12-16 21:05:09.123"}},
      {"time beyond a day", "SELECT tm FROM kinds WHERE id = 1", QueryDateTime{"838:59:59"}},
      {"thai text", "SELECT txt FROM kinds WHERE id = 1", "สวัสดี"s},
      {"blob bytes", "SELECT blb FROM kinds WHERE id = 1", "\x00\xff\x41"s},
      {"bit", "SELECT bits FROM kinds WHERE id = 1", std::int64_t{513}},
      {"null replaces the value", "SELECT nul FROM kinds WHERE id = 1", std::monostate{}},
      // Two double quotes become two single quotes: an escaped quote inside a literal.
      {"quotes replaced", "SELECT 'a\"\"b'", "a'b"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryValue result = kUnchanged;
    test::LogCapture log;
    // There is no try block here, because every case must succeed and any exception fails the
    // test.
    GetMyQueryValue(c.sql, result);
    EXPECT_EQ(result, c.expected) << Describe(result);
    EXPECT_EQ(Joined(log.Texts()), "") << "nothing is logged on success";
  }
}

TEST_F(MyLookup, FailuresPropagateUnloggedWithTheLockLeftAndTheValueKept) {
  struct Case {
    const char* name;
    std::string sql;
    std::string message_start;  // the exception's message begins with it
  };
  // The last case's message is the TIS-620 codec's, so it fails while the statement text is
  // converted, not on the server.
  const Case cases[] = {
      {"missing table", "SELECT * FROM missing",
       "Table '" + db_.name() + ".missing' doesn't exist"},
      {"syntax error", "SELEC 1", "You have an error in your SQL syntax"},
      {"no TIS-620 form", "SELECT '€'", "Character \"€\" (U+20AC) has no TIS-620 form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryValue result = kUnchanged;
    test::LogCapture log;
    std::string message;
    try {
      GetMyQueryValue(c.sql, result);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& error) {
      message = error.what();
    }
    EXPECT_TRUE(message.starts_with(c.message_start)) << message;
    // The MySQL lookup keeps the preset value on failure, whereas the SQLite lookup resets it to
    // null before aborting.
    EXPECT_EQ(result, kUnchanged) << Describe(result);
    EXPECT_EQ(Joined(log.Texts()), "");
    // try_to_lock cannot block. Owning the lock shows that unwinding out of the lookup released
    // GlobalQueryLock, and a lock still held makes the check fail instead of hanging.
    std::unique_lock lock(GlobalQueryLock(), std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock()) << "the lock is left after a failure";
  }
  // The link is ready for the next statement after each failure.
  QueryValue after;
  GetMyQueryValue("SELECT 42", after);
  EXPECT_EQ(after, QueryValue(std::int64_t{42})) << Describe(after);
}

TEST(MyLookupConnect, AnUnreachableServerFailsWithTheClientLibrarysMessage) {
  test::ServerAddress server = test::TestServerFromEnvironment();
  const int free_port = test::FreeLoopbackPort();  // nothing listens there
  // These are the real credentials with a port where nothing listens, so only the connect step can
  // fail.
  test::UseConnectionSettings(ConnectionSettingsRecord{
      kDatabaseKindMySQL, "127.0.0.1", server.database, free_port, server.user, server.password});
  QueryValue result = kUnchanged;
  test::LogCapture log;
  std::string message;
  try {
    GetMyQueryValue("select version() as cc", result);
  } catch (const DatabaseError& error) {
    message = error.what();
  }
  EXPECT_TRUE(message.starts_with("Can't connect to server on '127.0.0.1'")) << message;
  EXPECT_EQ(result, kUnchanged) << Describe(result);
  EXPECT_EQ(Joined(log.Texts()), "");
  // The next test of this process finds the test server again.
  test::UseConnectionSettings(ConnectionSettingsRecord{
      kDatabaseKindMySQL, server.host, server.database, server.port, server.user, server.password});
}

TEST(MyLookupConnect, WithoutASharedConnectionTheLookupBuildsItAsAWorkerWould) {
  // When this returns true, this process skips the body, which runs in a new process where no
  // earlier test has built the shared connection.
  if (test::RerunInFreshProcess()) return;
  ASSERT_EQ(GlobalMyQueryFetchThreadConnection(), nullptr);
  test::ScratchDatabase db;
  QueryValue result;
  GetMyQueryValue("SELECT DATABASE()", result);
  EXPECT_EQ(result, QueryValue(db.name())) << Describe(result);
  // The lookup itself created the shared connection, and it stays registered after the call.
  MySQLConnection* connection = GlobalMyQueryFetchThreadConnection();
  ASSERT_NE(connection, nullptr);
  EXPECT_FALSE(connection->Properties().LoginPrompt);
  // The built connection uses the tis620 charset, the same encoding the lookup converts statement
  // text into.
  EXPECT_EQ(connection->Properties().Charset, "tis620");
  EXPECT_TRUE(connection->Connected()) << "the link stays open for the next request";
}

// Serialised with every request: GlobalQueryLock is held while the statement runs. The statement
// waits for a server-side lock that the test holds, so the check needs no timing.
TEST_F(MyLookup, HoldsGlobalQueryLockWhileTheStatementRuns) {
  // The test's own link takes the named server lock with timeout 0, so the lookup's GET_LOCK with
  // timeout 60 waits on the server until the release below.
  db_.Exec("SELECT GET_LOCK('zem_lookup_test', 0)");
  QueryValue result;
  std::string failure;
  std::thread lookup([&] {
    try {
      GetMyQueryValue("SELECT GET_LOCK('zem_lookup_test', 60)", result);
    } catch (const std::exception& error) {
      // The message is stored, not rethrown, because an exception leaving a std::thread's function
      // calls std::terminate.
      failure = error.what();
    }
  });
  // Bounded wait until the lookup's statement waits on the server.
  bool waiting = false;
  // There are up to 6000 polls 10 ms apart, about 60 s, the same as the lookup's GET_LOCK timeout.
  // A PROCESSLIST row with that exact text means the statement is waiting on the server.
  for (int attempt = 0; attempt < 6000 && !waiting; ++attempt) {
    waiting = !db_.Query(
                      "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                      "'SELECT GET_LOCK(''zem_lookup_test'', 60)'")
                   .empty();
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool lock_was_free = true;
  {
    std::unique_lock lock(GlobalQueryLock(), std::try_to_lock);
    // Not owning the lock while the statement waits on the server means the lookup thread holds
    // it.
    lock_was_free = lock.owns_lock();
  }
  // Releasing before join lets the waiting GET_LOCK return 1. Joining first would wait out the
  // 60-second timeout, after which GET_LOCK returns 0.
  db_.Exec("SELECT RELEASE_LOCK('zem_lookup_test')");
  lookup.join();
  EXPECT_TRUE(waiting) << "the lookup's statement never reached the server";
  EXPECT_FALSE(lock_was_free) << "GlobalQueryLock was free while the statement ran";
  EXPECT_EQ(failure, "");
  EXPECT_EQ(result, QueryValue(std::int64_t{1})) << Describe(result);
  std::unique_lock lock(GlobalQueryLock(), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock()) << "the lock is left afterwards";
}

}  // namespace
}  // namespace zem
