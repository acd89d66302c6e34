// AddLogLine: the on-screen LogSink. Lines come from every thread of the gateway, some holding
// GlobalQueryLock while the window thread waits for that lock, and the log view may be touched on
// the window thread only. So the caller only appends the line to a queue and returns at once; the
// window thread takes the queued lines when it is back in its event loop and shows them, in the
// order they were logged.
//
// One queued call stands for all lines waiting, so a flood of lines costs memory for the lines
// only. The window thread shows at most kLinesPerTurn lines per turn of its event loop and queues
// the rest for the next turn, so that a flood never freezes the window.
//
// Thread: AddLogLine from any thread; the constructor, Detach and the show operation run on the
// window thread. Detach before the receiver goes: lines still queued then, and lines logged
// afterwards, are dropped. The object must outlive every caller of its sink, so the program keeps
// it for the whole process (LogSink registrations are never undone).
#pragma once

#include <QObject>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/log.h"

namespace zem {

class LogRelay : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kLinesPerTurn = 2000;

  // show receives each line on the window thread (the thread that constructs the relay).
  explicit LogRelay(std::function<void(const std::string& line)> show);

  // Queues line for the window thread; an empty line adds nothing. Never blocks on the window.
  void AddLogLine(std::string_view line);
  // A LogSink that calls AddLogLine.
  LogSink Sink();
  // Drops the queued lines and every later one.
  void Detach();

 private:
  void ShowQueuedLines();

  std::function<void(const std::string&)> show_;
  std::mutex mutex_;
  std::deque<std::string> queued_;
  bool call_queued_ = false;  // a ShowQueuedLines call waits in the window thread's queue
  bool detached_ = false;
};

}  // namespace zem
