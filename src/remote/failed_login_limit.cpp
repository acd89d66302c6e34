/*
 * Keeps, per peer address, the times of recent failed logins and the end of any block, in one
 * table guarded by one mutex. RecordFailure trims failures older than the window and appends the
 * new one. When the count reaches MaxFailedLogins outside a block, it sets a block and empties the
 * list. IsBlocked only compares now with that end. Idle addresses are swept from the table each
 * time it reaches prune_at_ entries.
 */
#include "remote/failed_login_limit.h"

#include <algorithm>
#include <iterator>

#include "logging/log.h"

namespace zem {

FailedLoginLimit::FailedLoginLimit(FailedLoginLimitSettings settings) : settings_(settings) {}

bool FailedLoginLimit::IsBlocked(const std::string& address, Clock::time_point now) {
  // A non-positive BlockSeconds turns the limit off, so the table is not even looked at.
  if (settings_.BlockSeconds <= 0) return false;
  std::lock_guard lock(mutex_);
  const auto found = records_.find(address);
  return found != records_.end() && now < found->second.blocked_until;
}

void FailedLoginLimit::RecordFailure(const std::string& address, Clock::time_point now) {
  if (settings_.BlockSeconds <= 0 || settings_.MaxFailedLogins <= 0) return;
  std::unique_lock lock(mutex_);
  // operator[] creates an empty record on an address's first failure.
  Record& record = records_[address];
  ForgetOldFailures(record, now);
  record.failures.push_back(now);
  // The second condition keeps failures counted during a block from starting another one on top of
  // it.
  const bool starts_block = record.failures.size() >= std::size_t(settings_.MaxFailedLogins) &&
                            now >= record.blocked_until;
  if (starts_block) {
    record.blocked_until = now + std::chrono::seconds(settings_.BlockSeconds);
    record.failures.clear();
  }
  if (records_.size() >= prune_at_) PruneLocked(now);
  // The lock is released before logging, so the log write does not hold up other threads' checks.
  lock.unlock();
  if (starts_block) {
    LogError("Logins from " + address + " are refused for " +
             std::to_string(settings_.BlockSeconds) + " s ([Gateway] LoginBlockSeconds) after " +
             std::to_string(settings_.MaxFailedLogins) +
             " failed logins within a minute ([Gateway] MaxFailedLogins).");
  }
}

std::size_t FailedLoginLimit::TrackedAddresses() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

void FailedLoginLimit::ForgetOldFailures(Record& record, Clock::time_point now) {
  while (!record.failures.empty() && now - record.failures.front() >= kFailedLoginWindow) {
    record.failures.pop_front();
  }
}

void FailedLoginLimit::PruneLocked(Clock::time_point now) {
  for (auto it = records_.begin(); it != records_.end();) {
    ForgetOldFailures(it->second, now);
    const bool idle = it->second.failures.empty() && now >= it->second.blocked_until;
    // erase returns the following element, so the loop advances correctly whether or not the
    // record is dropped.
    it = idle ? records_.erase(it) : std::next(it);
  }
  // Sweep again once the table has doubled, so the cost per failure stays constant.
  prune_at_ = std::max<std::size_t>(1024, records_.size() * 2);
}

std::string PeerAddress(const std::string& peer) {
  const std::size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

}  // namespace zem
