#include "logging/time_text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zem {

std::string LocalTimeText(bool with_milliseconds) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  int length =
      std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (with_milliseconds) {
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    length += std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis));
  }
  return std::string(text, length);
}

}  // namespace zem
