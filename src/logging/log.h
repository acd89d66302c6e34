// The gateway's three log entry points and the on-screen sink.
//
// Every part of the gateway logs through LogError, LogInfo and LogDetail. A line is plain text
// composed by its caller: the entry points add no time stamp, level or prefix. Until a sink is
// registered each line goes to the remote UDP log (remote_log.h); once the operator window
// registers LogSink at start-up, every line goes there and the remote log is never used again.
//
// All functions here may be called from any thread. The entry points never throw: a line that
// cannot be delivered (a sink that throws, no memory left) is lost, because a log call on a
// worker's error path must not end the process or keep the worker from reporting.
#pragma once

#include <functional>
#include <string_view>

namespace zem {

// LogSink: the on-screen destination. Receives one log line and must return at once: callers
// may hold GlobalQueryLock. Whatever it throws is swallowed by the entry point that called it.
using LogSink = std::function<void(std::string_view line)>;

void LogError(std::string_view text) noexcept;
void LogInfo(std::string_view text) noexcept;
// Same destination and level as LogInfo; callers use it for statement texts and timings.
void LogDetail(std::string_view text) noexcept;

// Registers the on-screen destination. There is no way to remove the sink again (the gateway
// never needs one); a second registration replaces the first. An empty operation counts as no
// registration.
void RegisterLogSink(LogSink sink);
bool LogSinkAssigned();

// Sets up the remote log on first use, unless a sink is registered or it already exists.
void EnsureRemoteLog();

}  // namespace zem
