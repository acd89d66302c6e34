#include "text/ascii.h"

#include <algorithm>

namespace zem {

bool IsAsciiDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsAsciiDigit);
}

}  // namespace zem
