#include "query/query_fetch_thread.h"

#include <stdexcept>

namespace zem {

void TMyQueryFetchThread::ApplyUpdateDelta() {
  throw std::logic_error("Applying a delta is not available in this build");
}

}  // namespace zem
