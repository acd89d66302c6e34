// gateway_bench: the remote interface measured through the real zem-gateway process, each figure
// beside a reference program that makes the same round trips on the same machine in the same run.
//
//   echo       EchoString calls per second with 1 and 16 connections, a client thread per
//              connection calling back to back through GatewayClient, beside redis-benchmark's
//              PING_MBULK without pipelining (-P 1) against a redis-server of the run's own, with
//              the same connection counts and number of calls;
//   fetch      Kelto_GetDataset of the packet table (bench/packet_table.h), stored as tis620 and
//              as utf8mb4, until the packet is received and inflated, beside `mariadb --xml -e`
//              of the same statement to /dev/null; and the peak memory of a fresh gateway process
//              that serves that packet once;
//   roundtrip  Kelto_GetDataset("SELECT 1") beside a direct Connector/C round trip;
//   crowd      16 clients calling EchoString, then Kelto_GetDataset of a 50-row table, with and
//              without a crowd of 2,000 more connections held at once (1,000 logged in and idle,
//              500 sending a call one byte a second, 500 that never finish their login): calls
//              per second and 99th-percentile latency, and the gateway's resident memory and
//              thread count with the crowd. Not part of "all".
//   tls        echo (1 and 16 connections) and the tis620 fetch through a gateway with [TLS] set
//              beside the same through a plain gateway, certificates made for the run by
//              scripts/make-test-certificates.sh (not part of "all").
//
// Each figure is the median, fastest and slowest of several runs, the two sides alternating,
// with the load average before and after, and PASS or MISS against its goal; the exit status is
// 0 either way. Every gateway runs from a settings file of its own in a scratch folder: a free
// port, its own password, the beacon and the remote log on loopback, [DB] the ZEM_TEST_DB_*
// server. docs/performance.md has the figures.

#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "bench_server.h"
#include "child_process.h"
#include "client/gateway_client.h"
#include "packet_table.h"
#include "remote/compression_filter.h"
#include "remote/envelope.h"
#include "remote/frame.h"

namespace zem {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr char kUser[] = "zem";
constexpr char kPassword[] = "gateway-bench-password";
constexpr std::string_view kEchoText = "PING";
constexpr int kEchoConnections[] = {1, 16};
constexpr int kEchoGoalConnections = 16;
constexpr double kEchoGoalRatio = 0.75;      // gateway calls/s over redis PINGs/s
constexpr double kRoundTripGoalRatio = 2.0;  // gateway latency over direct latency
constexpr double kMemoryGoalSlackBytes = 64 * kMiB;
// Start-up connects to the database before the gateway listens; generous, but bounded.
constexpr auto kStartLimit = std::chrono::seconds(60);

struct Options {
  std::string mode = "all";
  int repetitions = 5;
  int echo_calls = 40000;
  int roundtrip_calls = 2000;
  int rows = 100000;
  bool refill = false;
  int crowd_calls = 4000;
  int crowd_fetches = 1600;
  std::string gateway = ZEM_GATEWAY_PATH;
  std::string redis_server = "redis-server";
  std::string redis_benchmark = "redis-benchmark";
  std::string mariadb = "mariadb";

  // "all" leaves the crowd and TLS out: the crowd takes minutes and many descriptors, TLS
  // needs certificates made for the run.
  bool Runs(const std::string& part) const {
    return mode == part || (mode == "all" && part != "crowd" && part != "tls");
  }
};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A folder of the run's own for settings files and logs, removed at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zem-gateway-bench.XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A port nobody uses now on 127.0.0.1, for TCP (SOCK_STREAM) or UDP (SOCK_DGRAM). The kernel hands
// it out; a server started at once gets it unless another process takes it in between, which
// start-up then reports.
std::uint16_t FreeLoopbackPort(int type = SOCK_STREAM) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot find a free loopback port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// One zem-gateway process under test, from a settings file of its own, its log in the scratch
// folder. Stopped by SIGTERM to its pid when the object goes.
class Gateway {
 public:
  // tls: the client side of a gateway whose settings get tls_section ("[TLS]\n...").
  Gateway(const Options& options, const Server& server, const ScratchFolder& folder,
          const std::string& name, std::optional<TlsClientOptions> tls = std::nullopt,
          const std::string& tls_section = "", const std::string& gateway_extra = "")
      : port_(FreeLoopbackPort()), tls_(std::move(tls)) {
    const std::string settings_path = folder.File(name + ".ini");
    std::ofstream ini(settings_path);
    ini << "[DB]\nIP_ADDRESS=" << server.host << "\nDATABASE=" << server.database
        << "\nUSERNAME=" << server.user << "\nPASSWORD=" << server.password
        << "\nPORT=" << server.port << "\n\n[Gateway]\nPort=" << port_ << "\nUserName=" << kUser
        << "\nPassword=" << kPassword << "\n"
        << gateway_extra
        << "\n[RemoteLog]\nHost=127.0.0.1\n\n[Discovery]\nBroadcastAddress=127.255.255.255"
        // Each gateway a discovery port of its own: two gateways of a run may be up at once.
        << "\nPort=" << FreeLoopbackPort(SOCK_DGRAM) << "\n\n"
        << tls_section;
    ini.close();
    std::filesystem::permissions(
        settings_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{options.gateway, "--headless", "--config", settings_path},
        folder.File(name + ".log"));
    process_->WaitForLog("Gateway listening on port " + std::to_string(port_), kStartLimit);
  }

