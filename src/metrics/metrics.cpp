/*
 * Keeps the gateway's counters and duration histograms in one process-wide GatewayMetrics and
 * renders them as Prometheus text. Request paths update atomics through CountCall, Observe or the
 * counters' Add. RenderMetrics reads every value through Writer, which emits a HELP and TYPE
 * header per metric followed by its samples. Writer turns each histogram into cumulative bucket
 * lines, a +Inf line, a sum line and a count line.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zem {
namespace {

// Listed in CallMethod's order: a method's enum value indexes this array as well as calls and
// call_duration, so the two must stay aligned.
constexpr std::array<const char*, kCallMethods> kMethodNames = {
    "EchoString",       "ReverseString",     "GetEncryptionText",
    "Kelto_GetDataset", "Kelto_UpdateDelta", "other"};

GatewayMetrics* MakeMetrics() {
  auto* metrics = new GatewayMetrics;  // never destroyed: threads may count until the very end
  metrics->start_time_seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return metrics;
}

// Whole numbers as integers; others as the shortest text that reads back as value ("0.0005", not
// "0.00050000000000000001").
std::string Number(double value) {
  char text[64];
  // Whole values within ±9e15 print exactly as integers, as the bucket bounds 1, 5 and 60 do.
  if (value > -9.0e15 && value < 9.0e15 && value == std::trunc(value)) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));  // counts
    return text;
  }
  // Tries one more significant digit each time until the text reads back as the same double: 0.25
  // fails at one digit and stops at two, giving "0.25".
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

class Writer {
 public:
  void Header(const char* name, const char* type, const char* help) {
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(std::string_view name, std::string_view labels, double value) {
    out_.append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_ += " " + Number(value) + "\n";
  }
  void Histogram(const char* name, std::string_view labels, const DurationHistogram& histogram) {
    // Bucket lines need the method label followed by le, so a comma is added only when there are
    // other labels.
    const std::string prefix = labels.empty() ? "" : std::string(labels) + ",";
    for (std::size_t i = 0; i < DurationHistogram::kBucketSeconds.size(); ++i) {
      // Each bound's line carries the running total up to that bound; for example, bucket counts
      // 2, 0 and 3 give 2, 2 and 5.
      Sample(std::string(name) + "_bucket",
             prefix + "le=\"" + Number(DurationHistogram::kBucketSeconds[i]) + "\"",
             double(histogram.CumulativeCount(i)));
    }
    // Read the count last and at least as large as the last bucket, so +Inf never falls short.
    const std::uint64_t count = std::max(
        histogram.Count(), histogram.CumulativeCount(DurationHistogram::kBucketSeconds.size() - 1));
    Sample(std::string(name) + "_bucket", prefix + "le=\"+Inf\"", double(count));
    Sample(std::string(name) + "_sum", labels, histogram.SumSeconds());
    Sample(std::string(name) + "_count", labels, double(count));
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

void DurationHistogram::Observe(std::chrono::nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  // lower_bound picks the first bound not below the duration, so a value exactly on a bound counts
  // in that bucket: 3 ms goes to 0.005, and so does 5 ms.
  const auto* bucket = std::lower_bound(kBucketSeconds.begin(), kBucketSeconds.end(), seconds);
  // Durations above 60 s fall into no bucket and show only in the count, and so only in +Inf.
  if (bucket != kBucketSeconds.end()) {
    buckets_[std::size_t(bucket - kBucketSeconds.begin())].fetch_add(1, std::memory_order_relaxed);
  }
  // A negative duration adds nothing to the sum but is still counted and lands in the first
  // bucket.
  sum_nanoseconds_.fetch_add(std::uint64_t(std::max<std::int64_t>(0, duration.count())),
                             std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t DurationHistogram::CumulativeCount(std::size_t bucket) const {
  std::uint64_t total = 0;
  // Sums the per-bucket counts up to the given bucket, reading each atomic once; buckets are
  // stored per bound and made cumulative only here.
  for (std::size_t i = 0; i <= bucket; ++i) total += buckets_[i].load(std::memory_order_relaxed);
  return total;
}

double DurationHistogram::SumSeconds() const {
  return double(sum_nanoseconds_.load(std::memory_order_relaxed)) / 1e9;
}

CallMethod CallMethodFromName(std::string_view method) {
  // Stops before the last name, "other", which only the fallback returns, so any unknown name
  // gives kOther.
  for (std::size_t i = 0; i + 1 < kCallMethods; ++i) {
    if (method == kMethodNames[i]) return CallMethod(i);
  }
  return CallMethod::kOther;
}

void GatewayMetrics::CountCall(CallMethod method, CallOutcome outcome,
                               std::chrono::nanoseconds duration) {
  // The outcome's enum value picks the counter: kOk is 0 and kError is 1, matching the ok and
  // error rows that RenderMetrics writes.
  calls[std::size_t(method)][std::size_t(outcome)].Add();
  call_duration[std::size_t(method)].Observe(duration);
}

GatewayMetrics& Metrics() {
  // The reference is bound once, on the first call, so start_time_seconds is the time of the first
  // use rather than of loading.
  static GatewayMetrics& metrics = *MakeMetrics();
  return metrics;
}

std::string RenderMetrics(const GatewayMetrics& m) {
  Writer w;
  // Each header precedes its samples, so the HELP and TYPE lines describe the sample lines that
  // follow them.
  w.Header("zem_gateway_calls_total", "counter",
           "Calls of the server methods by method and outcome.");
  for (std::size_t i = 0; i < kCallMethods; ++i) {
    for (const auto& [outcome, index] : {std::pair{"ok", 0}, std::pair{"error", 1}}) {
      w.Sample("zem_gateway_calls_total",
               std::string("method=\"") + kMethodNames[i] + "\",outcome=\"" + outcome + "\"",
               double(m.calls[i][std::size_t(index)].Value()));
    }
  }
  w.Header("zem_gateway_call_duration_seconds", "histogram",
           "Time from a call's arrival to the last byte of its reply, by method.");
  for (std::size_t i = 0; i < kCallMethods; ++i) {
    w.Histogram("zem_gateway_call_duration_seconds",
                std::string("method=\"") + kMethodNames[i] + "\"", m.call_duration[i]);
  }
  w.Header("zem_gateway_query_lock_wait_seconds", "histogram",
           "Time database requests waited for the shared connection (GlobalQueryLock).");
  w.Histogram("zem_gateway_query_lock_wait_seconds", "", m.query_lock_wait);
  w.Header("zem_gateway_query_lock_waiting", "gauge",
           "Database requests waiting for the shared connection now.");
  w.Sample("zem_gateway_query_lock_waiting", "", double(m.query_lock_waiting.Value()));
  w.Header("zem_gateway_client_connections", "gauge", "Client connections open now.");
  w.Sample("zem_gateway_client_connections", "", double(m.client_connections.Value()));
  w.Header("zem_gateway_logins_total", "counter",
           "Logins by result: accepted, refused, or blocked by the failed-login limit.");
  w.Sample("zem_gateway_logins_total", "result=\"accepted\"", double(m.logins_accepted.Value()));
  w.Sample("zem_gateway_logins_total", "result=\"refused\"", double(m.logins_refused.Value()));
  w.Sample("zem_gateway_logins_total", "result=\"blocked\"", double(m.logins_blocked.Value()));
  w.Header("zem_gateway_received_bytes_total", "counter",
           "Bytes received from clients: framed on the wire, and as payload after inflating.");
  w.Sample("zem_gateway_received_bytes_total", "stage=\"wire\"",
           double(m.received_wire_bytes.Value()));
  w.Sample("zem_gateway_received_bytes_total", "stage=\"payload\"",
           double(m.received_payload_bytes.Value()));
  w.Header("zem_gateway_sent_bytes_total", "counter",
           "Bytes sent to clients: as payload before compression, and framed on the wire.");
  w.Sample("zem_gateway_sent_bytes_total", "stage=\"wire\"", double(m.sent_wire_bytes.Value()));
  w.Sample("zem_gateway_sent_bytes_total", "stage=\"payload\"",
           double(m.sent_payload_bytes.Value()));
  w.Header("zem_gateway_database_reconnects_total", "counter",
           "Links to the database opened after the first one.");
  const std::uint64_t connects = m.database_connects.Value();
  // Reconnects are all links after the first: 3 links give 2, and no links give 0 instead of
  // wrapping below zero.
  w.Sample("zem_gateway_database_reconnects_total", "", double(connects > 0 ? connects - 1 : 0));
  w.Header("zem_gateway_database_connect_failures_total", "counter",
           "Attempts to open a link to the database that failed.");
  w.Sample("zem_gateway_database_connect_failures_total", "",
           double(m.database_connect_failures.Value()));
  w.Header("zem_gateway_delta_rows_total", "counter",
           "Changed rows of applied deltas by result: applied or failed.");
  w.Sample("zem_gateway_delta_rows_total", "result=\"applied\"",
           double(m.delta_rows_applied.Value()));
  w.Sample("zem_gateway_delta_rows_total", "result=\"failed\"",
           double(m.delta_rows_failed.Value()));
  w.Header("process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch in seconds.");
  w.Sample("process_start_time_seconds", "", m.start_time_seconds);
  return w.Take();
}

}  // namespace zem
