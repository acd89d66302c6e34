// The headless gateway's log destination: each line goes to standard output as
// "yyyy-mm-dd hh:nn:ss.zzz " + line + "\n", flushed line by line.
//
// The sink only stamps the line and queues it; a writer thread of its own does the writing, so a
// caller never waits on a slow or stalled reader of standard output (LogSink must return at
// once). While the queue holds kMaxQueuedLines lines, further lines are dropped and counted; once
// the writer catches up it writes one line saying how many were lost.
//
// Thread: Sink() may be called from any thread. Keep the object alive while its sink may be
// called (the headless program keeps it for the whole process). The destructor writes what is
// queued and ends the writer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logging/log.h"

namespace zem {

class StdoutLogSink {
 public:
  static constexpr std::size_t kMaxQueuedLines = 100000;

  StdoutLogSink();
  ~StdoutLogSink();

  StdoutLogSink(const StdoutLogSink&) = delete;
  StdoutLogSink& operator=(const StdoutLogSink&) = delete;

  // A LogSink that stamps and queues a line for this object.
  LogSink Sink();

  // Waits until every line queued before the call has been written.
  void Flush();

 private:
  void Add(std::string_view line);
  void Write();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::size_t dropped_ = 0;
  bool writing_ = false;
  bool ending_ = false;
  std::thread writer_;
};

}  // namespace zem
