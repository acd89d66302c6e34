/*
 * Turns a system_clock moment into local calendar fields and formats them as text for log lines.
 */
#include "logging/time_text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zem {

LocalTime ToLocalTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounded down, so that a moment before 1970 keeps its second and gets 0-999 milliseconds.
  const auto whole_seconds = floor<seconds>(when);
  const std::time_t epoch_seconds = system_clock::to_time_t(whole_seconds);
  std::tm local{};
  localtime_r(&epoch_seconds, &local);
  // The remainder after flooring is always 0-999 ms: a moment 1.25 s before 1970 floors to -2 s
  // and keeps 750 ms.
  const auto millis = duration_cast<milliseconds>(when - whole_seconds).count();
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,           local.tm_hour,
          local.tm_min,         local.tm_sec,     static_cast<int>(millis)};
}

std::string LocalTimeText(bool with_milliseconds) {
  return LocalTimeText(std::chrono::system_clock::now(), with_milliseconds);
}

std::string LocalTimeText(std::chrono::system_clock::time_point when, bool with_milliseconds) {
  const LocalTime t = ToLocalTime(when);
  char text[48];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month,
                             t.day, t.hour, t.minute, t.second);
  if (with_milliseconds) {
    // Writes at the end of the first part and adds its own length, giving ".zzz" after the
    // seconds.
    length += std::snprintf(text + length, sizeof text - length, ".%03d", t.millisecond);
  }
  return std::string(text, length);
}

}  // namespace zem
