// The query worker against the real test server.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "query/query_fetch_thread.h"
#include "query/shared_connection.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "support/test_database.h"

namespace zem {
namespace {

using test::RunWorker;

// Runs single statements through the query worker via test::RunWorker against a scratch database,
// then checks the outcome's ok flag, error text and optional data packet, and the log lines the
// worker wrote. Packets are XML text, and Body strips the fixed header so that expectations
// compare only the FIELD list, PARAMS and ROWDATA. The shared connection global lives on across
// tests in one process, so a test that counts build or connect lines first reruns itself in a
// fresh process. The cases cover column-type mapping, commands versus row statements, error texts
// and recovery, TIS-620 conversion of Thai text, and a link killed mid-statement.
constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";

// The part of a packet after its header: FIELDs, PARAMS, ROWDATA.
std::string Body(const std::optional<DataPacket>& packet) {
  // A packet that was never assigned reads as "(unassigned)", so a comparison against the expected
  // XML fails with a readable message instead of dereferencing an empty optional.
  if (!packet) return "(unassigned)";
  // A packet with an unexpected prefix is returned whole after a marker, so the failure output
  // shows the actual header.
  if (!packet->starts_with(kHeader)) return "(bad header) " + *packet;
  return packet->substr(kHeader.size());
}

// LogCapture and ScratchDatabase are members, so each TEST_F gets its own instances; the capture
// starts recording when the fixture is built.
class QueryWorker : public ::testing::Test {
 protected:
  test::LogCapture log;
  test::ScratchDatabase db;
};

TEST_F(QueryWorker, PacksRowsAndLogsEachStep) {
  if (test::RerunInFreshProcess()) return;  // the first worker of the process builds the connection
  db.Exec(
      "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20)); "
      "INSERT INTO t VALUES (1, 'one'), (2, NULL)");
  const auto outcome = RunWorker("SELECT id, name FROM t ORDER BY id");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  // NULL values are left out of a ROW rather than written empty: row 2 has a NULL name, so it
  // packs as <ROW id="2"/>. VARCHAR(20) becomes string.uni with WIDTH 20.
  EXPECT_EQ(Body(outcome.packet),
            "<FIELD attrname=\"id\" fieldtype=\"i4\"/>"
            "<FIELD attrname=\"name\" fieldtype=\"string.uni\" WIDTH=\"20\"/>"
            "</FIELDS><PARAMS/></METADATA><ROWDATA>"
            "<ROW id=\"1\" name=\"one\"/><ROW id=\"2\"/></ROWDATA></DATAPACKET>");

  const auto texts = log.Texts();
  // The first worker of a process writes seven lines: the build, the statement, the connect
  // attempt, its OK with the server's thread id, a timestamped GetDATA line with a number before
  // the statement, the row count, and Done.
  ASSERT_EQ(texts.size(), 7u) << log.Dump();
  EXPECT_EQ(texts[0], "Create new GlobalMyQueryFetchThreadConnection");
  EXPECT_EQ(texts[1], "TMyQueryFetchThread.Execute:SELECT id, name FROM t ORDER BY id");
  EXPECT_EQ(texts[2], "Connecting to mysql : 127.0.0.1");
  EXPECT_TRUE(
      std::regex_match(texts[3], std::regex(R"(Connecting to mysql : 127\.0\.0\.1 OK ID:\d+)")))
      << texts[3];
  EXPECT_TRUE(std::regex_match(
      texts[4],
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} TMyQueryFetchThread\.GetDATA : )"
                 R"(\d+>SELECT id, name FROM t ORDER BY id)")))
      << texts[4];
  // The 2 is the number of rows packed.
  EXPECT_EQ(texts[5], "Provider request data done : 2");
  EXPECT_EQ(texts[6], "TMyQueryFetchThread.Execute  Done.");

  // The second worker finds the connection built and open: no build line, no connect lines.
  ASSERT_TRUE(RunWorker("SELECT 1").ok);
  // The counts cover the whole test, so 1 and 2 mean the second worker added no build line and no
  // connect line.
  EXPECT_EQ(log.StartingWith("Create new").size(), 1u);
  EXPECT_EQ(log.StartingWith("Connecting to mysql").size(), 2u);
  // The shared connection speaks tis620, which the Thai tests below depend on.
  EXPECT_EQ(GlobalMyQueryFetchThreadConnection()->Properties().Charset, "tis620");
}

