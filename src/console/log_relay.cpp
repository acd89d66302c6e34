#include "console/log_relay.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zem {

LogRelay& LogRelay::Instance() {
  static LogRelay& relay = *new LogRelay;
  return relay;
}

void LogRelay::Attach(std::function<void(const std::string& line)> show) {
  show_ = std::move(show);
  std::lock_guard lock(mutex_);
  attached_ = true;
}

void LogRelay::AddLogLine(std::string_view line) {
  if (line.empty()) return;
  std::lock_guard lock(mutex_);
  if (!attached_) return;
  queued_.emplace_back(line);
  if (!call_queued_) {
    call_queued_ = true;
    QMetaObject::invokeMethod(this, &LogRelay::ShowQueuedLines, Qt::QueuedConnection);
  }
}

LogSink LogRelay::Sink() {
  return [this](std::string_view line) { AddLogLine(line); };
}

void LogRelay::Detach() {
  {
    std::lock_guard lock(mutex_);
    attached_ = false;
    queued_.clear();
  }
  show_ = nullptr;
}

void LogRelay::ShowQueuedLines() {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(mutex_);
    if (!attached_) {
      call_queued_ = false;
      return;
    }
    const std::size_t count = std::min(queued_.size(), kLinesPerTurn);
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      batch.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
    if (queued_.empty()) {
      call_queued_ = false;
    } else {
      // The rest waits for the next turn, after the events that came in meanwhile.
      QMetaObject::invokeMethod(this, &LogRelay::ShowQueuedLines, Qt::QueuedConnection);
    }
  }
  for (const std::string& line : batch) {
    try {
      show_(line);
    } catch (...) {
      // A line the view cannot take is lost; reporting it would need the same view.
    }
  }
}

}  // namespace zem
