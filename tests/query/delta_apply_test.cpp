// Applying client deltas against the real test server: fetch, edit, apply, then check the table.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "client/delta_builder.h"
#include "packet/data_packet_reader.h"
#include "packet/xml_text.h"
#include "query/mysql_query.h"
#include "query/prepared_statement.h"
#include "query/request_gate.h"
#include "query/shared_connection.h"
#include "support/log_capture.h"
#include "support/test_database.h"

namespace zem {
namespace {

using test::Row;
using namespace std::chrono_literals;

class DeltaApply : public ::testing::Test {
 protected:
  void SetUp() override {
    db.Exec(
        "CREATE TABLE patient (id INT PRIMARY KEY, name VARCHAR(40), fee DECIMAL(8,2),"
        " born DATE, note TEXT, photo BLOB, weight FLOAT);"
        "INSERT INTO patient VALUES"
        " (1, 'Somchai', 10.50, '1980-02-03', NULL, x'0102', 61.3),"
        " (2, 'Malee', NULL, NULL, 'allergic', NULL, 48.2),"
        " (3, 'Niran', 5.00, '1990-12-31', NULL, NULL, NULL)");
  }

  // Fetches sql through the gate, as a client does, and starts a delta on its rows.
  DeltaBuilder Fetch(const std::string& sql) {
    const auto packet = RequestDataSet(sql);
    EXPECT_TRUE(packet);
    return DeltaBuilder(ReadDataPacket(packet.value_or(DataPacket())));
  }

  std::vector<Row> Patients() {
    return db.Query("SELECT id, name, fee, born, note, HEX(photo) FROM patient ORDER BY id");
  }

  size_t Lines(std::string_view prefix) { return log.StartingWith(prefix).size(); }

