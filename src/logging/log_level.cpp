/*
 * Maps each log level to the colour name and image index that the view uses for it.
 */
#include "logging/log_level.h"

namespace zem {

std::string_view LogLevelColourName(TLogLevel level) {
  switch (level) {
    case TLogLevel::llError:
      return "clRed";
    case TLogLevel::llInfo:
      return "clBlack";
    case TLogLevel::llWarning:
      return "clBlue";
    case TLogLevel::llDebug:
      return "clGreen";
    case TLogLevel::llNone:
      break;
  }
  // llNone, and any value outside the enumeration, falls out of the switch and gives an empty
  // name.
  return {};
}

int LogLevelImageIndex(TLogLevel level) {
  switch (level) {
    case TLogLevel::llError:
      return 3;
    case TLogLevel::llInfo:
      return 2;
    case TLogLevel::llWarning:
      return 1;
    case TLogLevel::llDebug:
      return 0;
    case TLogLevel::llNone:
      break;
  }
  // llNone, and any value outside the enumeration, gives 4.
  return 4;
}

}  // namespace zem
