/*
 * Raises the process's soft descriptor limit to the hard limit, or to fs.nr_open when the hard
 * limit is unlimited, and words a warning when the resulting soft limit cannot hold the
 * connections plus the gateway's own descriptors.
 */
#include "console/file_limit.h"

#include <fstream>

namespace zem {
namespace {

// The kernel's ceiling for a process's descriptors (fs.nr_open); a soft limit of "unlimited" is
// refused.
std::optional<rlim_t> KernelDescriptorCeiling() {
  std::ifstream file("/proc/sys/fs/nr_open");
  unsigned long long ceiling = 0;
  // An unreadable file or a zero value gives nothing, so the caller leaves the limit as found.
  if (!(file >> ceiling) || ceiling == 0) return std::nullopt;
  return static_cast<rlim_t>(ceiling);
}

std::string LimitText(rlim_t limit) {
  return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit);
}

}  // namespace

OpenFileLimit RaiseOpenFileLimit() noexcept {
  OpenFileLimit result;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return result;
  result.before = result.soft = limit.rlim_cur;
  result.hard = limit.rlim_max;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) {
    // The function is noexcept, so a throw while reading the ceiling returns the limits as found.
    try {
      const std::optional<rlim_t> ceiling = KernelDescriptorCeiling();
      if (!ceiling) return result;
      wanted = *ceiling;
    } catch (...) {
      return result;
    }
  }
  // Never lowers the limit: a soft limit already at or above the target stays as it is.
  if (wanted <= limit.rlim_cur) return result;
  limit.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) result.soft = wanted;
  return result;
}

std::optional<std::string> OpenFileLimitWarning(const OpenFileLimit& limit,
                                                std::size_t max_connections) {
  // With MaxConnections 1000 the soft limit must reach 1064, so a soft limit of 1024 gives the
  // warning.
  const std::size_t needed = max_connections + kDescriptorsKeptForTheGateway;
  if (limit.soft == RLIM_INFINITY || limit.soft >= needed) return std::nullopt;
  return "The gateway may have " + LimitText(limit.soft) +
         " files open at once (RLIMIT_NOFILE, hard limit " + LimitText(limit.hard) +
         "), fewer than the " + std::to_string(needed) + " that [Gateway] MaxConnections (" +
         std::to_string(max_connections) +
         ") needs, so connections beyond that cannot be accepted; raise the hard limit "
         "(LimitNOFILE= in the systemd unit, or ulimit -Hn) or lower MaxConnections.";
}

}  // namespace zem
