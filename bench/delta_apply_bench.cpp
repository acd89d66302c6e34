// delta_apply_bench: what applying a client's delta costs over sending the same updates directly.
//
// One run times, interleaved and several times each,
//   (a) RequestUpdateDelta with a delta that modifies every row of a table (the request gate, the
//       worker, the client's SQL fetched, the delta read, each row located and updated by all its
//       old values in one transaction), and
//   (b) the same UPDATE of every row sent directly as one prepared statement, executed once per
//       row, identified by its key, in one transaction,
// and reports the medians. Before each timed run the table is reset and, for (a), the delta is
// built from a fresh fetch, outside the timing.
//
// The table bench_delta_<rows> lives in the ZEM_TEST_DB_NAME database.

#include <mysql.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_server.h"
#include "client/delta_builder.h"
#include "packet/data_packet_reader.h"
#include "query/request_gate.h"

namespace zem {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTimeGoalRatio = 1.5;

void ResetTable(Link& link, const std::string& table, int rows) {
  link.Exec("CREATE TABLE IF NOT EXISTS " + table +
            " (id INT PRIMARY KEY, name VARCHAR(40), qty INT, price DECIMAL(10,2),"
            " updated DATETIME) ENGINE=InnoDB");
  link.Exec("TRUNCATE " + table);
  link.Exec("INSERT INTO " + table +
            " SELECT seq, CONCAT('item ', seq), seq % 100, seq / 7,"
            " '2026-12-16 08:00:00' + INTERVAL seq SECOND FROM seq_1_to_" +
            std::to_string(rows));
}

// The new qty of row id: a change to every row.
std::string NewQuantity(int id) { return std::to_string(id % 100 + 1000); }

double TimeDeltaApply(Link& link, const std::string& table, int rows) {
  ResetTable(link, table, rows);
  const std::string sql = "SELECT * FROM " + table;
  const auto fetched = RequestDataSet(sql);
  DeltaBuilder builder(ReadDataPacket(fetched.value()));
  for (int row = 0; row < rows; ++row) builder.Modify(row, {{"qty", NewQuantity(row + 1)}});
  const DataPacket delta = builder.Build();

  const auto start = Clock::now();
  const int failed = RequestUpdateDelta(delta, sql);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed != 0) throw std::runtime_error(std::to_string(failed) + " delta rows failed");
  return seconds;
}

double TimeDirectUpdates(Link& link, const std::string& table, int rows) {
  ResetTable(link, table, rows);
  const auto start = Clock::now();
  link.Exec("START TRANSACTION");
  MYSQL_STMT* statement = mysql_stmt_init(link.get());
  const std::string sql = "UPDATE " + table + " SET qty = ? WHERE id = ?";
  if (mysql_stmt_prepare(statement, sql.data(), sql.size()) != 0) {
    throw std::runtime_error(mysql_stmt_error(statement));
  }
  for (int id = 1; id <= rows; ++id) {
    // Values go as text, as the delta applier sends them.
    std::string quantity = NewQuantity(id);
    std::string key = std::to_string(id);
    MYSQL_BIND binds[2] = {};
    binds[0].buffer_type = MYSQL_TYPE_STRING;
    binds[0].buffer = quantity.data();
    binds[0].buffer_length = quantity.size();
    binds[1].buffer_type = MYSQL_TYPE_STRING;
    binds[1].buffer = key.data();
    binds[1].buffer_length = key.size();
    if (mysql_stmt_bind_param(statement, binds) != 0 || mysql_stmt_execute(statement) != 0 ||
        mysql_stmt_affected_rows(statement) != 1) {
      throw std::runtime_error(std::string("direct update failed: ") + mysql_stmt_error(statement));
    }
  }
  mysql_stmt_close(statement);
  link.Exec("COMMIT");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
}  // namespace zem

int main(int argc, char** argv) {
  using namespace zem;
  CLI::App app{
      "Times applying a delta that modifies every row of a table against sending the "
      "same UPDATE statements directly. Needs the ZEM_TEST_DB_* environment of "
      "scripts/test-db.sh (bench/run.sh sets it up)."};
  int rows = 10000;
  int repetitions = 5;
  app.add_option("--rows", rows, "rows modified by the delta")->check(CLI::Range(1, 1000000));
  app.add_option("--repetitions", repetitions, "timed runs of each side")
      ->check(CLI::Range(1, 100));
  CLI11_PARSE(app, argc, argv);

  try {
    const Server server = ServerFromEnvironment();
    UseWorkerConnection(server);
    Link link(server, "utf8mb4");
    const std::string table = "bench_delta_" + std::to_string(rows);
    std::vector<double> applied;
    std::vector<double> direct;
    for (int run = 0; run < repetitions; ++run) {
      applied.push_back(TimeDeltaApply(link, table, rows));
      direct.push_back(TimeDirectUpdates(link, table, rows));
      std::printf("run %d: delta apply %.3f s, direct updates %.3f s\n", run + 1, applied.back(),
                  direct.back());
    }
    const double ratio = Median(applied) / Median(direct);
    const std::string heading = "median of " + std::to_string(repetitions) + " runs";
    std::printf("\n%-28s %10s\n", heading.c_str(), "seconds");
    std::printf("%-28s %10.3f\n", "delta apply", Median(applied));
    std::printf("%-28s %10.3f\n", "direct prepared updates", Median(direct));
    std::printf("%-28s %10.2fx  goal <= %.1fx: %s\n", "ratio", ratio, kTimeGoalRatio,
                ratio <= kTimeGoalRatio ? "PASS" : "MISS");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "delta_apply_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
