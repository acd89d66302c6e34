// Local time stamps in the forms that log lines use.
#pragma once

#include <chrono>
#include <string>

namespace zem {

// A moment in the local time zone, broken into its fields (month 1-12, hour 0-23).
struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime ToLocalTime(std::chrono::system_clock::time_point when);

// The current local time as "yyyy-mm-dd hh:nn:ss.zzz" (with_milliseconds) or
// "yyyy-mm-dd hh:nn:ss".
std::string LocalTimeText(bool with_milliseconds);
// The same forms for the moment when.
std::string LocalTimeText(std::chrono::system_clock::time_point when, bool with_milliseconds);

}  // namespace zem