  std::unique_ptr<GatewayClient> Connect() const {
    GatewayClientOptions client_options;
    client_options.Tls = tls_;
    return std::make_unique<GatewayClient>("127.0.0.1", port_, kUser, kPassword, client_options);
  }
  pid_t pid() const { return process_->pid(); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::optional<TlsClientOptions> tls_;
  std::unique_ptr<BackgroundProcess> process_;
};

// A redis-server of the run's own on a free loopback port, nothing saved to disk.
class Redis {
 public:
  Redis(const Options& options, const ScratchFolder& folder) : port_(FreeLoopbackPort()) {
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{options.redis_server, "--port", std::to_string(port_), "--bind",
                                 "127.0.0.1", "--save", "", "--appendonly", "no", "--daemonize",
                                 "no", "--dir", folder.File("")},
        folder.File("redis.log"));
    process_->WaitForLog("Ready to accept connections", kStartLimit);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<BackgroundProcess> process_;
};

void PrintSectionStart(const std::string& title) {
  std::printf("\n== %s\nload average before: %s\n", title.c_str(), LoadAverage().c_str());
  std::fflush(stdout);
}

void PrintSectionEnd() { std::printf("load average after:  %s\n", LoadAverage().c_str()); }

void PrintSummaryHeader(const char* unit) {
  std::printf("%-46s %11s %11s %11s  (%s)\n", "", "median", "fastest", "slowest", unit);
}

// fastest is the smallest value for times, the largest for rates.
void PrintSummary(const std::string& label, const Summary& summary, double scale,
                  bool larger_is_faster) {
  const double fastest = larger_is_faster ? summary.max : summary.min;
  const double slowest = larger_is_faster ? summary.min : summary.max;
  std::printf("%-46s %11.1f %11.1f %11.1f\n", label.c_str(), summary.median * scale,
              fastest * scale, slowest * scale);
}

// --- echo ------------------------------------------------------------------------------------

// calls EchoString calls spread over connections clients, each on a thread of its own calling
// back to back; calls per second from the moment all are connected until the last answer.
double GatewayEchoRate(const Gateway& gateway, int connections, int calls) {
  std::vector<std::unique_ptr<GatewayClient>> clients;
  for (int i = 0; i < connections; ++i) clients.push_back(gateway.Connect());
  std::latch start_line(connections + 1);
  std::mutex failure_mutex;
  std::string failure;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    const int share = calls / connections + (i < calls % connections ? 1 : 0);
    threads.emplace_back([&, i, share] {
      start_line.arrive_and_wait();
      try {
        for (int call = 0; call < share; ++call) {
          if (clients[i]->EchoString(kEchoText) != kEchoText) {
            throw std::runtime_error("EchoString answered another text");
          }
        }
      } catch (const std::exception& error) {
        std::lock_guard lock(failure_mutex);
        if (failure.empty()) failure = error.what();
      }
    });
  }
  start_line.arrive_and_wait();
  const auto start = Clock::now();
  for (std::thread& thread : threads) thread.join();
  const double seconds = SecondsSince(start);
  if (!failure.empty()) throw std::runtime_error("echo: " + failure);
  return calls / seconds;
}

// redis-benchmark's own requests-per-second figure for PING_MBULK: the RESP array form of PING,
// as a client library sends every command.
double RedisPingRate(const Options& options, const Redis& redis, int connections, int calls) {
  const Finished run =
      RunToEnd({options.redis_benchmark, "-h", "127.0.0.1", "-p", std::to_string(redis.port()),
                "-c", std::to_string(connections), "-n", std::to_string(calls), "-P", "1", "-t",
                "ping_mbulk", "--csv"},
               Output::kCapture);
  if (!run.ok()) throw std::runtime_error("redis-benchmark failed:\n" + run.output);
  // --csv: a header line, then "PING_MBULK","<requests per second>",...
  const std::size_t at = run.output.find("\"PING_MBULK\",\"");
  if (at == std::string::npos) {
    throw std::runtime_error("redis-benchmark printed no PING_MBULK line:\n" + run.output);
  }
  return std::stod(run.output.substr(at + 14));
}

void RunEcho(const Options& options, const Server& server, const ScratchFolder& folder) {
  PrintSectionStart("echo: EchoString through zem-gateway vs PING_MBULK (-P 1) through redis");
  std::printf("%d calls per run, %d runs of each, alternating\n", options.echo_calls,
              options.repetitions);
  const Gateway gateway(options, server, folder, "echo-gateway");
  const Redis redis(options, folder);
  double goal_ratio = 0;
  for (const int connections : kEchoConnections) {
    // An untimed round first: connection threads started, caches warm.
    GatewayEchoRate(gateway, connections, std::min(options.echo_calls, 2000));
    RedisPingRate(options, redis, connections, std::min(options.echo_calls, 2000));
    std::vector<double> gateway_rates;
    std::vector<double> redis_rates;
    for (int run = 0; run < options.repetitions; ++run) {
      if (run % 2 == 0) {
        gateway_rates.push_back(GatewayEchoRate(gateway, connections, options.echo_calls));
        redis_rates.push_back(RedisPingRate(options, redis, connections, options.echo_calls));
      } else {
        redis_rates.push_back(RedisPingRate(options, redis, connections, options.echo_calls));
        gateway_rates.push_back(GatewayEchoRate(gateway, connections, options.echo_calls));
      }
    }
    const Summary gateway_summary = Summarize(gateway_rates);
    const Summary redis_summary = Summarize(redis_rates);
    const double ratio = gateway_summary.median / redis_summary.median;
    std::printf("\n%d connection%s\n", connections, connections == 1 ? "" : "s");
    PrintSummaryHeader("calls per second");
    PrintSummary("zem-gateway EchoString", gateway_summary, 1, true);
    PrintSummary("redis-server PING_MBULK", redis_summary, 1, true);
    std::printf("%-46s %11.2f x\n", "ratio of medians, gateway / redis", ratio);
    if (connections == kEchoGoalConnections) goal_ratio = ratio;
  }
  std::printf("\ngoal: gateway >= %.2f x redis at %d connections: %.2f x  %s\n", kEchoGoalRatio,
              kEchoGoalConnections, goal_ratio, Verdict(goal_ratio >= kEchoGoalRatio));
  PrintSectionEnd();
}

// --- fetch -----------------------------------------------------------------------------------

// Until the packet is received and inflated, with a connection and login of its own, as the
// mariadb client makes one per run.
double GatewayFetchSeconds(const Gateway& gateway, const std::string& sql, std::string& packet) {
  const auto start = Clock::now();
  const std::unique_ptr<GatewayClient> client = gateway.Connect();
  packet = client->Kelto_GetDataset(sql);
  const double seconds = SecondsSince(start);
  constexpr std::string_view kEnd = "</DATAPACKET>";
  if (packet.size() < kEnd.size() ||
      packet.compare(packet.size() - kEnd.size(), kEnd.size(), kEnd) != 0) {
    throw std::runtime_error("fetch: the packet is not complete");
  }
  return seconds;
}

// The whole mariadb client run, start to exit, its XML thrown away. Its link uses the character
// set of the gateway's own link (tis620), so the server does the same work for both.
double MariadbXmlSeconds(const Options& options, const Server& server, const std::string& sql) {
  const Finished run =
      RunToEnd({options.mariadb, "--no-defaults", "--xml", "--default-character-set=tis620",
                "--protocol=TCP", "-h", server.host, "-P", std::to_string(server.port), "-u",
                server.user, server.database, "-e", sql},
               Output::kDiscard, {"MYSQL_PWD=" + server.password});
  if (!run.ok()) throw std::runtime_error("mariadb --xml failed for: " + sql);
  return run.seconds;
}

// The size of the frame that carries packet as the answer to a client's first call: the
// gateway's filter (level-1 zlib above 1024 bytes) applied to the same payload.
std::size_t FrameBytes(const std::string& packet) {
  const CompressionFilter filter;
  const std::string prefix = EncodeBinaryResultPrefix(1, packet.size());
  const std::string_view pieces[] = {prefix, packet};
  const OutgoingBlock block = filter.Encode(pieces);
  return kFrameHeaderBytes + block.size;
}

void RunFetch(const Options& options, const Server& server, const ScratchFolder& folder) {
  PrintSectionStart("fetch: Kelto_GetDataset through zem-gateway vs mariadb --xml");
  for (const char* charset : {"tis620", "utf8mb4"}) {
    EnsurePacketTable(server, options.rows, charset, options.refill);
  }
  {
    Link link(server, "utf8mb4");
    std::printf("server %s, query_cache_type %s\n", mysql_get_server_info(link.get()),
                link.Scalar("SELECT @@query_cache_type").c_str());
  }
  std::printf("%d runs of each, alternating; each gateway run connects and logs in first\n",
              options.repetitions);
  const Gateway gateway(options, server, folder, "fetch-gateway");
  bool time_goal_met = false;
  double tis620_ratio = 0;
  for (const char* charset : {"tis620", "utf8mb4"}) {
    const std::string sql = "SELECT * FROM `" + PacketTableName(options.rows, charset) + "`";
    std::string packet;
    GatewayFetchSeconds(gateway, sql, packet);  // untimed: the server's pages warm
    MariadbXmlSeconds(options, server, sql);
    std::vector<double> gateway_seconds;
    std::vector<double> mariadb_seconds;
    for (int run = 0; run < options.repetitions; ++run) {
      if (run % 2 == 0) {
        gateway_seconds.push_back(GatewayFetchSeconds(gateway, sql, packet));
        mariadb_seconds.push_back(MariadbXmlSeconds(options, server, sql));
      } else {
        mariadb_seconds.push_back(MariadbXmlSeconds(options, server, sql));
        gateway_seconds.push_back(GatewayFetchSeconds(gateway, sql, packet));
      }
    }
    const Summary gateway_summary = Summarize(gateway_seconds);
    const Summary mariadb_summary = Summarize(mariadb_seconds);
    const double ratio = gateway_summary.median / mariadb_summary.median;
    const std::size_t frame_bytes = FrameBytes(packet);
    std::printf("\n%s (%s table)\n", sql.c_str(), charset);
    PrintSummaryHeader("ms");
    PrintSummary("zem-gateway Kelto_GetDataset, received+inflated", gateway_summary, 1e3, false);
    PrintSummary("mariadb --xml > /dev/null, whole process", mariadb_summary, 1e3, false);
    std::printf("%-46s %11.2f x\n", "ratio of medians, gateway / mariadb", ratio);
    std::printf("%-46s %11.1f MiB (%zu bytes)\n", "packet", packet.size() / kMiB, packet.size());
    std::printf("%-46s %11.1f MiB (%zu bytes, %.1f %% of the packet)\n", "frame on the wire",
                frame_bytes / kMiB, frame_bytes, 100.0 * frame_bytes / packet.size());
    if (std::string_view(charset) == "tis620") {
      tis620_ratio = ratio;
      time_goal_met = ratio <= 1.0;
    }
  }

  // A fresh process for each table, so that its peak is that of serving one packet.
  std::printf("\npeak memory of a fresh zem-gateway serving the packet once (VmHWM)\n");
  std::vector<std::string> memory_verdicts;
  for (const char* charset : {"tis620", "utf8mb4"}) {
    const std::string sql = "SELECT * FROM `" + PacketTableName(options.rows, charset) + "`";
    const Gateway fresh(options, server, folder, std::string("memory-gateway-") + charset);
    const std::size_t before = PeakRssBytes(fresh.pid()).value_or(0);
    std::string packet;
    GatewayFetchSeconds(fresh, sql, packet);
    const std::optional<std::size_t> peak = PeakRssBytes(fresh.pid());
    if (!peak) throw std::runtime_error("the gateway process has gone: no VmHWM");
    const std::size_t frame_bytes = FrameBytes(packet);
    const double limit = static_cast<double>(packet.size() + frame_bytes) + kMemoryGoalSlackBytes;
    std::printf(
        "%-8s peak %.1f MiB (%.1f MiB after start-up), limit packet + compressed + "
        "64 MiB = %.1f MiB  %s\n",
        charset, *peak / kMiB, before / kMiB, limit / kMiB, Verdict(*peak <= limit));
  }
  std::printf("\ngoal: gateway time <= mariadb --xml time on the tis620 table: %.2f x  %s\n",
              tis620_ratio, Verdict(time_goal_met));
  PrintSectionEnd();
}

// --- roundtrip -------------------------------------------------------------------------------

template <typename Call>
double MedianLatency(int calls, const Call& call) {
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    call();
    latencies.push_back(SecondsSince(start));
  }
  return Summarize(std::move(latencies)).median;
}

