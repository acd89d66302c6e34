// The log of a limit that bites (connections refused at the connection limit, logins timed out,
// connections that cannot be accepted): one line when it starts to bite, not one per event, so
// that a flood of events cannot flood the log.
//
//   LimitLog refusals("Connections refused by [Gateway] MaxConnections (2048)", LogError);
//   refusals.Hit("Connection from 10.0.0.7:40112 refused: ...");  // logged as it is
//   refusals.Hit("Connection from 10.0.0.8:40113 refused: ...");  // counted
//   ...
//   refusals.Flush();  // a minute after the first line:
//   // Connections refused by [Gateway] MaxConnections (2048): 1234 more in the last 60 s.
//
// The rule, with `interval` (a minute by default):
//   - an event with no line logged within the last interval and nothing counted is logged with
//     its own line;
//   - any other event is counted; the count goes into one summary line once the interval since
//     the last line has passed (logged by the next Hit or by Flush, whichever comes first);
//   - Ease (the crowd fell back below the limit) logs the count at once, ending "; now below the
//     limit.", but at most once per interval, so that a crowd that hovers at the limit still
//     gives only a few lines a minute;
//   - Drain logs the count at once (the server stops).
// So a limit that bites without pause gives at most three lines per interval, and the log says how
// many events there were. Summaries name the seconds since the previous line, rounded up.
//
// Thread: every member may be called from any thread; the lines are logged outside the lock.
// Time: each member takes the present time as an argument, so that tests need not wait; callers
// pass Clock::now().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zem {

class LimitLog {
 public:
  using Clock = std::chrono::steady_clock;
  using LogFunction = void (*)(std::string_view) noexcept;

  // subject: the summary's beginning, naming the events and the limit, as in the example above.
  // log: LogError or LogInfo. counting_started, when given, is called (outside the lock) by the
  // Hit that starts a count, so that a caller's timer can arrange for Flush at NextDue(); it must
  // not call back into this object.
  LimitLog(std::string subject, LogFunction log,
           std::chrono::seconds interval = std::chrono::minutes(1),
           std::function<void()> counting_started = {});

  LimitLog(const LimitLog&) = delete;
  LimitLog& operator=(const LimitLog&) = delete;

  // One event; line is its own log line, used when the event is logged by itself.
  void Hit(std::string_view line, Clock::time_point now);
  // The summary, when one is due.
  void Flush(Clock::time_point now);
  // The limit stopped biting: the summary of what is counted, unless Ease logged one within the
  // last interval.
  void Ease(Clock::time_point now);
  // The summary of what is counted, now.
  void Drain(Clock::time_point now);

  // When Flush will have a summary to log; nothing while no event is counted.
  std::optional<Clock::time_point> NextDue() const;

 private:
  // The summary line (and the count reset), or nothing when nothing is counted. Needs mutex_.
  std::optional<std::string> TakeSummary(Clock::time_point now, std::string_view ending);

  const std::string subject_;
  const LogFunction log_;
  const Clock::duration interval_;
  const std::function<void()> counting_started_;

  mutable std::mutex mutex_;
  std::optional<Clock::time_point> last_line_;
  std::optional<Clock::time_point> last_ease_line_;
  std::uint64_t counted_ = 0;
};

}  // namespace zem