TEST_F(QueryWorker, CommandsRunWithoutAPacketAndRowStatementsReturnOne) {
  db.Exec(
      "CREATE TABLE t (id INT); "
      "CREATE PROCEDURE two_selects() BEGIN SELECT 1; SELECT 2; END");
  struct Case {
    const char* statement;
    bool packet;
  };
  // Leading spaces do not stop insert from being taken as a command. SET, CALL and UPDATE also run
  // without a packet, while SELECT, SHOW, DESCRIBE, EXPLAIN and WITH each return one.
  const Case cases[] = {
      {"  insert into t values (1)", false},
      {"SET @marker = 5", false},
      {"CALL two_selects()", false},  // its result sets are drained, not returned
      {"update t set id = 2", false},
      {"SELECT @marker AS m", true},
      {"SHOW TABLES", true},
      {"DESCRIBE t", true},
      {"EXPLAIN SELECT * FROM t", true},
      {"WITH x AS (SELECT 1 AS a) SELECT a FROM x", true},
  };
  for (const Case& c : cases) {
    const auto outcome = RunWorker(c.statement);
    EXPECT_TRUE(outcome.ok) << c.statement << ": " << outcome.error;
    EXPECT_EQ(outcome.packet.has_value(), c.packet) << c.statement;
  }
  // The user variable set by an earlier worker is still visible, so these workers run in one
  // server session.
  EXPECT_NE(Body(RunWorker("SELECT @marker AS m").packet).find("m=\"5\""), std::string::npos);
  // The update ran: the single row changed from the inserted 1 to 2.
  EXPECT_EQ(db.Query("SELECT id FROM t")[0][0], "2");
}

TEST_F(QueryWorker, StatementsWithoutResultSetFailOnTheProviderPath) {
  db.Exec("CREATE TABLE t (id INT); INSERT INTO t VALUES (1)");
  // Each statement fails with the same message and produces no packet, even though the server
  // executed it, as the TRUNCATE check below shows.
  for (const char* statement : {"TRUNCATE t", "COMMIT", "START TRANSACTION"}) {
    const auto outcome = RunWorker(statement);
    EXPECT_FALSE(outcome.ok) << statement;
    EXPECT_EQ(outcome.error, "The statement returned no result set") << statement;
    EXPECT_FALSE(outcome.packet) << statement;
  }
  EXPECT_TRUE(db.Query("SELECT * FROM t").empty()) << "TRUNCATE itself ran";
}

TEST_F(QueryWorker, DatabaseErrorTextReachesTheWorkerAndTheLog) {
  const auto started = std::chrono::steady_clock::now();
  // The double quotes reach the server as single quotes, so "missing" becomes the string 'missing'
  // after FROM. That is a syntax error whose text quotes ''missing''.
  const auto outcome = RunWorker("SELECT * FROM \"missing\"");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000))
      << "a failed statement pauses for a second";
  ASSERT_FALSE(outcome.ok);
  const std::string expected =
      "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
      "server version for the right syntax to use near ''missing'' at line 1";
  EXPECT_EQ(outcome.error, expected);
  EXPECT_FALSE(outcome.packet);
  // Both the database message and the statement are logged, and on this error path the worker
  // still writes Done as its last line.
  EXPECT_NE(log.IndexOf(expected), -1) << log.Dump();
  EXPECT_NE(log.IndexOf("SQL>SELECT * FROM \"missing\""), -1) << "the statement as handed over";
  EXPECT_EQ(log.Texts().back(), "TMyQueryFetchThread.Execute  Done.");

  const auto missing = RunWorker("SELECT * FROM missing_table");
  // The message names the table qualified by the scratch database, so the expectation is built
  // from db.name().
  EXPECT_EQ(missing.error, "Table '" + db.name() + ".missing_table' doesn't exist");
  EXPECT_TRUE(RunWorker("SELECT 1").ok) << "the link is usable after errors";
}

