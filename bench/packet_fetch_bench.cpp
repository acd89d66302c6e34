// packet_fetch_bench: what packing a query result into a data packet costs over just reading it.
//
// One run times, interleaved and several times each,
//   (a) a bare Connector/C loop on a tis620 link: SELECT * with mysql_use_result, every row read
//       and dropped, and
//   (b) the same statement run by the query worker (TMyQueryFetchThread) into a DataPacket, as a
//       client request runs it,
// and reports the medians of wall time and of process CPU time. The peak memory of (b) is taken in
// a child process (this program run again with --mode=packet) that does one packet build and
// nothing else, so the table fill and the timing runs do not raise its high-water mark. A
// --mode=plain child gives the baseline. docs/performance.md has the figures.
//
// The table bench_packet_<rows> (with a _tis620 suffix when stored as TIS-620) lives in the
// ZEM_TEST_DB_NAME database and is kept between runs.

#include <mysql.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "bench_server.h"
#include "child_process.h"
#include "logging/log.h"
#include "packet/data_packet.h"
#include "packet_table.h"
#include "query/connection_settings.h"
#include "query/query_fetch_thread.h"
#include "query/request_gate.h"

namespace zem {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kTimeGoalRatio = 1.5;
constexpr double kMemoryGoalFactor = 2.0;
constexpr double kMemoryGoalSlackBytes = 32 * kMiB;
// The worker retries a lost server for ever; the benchmark gives up instead of hanging.
constexpr auto kWorkerDeadline = std::chrono::minutes(5);
// Polling the worker's flags adds at most this much to a run of a few hundred milliseconds.
constexpr auto kWorkerPoll = std::chrono::milliseconds(1);

struct Options {
  int rows = 100000;
  int repetitions = 7;
  std::string mode = "both";
  bool refill = false;
  std::string table_charset = "utf8mb4";
};

std::string TableName(const Options& options) {
  return PacketTableName(options.rows, options.table_charset);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of all threads of this process: with the server on the same machine, wall time mostly
// shows the server, while this shows what the client side itself costs.
double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;
  std::size_t rows = 0;
  DataPacket packet;  // empty for the plain fetch
};

// (a): every row read from the server and dropped, nothing converted.
Run PlainFetch(MYSQL* link, const std::string& sql) {
  Run run;
  const double cpu_start = ProcessCpuSeconds();
  const auto start = Clock::now();
  if (mysql_real_query(link, sql.data(), sql.size()) != 0) {
    throw std::runtime_error(std::string("plain fetch: ") + mysql_error(link));
  }
  MYSQL_RES* result = mysql_use_result(link);
  if (result == nullptr) throw std::runtime_error(std::string("plain fetch: ") + mysql_error(link));
  while (mysql_fetch_row(result) != nullptr) ++run.rows;
  const std::string error = mysql_errno(link) != 0 ? mysql_error(link) : "";
  mysql_free_result(result);
  run.seconds = SecondsSince(start);
  run.cpu_seconds = ProcessCpuSeconds() - cpu_start;
  if (!error.empty()) throw std::runtime_error("plain fetch: " + error);
  return run;
}

// (b): the worker runs the statement on the shared connection and leaves the packet.
Run PacketBuild(const std::string& sql) {
  std::lock_guard lock(GlobalQueryLock());  // the worker's condition for using the connection
  Run run;
  const double cpu_start = ProcessCpuSeconds();
  const auto start = Clock::now();
  TMyQueryFetchThread worker;
  worker.SetSQL(sql);
  worker.Start();
  while (!worker.OpenOK() && !worker.TransactionSQLError()) {
    if (Clock::now() - start > kWorkerDeadline) {
      std::fprintf(stderr, "packet build: no answer from the worker within %d minutes\n",
                   static_cast<int>(kWorkerDeadline.count()));
      std::_Exit(1);  // the worker thread cannot be stopped, so do not wait for it
    }
    std::this_thread::sleep_for(kWorkerPoll);
  }
  if (worker.TransactionSQLError()) {
    worker.Terminate();
    throw std::runtime_error("packet build: " + worker.LastMySQLErrorMessage());
  }
  std::optional<DataPacket> packet = worker.TakeSQLDATa();
  run.seconds = SecondsSince(start);
  run.cpu_seconds = ProcessCpuSeconds() - cpu_start;
  worker.Terminate();
  if (!packet) throw std::runtime_error("packet build: the worker left no packet");
  run.packet = std::move(*packet);
  return run;
}

// Rows in a packet: each is a "<ROW" element besides the one "<ROWDATA>".
std::size_t CountPacketRows(std::string_view packet) {
  std::size_t count = 0;
  for (std::size_t at = packet.find("<ROW"); at != std::string_view::npos;
       at = packet.find("<ROW", at + 4)) {
    ++count;
  }
  return count == 0 ? 0 : count - 1;
}

void CheckPacket(const Run& run, int rows) {
  if (run.packet.size() < 13 ||
      std::string_view(run.packet).substr(run.packet.size() - 13) != "</DATAPACKET>") {
    throw std::runtime_error("packet build: the packet is not complete");
  }
  const std::size_t packed = CountPacketRows(run.packet);
  if (packed != static_cast<std::size_t>(rows)) {
    throw std::runtime_error("packet build: " + std::to_string(packed) + " rows packed, " +
                             std::to_string(rows) + " expected");
  }
}

// --mode=plain or --mode=packet: one run and nothing else, reported on one line for the parent.
int RunSingle(const Options& options, const Server& server) {
  const std::string sql = "SELECT * FROM `" + TableName(options) + "`";
  const std::size_t start_rss = PeakRssBytes().value_or(0);
  Run run;
  if (options.mode == "packet") {
    UseWorkerConnection(server);
    run = PacketBuild(sql);
    CheckPacket(run, options.rows);
    run.rows = static_cast<std::size_t>(options.rows);
  } else {
    Link link(server, "tis620");
    run = PlainFetch(link.get(), sql);
  }
  std::printf(
      "result rows=%zu seconds=%.6f packet_bytes=%zu start_rss_bytes=%zu "
      "peak_rss_bytes=%zu\n",
      run.rows, run.seconds, run.packet.size(), start_rss, PeakRssBytes().value_or(0));
  return 0;
}

struct ChildResult {
  std::size_t rows = 0;
  double seconds = 0;
  std::size_t packet_bytes = 0;
  std::size_t start_rss_bytes = 0;
  std::size_t peak_rss_bytes = 0;
};

// Runs this program again in the given mode and reads its result line. The child's stderr is
// left on ours, so its error message shows when it fails.
std::optional<ChildResult> RunChild(const Options& options, const std::string& mode) {
  std::fflush(stdout);
  Finished child;
  try {
    child = RunToEnd({"/proc/self/exe", "--mode=" + mode, "--rows=" + std::to_string(options.rows),
                      "--table-charset=" + options.table_charset},
                     Output::kCapture);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!child.ok()) return std::nullopt;
  const std::size_t at = child.output.find("result ");
  if (at == std::string::npos) return std::nullopt;
  ChildResult result;
  if (std::sscanf(child.output.c_str() + at,
                  "result rows=%zu seconds=%lf packet_bytes=%zu start_rss_bytes=%zu "
                  "peak_rss_bytes=%zu",
                  &result.rows, &result.seconds, &result.packet_bytes, &result.start_rss_bytes,
                  &result.peak_rss_bytes) != 5) {
    return std::nullopt;
  }
  return result;
}

int RunComparison(const Options& options, const Server& server) {
  const std::string table = TableName(options);
  const std::string sql = "SELECT * FROM `" + table + "`";
  std::printf("packet_fetch_bench: %s, %d rows x 10 columns (%s table), %d repetitions\n",
              sql.c_str(), options.rows, options.table_charset.c_str(), options.repetitions);
  std::printf("machine: %u cores, %s; client library %s\n", std::thread::hardware_concurrency(),
              CpuModel().c_str(), mysql_get_client_info());
  EnsurePacketTable(server, options.rows, options.table_charset, options.refill);

  // Memory first, while this process holds no database link a child could inherit.
  std::printf("measuring peak memory in child processes ...\n");
  const std::optional<ChildResult> packet_child = RunChild(options, "packet");
  const std::optional<ChildResult> plain_child = RunChild(options, "plain");

  UseWorkerConnection(server);
  Link plain_link(server, "tis620");
  std::printf("server %s\n", mysql_get_server_info(plain_link.get()));

  // One untimed round warms the server's buffers and opens the worker's shared connection.
  const Run plain_warmup = PlainFetch(plain_link.get(), sql);
  if (plain_warmup.rows != static_cast<std::size_t>(options.rows)) {
    throw std::runtime_error("plain fetch: " + std::to_string(plain_warmup.rows) + " rows read, " +
                             std::to_string(options.rows) + " expected");
  }
  std::size_t packet_bytes = 0;
  {
    const Run packet_warmup = PacketBuild(sql);
    CheckPacket(packet_warmup, options.rows);
    packet_bytes = packet_warmup.packet.size();
  }

  // Interleaved, and the order swapped every round, so drift of the machine hits both alike.
  std::vector<double> plain_seconds;
  std::vector<double> packet_seconds;
  std::vector<double> plain_cpu;
  std::vector<double> packet_cpu;
  for (int round = 0; round < options.repetitions; ++round) {
    for (int step = 0; step < 2; ++step) {
      if ((round + step) % 2 == 0) {
        const Run run = PlainFetch(plain_link.get(), sql);
        plain_seconds.push_back(run.seconds);
        plain_cpu.push_back(run.cpu_seconds);
      } else {
        const Run run = PacketBuild(sql);
        packet_seconds.push_back(run.seconds);
        packet_cpu.push_back(run.cpu_seconds);
      }
    }
  }
  const Summary plain = Summarize(plain_seconds);
  const Summary packet = Summarize(packet_seconds);
  const double ratio = packet.median / plain.median;

  const auto print_row = [](const char* label, const Summary& summary) {
    std::printf("%-34s %7.1f ms %7.1f ms %7.1f ms\n", label, summary.median * 1e3,
                summary.min * 1e3, summary.max * 1e3);
  };
  std::printf("\n%-34s %10s %10s %10s\n", "per query", "median", "min", "max");
  print_row("(a) plain fetch, wall time", plain);
  print_row("(b) packet build, wall time", packet);
  print_row("(a) plain fetch, client CPU", Summarize(plain_cpu));
  print_row("(b) packet build, client CPU", Summarize(packet_cpu));
  std::printf("%-34s %7.2f x\n", "ratio (b) / (a)", ratio);
  std::printf("%-34s %7.1f MiB (%zu bytes, %.0f bytes per row)\n", "packet size",
              packet_bytes / kMiB, packet_bytes, static_cast<double>(packet_bytes) / options.rows);
  if (plain_child) {
    std::printf("%-34s %7.1f MiB\n", "peak RSS, plain-fetch-only process",
                plain_child->peak_rss_bytes / kMiB);
  }
  if (packet_child) {
    std::printf("%-34s %7.1f MiB (%.1f MiB at start, build %.1f ms)\n",
                "peak RSS, packet-only process", packet_child->peak_rss_bytes / kMiB,
                packet_child->start_rss_bytes / kMiB, packet_child->seconds * 1e3);
  }

  std::printf("\n%-38s %12s %12s  %s\n", "goal", "measured", "limit", "verdict");
  std::printf("%-38s %10.2f x %10.2f x  %s\n", "packet time <= 1.5 x plain time", ratio,
              kTimeGoalRatio, Verdict(ratio <= kTimeGoalRatio));
  if (packet_child) {
    const double limit =
        kMemoryGoalFactor * static_cast<double>(packet_child->packet_bytes) + kMemoryGoalSlackBytes;
    const double peak = static_cast<double>(packet_child->peak_rss_bytes);
    std::printf("%-38s %8.1f MiB %8.1f MiB  %s\n", "peak RSS <= 2 x packet + 32 MiB", peak / kMiB,
                limit / kMiB, Verdict(peak <= limit));
  } else {
    std::printf("%-38s %12s %12s  %s\n", "peak RSS <= 2 x packet + 32 MiB", "-", "-",
                "NOT MEASURED (the --mode=packet child failed)");
  }
  return 0;
}

}  // namespace
}  // namespace zem

