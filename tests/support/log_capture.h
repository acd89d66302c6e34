// Collects the log lines of the test process.
//
// The gateway offers no way to remove its log sink, so the test process registers one collecting
// sink, once, when the first LogCapture (or ThrowingLogSink) is made, and keeps it until the
// process ends. Each LogCapture sees every line logged from its own construction until its
// destruction, whatever earlier tests of the process did. A test that needs the process as it was
// before any sink existed (the remote log) reruns itself in a fresh process (fresh_process.h).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zem::test {

struct CapturedLine {
  std::string text;
  std::chrono::steady_clock::time_point when;
};

// Thread-safe: lines arrive from every thread that logs.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> Lines() const;
  std::vector<std::string> Texts() const;
  // Lines that start with prefix.
  std::vector<CapturedLine> StartingWith(std::string_view prefix) const;
  // Index of the first line equal to text after index from, or -1.
  int IndexOf(std::string_view text, int from = 0) const;
  // All lines, one per line, for failure messages.
  std::string Dump() const;

  // Called by the test process's sink.
  void Add(std::string_view line);

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

// While it lives, the test process's sink fails: after the line has reached every LogCapture, it
// throws for each line that fails_on selects (std::runtime_error "The log view is gone" or
// std::bad_alloc), as a broken on-screen sink or a sink out of memory would. One at a time.
class ThrowingLogSink {
 public:
  enum class Throws { kRuntimeError, kBadAlloc };
  explicit ThrowingLogSink(
      Throws throws,
      std::function<bool(std::string_view line)> fails_on = [](std::string_view) { return true; });
  ~ThrowingLogSink();
  ThrowingLogSink(const ThrowingLogSink&) = delete;
  ThrowingLogSink& operator=(const ThrowingLogSink&) = delete;
};

}  // namespace zem::test
