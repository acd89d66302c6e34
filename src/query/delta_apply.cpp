// The worker's delta branch: apply a client's delta against the rows of its SQL.
#include <exception>

#include "logging/log.h"
#include "query/delta_applier.h"
#include "query/query_fetch_thread.h"

namespace zem {

void TMyQueryFetchThread::ApplyUpdateDelta() {
  // OpenSource opens the worker's query with FetchAll on: changed rows are located in the result.
  DeltaApplier applier(*FMyConnection,
                       [this](const std::string& message) { DSPUpdateError(message); });
  static const DataPacket kNoDelta;
  const DataPacket& delta = FSQLData ? *FSQLData : kNoDelta;
  LogDetail("Start Apply Updates");

  // First attempt: rows located among the SQL's rows and identified by all their old values.
  // An exception of an attempt does not fail the request: the count stored so far stands.
  try {
    applier.OpenSource(FMyQuery);
    FUpdateDeltaResult = applier.Apply(delta, UpdateMode::kWhereAll);
  } catch (const std::exception& error) {
    LogDetail(std::string("DSP.ApplyUpdates Error : ") + error.what());
  }

  // Second attempt, for the rows that failed: identified by their key alone.
  if (FUpdateDeltaResult > 0) {
    LogDetail("Found update error start reapply update");
    try {
      FUpdateDeltaResult = applier.Apply(delta, UpdateMode::kWhereKeyOnly);
    } catch (const std::exception& error) {
      LogDetail(std::string("DSP.ApplyUpdates Error : ") + error.what());
    }
  }
}

void TMyQueryFetchThread::DSPUpdateError(const std::string& message) {
  LogError("Update Error SQL>" + FSQL + " Message " + message);
}

}  // namespace zem