void DirectSelectOne(MYSQL* link) {
  constexpr std::string_view kSql = "SELECT 1";
  if (mysql_real_query(link, kSql.data(), kSql.size()) != 0) {
    throw std::runtime_error(std::string("direct SELECT 1: ") + mysql_error(link));
  }
  MYSQL_RES* result = mysql_store_result(link);
  if (result == nullptr) throw std::runtime_error(std::string("direct: ") + mysql_error(link));
  mysql_free_result(result);
}

void RunRoundTrip(const Options& options, const Server& server, const ScratchFolder& folder) {
  PrintSectionStart("roundtrip: Kelto_GetDataset(\"SELECT 1\") vs a direct Connector/C query");
  std::printf("%d calls per run, %d runs of each, in turn; a run's figure is its median\n",
              options.roundtrip_calls, options.repetitions);
  const Gateway gateway(options, server, folder, "roundtrip-gateway");
  const std::unique_ptr<GatewayClient> client = gateway.Connect();
  Link link(server, "tis620");  // the character set of the gateway's own link
  struct Kind {
    const char* label;
    std::function<void()> call;
    std::vector<double> medians;
  };
  Kind kinds[] = {
      {"zem-gateway Kelto_GetDataset(\"SELECT 1\")",
       [&] {
         if (client->Kelto_GetDataset("SELECT 1").empty()) {
           throw std::runtime_error("roundtrip: the gateway answered SELECT 1 with no packet");
         }
       },
       {}},
      {"Connector/C query + store_result + free", [&] { DirectSelectOne(link.get()); }, {}},
      // No database: what the hop from the client to the gateway and back costs by itself.
      {"zem-gateway EchoString (the hop alone)",
       [&] {
         if (client->EchoString(kEchoText) != kEchoText) {
           throw std::runtime_error("roundtrip: EchoString answered another text");
         }
       },
       {}},
  };
  constexpr int kKinds = std::size(kinds);
  for (Kind& kind : kinds) MedianLatency(200, kind.call);  // untimed: link open, threads warm
  for (int run = 0; run < options.repetitions; ++run) {
    for (int step = 0; step < kKinds; ++step) {
      Kind& kind = kinds[(run + step) % kKinds];  // each kind leads in turn
      kind.medians.push_back(MedianLatency(options.roundtrip_calls, kind.call));
    }
  }
  std::printf("\n");
  PrintSummaryHeader("µs, median latency of a run");
  for (const Kind& kind : kinds) PrintSummary(kind.label, Summarize(kind.medians), 1e6, false);
  const double gateway_median = Summarize(kinds[0].medians).median;
  const double direct_median = Summarize(kinds[1].medians).median;
  const double hop_median = Summarize(kinds[2].medians).median;
  std::printf("%-46s %11.1f\n", "the gateway's own part: SELECT 1 - hop - direct",
              (gateway_median - hop_median - direct_median) * 1e6);
  const double ratio = gateway_median / direct_median;
  std::printf("\ngoal: gateway latency <= %.1f x direct: %.2f x  %s\n", kRoundTripGoalRatio, ratio,
              Verdict(ratio <= kRoundTripGoalRatio));
  PrintSectionEnd();
}