TEST_F(QueryWorker, QuotesAndColonsAreTakenAsText) {
  // Colons are not taken as parameter markers, and the double-quoted "a:b" reaches the server as a
  // single-quoted literal, so all three values come back unchanged.
  const auto outcome = RunWorker("SELECT \"a:b\" AS q, ':name' AS colon, 'x = :y' AS c2");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_NE(Body(outcome.packet).find("<ROW q=\"a:b\" colon=\":name\" c2=\"x = :y\"/>"),
            std::string::npos)
      << Body(outcome.packet);
  // A double quote inside a literal also becomes a single quote, ending the literal early.
  EXPECT_FALSE(RunWorker("SELECT 'say \"hi\"' AS s").ok);
}

TEST_F(QueryWorker, EmptyResultCarriesMetadataOnly) {
  db.Exec("CREATE TABLE t (id INT, name VARCHAR(5))");
  const auto outcome = RunWorker("SELECT * FROM t");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(Body(outcome.packet),
            "<FIELD attrname=\"id\" fieldtype=\"i4\"/>"
            "<FIELD attrname=\"name\" fieldtype=\"string.uni\" WIDTH=\"5\"/>"
            "</FIELDS><PARAMS/></METADATA><ROWDATA></ROWDATA></DATAPACKET>");
  // With zero rows the count line is still written, with 0.
  EXPECT_NE(log.IndexOf("Provider request data done : 0"), -1) << log.Dump();
}