int main(int argc, char** argv) {
  zem::Options options;
  CLI::App app{
      "Times the bare fetch of a 10-column table against the gateway's packet build of the same "
      "rows, and measures the packet build's peak memory in a process of its own.\n"
      "The database server comes from ZEM_TEST_DB_HOST/PORT/USER/PASSWORD/NAME "
      "(see scripts/test-db.sh); bench/run.sh starts one and runs this program."};
  app.add_option("--rows", options.rows, "rows in the benchmark table")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  app.add_option("--repetitions", options.repetitions, "timed runs of each kind")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  app.add_option("--mode", options.mode,
                 "both: the full comparison; plain or packet: one run of that kind only (used "
                 "for the memory figures; the table must exist)")
      ->check(CLI::IsMember({"both", "plain", "packet"}))
      ->capture_default_str();
  app.add_option("--table-charset", options.table_charset,
                 "character set of the table's text columns; with tis620 the server sends the "
                 "stored bytes without converting them")
      ->check(CLI::IsMember({"utf8mb4", "tis620"}))
      ->capture_default_str();
  app.add_flag("--refill", options.refill, "rebuild the table even when it exists");
  CLI11_PARSE(app, argc, argv);

  try {
    const zem::Server server = zem::ServerFromEnvironment();
    if (options.mode == "both") return zem::RunComparison(options, server);
    return zem::RunSingle(options, server);
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "packet_fetch_bench: %s\n", error.what());
    return 1;
  }
}