  test::LogCapture log;
  test::ScratchDatabase db;
};

TEST_F(DeltaApply, EveryKindOfChangeAppliesInOneAttempt) {
  auto delta = Fetch("SELECT * FROM patient");
  delta.Modify(0, {{"name", "สมชาย"}, {"fee", "12.75"}, {"born", "19800204"}, {"photo", "AwQ="}});
  delta.Delete(1);
  delta.Insert({{"id", "4"},
                {"name", "x'); DROP TABLE patient; --"},
                {"note", "line1\nline2"},
                {"weight", "70.5"}});
  delta.Modify(2, {{"note", "new note"}, {"fee", std::nullopt}});

  EXPECT_EQ(RequestUpdateDelta(delta.Build(), "SELECT * FROM patient"), 0);
  EXPECT_EQ(Patients(), (std::vector<Row>{
                            {"1", "สมชาย", "12.75", "1980-02-04", std::nullopt, "0304"},
                            {"3", "Niran", std::nullopt, "1990-12-31", "new note", std::nullopt},
                            {"4", "x'); DROP TABLE patient; --", std::nullopt, std::nullopt,
                             "line1\nline2", std::nullopt},
                        }));
  EXPECT_EQ(Lines("Start Apply Updates"), 1u);
  EXPECT_EQ(Lines("Found update error"), 0u) << log.Dump();
  EXPECT_EQ(Lines("Update Error"), 0u) << log.Dump();
}

TEST_F(DeltaApply, ARowChangedSinceItWasReadIsAppliedByKeyInTheSecondAttempt) {
  auto delta = Fetch("SELECT id, name, fee FROM patient");
  db.Exec("UPDATE patient SET name = 'Somchai Jaidee' WHERE id = 1");  // someone else
  delta.Modify(0, {{"fee", "99.00"}});
  delta.Modify(1, {{"name", "Malee S."}});

  EXPECT_EQ(RequestUpdateDelta(delta.Build(), "SELECT id, name, fee FROM patient"), 0);
  // The other user's change stays: only the column the client changed is written.
  EXPECT_EQ(Patients()[0][1], "Somchai Jaidee");
  EXPECT_EQ(Patients()[0][2], "99.00");
  EXPECT_EQ(Patients()[1][1], "Malee S.");
  EXPECT_EQ(Lines("Found update error start reapply update"), 1u) << log.Dump();
  const auto errors = log.StartingWith("Update Error SQL>");
  ASSERT_EQ(errors.size(), 1u) << log.Dump();
  EXPECT_EQ(errors[0].text,
            "Update Error SQL>SELECT /*!40001 SQL_CACHE */  id, name, fee FROM patient Message "
            "The row was not found "
            "among the rows of the SQL: it was changed or deleted since it was read (delta row 1)");
}

TEST_F(DeltaApply, ValuesEqualToTheStoredOnesStillCountAsApplied) {
  auto delta = Fetch("SELECT id, name FROM patient");
  db.Exec("UPDATE patient SET name = 'Same' WHERE id = 2");  // someone made the same change
  delta.Modify(1, {{"name", "Same"}});
  EXPECT_EQ(RequestUpdateDelta(delta.Build(), "SELECT id, name FROM patient"), 0);
}

TEST_F(DeltaApply, FailedRowsAreCountedAndTheOthersCommitted) {
  auto delta = Fetch("SELECT * FROM patient");
  db.Exec("DELETE FROM patient WHERE id = 3");  // gone before the client's delete arrives
  delta.Insert({{"id", "2"}, {"name", "duplicate"}});
  delta.Delete(2);
  delta.Modify(0, {{"name", "kept"}});

  EXPECT_EQ(RequestUpdateDelta(delta.Build(), "SELECT * FROM patient"), 2);
  EXPECT_EQ(db.Query("SELECT id, name FROM patient ORDER BY id"),
            (std::vector<Row>{{"1", "kept"}, {"2", "Malee"}}));
  EXPECT_EQ(Lines("Found update error start reapply update"), 1u);
  // Each failing row is reported once per attempt; the applied modify is not sent again.
  EXPECT_EQ(Lines("Update Error SQL>"), 4u) << log.Dump();
  EXPECT_NE(log.Dump().find("Duplicate entry '2' for key 'PRIMARY' (delta row 1)"),
            std::string::npos);
  EXPECT_NE(log.Dump().find("The row was not found in table \"patient\": it was changed or "
                            "deleted since it was read (delta row 2)"),
            std::string::npos)
      << log.Dump();
}

TEST_F(DeltaApply, OnlyTheTargetTablesOwnColumnsAreWritten) {
  db.Exec(
      "CREATE TABLE ward (patient_id INT PRIMARY KEY, label VARCHAR(10));"
      "INSERT INTO ward VALUES (1, 'A'), (2, 'B')");
  const std::string sql =
      "SELECT p.id, p.name, UPPER(p.name) AS shout, w.label FROM patient p "
      "JOIN ward w ON w.patient_id = p.id ORDER BY p.id";
  auto delta = Fetch(sql);
  delta.Modify(0, {{"name", "Somchai K."}, {"shout", "IGNORED"}, {"label", "Z"}});
  EXPECT_EQ(RequestUpdateDelta(delta.Build(), sql), 0);
  EXPECT_EQ(Patients()[0][1], "Somchai K.");
  EXPECT_EQ(db.Query("SELECT label FROM ward WHERE patient_id = 1")[0][0], "A");
}

TEST_F(DeltaApply, RowsThatDoNotIdentifyOneRowFailAndChangeNothingWhateverTheEngine) {
  // MyISAM has no transactions: a statement that changed two rows could not be undone, so it
  // must never be sent.
  for (const char* engine : {"InnoDB", "MyISAM"}) {
    db.Exec(std::string("DROP TABLE IF EXISTS tally; CREATE TABLE tally (label VARCHAR(10), n INT)"
                        " ENGINE=") +
            engine + "; INSERT INTO tally VALUES ('twin', 1), ('twin', 1), ('solo', 5)");
    auto delta = Fetch("SELECT label, n FROM tally");
    delta.Modify(0, {{"n", "2"}});
    delta.Modify(2, {{"n", "6"}});
    delta.Delete(1);
    delta.Insert({{"label", "new"}, {"n", "1"}});
    // The twins match two rows by all values, and the table has no key for the second attempt.
    // The insert, applied by the first attempt, is not inserted again by the second.
    EXPECT_EQ(RequestUpdateDelta(delta.Build(), "SELECT label, n FROM tally"), 2) << engine;
    EXPECT_EQ(db.Query("SELECT label, n FROM tally ORDER BY label, n"),
              (std::vector<Row>{{"new", "1"}, {"solo", "6"}, {"twin", "1"}, {"twin", "1"}}))
        << engine;
  }
  EXPECT_NE(log.Dump().find("The row matches more than one row of table \"tally\", so it does not "
                            "identify one row; nothing was changed (delta row 1)"),
            std::string::npos)
      << log.Dump();
  EXPECT_NE(log.Dump().find("has no primary-key column among the columns of the SQL"),
            std::string::npos);
}

TEST_F(DeltaApply, DeltasThatCannotApplySayWhy) {
  auto delta = Fetch("SELECT * FROM patient");
  delta.Modify(0, {{"name", "never written"}});
  delta.Delete(1);
  const DataPacket edits = delta.Build();

  struct Case {
    const char* name;
    std::string sql;
    int result;           // every changed row that was not written counts as failed
    std::string logged;   // start of the "DSP.ApplyUpdates Error : " line; empty for none
    bool retried_by_key;  // "Found update error start reapply update"
  };
  const Case cases[] = {
      {"SQL that does not open", "SELECT * FROM nowhere", 2,
       "DSP.ApplyUpdates Error : Table '" + db.name() + ".nowhere' doesn't exist", false},
      {"SQL whose rows come from no table", "SELECT 1 AS id", 2, "", true},
      {"SQL that shares no column with the delta", "SELECT id AS other FROM patient", 2, "", true},
  };
  for (const Case& c : cases) {
    const size_t errors_before = Lines("DSP.ApplyUpdates Error : ");
    const size_t retries_before = Lines("Found update error");
    EXPECT_EQ(RequestUpdateDelta(edits, c.sql), c.result) << c.name;
    const auto lines = log.StartingWith("DSP.ApplyUpdates Error : ");
    ASSERT_EQ(lines.size(), errors_before + (c.logged.empty() ? 0 : 1)) << c.name << "\n"
                                                                        << log.Dump();
    if (!c.logged.empty()) {
      EXPECT_TRUE(lines.back().text.starts_with(c.logged)) << lines.back().text;
    }
    EXPECT_EQ(Lines("Found update error"), retries_before + (c.retried_by_key ? 1 : 0)) << c.name;
  }
  EXPECT_EQ(Patients().size(), 3u);
  EXPECT_EQ(Patients()[0][1], "Somchai");
  EXPECT_NE(log.Dump().find("None of the delta's fields is a column of table \"patient\""),
            std::string::npos);
  EXPECT_NE(log.Dump().find("The rows of this SQL come from no table, so they cannot be written "
                            "back (delta row 1)"),
            std::string::npos);

  // A delta that cannot be read fails the request: the client must not think it was saved.
  try {
    RequestUpdateDelta("<DATAPACKET", "SELECT * FROM patient");
    FAIL() << "no exception for a malformed delta";
  } catch (const RequestError& error) {
    EXPECT_TRUE(
        std::string(error.what())
            .starts_with("The delta cannot be read: The data packet is not well-formed XML"))
        << error.what();
  }
}

// A join whose tables share column names: the delta's fields are told apart by their attribute
// names, and only the target table's own columns are written.
TEST_F(DeltaApply, RepeatedColumnNamesOfAJoinAreToldApart) {
  db.Exec(
      "CREATE TABLE ward (patient_id INT PRIMARY KEY, name VARCHAR(10));"
      "INSERT INTO ward VALUES (1, 'Ward A'), (2, 'Ward B')");
  const std::string sql =
      "SELECT p.id, p.name, w.name FROM patient p JOIN ward w ON w.patient_id = p.id ORDER BY p.id";
  auto delta = Fetch(sql);
  delta.Modify(0, {{"name_1", "Ward Z"}});                        // only the joined table's name
  delta.Modify(1, {{"name", "Malee K."}, {"name_1", "Ward Y"}});  // both
  EXPECT_EQ(RequestUpdateDelta(delta.Build(), sql), 0) << log.Dump();
  EXPECT_EQ(db.Query("SELECT id, name FROM patient WHERE id <= 2 ORDER BY id"),
            (std::vector<Row>{{"1", "Somchai"}, {"2", "Malee K."}}));
  EXPECT_EQ(db.Query("SELECT name FROM ward ORDER BY patient_id"),
            (std::vector<Row>{{"Ward A"}, {"Ward B"}}));
  EXPECT_EQ(Lines("Found update error"), 0u) << log.Dump();
}

// Client libraries that keep only attrname (Free Pascal's TBufDataset) send fields without
// fieldname; a changed field that matches no column fails its row instead of vanishing.
TEST_F(DeltaApply, FieldsNamedOnlyByAttrnameAreMatchedAndUnknownChangesFail) {
  db.Exec(
      "CREATE TABLE visit (id INT PRIMARY KEY, `my col` VARCHAR(10));"
      "INSERT INTO visit VALUES (1, 'one'), (2, 'two')");
  auto delta = Fetch("SELECT id, `my col` FROM visit");
  delta.Modify(0, {{"my col", "uno"}});
  std::string packet = delta.Build();
  const std::string fieldname = " fieldname=\"my col\"";
  ASSERT_NE(packet.find(fieldname), std::string::npos) << packet;
  packet.erase(packet.find(fieldname), fieldname.size());
  EXPECT_EQ(RequestUpdateDelta(packet, "SELECT id, `my col` FROM visit"), 0) << log.Dump();
  EXPECT_EQ(db.Query("SELECT `my col` FROM visit WHERE id = 1")[0][0], "uno");

  // The same edit against an SQL without the column: the row fails and says which field.
  EXPECT_EQ(RequestUpdateDelta(packet, "SELECT id FROM visit"), 1);
  EXPECT_NE(log.Dump().find("Field \"my_col\" of the delta matches no column of the SQL's "
                            "result, so its change cannot be written; nothing was changed"),
            std::string::npos)
      << log.Dump();
}

// Every column type, written and compared in its own type: values at their limits go in by an
// insert, are located by all of them for a modify, and are written back by the modify.
TEST_F(DeltaApply, EveryColumnTypeIsWrittenAndComparedInItsOwnType) {
  db.Exec(
      "CREATE TABLE typed (id INT PRIMARY KEY, flag BIT(1), bits BIT(5), b64 BIT(64),"
      " tiny TINYINT UNSIGNED, small SMALLINT, big BIGINT, ubig BIGINT UNSIGNED,"
      " amount DECIMAL(20,6), f FLOAT, d DOUBLE, dt DATE, ts DATETIME(3), stamp TIMESTAMP(3) NULL,"
      " tm TIME(3), yr YEAR, bin VARBINARY(8), e ENUM('a','b'), txt VARCHAR(20), memo TEXT)");
  const std::string sql = "SELECT * FROM typed";
  const std::string check =
      "SELECT id, flag + 0, bits + 0, b64 + 0, tiny, small, big, ubig, amount, f, d, dt, ts, stamp,"
      " tm, yr, HEX(bin), e, txt, memo FROM typed ORDER BY id";

  auto inserts = Fetch(sql);
  inserts.Insert({{"id", "1"},
                  {"flag", "1"},
                  {"bits", "31"},
                  {"b64", "18446744073709551615"},
                  {"tiny", "255"},
                  {"small", "-32768"},
                  {"big", "-9223372036854775808"},
                  {"ubig", "18446744073709551615"},
                  {"amount", "-99999999999999.999999"},
                  {"f", "1.2345678"},
                  {"d", "0.30000000000000004"},
                  {"dt", "99991231"},
                  {"ts", "20261216T21:05:09123"},
                  {"stamp", "20380119T03:14:07999"},
                  {"tm", "23:59:59999"},
                  {"yr", "2155"},
                  {"bin", "AP8A/w=="},
                  {"e", "b"},
                  {"txt", "สมชาย"},
                  {"memo", "line1\r\nline2"}});
  ASSERT_EQ(RequestUpdateDelta(inserts.Build(), sql), 0) << log.Dump();
  EXPECT_EQ(db.Query(check), (std::vector<Row>{{"1",
                                                "1",
                                                "31",
                                                "18446744073709551615",
                                                "255",
                                                "-32768",
                                                "-9223372036854775808",
                                                "18446744073709551615",
                                                "-99999999999999.999999",
                                                "1.23457",
                                                "0.30000000000000004",
                                                "9999-12-31",
                                                "2026-12-16 21:05:09.123",
                                                "2038-01-19 03:14:07.999",
                                                "23:59:59.999",
                                                "2155",
                                                "00FF00FF",
                                                "b",
                                                "สมชาย",
                                                "line1\r\nline2"}}));

  // Every value (the FLOAT as the packet shows it, with six digits) identifies the row.
  auto edits = Fetch(sql);
  edits.Modify(0, {{"flag", "0"},
                   {"bits", "5"},
                   {"b64", "0"},
                   {"tiny", "0"},
                   {"small", "32767"},
                   {"big", "9223372036854775807"},
                   {"ubig", "0"},
                   {"amount", "0.000001"},
                   {"f", "-3.5"},
                   {"d", "1e-300"},
                   {"dt", "10000101"},
                   {"ts", "19700101T00:00:00000"},
                   {"stamp", "19700101T07:00:01000"},
                   {"tm", "00:00:00001"},
                   {"yr", "1901"},
                   {"bin", ""},
                   {"e", "a"},
                   {"txt", ""},
                   {"memo", "x"}});
  ASSERT_EQ(RequestUpdateDelta(edits.Build(), sql), 0) << log.Dump();
  EXPECT_EQ(Lines("Found update error"), 0u) << "the first attempt found the row\n" << log.Dump();
  EXPECT_EQ(db.Query(check), (std::vector<Row>{{"1",
                                                "0",
                                                "5",
                                                "0",
                                                "0",
                                                "32767",
                                                "9223372036854775807",
                                                "0",
                                                "0.000001",
                                                "-3.5",
                                                "1e-300",
                                                "1000-01-01",
                                                "1970-01-01 00:00:00.000",
                                                "1970-01-01 07:00:01.000",
                                                "00:00:00.001",
                                                "1901",
                                                "",
                                                "a",
                                                "",
                                                "x"}}));

  // A delete compares every column too.
  auto deletes = Fetch(sql);
  deletes.Delete(0);
  ASSERT_EQ(RequestUpdateDelta(deletes.Build(), sql), 0) << log.Dump();
  EXPECT_TRUE(db.Query(check).empty());
}

// Control characters travel in packets as characters that every XML parser accepts, and come
// back in a delta as the same bytes.
TEST_F(DeltaApply, ControlCharactersInTextTravelBothWays) {
  std::string controls;
  for (char c = 1; c < 0x20; ++c) controls.push_back(c);
  db.Exec("INSERT INTO patient (id, note) VALUES (9, CONCAT('a', " + std::string("UNHEX('") +
          "0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F" + "')))");
  const std::string sql = "SELECT id, note FROM patient WHERE id = 9";
  const auto fetched = RequestDataSet(sql);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->find("&#1;"), std::string::npos) << "no reference XML 1.0 forbids";
  EXPECT_EQ(ReadDataPacket(*fetched).rows.at(0).values.at(1), "a" + controls);