TEST_F(QueryWorker, EveryColumnTypeLandsAsDocumented) {
  // The second INSERT adds a row of defaults, all NULL, which packs as a bare <ROW/>. BIT
  // b'1000000001' is 512 + 1 = 513. Dates are written yyyymmdd, and datetimes add T and three
  // millisecond digits, so .123 gives 09123 and no fraction gives 09000. The TIME '-01:02:03'
  // leaves no tm attribute. Text is XML-escaped, and binary values are Base64, with 'abc' giving
  // YWJj.
  db.Exec(
      "CREATE TABLE all_types ("
      " ti TINYINT, tiu TINYINT UNSIGNED, si SMALLINT, siu SMALLINT UNSIGNED, mi MEDIUMINT,"
      " i INT, iu INT UNSIGNED, bi BIGINT, biu BIGINT UNSIGNED, yr YEAR, bt BIT(10),"
      " f FLOAT, d DOUBLE, dec2 DECIMAL(10,2), dec0 DECIMAL(5,0) UNSIGNED,"
      " dt DATE, dtm DATETIME, dtm3 DATETIME(3), ts TIMESTAMP NULL, tm TIME,"
      " c CHAR(10), vc VARCHAR(255), vcl VARCHAR(256), tx TEXT, en ENUM('a','b'), st SET('x','y'),"
      " bn BINARY(3), vb VARBINARY(10), bl BLOB);"
      "INSERT INTO all_types VALUES ("
      " -128, 255, -32768, 65535, -8388608, -2147483648, 4294967295, -9223372036854775808,"
      " 18446744073709551615, 2026, b'1000000001', 1.5, 0.1, -12345678.91, 99999,"
      " '2026-12-16', '2026-12-16 21:05:09', '2026-12-16 21:05:09.123', '2026-01-02 03:04:05',"
      " '-01:02:03', 'ch', 'vc', 'long', 'text <&>', 'b', 'x,y', 'abc', x'00FF', x'DEADBEEF');"
      "INSERT INTO all_types () VALUES ()");
  const auto outcome = RunWorker("SELECT * FROM all_types");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  // TINYINT, TINYINT UNSIGNED, SMALLINT and YEAR map to i2. SMALLINT UNSIGNED, MEDIUMINT and INT
  // map to i4. INT UNSIGNED, BIGINT and BIT map to i8. BIGINT UNSIGNED becomes fixedFMT WIDTH 20.
  // VARCHAR(255) stays string.uni, but VARCHAR(256) and TEXT become bin.hex WideText. ENUM and SET
  // take the width of their longest value, so 'x,y' gives 3.
  EXPECT_EQ(Body(outcome.packet),
            "<FIELD attrname=\"ti\" fieldtype=\"i2\"/>"
            "<FIELD attrname=\"tiu\" fieldtype=\"i2\"/>"
            "<FIELD attrname=\"si\" fieldtype=\"i2\"/>"
            "<FIELD attrname=\"siu\" fieldtype=\"i4\"/>"
            "<FIELD attrname=\"mi\" fieldtype=\"i4\"/>"
            "<FIELD attrname=\"i\" fieldtype=\"i4\"/>"
            "<FIELD attrname=\"iu\" fieldtype=\"i8\"/>"
            "<FIELD attrname=\"bi\" fieldtype=\"i8\"/>"
            "<FIELD attrname=\"biu\" fieldtype=\"fixedFMT\" WIDTH=\"20\" DECIMALS=\"0\"/>"
            "<FIELD attrname=\"yr\" fieldtype=\"i2\"/>"
            "<FIELD attrname=\"bt\" fieldtype=\"i8\"/>"
            "<FIELD attrname=\"f\" fieldtype=\"r8\"/>"
            "<FIELD attrname=\"d\" fieldtype=\"r8\"/>"
            "<FIELD attrname=\"dec2\" fieldtype=\"fixedFMT\" WIDTH=\"10\" DECIMALS=\"2\"/>"
            "<FIELD attrname=\"dec0\" fieldtype=\"fixedFMT\" WIDTH=\"5\" DECIMALS=\"0\"/>"
            "<FIELD attrname=\"dt\" fieldtype=\"date\"/>"
            "<FIELD attrname=\"dtm\" fieldtype=\"dateTime\"/>"
            "<FIELD attrname=\"dtm3\" fieldtype=\"dateTime\"/>"
            "<FIELD attrname=\"ts\" fieldtype=\"dateTime\"/>"
            "<FIELD attrname=\"tm\" fieldtype=\"time\"/>"
            "<FIELD attrname=\"c\" fieldtype=\"string.uni\" WIDTH=\"10\"/>"
            "<FIELD attrname=\"vc\" fieldtype=\"string.uni\" WIDTH=\"255\"/>"
            "<FIELD attrname=\"vcl\" fieldtype=\"bin.hex\" SUBTYPE=\"WideText\"/>"
            "<FIELD attrname=\"tx\" fieldtype=\"bin.hex\" SUBTYPE=\"WideText\"/>"
            "<FIELD attrname=\"en\" fieldtype=\"string.uni\" WIDTH=\"1\"/>"
            "<FIELD attrname=\"st\" fieldtype=\"string.uni\" WIDTH=\"3\"/>"
            "<FIELD attrname=\"bn\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\"/>"
            "<FIELD attrname=\"vb\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\"/>"
            "<FIELD attrname=\"bl\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\"/>"
            "</FIELDS><PARAMS/></METADATA><ROWDATA>"
            "<ROW ti=\"-128\" tiu=\"255\" si=\"-32768\" siu=\"65535\" mi=\"-8388608\""
            " i=\"-2147483648\" iu=\"4294967295\" bi=\"-9223372036854775808\""
            " biu=\"18446744073709551615\" yr=\"2026\" bt=\"513\" f=\"1.5\" d=\"0.1\""
            " dec2=\"-12345678.91\" dec0=\"99999\" dt=\"20261216\" dtm=\"20261216T21:05:09000\""
            " dtm3=\"20261216T21:05:09123\" ts=\"20260102T03:04:05000\" c=\"ch\" vc=\"vc\""
            " vcl=\"long\" tx=\"text &lt;&amp;&gt;\" en=\"b\" st=\"x,y\" bn=\"YWJj\" vb=\"AP8=\""
            " bl=\"3q2+7w==\"/>"
            "<ROW/></ROWDATA></DATAPACKET>");
}