// --- crowd -----------------------------------------------------------------------------------

constexpr int kCrowdIdle = 1000;
constexpr int kCrowdSlow = 500;
constexpr int kCrowdStalled = 500;
constexpr int kCrowdSize = kCrowdIdle + kCrowdSlow + kCrowdStalled;
constexpr int kCrowdHealthyClients = 16;
constexpr char kCrowdTable[] = "bench_crowd_ward";

// A number of /proc/PID/status ("VmRSS" in kB, "Threads").
long ProcStatusNumber(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  throw std::runtime_error("crowd: the gateway process has gone");
}

// A connection on raw bytes: logged in and then sending a call a byte at a time, or stopped in
// the middle of its login.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("crowd: cannot connect to the gateway");
    }
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  static std::string FrameOf(const Message& message) {
    return Frame(CompressionFilter().EncodeBlock(EncodeMessage(message)), kDefaultMaxFrameBytes);
  }
  void Write(std::string_view bytes) {
    if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("crowd: a connection of the crowd broke");
    }
  }
  // Sends the connect message and reads up to the answer's end (a "connected" message is a few
  // bytes; the test suite checks its content).
  void Login() {
    ConnectMessage connect;
    connect.DSAuthenticationUser = kUser;
    connect.DSAuthenticationPassword = kPassword;
    Write(FrameOf(connect));
    FrameReader reader(kDefaultMaxFrameBytes);
    char buffer[512];
    while (!reader.Next()) {
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) throw std::runtime_error("crowd: a login was not answered");
      reader.Feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }

 private:
  int fd_ = -1;
};