  auto delta = DeltaBuilder(ReadDataPacket(*fetched));
  delta.Modify(0, {{"note", controls + "b"}});
  EXPECT_EQ(RequestUpdateDelta(delta.Build(), sql), 0) << log.Dump();
  EXPECT_EQ(db.Query("SELECT note FROM patient WHERE id = 9")[0][0], controls + "b");
}

// Values the packet cannot show exactly: digits below the millisecond, zero dates, times beyond
// a day, FLOATs beyond six digits and text with characters that TIS-620 lacks. In a table without
// a key the first attempt is the only way to find the row.
TEST_F(DeltaApply, RowsWithValuesThePacketCannotShowExactlyAreStillFound) {
  db.Exec(
      "SET SESSION sql_mode = '';"
      "CREATE TABLE reading (note VARCHAR(10), taken DATETIME(6), span TIME(6), long_span TIME,"
      " stamp TIMESTAMP(6) NULL, zero_day DATE, f FLOAT, label VARCHAR(10) CHARACTER SET utf8mb4)"
      " ENGINE=InnoDB;"
      "INSERT INTO reading VALUES ('a', '2026-01-01 12:00:00.123456', '01:02:03.456789',"
      " '100:00:00', '2026-01-01 12:00:00.654321', '0000-00-00', 16777217, 'x€y'),"
      " ('b', '2026-01-01 12:00:00.123456', '01:02:03.456789', '-01:00:00',"
      " '2026-01-01 12:00:00.654321', '2026-12-00', 1.2345678, 'x€y')");
  const std::string sql = "SELECT * FROM reading ORDER BY note";
  auto delta = Fetch(sql);
  delta.Modify(0, {{"note", "a2"}});
  delta.Delete(1);
  EXPECT_EQ(RequestUpdateDelta(delta.Build(), sql), 0) << log.Dump();
  EXPECT_EQ(Lines("Found update error"), 0u) << log.Dump();
  EXPECT_EQ(
      db.Query("SELECT note, taken, long_span, zero_day, label FROM reading"),
      (std::vector<Row>{{"a2", "2026-01-01 12:00:00.123456", "100:00:00", "0000-00-00", "x€y"}}));
}

TEST_F(DeltaApply, ARowThatOnlyAnUnshownValueTellsApartFailsNamingTheColumn) {
  db.Exec(
      "CREATE TABLE reading (note VARCHAR(10), taken DATETIME(6),"
      " label VARCHAR(10) CHARACTER SET utf8mb4);"
      "INSERT INTO reading VALUES ('a', '2026-01-01 12:00:00.123456', 'x'),"
      " ('a', '2026-01-01 12:00:00.123999', 'x'), ('b', '2026-01-01 12:00:00', 'y€'),"
      " ('b', '2026-01-01 12:00:00', 'y£')");
  const std::string sql = "SELECT note, taken, label FROM reading ORDER BY note, taken, label";
  auto delta = Fetch(sql);
  delta.Modify(0, {{"note", "changed"}});
  delta.Modify(2, {{"note", "changed"}});
  EXPECT_EQ(RequestUpdateDelta(delta.Build(), sql), 2);
  EXPECT_EQ(db.Query("SELECT COUNT(*) FROM reading WHERE note = 'changed'")[0][0], "0");
  EXPECT_NE(log.Dump().find("The row matches more than one row of table \"reading\" once column "
                            "\"taken\" (the rows of the SQL that the row matches differ there in "
                            "what the packet does not show) is left out of the comparison; "
                            "nothing was changed (delta row 1)"),
            std::string::npos)
      << log.Dump();
  EXPECT_NE(log.Dump().find("once column \"label\" (its text may hold characters that TIS-620 "
                            "lacks, which reach the gateway as \"?\") is left out"),
            std::string::npos)
      << log.Dump();
}

// A value larger than the server takes in one statement would make it drop the link and lose the
// whole attempt: that row alone fails, before it is sent.
TEST_F(DeltaApply, AValueTooLargeForTheServerFailsOnlyItsRow) {
  const auto limit = RequestDataSet("SELECT @@max_allowed_packet AS m");
  ASSERT_TRUE(limit);
  const auto fetched = ReadDataPacket(*limit);
  const size_t max_packet = std::stoull(fetched.rows.at(0).values.at(0).value());
  auto delta = Fetch("SELECT * FROM patient");
  std::string photo;
  AppendBase64(photo, std::string(max_packet + 1, '\x5A'));
  delta.Insert({{"id", "4"}, {"photo", photo}});
  delta.Modify(0, {{"name", "still written"}});
  EXPECT_EQ(RequestUpdateDelta(delta.Build(), "SELECT * FROM patient"), 1) << log.Dump();
  EXPECT_EQ(Patients()[0][1], "still written");
  EXPECT_EQ(Patients().size(), 3u);
  EXPECT_NE(
      log.Dump().find("more than the server accepts in one statement (max_allowed_packet is " +
                      std::to_string(max_packet) + " bytes), so the row was not sent"),
      std::string::npos)
      << log.Dump().substr(0, 4000);
}

// A lock wait timeout (or a deadlock) rolls the attempt back; the attempt is tried again a few
// times, and when it never succeeds every unwritten row counts as failed, never as applied.
TEST_F(DeltaApply, AnAttemptThatTimesOutOnALockIsTriedAgainAndNeverReportedAsApplied) {
  EXPECT_FALSE(RequestDataSet("SET SESSION innodb_lock_wait_timeout = 1"));
  const auto lock_wait_lines = [&] {
    return Lines("DSP.ApplyUpdates Error : Lock wait timeout exceeded");
  };
  for (const bool released : {true, false}) {
    db.Exec("START TRANSACTION; SELECT * FROM patient WHERE id = 2 FOR UPDATE");
    auto delta = Fetch("SELECT id, name FROM patient");
    delta.Modify(0, {{"name", released ? "one" : "never"}});
    delta.Modify(1, {{"name", released ? "two" : "never"}});
    const size_t before = lock_wait_lines();
    auto applying = std::async(std::launch::async, [&] {
      return RequestUpdateDelta(delta.Build(), "SELECT id, name FROM patient");
    });
    if (released) {
      // The other transaction ends once the first try has timed out.
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      while (lock_wait_lines() == before && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
      }
      db.Exec("COMMIT");
      EXPECT_EQ(applying.get(), 0) << log.Dump();
      EXPECT_EQ(lock_wait_lines(), before + 1);
      EXPECT_EQ(db.Query("SELECT name FROM patient WHERE id <= 2 ORDER BY id"),
                (std::vector<Row>{{"one"}, {"two"}}));
    } else {
      EXPECT_EQ(applying.get(), 2) << log.Dump();
      db.Exec("COMMIT");
      // Three tries in each attempt; the first row, written before the timeout, was rolled back.
      EXPECT_EQ(lock_wait_lines(), before + 6) << log.Dump();
      EXPECT_EQ(db.Query("SELECT name FROM patient WHERE id <= 2 ORDER BY id"),
                (std::vector<Row>{{"one"}, {"two"}}));
    }
  }
  EXPECT_NE(
      log.Dump().find("Lock wait timeout exceeded; try restarting transaction (trying again)"),
      std::string::npos)
      << log.Dump();
}

// A link that dies in the middle of an apply: nothing was committed, so every changed row counts
// as failed, and the next request reconnects.
TEST_F(DeltaApply, ALinkLostDuringAnApplyReportsEveryUnwrittenRow) {
  const auto id = RequestDataSet("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(id);
  const std::string connection_id = ReadDataPacket(*id).rows.at(0).values.at(0).value();
  db.Exec("START TRANSACTION; SELECT * FROM patient WHERE id = 2 FOR UPDATE");
  auto delta = Fetch("SELECT id, name FROM patient");
  delta.Modify(0, {{"name", "lost"}});
  delta.Modify(1, {{"name", "lost"}});
  auto applying = std::async(std::launch::async, [&] {
    return RequestUpdateDelta(delta.Build(), "SELECT id, name FROM patient");
  });
  // Wait until the apply runs its statements (blocked on the locked row), then end its link.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (db.Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                  connection_id + " AND INFO LIKE 'UPDATE%'")[0][0] == "0" &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  db.Exec("KILL " + connection_id);
  EXPECT_EQ(applying.get(), 2) << log.Dump();
  db.Exec("COMMIT");
  EXPECT_EQ(db.Query("SELECT name FROM patient WHERE id <= 2 ORDER BY id"),
            (std::vector<Row>{{"Somchai"}, {"Malee"}}));
  EXPECT_TRUE(RequestDataSet("SELECT 1 AS one")) << "the next request reconnects";
}

// Prepared statements are a server-wide resource: an apply keeps only a few at a time and closes
// them all at its end.
TEST_F(DeltaApply, PreparedStatementsStayFewAndAreClosedAtTheEnd) {
  const auto statement_counts = [&] {
    const auto packet = RequestDataSet(
        "SHOW SESSION STATUS WHERE Variable_name IN ('Com_stmt_prepare', 'Com_stmt_close')");
    std::map<std::string, long> counts;
    for (const auto& row : ReadDataPacket(packet.value()).rows) {
      counts[row.values.at(0).value()] = std::stol(row.values.at(1).value());
    }
    return counts;
  };
  // Inserts that leave different columns NULL make a different statement each.
  auto delta = Fetch("SELECT * FROM patient");
  const char* optional[] = {"name", "fee", "born", "note", "photo", "weight"};
  for (int pattern = 0; pattern < 64; ++pattern) {
    DeltaBuilder::Values values = {{"id", std::to_string(100 + pattern)}};
    for (int column = 0; column < 6; ++column) {
      if ((pattern & (1 << column)) != 0) values[optional[column]] = "1";
    }
    values["born"] =
        values.contains("born") ? std::optional<std::string>("20260101") : std::nullopt;
    values["photo"] = values.contains("photo") ? std::optional<std::string>("AQ==") : std::nullopt;
    delta.Insert(values);
  }
  const auto before = statement_counts();
  EXPECT_EQ(RequestUpdateDelta(delta.Build(), "SELECT * FROM patient"), 0) << log.Dump();
  const auto after = statement_counts();
  EXPECT_EQ(db.Query("SELECT COUNT(*) FROM patient")[0][0], "67");
  const long prepared = after.at("Com_stmt_prepare") - before.at("Com_stmt_prepare");
  EXPECT_EQ(prepared, 64) << "one statement per shape of insert";
  EXPECT_EQ(after.at("Com_stmt_close") - before.at("Com_stmt_close"), prepared);

  // At most a few are open at once: a cache of two on a real link closes the oldest.
  MySQLConnection& link = *GlobalMyQueryFetchThreadConnection();
  std::lock_guard lock(GlobalQueryLock());
  const auto open_now = [&] {
    MySQLQuery query(link);
    query.SQL =
        "SELECT SUM(IF(Variable_name = 'Com_stmt_prepare', Variable_value, -Variable_value))"
        " FROM information_schema.SESSION_STATUS"
        " WHERE Variable_name IN ('Com_stmt_prepare', 'Com_stmt_close')";
    const ResultHandle result = query.Open();
    return std::stol(mysql_fetch_row(result.get())[0]);
  };
  const long open_before = open_now();
  {
    PreparedStatementCache cache(link.Link(), 2);
    for (int n = 0; n < 5; ++n) cache.Get("SELECT " + std::to_string(n));
    cache.Get("SELECT 4");
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(open_now() - open_before, 2);
  }
  EXPECT_EQ(open_now() - open_before, 0);
}

}  // namespace
}  // namespace zem