TEST_F(QueryWorker, ZeroDatesAreWrittenAsNull) {
  db.Exec(
      "SET SESSION sql_mode = ''; CREATE TABLE z (d DATE, t DATETIME); "
      "INSERT INTO z VALUES ('0000-00-00', '0000-00-00 00:00:00')");
  // Under an empty sql_mode the server stores zero dates. Those values and a TIME of 30 hours all
  // come back without an attribute, so the row packs as <ROW/>.
  const auto outcome = RunWorker("SELECT d, t, TIME('30:00:00') AS long_time FROM z");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_NE(Body(outcome.packet).find("<ROWDATA><ROW/></ROWDATA>"), std::string::npos)
      << Body(outcome.packet);
}

TEST_F(QueryWorker, ThaiTextRoundTripsThroughTheTis620Connection) {
  // The table is utf8mb4 while the link is tis620, so text is converted in both directions.
  db.Exec("CREATE TABLE patient (id INT, name VARCHAR(50), note TEXT) CHARACTER SET utf8mb4");
  const std::string thai = "สมชาย ใจดี";
  // Thai text in a double-quoted literal and the markup characters in the note both reach the
  // table as sent; the check reads them back over the test's own link.
  const auto insert = RunWorker("INSERT INTO patient VALUES (1, \"" + thai + "\", 'ผู้ป่วย<นอก>')");
  ASSERT_TRUE(insert.ok) << insert.error;
  EXPECT_EQ(db.Query("SELECT name, note FROM patient")[0],
            (test::Row{thai, std::string("ผู้ป่วย<นอก>")}));

  const auto outcome =
      RunWorker("SELECT name AS `ชื่อ`, note FROM patient WHERE name = '" + thai + "'");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  // A Thai column alias is kept as the attribute name, and < and > in values are escaped.
  EXPECT_NE(Body(outcome.packet).find("<ROW ชื่อ=\"" + thai + "\" note=\"ผู้ป่วย&lt;นอก&gt;\"/>"),
            std::string::npos)
      << Body(outcome.packet);
}

TEST_F(QueryWorker, ErrorTextsQuotingThaiStatementsArriveAsUtf8) {
  // The server's message quotes part of the statement, and the Thai table name must read in it
  // exactly as it was written in the request.
  const auto outcome = RunWorker("SELECT * FROM ตาราง");
  EXPECT_EQ(outcome.error,
            "You have an error in your SQL syntax; check the manual that corresponds to your "
            "MariaDB server version for the right syntax to use near 'ตาราง' at line 1");
}

TEST_F(QueryWorker, TextWithoutTis620FormFailsAndWritesNothing) {
  db.Exec("CREATE TABLE t (name VARCHAR(50)) CHARACTER SET utf8mb4");
  // The euro sign has no TIS-620 form, so the statement is rejected with a message naming the
  // character and its code point. The empty table shows that nothing was written.
  const auto outcome = RunWorker("INSERT INTO t VALUES ('ราคา 5€')");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error,
            "Character \"€\" (U+20AC) has no TIS-620 form, so the text cannot be sent to the "
            "database; replace or remove that character.");
  EXPECT_TRUE(db.Query("SELECT * FROM t").empty());
}

