/*
 * Keeps one process-wide log sink that passes each line to every live LogCapture and, while a
 * ThrowingLogSink exists, throws for the lines it selects. The Collector is created and registered
 * the first time any capture or throwing sink needs it, and it is never freed. Captures add and
 * remove themselves under the Collector's mutex, and each capture keeps its own lines under its
 * own lock.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

#include "logging/log.h"

namespace zem::test {
namespace {

struct Fault {
  ThrowingLogSink::Throws throws;
  std::function<bool(std::string_view)> fails_on;
};

// What the one sink of the test process delivers to. Never destroyed: the sink, which refers to
// it, lives until the process ends and may be called by threads still running at exit.
struct Collector {
  std::mutex mutex;
  std::vector<LogCapture*> captures;
  std::shared_ptr<const Fault> fault;

  // Every capture gets the line before any throw. The fault is copied under the lock but tested
  // outside it, so fails_on runs unlocked and a ThrowingLogSink destroyed meanwhile cannot free it
  // mid-call.
  void Deliver(std::string_view line) {
    std::shared_ptr<const Fault> current;
    {
      std::lock_guard lock(mutex);
      for (LogCapture* capture : captures) capture->Add(line);
      current = fault;
    }
    if (current && current->fails_on(line)) {
      if (current->throws == ThrowingLogSink::Throws::kBadAlloc) throw std::bad_alloc();
      throw std::runtime_error("The log view is gone");
    }
  }
};

Collector& TheCollector() {
  // The static initializer runs once even when threads race to it, so the sink is registered
  // exactly once per process.
  static Collector* collector = [] {
    auto* made = new Collector();
    RegisterLogSink([made](std::string_view line) { made->Deliver(line); });
    return made;
  }();
  return *collector;
}

}  // namespace

LogCapture::LogCapture() {
  Collector& collector = TheCollector();
  std::lock_guard lock(collector.mutex);
  collector.captures.push_back(this);
}

LogCapture::~LogCapture() {
  Collector& collector = TheCollector();
  std::lock_guard lock(collector.mutex);
  // Erasing under the collector's mutex means no Deliver can still be adding to this capture once
  // the destructor returns.
  std::erase(collector.captures, this);
}

void LogCapture::Add(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.push_back({std::string(line), std::chrono::steady_clock::now()});
}

std::vector<CapturedLine> LogCapture::Lines() const {
  std::lock_guard lock(mutex_);
  // A copy is returned so callers can examine it while other threads keep logging.
  return lines_;
}

std::vector<std::string> LogCapture::Texts() const {
  std::vector<std::string> texts;
  for (const auto& line : Lines()) texts.push_back(line.text);
  return texts;
}

std::vector<CapturedLine> LogCapture::StartingWith(std::string_view prefix) const {
  std::vector<CapturedLine> found;
  for (const auto& line : Lines()) {
    if (line.text.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// The search includes index from itself, and it scans one snapshot, so concurrent logging cannot
// shift the indexes during the search.
int LogCapture::IndexOf(std::string_view text, int from) const {
  const auto lines = Lines();
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].text == text) return i;
  }
  return -1;
}

std::string LogCapture::Dump() const {
  std::string dump;
  for (const auto& line : Lines()) dump += "  | " + line.text + "\n";
  return dump;
}

ThrowingLogSink::ThrowingLogSink(Throws throws, std::function<bool(std::string_view)> fails_on) {
  Collector& collector = TheCollector();
  std::lock_guard lock(collector.mutex);
  // A second ThrowingLogSink replaces the first one's fault, and destroying either one clears it.
  collector.fault = std::make_shared<const Fault>(Fault{throws, std::move(fails_on)});
}

ThrowingLogSink::~ThrowingLogSink() {
  Collector& collector = TheCollector();
  std::lock_guard lock(collector.mutex);
  collector.fault.reset();
}

}  // namespace zem::test
