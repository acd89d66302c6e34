// The gateway's own counts, for the admin endpoint's GET /metrics (Prometheus text format).
//
//   Metrics().calls.Add(CallMethod::kEchoString, CallOutcome::kOk);
//   Metrics().query_lock_wait.Observe(waited);
//   std::string text = RenderMetrics(Metrics());
//
// Thread-safe without locks: every count is a relaxed atomic, so counting costs a request an
// atomic add and never a wait. A scrape reads each atomic once; counts that belong together (a
// histogram's buckets and its sum) may differ by the requests that ran during the scrape, as
// Prometheus allows.
//
// Names follow Prometheus practice: a "zem_gateway_" prefix, base units (seconds, bytes) in the
// name, "_total" for counters. docs/operations.md lists every metric and its meaning.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zem {

class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Durations in fixed buckets, from half a millisecond to a minute.
class DurationHistogram {
 public:
  static constexpr std::array<double, 12> kBucketSeconds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1, 5, 60};
  void Observe(std::chrono::nanoseconds duration);
  // Observations at or below kBucketSeconds[i] (cumulative, as Prometheus wants them).
  std::uint64_t CumulativeCount(std::size_t bucket) const;
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double SumSeconds() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBucketSeconds.size()> buckets_{};  // not cumulative
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_nanoseconds_{0};
};

// The server methods by name; kOther for a call of anything else (refused by the dispatcher).
enum class CallMethod {
  kEchoString,
  kReverseString,
  kGetEncryptionText,
  kGetDataset,
  kUpdateDelta,
  kOther
};
inline constexpr std::size_t kCallMethods = 6;
CallMethod CallMethodFromName(std::string_view method);

enum class CallOutcome { kOk, kError };

struct GatewayMetrics {
  // Calls by method and outcome, and their duration from the call's arrival to its reply's
  // last byte written.
  std::array<std::array<Counter, 2>, kCallMethods> calls;
  std::array<DurationHistogram, kCallMethods> call_duration;
  void CountCall(CallMethod method, CallOutcome outcome, std::chrono::nanoseconds duration);

  // GlobalQueryLock: how long requests waited for it, and how many wait now.
  DurationHistogram query_lock_wait;
  Gauge query_lock_waiting;

  Gauge client_connections;
  Counter logins_accepted;
  Counter logins_refused;  // wrong credentials or a bad connect message
  Counter logins_blocked;  // refused by the failed-login limit, credentials unchecked

  // Bytes of client traffic: as framed on the wire (compressed where the filter compressed) and
  // as MessagePack payload before compression.
  Counter received_wire_bytes;
  Counter received_payload_bytes;
  Counter sent_wire_bytes;
  Counter sent_payload_bytes;

  Counter database_connects;          // links opened
  Counter database_connect_failures;  // attempts that failed
  Counter delta_rows_applied;
  Counter delta_rows_failed;

  // Seconds since the Unix epoch when the process started (its first use of Metrics()).
  double start_time_seconds = 0;
};

GatewayMetrics& Metrics();

// Every metric in the Prometheus text exposition format (version 0.0.4).
std::string RenderMetrics(const GatewayMetrics& metrics);

}  // namespace zem
