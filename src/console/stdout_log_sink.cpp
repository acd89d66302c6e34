#include "console/stdout_log_sink.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "logging/time_text.h"

namespace zem {

namespace {

// Writes all of text to standard output; gives up on an error other than EINTR (a closed pipe
// must not stop the gateway).
void WriteAll(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

StdoutLogSink::StdoutLogSink() : writer_([this] { Write(); }) {}

StdoutLogSink::~StdoutLogSink() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

LogSink StdoutLogSink::Sink() {
  return [this](std::string_view line) { Add(line); };
}

void StdoutLogSink::Add(std::string_view line) {
  // Stamped when logged, not when written.
  std::string text = LocalTimeText(true);
  text += ' ';
  text += line;
  text += '\n';
  bool writer_idle = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxQueuedLines) {
      ++dropped_;
      return;
    }
    // Lines added to a queue that is not empty go with the batch the writer was woken for.
    writer_idle = queue_.empty();
    queue_.push_back(std::move(text));
  }
  if (writer_idle) changed_.notify_all();
}

void StdoutLogSink::Flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void StdoutLogSink::Write() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    if (queue_.empty() && ending_) return;
    std::deque<std::string> batch;
    batch.swap(queue_);
    std::size_t dropped = std::exchange(dropped_, 0);
    writing_ = true;
    lock.unlock();
    // One write for the whole batch.
    std::string joined;
    for (const std::string& text : batch) joined += text;
    WriteAll(joined);
    if (dropped > 0) {
      WriteAll(LocalTimeText(true) + " " + std::to_string(dropped) +
               " log lines were dropped: standard output was not read fast enough\n");
    }
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

}  // namespace zem
