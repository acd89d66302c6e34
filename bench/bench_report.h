// What every benchmark prints besides its own figures: the spread of repeated runs, the machine it
// ran on, how busy that machine was, the goal verdict and a process's peak memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zem {

// The median, fastest and slowest of several runs.
struct Summary {
  double median = 0;
  double min = 0;
  double max = 0;
};

// values must not be empty; an even count gives the mean of the two middle values as median.
Summary Summarize(std::vector<double> values);

// The processor's name as /proc/cpuinfo gives it, or "unknown".
std::string CpuModel();

// The three load averages from /proc/loadavg ("0.42 0.61 0.80"): on a shared machine a figure
// means little without them.
std::string LoadAverage();

// Every benchmark reports its goals with the same two words and exits 0 either way.
const char* Verdict(bool met);

// The peak resident set (VmHWM) of process pid, or of this process when pid is 0, in bytes;
// nothing when /proc has no such process.
std::optional<std::size_t> PeakRssBytes(pid_t pid = 0);

}  // namespace zem
