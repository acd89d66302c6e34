/*
 * Drives LimitLog with a scripted clock and captures what it logs. The first event is logged as
 * its own line, and later events within the interval are counted. A summary line, kSubject
 * followed by the count and the elapsed seconds, comes with a Flush an interval on, with a Hit
 * past the interval, with an Ease (at most once an interval), or with a Drain at any time. When
 * nothing is counted, Flush and Ease log nothing. Further tests check NextDue, the callback fired
 * by the Hit that starts a count, and concurrent Hits.
 */
#include "logging/limit_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "support/log_capture.h"

namespace zem {
namespace {

using namespace std::chrono_literals;

constexpr char kSubject[] = "Connections refused by [Gateway] MaxConnections (3)";

struct Step {
  enum Kind { kHit, kFlush, kEase, kDrain } kind;
  std::chrono::milliseconds at;  // since the case's start
};

// Runs steps against a LimitLog with a 60 s interval; a Hit at T logs "event at T ms" as its own
// line.
std::vector<std::string> LinesOf(const std::vector<Step>& steps) {
  test::LogCapture log;
  LimitLog limit(kSubject, LogInfo, 60s);
  // A default time_point as the start makes each step's time an exact offset, so no case depends
  // on the real clock.
  const LimitLog::Clock::time_point start{};
  for (const Step& step : steps) {
    const auto now = start + step.at;
    switch (step.kind) {
      case Step::kHit:
        // The text names the Hit's own time, so the expected lines show which Hit was logged and
        // which only counted.
        limit.Hit("event at " + std::to_string(step.at.count()) + " ms", now);
        break;
      case Step::kFlush:
        limit.Flush(now);
        break;
      case Step::kEase:
        limit.Ease(now);
        break;
      case Step::kDrain:
        limit.Drain(now);
        break;
    }
  }
  return log.Texts();
}

std::string Summary(const std::string& rest) { return std::string(kSubject) + ": " + rest; }

TEST(LimitLog, LogsTheFirstEventAndSummarisesTheRestAtMostOnceAnInterval) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  };
  // Trace of the flood: the Hit at 0 ms is logged, and those at 1, 2 and 30000 ms are counted as
  // three. Flush at 59999 ms is still inside the interval and logs nothing, Flush at 60000 ms logs
  // the three, and Flush at 120000 ms finds nothing counted. In the easing case, 4200 ms shows as
  // 5 s.
  const Case cases[] = {
      {"one event", {{Step::kHit, 0ms}}, {"event at 0 ms"}},
      {"a flood is counted, and the timer logs the count after a minute",
       {{Step::kHit, 0ms},
        {Step::kHit, 1ms},
        {Step::kHit, 2ms},
        {Step::kHit, 30'000ms},
        {Step::kFlush, 59'999ms},
        {Step::kFlush, 60'000ms},
        {Step::kFlush, 120'000ms}},
       {"event at 0 ms", Summary("3 more in the last 60 s.")}},
      {"an event after the interval logs the count, itself included",
       {{Step::kHit, 0ms}, {Step::kHit, 10ms}, {Step::kHit, 61'000ms}},
       {"event at 0 ms", Summary("2 more in the last 61 s.")}},
      {"after a summary the next events are counted for another interval",
       {{Step::kHit, 0ms},
        {Step::kHit, 1ms},
        {Step::kFlush, 60'000ms},
        {Step::kHit, 60'500ms},
        {Step::kFlush, 100'000ms},
        {Step::kFlush, 120'000ms}},
       {"event at 0 ms", Summary("1 more in the last 60 s."), Summary("1 more in the last 60 s.")}},
      {"after a quiet interval an event has its own line again",
       {{Step::kHit, 0ms}, {Step::kFlush, 60'000ms}, {Step::kHit, 60'000ms}},
       {"event at 0 ms", "event at 60000 ms"}},
      {"an event within the interval of a lone line is counted",
       {{Step::kHit, 0ms}, {Step::kHit, 59'000ms}, {Step::kFlush, 60'000ms}},
       {"event at 0 ms", Summary("1 more in the last 60 s.")}},
      {"easing logs the count at once",
       {{Step::kHit, 0ms}, {Step::kHit, 1ms}, {Step::kHit, 2ms}, {Step::kEase, 4'200ms}},
       {"event at 0 ms", Summary("2 more in the last 5 s; now below the limit.")}},
      {"easing with nothing counted logs nothing",
       {{Step::kHit, 0ms}, {Step::kEase, 1ms}, {Step::kFlush, 90'000ms}},
       {"event at 0 ms"}},
      {"a crowd hovering at the limit eases once an interval, the timer logs the rest",
       {{Step::kHit, 0ms},
        {Step::kHit, 1'000ms},
        {Step::kEase, 2'000ms},
        {Step::kHit, 3'000ms},
        {Step::kEase, 4'000ms},
        {Step::kHit, 5'000ms},
        {Step::kEase, 6'000ms},
        {Step::kFlush, 61'000ms},
        {Step::kFlush, 62'000ms}},
       {"event at 0 ms", Summary("1 more in the last 2 s; now below the limit."),
        Summary("2 more in the last 60 s.")}},
      {"drain logs the count whatever the time",
       {{Step::kHit, 0ms}, {Step::kHit, 500ms}, {Step::kDrain, 700ms}, {Step::kDrain, 800ms}},
       {"event at 0 ms", Summary("1 more in the last 1 s.")}},
  };
  // LinesOf builds a fresh LimitLog and capture for each case, so no count carries over between
  // cases.
  for (const Case& c : cases) {
    EXPECT_EQ(LinesOf(c.steps), c.lines) << c.name;
  }
}

TEST(LimitLog, NextDueIsAnIntervalAfterTheLastLineWhileEventsAreCounted) {
  test::LogCapture log;
  const LimitLog::Clock::time_point start{};
  LimitLog limit(kSubject, LogInfo, 60s);
  EXPECT_FALSE(limit.NextDue());
  limit.Hit("first", start);
  EXPECT_FALSE(limit.NextDue());  // nothing counted: no summary to wait for
  limit.Hit("second", start + 5s);
  // The due time follows the logged line at 0 s, not the counted Hit at 5 s: 0 + 60 = 60 s.
  EXPECT_EQ(limit.NextDue(), start + 60s);
  limit.Flush(start + 60s);
  EXPECT_FALSE(limit.NextDue());
}

TEST(LimitLog, TheHitThatStartsACountCallsBack) {
  test::LogCapture log;
  const LimitLog::Clock::time_point start{};
  int calls = 0;
  LimitLog limit(kSubject, LogInfo, 60s, [&] { ++calls; });
  limit.Hit("first", start);
  EXPECT_EQ(calls, 0);
  limit.Hit("second", start + 1s);
  limit.Hit("third", start + 2s);
  EXPECT_EQ(calls, 1);
  limit.Flush(start + 60s);
  limit.Hit("fourth", start + 61s);
  // Flush at 60 s ended the count, so the Hit at 61 s starts a new one and calls back again.
  EXPECT_EQ(calls, 2);
}

TEST(LimitLog, EventsFromManyThreadsAreEachLoggedOrCounted) {
  test::LogCapture log;
  LimitLog limit(kSubject, LogError, 60s);
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // These Hits read the real clock, so the expected two lines hold only while all of them land
      // within the 60 s interval.
      for (int i = 0; i < kEach; ++i) limit.Hit("refused", LimitLog::Clock::now());
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Drain writes the summary whatever the time, so the count comes out without waiting an
  // interval.
  limit.Drain(LimitLog::Clock::now());
  const std::vector<std::string> lines = log.Texts();
  ASSERT_EQ(lines.size(), 2u) << log.Dump();
  EXPECT_EQ(lines[0], "refused");
  // Exactly one Hit of the 8 × 1000 is logged on its own, so the summary must count 7999, and a
  // lost or doubled Hit changes the number.
  EXPECT_TRUE(lines[1].starts_with(Summary(std::to_string(kThreads * kEach - 1) + " more in the")))
      << lines[1];
}

}  // namespace
}  // namespace zem
