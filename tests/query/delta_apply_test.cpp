// Applying client deltas against the real test server: fetch, edit, apply, then check the table.
#include <gtest/gtest.h>

#include "client/delta_builder.h"
#include "packet/data_packet_reader.h"
#include "query/request_gate.h"
#include "support/log_capture.h"
#include "support/test_database.h"

namespace zem {
namespace {

using test::Row;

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

TEST_F(DeltaApply, RowsThatDoNotIdentifyOneRowFailAndChangeNothing) {
  db.Exec(
      "CREATE TABLE tally (label VARCHAR(10), n INT);"
      "INSERT INTO tally VALUES ('twin', 1), ('twin', 1), ('solo', 5)");
  auto delta = Fetch("SELECT label, n FROM tally");
  delta.Modify(0, {{"n", "2"}});
  delta.Modify(2, {{"n", "6"}});
  delta.Insert({{"label", "new"}, {"n", "1"}});
  // The twin matches two rows by all values, and the table has no key for the second attempt.
  // The insert, applied by the first attempt, is not inserted again by the second.
  EXPECT_EQ(RequestUpdateDelta(delta.Build(), "SELECT label, n FROM tally"), 1);
  EXPECT_EQ(db.Query("SELECT label, n FROM tally ORDER BY label, n"),
            (std::vector<Row>{{"new", "1"}, {"solo", "6"}, {"twin", "1"}, {"twin", "1"}}));
  EXPECT_NE(log.Dump().find("has no primary-key column among the columns of the SQL"),
            std::string::npos)
      << log.Dump();
}

TEST_F(DeltaApply, DeltasThatCannotApplySayWhy) {
  auto delta = Fetch("SELECT * FROM patient");
  delta.Modify(0, {{"name", "never written"}});
  const DataPacket edits = delta.Build();

  struct Case {
    const char* name;
    DataPacket delta;
    std::string sql;
    int result;
    std::string logged;  // start of the "DSP.ApplyUpdates Error : " line; empty for none
  };
  const Case cases[] = {
      {"SQL that does not open", edits, "SELECT * FROM nowhere", 0,
       "DSP.ApplyUpdates Error : Table '" + db.name() + ".nowhere' doesn't exist"},
      {"malformed delta", "<DATAPACKET", "SELECT * FROM patient", 0,
       "DSP.ApplyUpdates Error : The data packet is not well-formed XML"},
      {"SQL whose rows come from no table", edits, "SELECT 1 AS id", 1, ""},
      {"SQL that shares no column with the delta", edits, "SELECT id AS other FROM patient", 1, ""},
  };
  for (const Case& c : cases) {
    const size_t before = Lines("DSP.ApplyUpdates Error : ");
    EXPECT_EQ(RequestUpdateDelta(c.delta, c.sql), c.result) << c.name;
    const auto lines = log.StartingWith("DSP.ApplyUpdates Error : ");
    ASSERT_EQ(lines.size(), before + (c.logged.empty() ? 0 : 1)) << c.name << "\n" << log.Dump();
    if (!c.logged.empty()) {
      EXPECT_TRUE(lines.back().text.starts_with(c.logged)) << lines.back().text;
    }
  }
  EXPECT_EQ(Patients()[0][1], "Somchai");
  EXPECT_EQ(Lines("Found update error"), 2u) << "only the cases with failed rows retry\n"
                                             << log.Dump();
  EXPECT_NE(log.Dump().find("None of the delta's fields is a column of table \"patient\""),
            std::string::npos);
  EXPECT_NE(log.Dump().find("The rows of this SQL come from no table, so they cannot be written "
                            "back (delta row 1)"),
            std::string::npos);
}

}  // namespace
}  // namespace zem
