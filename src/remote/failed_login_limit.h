// The failed-login limit: an address that gets its credentials wrong MaxFailedLogins times within
// a minute is refused for BlockSeconds without its credentials being looked at, which makes
// guessing the gateway password from one address slow. Other addresses are unaffected, and a
// block ends by itself.
//
//   FailedLoginLimit limit({.MaxFailedLogins = 10, .BlockSeconds = 60});
//   if (limit.IsBlocked(address, now)) { refuse; }
//   else if (!credentials_right) { limit.RecordFailure(address, now); refuse; }
//
// The log gets one line per address and block, when the block begins.
//
// Memory: an address is kept only while it has failures inside the last minute or a block in
// force, so a stream of addresses that each fail once cannot grow the table without end.
//
// Thread-safe: every connection thread may call it; one mutex guards the table (taken on the login
// path only, never by a request).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zem {

struct FailedLoginLimitSettings {
  // [Gateway] MaxFailedLogins: failed logins from one address within kFailedLoginWindow that
  // start a block.
  int MaxFailedLogins = 10;
  // [Gateway] LoginBlockSeconds: how long a block lasts; 0 turns the limit off.
  int BlockSeconds = 60;
};

inline constexpr std::chrono::seconds kFailedLoginWindow{60};

class FailedLoginLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FailedLoginLimit(FailedLoginLimitSettings settings);

  // True while a block of address is in force at now.
  bool IsBlocked(const std::string& address, Clock::time_point now);

  // Counts a refused login of address at now; the one that reaches MaxFailedLogins within the
  // window starts a block and logs it.
  void RecordFailure(const std::string& address, Clock::time_point now);

  // Addresses the table holds now (for tests of its bound).
  std::size_t TrackedAddresses() const;

 private:
  struct Record {
    std::deque<Clock::time_point> failures;  // inside the window, oldest first
    Clock::time_point blocked_until{};
  };
  static void ForgetOldFailures(Record& record, Clock::time_point now);
  void PruneLocked(Clock::time_point now);

  const FailedLoginLimitSettings settings_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Record> records_;
  std::size_t prune_at_ = 1024;  // table size that triggers the next sweep
};

// The address part of a peer text "a.b.c.d:port" or "[v6]:port": what the limit counts by.
std::string PeerAddress(const std::string& peer);

}  // namespace zem
