/*
 * Gathers the side figures a benchmark prints: a sorted summary of repeated runs, facts read line
 * by line from /proc files, a two-word verdict and a process's peak resident memory.
 */
#include "bench_report.h"

#include <algorithm>
#include <fstream>

namespace zem {

Summary Summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // For the sorted values 1, 2, 3, 9 (n = 4) the median is (2 + 3) / 2 = 2.5; for n = 3 it is
  // values[1].
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return Summary{median, values.front(), values.back()};
}

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return "unknown";
}

std::string LoadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(loadavg >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

const char* Verdict(bool met) { return met ? "PASS" : "MISS"; }

std::optional<std::size_t> PeakRssBytes(pid_t pid) {
  const std::string path =
      pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status";
  std::ifstream status(path);
  for (std::string line; std::getline(status, line);) {
    // The line reads like "VmHWM:   5120 kB"; stoull skips the leading spaces and stops at " kB",
    // so 5120 becomes 5242880 bytes.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

}  // namespace zem