// 2,000 connections held while it lives; the slow ones get one byte of their call a second.
class Crowd {
 public:
  explicit Crowd(const Gateway& gateway) {
    for (int i = 0; i < kCrowdIdle; ++i) idle_.push_back(gateway.Connect());
    for (int i = 0; i < kCrowdSlow; ++i) {
      slow_.push_back(std::make_unique<RawConnection>(gateway.port()));
      slow_.back()->Login();
    }
    for (int i = 0; i < kCrowdStalled; ++i) {
      stalled_.push_back(std::make_unique<RawConnection>(gateway.port()));
      stalled_.back()->Write(std::string("\0\0\0", 3));  // a frame header begun
    }
    // Measured is a crowd held, not one arriving: wait until the gateway has a thread for each.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (ProcStatusNumber(gateway.pid(), "Threads") < kCrowdSize) {
      if (Clock::now() > deadline)
        throw std::runtime_error("crowd: the gateway took no thread each");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string call = RawConnection::FrameOf(
        CallMessage{1, "TServerMethods1", "EchoString", {"a slow sender's call"}});
    dribbler_ = std::thread([this, call] {
      // Never the call's last byte: the crowd stays as it is until it is released.
      for (std::size_t sent = 0; sent + 1 < call.size(); ++sent) {
        for (auto& connection : slow_) connection->Write(call.substr(sent, 1));
        std::unique_lock lock(mutex_);
        if (released_.wait_for(lock, std::chrono::seconds(1), [this] { return released; })) return;
      }
    });
  }
  ~Crowd() {
    {
      std::lock_guard lock(mutex_);
      released = true;
    }
    released_.notify_all();
    dribbler_.join();
  }

