// The gateway's limit on open files (RLIMIT_NOFILE): every client connection holds one
// descriptor, and fresh machines start a process with a soft limit of 1024, too few for
// [Gateway] MaxConnections. At start-up the gateway raises its soft limit to the hard limit, which
// an unprivileged process may do; only the operator can raise the hard limit (LimitNOFILE= in a
// systemd unit, /etc/security/limits.conf, ulimit -Hn).
//
// Thread-safe: the limit is the process's; raise it at start-up, before clients connect.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <optional>
#include <string>

namespace zem {

// Descriptors the gateway keeps for itself besides its connections: the database link, the
// listening and discovery sockets, the log, the settings store, pipes, and the window's.
inline constexpr std::size_t kDescriptorsKeptForTheGateway = 64;

struct OpenFileLimit {
  rlim_t before = 0;  // the soft limit found
  rlim_t soft = 0;    // the soft limit now
  rlim_t hard = 0;
};

// Sets the soft limit to the hard limit (to the kernel's fs.nr_open where the hard limit is
// unlimited) and returns the limits before and after; a limit that cannot be changed stays as it
// was. Never throws.
OpenFileLimit RaiseOpenFileLimit() noexcept;

// The line for the operator when limit.soft leaves fewer than max_connections descriptors beside
// kDescriptorsKeptForTheGateway; nothing when it is enough.
std::optional<std::string> OpenFileLimitWarning(const OpenFileLimit& limit,
                                                std::size_t max_connections);

}  // namespace zem
