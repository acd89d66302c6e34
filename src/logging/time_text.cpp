#include "logging/time_text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zem {

LocalTime ToLocalTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,           local.tm_hour,
          local.tm_min,         local.tm_sec,     static_cast<int>(millis)};
}

std::string LocalTimeText(bool with_milliseconds) {
  const LocalTime t = ToLocalTime(std::chrono::system_clock::now());
  char text[48];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month,
                             t.day, t.hour, t.minute, t.second);
  if (with_milliseconds) {
    length += std::snprintf(text + length, sizeof text - length, ".%03d", t.millisecond);
  }
  return std::string(text, length);
}

}  // namespace zem