 private:
  std::vector<std::unique_ptr<GatewayClient>> idle_;
  std::vector<std::unique_ptr<RawConnection>> slow_;
  std::vector<std::unique_ptr<RawConnection>> stalled_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool released = false;
  std::thread dribbler_;
};

struct LoadFigures {
  double rate = 0;  // calls per second, all clients together
  double p99 = 0;   // seconds
};

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(fraction * values.size())) - 1;
  return values[std::min(index, values.size() - 1)];
}

// calls spread over the healthy clients, each on a thread of its own calling back to back: the
// rate from the moment all are connected until the last answer, and the 99th percentile of every
// call's latency.
LoadFigures HealthyLoad(const Gateway& gateway, int calls,
                        const std::function<void(GatewayClient&)>& call) {
  std::vector<std::unique_ptr<GatewayClient>> clients;
  for (int i = 0; i < kCrowdHealthyClients; ++i) clients.push_back(gateway.Connect());
  std::vector<std::vector<double>> latencies(kCrowdHealthyClients);
  std::latch start_line(kCrowdHealthyClients + 1);
  std::mutex failure_mutex;
  std::string failure;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCrowdHealthyClients; ++i) {
    const int share = calls / kCrowdHealthyClients + (i < calls % kCrowdHealthyClients ? 1 : 0);
    threads.emplace_back([&, i, share] {
      latencies[i].reserve(static_cast<std::size_t>(share));
      start_line.arrive_and_wait();
      try {
        for (int n = 0; n < share; ++n) {
          const auto start = Clock::now();
          call(*clients[i]);
          latencies[i].push_back(SecondsSince(start));
        }
      } catch (const std::exception& error) {
        std::lock_guard lock(failure_mutex);
        if (failure.empty()) failure = error.what();
      }
    });
  }
  start_line.arrive_and_wait();
  const auto start = Clock::now();
  for (std::thread& thread : threads) thread.join();
  const double seconds = SecondsSince(start);
  if (!failure.empty()) throw std::runtime_error("crowd: a healthy client failed: " + failure);
  std::vector<double> all;
  for (const auto& some : latencies) all.insert(all.end(), some.begin(), some.end());
  return {calls / seconds, Percentile(std::move(all), 0.99)};
}

