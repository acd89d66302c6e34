// Local time stamps in the forms that log lines use.
#pragma once

#include <string>

namespace zem {

// The current local time as "yyyy-mm-dd hh:nn:ss.zzz" (with_milliseconds) or
// "yyyy-mm-dd hh:nn:ss".
std::string LocalTimeText(bool with_milliseconds);

}  // namespace zem
