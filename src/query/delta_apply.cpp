// The worker's delta branch: apply a client's delta against the rows of its SQL.
#include <cstdint>
#include <exception>
#include <memory>

#include "logging/log.h"
#include "metrics/metrics.h"
#include "query/delta_applier.h"
#include "query/query_fetch_thread.h"

namespace zem {
namespace {

// Tries of one attempt when the server says a new try may succeed (a deadlock, a lock wait
// timeout); each failed try has been rolled back.
constexpr int kTriesPerAttempt = 3;

// Runs one attempt and returns the count of changed rows it leaves unwritten. An attempt that
// fails as a whole is logged; its rows then count as failed, since none of them was written.
int RunAttempt(DeltaApplier& applier, UpdateMode mode) {
  for (int attempt = 1;; ++attempt) {
    try {
      return applier.Apply(mode);
    } catch (const DatabaseError& error) {
      const bool retry = DeltaApplier::MayRetry(error) && attempt < kTriesPerAttempt;
      LogDetail(std::string("DSP.ApplyUpdates Error : ") + error.what() +
                (retry ? " (trying again)" : ""));
      if (!retry) return applier.NotApplied();
    } catch (const std::exception& error) {
      LogDetail(std::string("DSP.ApplyUpdates Error : ") + error.what());
      return applier.NotApplied();
    }
  }
}

// The two attempts; returns the count of changed rows left unwritten.
int ApplyAttempts(DeltaApplier& applier, MySQLQuery& query) {
  // First attempt: rows located among the SQL's rows and identified by their exact values. The
  // SQL is opened with FetchAll on, as the rows are looked up in its result.
  try {
    applier.OpenSource(query);
  } catch (const std::exception& error) {
    LogDetail(std::string("DSP.ApplyUpdates Error : ") + error.what());
    return applier.NotApplied();
  }
  const int failed = RunAttempt(applier, UpdateMode::kWhereAll);
  if (failed == 0) return 0;
  // Second attempt, for the rows still unwritten: identified by their key alone.
  LogDetail("Found update error start reapply update");
  return RunAttempt(applier, UpdateMode::kWhereKeyOnly);
}

}  // namespace

void TMyQueryFetchThread::ApplyUpdateDelta() {
  LogDetail("Start Apply Updates");
  static const DataPacket kNoDelta;
  // A delta that cannot be read fails the request: no row of it could be tried.
  std::unique_ptr<DeltaApplier> applier;
  try {
    applier = std::make_unique<DeltaApplier>(
        *FMyConnection, FSQLData ? *FSQLData : kNoDelta,
        [this](const std::string& message) { DSPUpdateError(message); });
  } catch (const PacketFormatError& error) {
    throw PacketFormatError(std::string("The delta cannot be read: ") + error.what());
  }
  const int changed = applier->NotApplied();  // nothing is written yet
  FUpdateDeltaResult = ApplyAttempts(*applier, FMyQuery);
  Metrics().delta_rows_failed.Add(std::uint64_t(FUpdateDeltaResult));
  Metrics().delta_rows_applied.Add(std::uint64_t(changed - FUpdateDeltaResult));
}

void TMyQueryFetchThread::DSPUpdateError(const std::string& message) {
  LogError("Update Error SQL>" + FSQL + " Message " + message);
}

}  // namespace zem