// This process holds a descriptor for every connection of the crowd as well.
void RaiseOwnFileLimit(rlim_t needed) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= needed) return;
  if (limit.rlim_max < needed) {
    throw std::runtime_error("crowd: needs " + std::to_string(needed) +
                             " open files, the hard limit is " + std::to_string(limit.rlim_max));
  }
  limit.rlim_cur = needed;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void RunCrowd(const Options& options, const Server& server, const ScratchFolder& folder) {
  PrintSectionStart("crowd: 16 clients with and without 2,000 more connections held");
  RaiseOwnFileLimit(kCrowdSize + 512);
  {
    Link link(server, "utf8mb4");
    link.Exec(std::string("CREATE TABLE IF NOT EXISTS `") + kCrowdTable +
              "` (id INT PRIMARY KEY, name VARCHAR(20))");
    link.Exec(std::string("REPLACE INTO `") + kCrowdTable +
              "` SELECT seq, CONCAT('bed ', seq) FROM seq_1_to_50");
  }
  std::printf(
      "crowd: %d idle logged in, %d sending a call one byte a second, %d never finishing the "
      "login; %d healthy clients, %d EchoString and %d Kelto_GetDataset calls per run and side; "
      "%d runs, alternating which side goes first\n",
      kCrowdIdle, kCrowdSlow, kCrowdStalled, kCrowdHealthyClients, options.crowd_calls,
      options.crowd_fetches, options.repetitions);
  // The stalled logins must stay for the whole run: a login timeout of an hour.
  const Gateway gateway(options, server, folder, "crowd-gateway", std::nullopt, "",
                        "LoginTimeout=3600\n");
  const std::string sql = std::string("SELECT id, name FROM `") + kCrowdTable + "` ORDER BY id";
  const auto echo = [](GatewayClient& client) {
    if (client.EchoString(kEchoText) != kEchoText) throw std::runtime_error("another text");
  };
  const auto fetch = [&sql](GatewayClient& client) {
    if (client.Kelto_GetDataset(sql).size() < 100) throw std::runtime_error("no packet");
  };
  HealthyLoad(gateway, 1000, echo);  // untimed: threads started, link open
  HealthyLoad(gateway, 200, fetch);

  struct Side {
    const char* label;
    bool crowd;
    std::vector<double> echo_rate, echo_p99, fetch_rate, fetch_p99;
  };
  Side sides[] = {{"without the crowd", false, {}, {}, {}, {}},
                  {"with 2,000 held", true, {}, {}, {}, {}}};
  std::vector<double> rss_mib, threads;
  for (int run = 0; run < options.repetitions; ++run) {
    for (int step = 0; step < 2; ++step) {
      Side& side = sides[(run + step) % 2];
      std::optional<Crowd> crowd;
      if (side.crowd) crowd.emplace(gateway);
      const LoadFigures echo_figures = HealthyLoad(gateway, options.crowd_calls, echo);
      const LoadFigures fetch_figures = HealthyLoad(gateway, options.crowd_fetches, fetch);
      side.echo_rate.push_back(echo_figures.rate);
      side.echo_p99.push_back(echo_figures.p99);
      side.fetch_rate.push_back(fetch_figures.rate);
      side.fetch_p99.push_back(fetch_figures.p99);
      if (side.crowd) {
        rss_mib.push_back(ProcStatusNumber(gateway.pid(), "VmRSS") / 1024.0);
        threads.push_back(static_cast<double>(ProcStatusNumber(gateway.pid(), "Threads")));
      }
      std::printf(
          "run %d, %-18s echo %8.0f calls/s p99 %6.0f µs, fetch %7.0f calls/s p99 %6.0f "
          "µs; load %s\n",
          run + 1, side.label, echo_figures.rate, echo_figures.p99 * 1e6, fetch_figures.rate,
          fetch_figures.p99 * 1e6, LoadAverage().c_str());
      std::fflush(stdout);
    }
  }
  std::printf("\n");
  PrintSummaryHeader("calls per second / µs");
  for (const Side& side : sides) {
    PrintSummary(std::string("EchoString calls/s, ") + side.label, Summarize(side.echo_rate), 1,
                 true);
    PrintSummary(std::string("EchoString p99, ") + side.label, Summarize(side.echo_p99), 1e6,
                 false);
    PrintSummary(std::string("Kelto_GetDataset calls/s, ") + side.label, Summarize(side.fetch_rate),
                 1, true);
    PrintSummary(std::string("Kelto_GetDataset p99, ") + side.label, Summarize(side.fetch_p99), 1e6,
                 false);
  }
  const Summary rss = Summarize(rss_mib);
  const Summary thread_count = Summarize(threads);
  std::printf("%-46s %11.1f %11.1f %11.1f  (MiB: median, lowest, highest)\n",
              "gateway VmRSS with the crowd", rss.median, rss.min, rss.max);
  std::printf("%-46s %11.0f %11.0f %11.0f  (median, lowest, highest)\n",
              "gateway threads with the crowd", thread_count.median, thread_count.min,
              thread_count.max);
  std::printf("%-46s %11.1f MiB\n", "gateway VmHWM at the end",
              PeakRssBytes(gateway.pid()).value_or(0) / kMiB);
  PrintSectionEnd();
}

// --- tls -------------------------------------------------------------------------------------

// Echo and the tis620 fetch through a plain and a TLS gateway, alternating run by run, so that both
// see the same load; what TLS costs is the difference.
void RunTls(const Options& options, const Server& server, const ScratchFolder& folder) {
  PrintSectionStart("tls: echo and fetch through a TLS gateway vs a plain one");
  const std::string certificates = folder.File("certificates");
  const Finished made =
      RunToEnd({std::string(ZEM_SOURCE_DIR) + "/scripts/make-test-certificates.sh", certificates},
               Output::kCapture);
  if (!made.ok()) throw std::runtime_error("cannot make test certificates:\n" + made.output);
  const std::string section =
      "[TLS]\nCertificate=" + certificates + "/server.crt\nKey=" + certificates + "/server.key\n";
  const Gateway plain(options, server, folder, "tls-plain-gateway");
  const Gateway tls(options, server, folder, "tls-gateway",
                    TlsClientOptions{.CAFile = certificates + "/ca.crt"}, section);
  const Gateway* const sides[] = {&plain, &tls};
  const char* const labels[] = {"plain", "TLS"};

  for (const int connections : kEchoConnections) {
    const int warm_calls = std::min(options.echo_calls, 2000);
    for (const Gateway* side : sides) GatewayEchoRate(*side, connections, warm_calls);
    std::vector<double> rates[2];
    for (int run = 0; run < options.repetitions; ++run) {
      for (int step = 0; step < 2; ++step) {
        const int side = (run + step) % 2;  // each side leads in turn
        rates[side].push_back(GatewayEchoRate(*sides[side], connections, options.echo_calls));
      }
    }
    std::printf("\necho, %d connection%s, %d calls a run\n", connections,
                connections == 1 ? "" : "s", options.echo_calls);
    PrintSummaryHeader("calls per second");
    for (int side = 0; side < 2; ++side) {
      PrintSummary(std::string("zem-gateway EchoString, ") + labels[side], Summarize(rates[side]),
                   1, true);
    }
    std::printf("%-46s %11.2f x\n", "ratio of medians, TLS / plain",
                Summarize(rates[1]).median / Summarize(rates[0]).median);
  }

  EnsurePacketTable(server, options.rows, "tis620", options.refill);
  const std::string sql = "SELECT * FROM `" + PacketTableName(options.rows, "tis620") + "`";
  std::string packet;
  for (const Gateway* side : sides) GatewayFetchSeconds(*side, sql, packet);  // untimed
  std::vector<double> seconds[2];
  for (int run = 0; run < options.repetitions; ++run) {
    for (int step = 0; step < 2; ++step) {
      const int side = (run + step) % 2;
      seconds[side].push_back(GatewayFetchSeconds(*sides[side], sql, packet));
    }
  }
  std::printf("\nfetch of %d rows (tis620 table, %zu bytes), connect and login included\n",
              options.rows, packet.size());
  PrintSummaryHeader("ms");
  for (int side = 0; side < 2; ++side) {
    PrintSummary(std::string("zem-gateway Kelto_GetDataset, ") + labels[side],
                 Summarize(seconds[side]), 1e3, false);
  }
  std::printf("%-46s %11.2f x\n", "ratio of medians, TLS / plain",
              Summarize(seconds[1]).median / Summarize(seconds[0]).median);
  PrintSectionEnd();
}

