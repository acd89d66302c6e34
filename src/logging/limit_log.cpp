/*
 * Keeps one count of events under a mutex and decides, per call, whether to log an event's own
 * line, a summary of the count, or nothing. Hit, Flush, Ease and Drain all build the summary
 * through TakeSummary, which resets the count and restarts the interval; each logs only after
 * releasing the lock.
 */
#include "logging/limit_log.h"

#include <utility>

namespace zem {

LimitLog::LimitLog(std::string subject, LogFunction log, std::chrono::seconds interval,
                   std::function<void()> counting_started)
    : subject_(std::move(subject)),
      log_(log),
      interval_(interval),
      counting_started_(std::move(counting_started)) {}

void LimitLog::Hit(std::string_view line, Clock::time_point now) {
  std::optional<std::string> summary;
  bool own_line = false;
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    // Only an event after a quiet interval, with nothing counted, gets its own line; last_line_ is
    // set here, so the later branches can dereference it.
    if (counted_ == 0 && (!last_line_ || now - *last_line_ >= interval_)) {
      own_line = true;
      last_line_ = now;
    } else {
      // started holds only for the first counted event; a summary logged in the same call cancels
      // it, since the count is already reset.
      started = ++counted_ == 1;
      if (now - *last_line_ >= interval_) {
        summary = TakeSummary(now, ".");
        started = false;
      }
    }
  }
  if (own_line) log_(line);
  if (summary) log_(*summary);
  if (started && counting_started_) counting_started_();
}

void LimitLog::Flush(Clock::time_point now) {
  std::optional<std::string> summary;
  {
    std::lock_guard lock(mutex_);
    if (counted_ != 0 && now - *last_line_ >= interval_) summary = TakeSummary(now, ".");
  }
  if (summary) log_(*summary);
}

void LimitLog::Ease(Clock::time_point now) {
  std::optional<std::string> summary;
  {
    std::lock_guard lock(mutex_);
    if (counted_ == 0 || (last_ease_line_ && now - *last_ease_line_ < interval_)) return;
    last_ease_line_ = now;
    summary = TakeSummary(now, "; now below the limit.");
  }
  if (summary) log_(*summary);
}

void LimitLog::Drain(Clock::time_point now) {
  std::optional<std::string> summary;
  {
    std::lock_guard lock(mutex_);
    summary = TakeSummary(now, ".");
  }
  if (summary) log_(*summary);
}

std::optional<LimitLog::Clock::time_point> LimitLog::NextDue() const {
  std::lock_guard lock(mutex_);
  if (counted_ == 0) return std::nullopt;
  return *last_line_ + interval_;
}

std::optional<std::string> LimitLog::TakeSummary(Clock::time_point now, std::string_view ending) {
  if (counted_ == 0) return std::nullopt;
  // Rounded up, with a floor of 1: 0.2 s since the last line reads "1 s".
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(now - *last_line_).count();
  std::string summary = subject_ + ": " + std::to_string(counted_) + " more in the last " +
                        std::to_string(seconds < 1 ? 1 : seconds) + " s" + std::string(ending);
  counted_ = 0;
  last_line_ = now;
  return summary;
}

}  // namespace zem
