#include "logging/log.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "logging/remote_log.h"

namespace zem {
namespace {

// The sink is written rarely (once in production) and read on every log call from any thread, so
// it is published as an immutable object through an atomic shared pointer.
std::atomic<std::shared_ptr<const LogSink>> g_sink;

void Route(std::string_view text, RemoteLogLevel level) noexcept {
  // Nothing a log call does may end the process: the line is lost instead.
  try {
    EnsureRemoteLog();
    if (auto sink = g_sink.load(std::memory_order_acquire)) {
      (*sink)(text);
      return;
    }
    SendRemoteLog(text, level);
  } catch (...) {
  }
}

}  // namespace

void LogError(std::string_view text) noexcept { Route(text, RemoteLogLevel::kError); }
void LogInfo(std::string_view text) noexcept { Route(text, RemoteLogLevel::kInfo); }
void LogDetail(std::string_view text) noexcept { Route(text, RemoteLogLevel::kInfo); }

void RegisterLogSink(LogSink sink) {
  if (!sink) return;
  g_sink.store(std::make_shared<const LogSink>(std::move(sink)), std::memory_order_release);
}

bool LogSinkAssigned() { return g_sink.load(std::memory_order_acquire) != nullptr; }

void EnsureRemoteLog() {
  if (LogSinkAssigned() || RemoteLogIsSetUp()) return;
  SetUpRemoteLog();
}

}  // namespace zem