int Run(const Options& options) {
  const Server server = ServerFromEnvironment();
  std::printf("gateway_bench: %s\n", options.gateway.c_str());
  std::printf("machine: %u cores, %s; client library %s\n", std::thread::hardware_concurrency(),
              CpuModel().c_str(), mysql_get_client_info());
  std::printf("load average at the start: %s\n", LoadAverage().c_str());
  const ScratchFolder folder;
  if (options.Runs("echo")) RunEcho(options, server, folder);
  if (options.Runs("fetch")) RunFetch(options, server, folder);
  if (options.Runs("roundtrip")) RunRoundTrip(options, server, folder);
  if (options.Runs("crowd")) RunCrowd(options, server, folder);
  if (options.Runs("tls")) RunTls(options, server, folder);
  std::printf("\nload average at the end: %s\n", LoadAverage().c_str());
  return 0;
}

}  // namespace
}  // namespace zem

int main(int argc, char** argv) {
  zem::Options options;
  CLI::App app{
      "Measures the real zem-gateway process over loopback beside reference programs: EchoString "
      "against redis PING, a large Kelto_GetDataset against mariadb --xml (and the gateway's "
      "peak memory), and SELECT 1 against a direct Connector/C round trip; with --mode crowd, 16 "
      "clients with and without 2,000 more connections held.\n"
      "The database server comes from ZEM_TEST_DB_HOST/PORT/USER/PASSWORD/NAME (see "
      "scripts/test-db.sh); `bench/run.sh gateway` builds everything, starts one and runs this "
      "program."};
  app.add_option("--mode", options.mode, "what to measure")
      ->check(CLI::IsMember({"all", "echo", "fetch", "roundtrip", "crowd", "tls"}))
      ->capture_default_str();
  app.add_option("--repetitions", options.repetitions, "timed runs of each side (at least 5)")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  app.add_option("--echo-calls", options.echo_calls,
                 "echo: calls per run, at each connection count, on both sides")
      ->check(CLI::Range(16, 10000000))
      ->capture_default_str();
  app.add_option("--roundtrip-calls", options.roundtrip_calls, "roundtrip: calls per run")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  app.add_option("--crowd-calls", options.crowd_calls,
                 "crowd: EchoString calls per run and side, over the 16 clients")
      ->check(CLI::Range(16, 10000000))
      ->capture_default_str();
  app.add_option("--crowd-fetches", options.crowd_fetches,
                 "crowd: Kelto_GetDataset calls per run and side, over the 16 clients")
      ->check(CLI::Range(16, 10000000))
      ->capture_default_str();
  app.add_option("--rows", options.rows, "fetch: rows in the packet table")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  app.add_flag("--refill", options.refill, "fetch: rebuild the tables even when they exist");
  app.add_option("--gateway", options.gateway, "the zem-gateway program")->capture_default_str();
  app.add_option("--redis-server", options.redis_server)->capture_default_str();
  app.add_option("--redis-benchmark", options.redis_benchmark)->capture_default_str();
  app.add_option("--mariadb", options.mariadb, "the mariadb command-line client")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  zem::StopChildrenOnSignal();
  try {
    return zem::Run(options);
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "gateway_bench: %s\n", error.what());
    return 1;
  }
}