TEST_F(QueryWorker, NamesThatAreNotXmlNamesAndEscapedValues) {
  const auto outcome =
      RunWorker("SELECT 1 AS `my col`, 2 AS `1st`, 3 AS `my col`, 'a<b>&''c' AS v, NULL AS n");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  // Names that are not XML names are rewritten for attrname, with the original kept in fieldname.
  // A space becomes _, a leading digit gets a _ prefix, and the repeated my col gets _1. Column v
  // is 7 characters wide (a<b>&'c), and its apostrophe is written &apos;. The NULL column n has a
  // FIELD but no attribute in the ROW.
  EXPECT_EQ(Body(outcome.packet),
            "<FIELD attrname=\"my_col\" fieldname=\"my col\" fieldtype=\"i4\"/>"
            "<FIELD attrname=\"_1st\" fieldname=\"1st\" fieldtype=\"i4\"/>"
            "<FIELD attrname=\"my_col_1\" fieldname=\"my col\" fieldtype=\"i4\"/>"
            "<FIELD attrname=\"v\" fieldtype=\"string.uni\" WIDTH=\"7\"/>"
            "<FIELD attrname=\"n\" fieldtype=\"string.uni\" WIDTH=\"1\"/>"
            "</FIELDS><PARAMS/></METADATA><ROWDATA>"
            "<ROW my_col=\"1\" _1st=\"2\" my_col_1=\"3\" v=\"a&lt;b&gt;&amp;&apos;c\"/>"
            "</ROWDATA></DATAPACKET>");
}

TEST_F(QueryWorker, AStatementFailingHalfWayLeavesTheLinkReady) {
  // The scalar subquery fails only when it reaches k = 3, after rows were already streamed.
  db.Exec(
      "CREATE TABLE t (k INT); CREATE TABLE u (k INT, v INT);"
      "INSERT INTO t VALUES (1), (2), (3), (4);"
      "INSERT INTO u VALUES (1, 10), (2, 20), (3, 30), (3, 31), (4, 40)");
  // Rows for k = 1 and 2 come back before the subquery meets two u rows at k = 3, yet the outcome
  // holds no partial packet.
  const auto failed =
      RunWorker("SELECT k, (SELECT v FROM u WHERE u.k = t.k) AS v FROM t ORDER BY k");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "Subquery returns more than 1 row");
  EXPECT_FALSE(failed.packet);

  // Counting u's 5 rows shows that the link takes a new statement after the failure.
  const auto next = RunWorker("SELECT COUNT(*) AS n FROM u");
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_NE(Body(next.packet).find("<ROW n=\"5\"/>"), std::string::npos);
}

}  // namespace
}  // namespace zem

namespace zem {
namespace {

TEST_F(QueryWorker, ALinkLostDuringAStatementIsReopenedByTheNextWorker) {
  ASSERT_TRUE(test::RunWorker("SELECT 1").ok);
  // ThreadId is the server-side connection id that KILL CONNECTION expects; the kill is sent over
  // the test's own link.
  const auto link_id = GlobalMyQueryFetchThreadConnection()->ThreadId();
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The 300 ms delay gives the worker's SLEEP(5) time to start before the link is killed.
    db.Exec("KILL CONNECTION " + std::to_string(link_id));
  });
  const auto lost = test::RunWorker("SELECT SLEEP(5) AS s");
  killer.join();
  EXPECT_FALSE(lost.ok);
  EXPECT_FALSE(lost.error.empty());

  const auto next = test::RunWorker("SELECT 2 AS two");
  EXPECT_TRUE(next.ok) << next.error << "\n" << log.Dump();
  // Two OK lines within this test, and a different thread id, show that the next worker opened a
  // new link.
  EXPECT_EQ(log.StartingWith("Connecting to mysql : 127.0.0.1 OK ID:").size(), 2u) << log.Dump();
  EXPECT_NE(GlobalMyQueryFetchThreadConnection()->ThreadId(), link_id);
}

}  // namespace
}  // namespace zem
