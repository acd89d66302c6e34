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
// There is one relay per process (Instance), since LogSink registrations are never undone and the
// relay must outlive every caller of its sink. A window attaches its view to it and detaches it
// when it goes: lines still queued then, and lines logged while nothing is attached, are dropped.
//
// Thread: AddLogLine from any thread; Instance (first use), Attach, Detach and the showing run on
// the window thread.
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

  // The process's relay, made on first use; never destroyed.
  static LogRelay& Instance();

  // From now on show receives each line on the window thread.
  void Attach(std::function<void(const std::string& line)> show);
  // Drops the queued lines, and every line until the next Attach.
  void Detach();

  // Queues line for the window thread; an empty line adds nothing. Never blocks on the window.
  void AddLogLine(std::string_view line);
  // A LogSink that calls AddLogLine.
  LogSink Sink();

 private:
  LogRelay() = default;
  void ShowQueuedLines();

  std::function<void(const std::string&)> show_;  // window thread only
  std::mutex mutex_;
  std::deque<std::string> queued_;
  bool call_queued_ = false;  // a ShowQueuedLines call waits in the window thread's queue
  bool attached_ = false;
};

}  // namespace zem
