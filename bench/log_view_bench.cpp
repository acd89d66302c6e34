// log_view_bench: what a flood of log lines costs the operator's window.
//
// Each run is a fresh process (this program again with --mode=run) that opens the real TMainForm,
// shows it on the X server named by DISPLAY (bench/run.sh logview starts Xvfb for it) and, once
// the start-up lines are painted and the window is idle, logs --lines lines with LogInfo from a
// std::thread of its own, as a request would. Every line goes through the log relay into the
// window's TVirtualLogTree. The run reports:
//
//  - shown: from just before the first LogInfo until the last line is shown. "Shown" means: the
//    entry model's last entry is the last line, the view is scrolled to its end, a paint of the
//    view's viewport has started in that state, and the event loop has turned once after it (so
//    the paint, and the flush of the window's backing store to the X server, are done);
//  - longest gap: the longest time between two ticks of a 1 ms precise QTimer on the window
//    thread, from the first line until shown. A tick needs one turn of the event loop, so this is
//    the longest an operator's click or a repaint would have waited. (A 0 ms timer is not used:
//    Qt's GLib dispatcher runs those at idle priority, behind posted events, so it would measure
//    the idle priority rather than the loop.)
//  - bytes per entry beyond the text: the window thread's heap in use (mallinfo2: uordblks plus
//    hblkhd, the main arena, which is where the window thread allocates) after the flood minus
//    before it, divided by the number of lines, minus the average text length. The process's
//    VmRSS difference (after malloc_trim) is printed beside it.
//
// The window reads a settings file of its own: [DB] points at a closed loopback port unless
// ZEM_TEST_DB_* name a server, so start-up fails at once with a connection error; the remote
// log and the discovery beacon stay on loopback.
//
// The parent runs --runs such processes one after another and prints the median and range of
// each figure, the load average before and after, and PASS or MISS for each goal; it exits 0
// either way.

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QScrollBar>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "child_process.h"
#include "console/main_window.h"
#include "logging/log.h"
#include "logging/log_tree_view.h"

namespace zem {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kShownGoalMs = 2000;
constexpr double kGapGoalMs = 100;
constexpr double kBytesPerEntryGoal = 300;

struct Options {
  std::string mode = "compare";
  int runs = 5;
  int lines = 100000;
  int thai_every = 4;
};

// The line a request would log for patient hn; every thai_every-th line carries Thai names.
std::string GatewayLine(int hn, int thai_every) {
  std::string line = "Kelto_GetDataSet:SELECT hn, pname, fname, lname, birthday, sex FROM patient";
  if (thai_every > 0 && hn % thai_every == 0) {
    line += " WHERE fname = 'สมชาย' AND lname = 'ใจดีมาก' AND hn = ";
  } else {
    line += " WHERE hn = ";
  }
  line += std::to_string(hn);
  return line;
}

// A loopback port that nothing listens on once this returns (the kernel's choice, then closed).
int ClosedLoopbackPort(int type = SOCK_STREAM) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool found = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (fd >= 0) close(fd);
  if (!found) throw std::runtime_error("cannot find a free loopback port");
  return ntohs(address.sin_port);
}

std::string Environment(const char* name, const std::string& otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

std::filesystem::path WriteSettings(const std::filesystem::path& folder) {
  const bool server = std::getenv("ZEM_TEST_DB_PORT") != nullptr;
  std::ofstream ini(folder / "zem-gateway.ini");
  ini << "[DB]\nIP_ADDRESS=" << Environment("ZEM_TEST_DB_HOST", "127.0.0.1")
      << "\nDATABASE=" << Environment("ZEM_TEST_DB_NAME", "zem")
      << "\nUSERNAME=" << Environment("ZEM_TEST_DB_USER", "zem")
      << "\nPASSWORD=" << Environment("ZEM_TEST_DB_PASSWORD", "") << "\nPORT="
      << (server ? Environment("ZEM_TEST_DB_PORT", "") : std::to_string(ClosedLoopbackPort()))
      << "\n\n[Gateway]\nPort=" << ClosedLoopbackPort()
      << "\nUserName=bench\nPassword=log-view-bench-password\n"
      << "\n[RemoteLog]\nHost=127.0.0.1\n\n[Discovery]\nBroadcastAddress=127.255.255.255\nPort="
      << ClosedLoopbackPort(SOCK_DGRAM) << "\n";
  if (!ini) throw std::runtime_error("cannot write the settings file in " + folder.string());
  return folder / "zem-gateway.ini";
}

// Heap in use by the main arena (the window thread's), mapped blocks included.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::size_t ResidentBytes() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Runs the window's event loop for at least duration, and until done() holds (or limit passes).
bool RunLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds duration,
                  std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  while (Clock::now() - start < duration || !done()) {
    if (Clock::now() - start > limit) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Watches the view's viewport for a paint that shows the last line.
class PaintWatch : public QObject {
 public:
  PaintWatch(TVirtualLogTree& view, std::string last_line)
      : view_(view), last_line_(std::move(last_line)) {
    view_.viewport()->installEventFilter(this);
  }
  ~PaintWatch() override { view_.viewport()->removeEventFilter(this); }

  bool painted_last() const { return painted_last_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched == view_.viewport() && !painted_last_) {
      const LogEntryModel& entries = view_.Entries();
      const QScrollBar* bar = view_.verticalScrollBar();
      painted_last_ = entries.Count() > 0 &&
                      entries.Entry(entries.Count() - 1).LogText == last_line_ &&
                      bar->value() == bar->maximum();
    }
    return false;
  }

 private:
  TVirtualLogTree& view_;
  std::string last_line_;
  bool painted_last_ = false;
};

// Times every event the window thread delivers, so that a long gap can be traced to the handler
// that made it (the relay's batch, a layout, a paint).
class TimedApplication : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    if (!timing_ || depth_ > 0) return QApplication::notify(receiver, event);
    ++depth_;
    const auto start = Clock::now();
    const QEvent::Type type = event->type();
    const char* name = receiver->metaObject()->className();
    const bool handled = QApplication::notify(receiver, event);
    const auto took = Clock::now() - start;
    --depth_;
    if (took > slowest_) {
      slowest_ = took;
      slowest_name_ = std::string(name) + "/" + std::to_string(static_cast<int>(type));
    }
    return handled;
  }

  void StartTiming() { timing_ = true; }
  void StopTiming() { timing_ = false; }
  Clock::duration slowest() const { return slowest_; }
  // "receiver class/event type" of the slowest event.
  const std::string& slowest_name() const { return slowest_name_; }

 private:
  bool timing_ = false;
  int depth_ = 0;
  Clock::duration slowest_{};
  std::string slowest_name_ = "none";
};

// One run in this process; prints "RESULT ..." for the parent.
int RunOnce(const Options& options, int argc, char** argv) {
  TimedApplication application(argc, argv);
  const std::filesystem::path folder = std::filesystem::path(Environment("TMPDIR", "/tmp")) /
                                       ("zem-logview." + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path settings = WriteSettings(folder);

  TMainForm form(settings);
  form.show();
  TVirtualLogTree& view = *form.VirtualLogTree();
  const LogEntryModel& entries = view.Entries();
  // Start-up's lines (Application Start, MySQL : ..., the test's outcome) shown, the window on
  // screen, then a quiet moment so that the first paints and font loading are behind us.
  if (!RunLoopUntil(
          [&] {
            return form.windowHandle() != nullptr && form.windowHandle()->isExposed() &&
                   entries.Count() >= 3;
          },
          std::chrono::milliseconds(500), std::chrono::seconds(60))) {
    std::fprintf(stderr, "the window did not come up with its start-up lines\n");
    return 1;
  }
  const std::size_t heap_before = HeapInUse();
  const std::size_t rss_before = ResidentBytes();

  const std::string last_line = GatewayLine(options.lines - 1, options.thai_every);
  PaintWatch watch(view, last_line);
  std::atomic<bool> started{false};
  Clock::time_point first_line;
  std::optional<Clock::time_point> shown;
  Clock::time_point last_tick;
  Clock::duration longest_gap{};
  long ticks = 0;

  QEventLoop loop;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(1);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    if (!started.load(std::memory_order_acquire)) {
      last_tick = now;
      return;
    }
    ++ticks;
    // The first tick after the flood began counts from the first line.
    const Clock::time_point from = last_tick < first_line ? first_line : last_tick;
    if (now - from > longest_gap) longest_gap = now - from;
    last_tick = now;
    if (watch.painted_last()) {
      shown = now;
      loop.quit();
    }
  });
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);

  application.StartTiming();
  probe.start();
  limit.start(std::chrono::seconds(120));
  std::thread logger([&] {
    first_line = Clock::now();
    started.store(true, std::memory_order_release);
    for (int i = 0; i < options.lines; ++i) LogInfo(GatewayLine(i, options.thai_every));
  });
  loop.exec();
  probe.stop();
  application.StopTiming();
  logger.join();
  if (!shown) {
    std::fprintf(stderr, "the last line was not shown within 120 s (%zu entries)\n",
                 entries.Count());
    return 1;
  }

  // Whatever the flood left queued (scrolling, column fitting) runs before the second reading.
  RunLoopUntil([] { return true; }, std::chrono::milliseconds(300), std::chrono::seconds(10));
  const std::size_t heap_after = HeapInUse();
  const std::size_t rss_after = ResidentBytes();
  std::size_t text_bytes = 0;
  for (std::size_t row = 0; row < entries.Count(); ++row)
    text_bytes += entries.Entry(row).LogText.size();
  const double n = options.lines;
  const double text_per_entry =
      static_cast<double>(text_bytes) / static_cast<double>(entries.Count());
  std::printf(
      "RESULT shown_ms=%.1f gap_ms=%.1f heap_per_entry=%.1f rss_per_entry=%.1f text_per_entry=%.1f "
      "entries=%zu ticks=%ld slowest_event_ms=%.1f slowest_event=%s platform=%s\n",
      Milliseconds(*shown - first_line), Milliseconds(longest_gap),
      (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / n - text_per_entry,
      (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / n - text_per_entry,
      text_per_entry, entries.Count(), ticks, Milliseconds(application.slowest()),
      application.slowest_name().c_str(), QGuiApplication::platformName().toStdString().c_str());
  std::fflush(stdout);
  std::filesystem::remove_all(folder);
  // The relay stays the process's log sink; the window goes with the process.
  std::_Exit(0);
}

struct RunResult {
  double shown_ms = 0;
  double gap_ms = 0;
  double heap_per_entry = 0;
  double rss_per_entry = 0;
  double text_per_entry = 0;
  double slowest_event_ms = 0;
  std::string slowest_event;
  std::string platform;
};

std::optional<RunResult> ParseResult(const std::string& output) {
  const auto at = output.find("RESULT ");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream in(output.substr(at + 7));
  RunResult result;
  for (std::string field; in >> field;) {
    const auto equals = field.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = field.substr(0, equals);
    const std::string value = field.substr(equals + 1);
    if (name == "shown_ms") result.shown_ms = std::stod(value);
    if (name == "gap_ms") result.gap_ms = std::stod(value);
    if (name == "heap_per_entry") result.heap_per_entry = std::stod(value);
    if (name == "rss_per_entry") result.rss_per_entry = std::stod(value);
    if (name == "text_per_entry") result.text_per_entry = std::stod(value);
    if (name == "slowest_event_ms") result.slowest_event_ms = std::stod(value);
    if (name == "slowest_event") result.slowest_event = value;
    if (name == "platform") result.platform = value;
  }
  return result;
}

void PrintSummary(const char* name, const std::vector<double>& values, const char* unit) {
  const Summary s = Summarize(values);
  std::printf("  %-34s median %9.1f %s  (range %.1f-%.1f)\n", name, s.median, unit, s.min, s.max);
}

int Compare(const Options& options) {
  std::printf("log view: %d lines through the log relay into a shown TMainForm, %d runs\n",
              options.lines, options.runs);
  std::printf("machine: %s, %u cores; DISPLAY=%s\n", CpuModel().c_str(),
              std::thread::hardware_concurrency(), Environment("DISPLAY", "(none)").c_str());
  const std::string load_before = LoadAverage();
  std::printf("load average before: %s\n", load_before.c_str());
  std::vector<double> shown, gaps, heap, rss, text;
  std::string platform;
  for (int run = 1; run <= options.runs; ++run) {
    const Finished child =
        RunToEnd({"/proc/self/exe", "--mode=run", "--lines=" + std::to_string(options.lines),
                  "--thai-every=" + std::to_string(options.thai_every)},
                 Output::kCapture);
    const std::optional<RunResult> result = child.ok() ? ParseResult(child.output) : std::nullopt;
    if (!result) {
      std::printf("run %d failed (status %d)\n", run, child.status);
      continue;
    }
    std::printf(
        "run %d: shown %.1f ms, longest gap %.1f ms, %.1f bytes per entry beyond the text (VmRSS: "
        "%.1f), slowest event %.1f ms (%s), load %s\n",
        run, result->shown_ms, result->gap_ms, result->heap_per_entry, result->rss_per_entry,
        result->slowest_event_ms, result->slowest_event.c_str(), LoadAverage().c_str());
    shown.push_back(result->shown_ms);
    gaps.push_back(result->gap_ms);
    heap.push_back(result->heap_per_entry);
    rss.push_back(result->rss_per_entry);
    text.push_back(result->text_per_entry);
    platform = result->platform;
  }
  const std::string load_after = LoadAverage();
  if (shown.empty()) {
    std::printf("no run succeeded\n");
    return 1;
  }
  std::printf("\nQt platform: %s; %zu of %d runs\n", platform.c_str(), shown.size(), options.runs);
  PrintSummary("first line to last shown", shown, "ms");
  PrintSummary("longest event-loop gap", gaps, "ms");
  PrintSummary("heap per entry beyond the text", heap, "B");
  PrintSummary("VmRSS per entry beyond the text", rss, "B");
  PrintSummary("text per entry", text, "B");
  std::printf("load average before: %s, after: %s\n", load_before.c_str(), load_after.c_str());
  const double shown_median = Summarize(shown).median;
  const double gap_longest = Summarize(gaps).max;
  const double heap_median = Summarize(heap).median;
  std::printf("goal: all shown within %.0f ms (median): %s\n", kShownGoalMs,
              Verdict(shown_median <= kShownGoalMs));
  // "No gap over" holds only when it holds in every run, so the worst run decides.
  std::printf("goal: no event-loop gap over %.0f ms (the longest of all runs): %s\n", kGapGoalMs,
              Verdict(gap_longest <= kGapGoalMs));
  std::printf("goal: at most %.0f bytes per entry beyond the text (median): %s\n",
              kBytesPerEntryGoal, Verdict(heap_median <= kBytesPerEntryGoal));
  return 0;
}

}  // namespace
}  // namespace zem

int main(int argc, char** argv) {
  CLI::App app{
      "log_view_bench: logs a flood of gateway lines from another thread into the shown operator "
      "window and reports how long until the last is shown, the longest event-loop gap and the "
      "memory per entry. Needs an X server (bench/run.sh logview starts Xvfb)."};
  zem::Options options;
  app.add_option("--runs", options.runs, "runs, each a fresh process (default 5)")
      ->check(CLI::PositiveNumber);
  app.add_option("--lines", options.lines, "lines logged per run (default 100000)")
      ->check(CLI::PositiveNumber);
  app.add_option("--thai-every", options.thai_every,
                 "every n-th line carries Thai text; 0 for none (default 4)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--mode", options.mode,
                 "compare (default): run --runs child processes and summarise; run: one run in "
                 "this process, one RESULT line")
      ->check(CLI::IsMember({"compare", "run"}));
  CLI11_PARSE(app, argc, argv);
  try {
    if (options.mode == "run") return zem::RunOnce(options, argc, argv);
    return zem::Compare(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "log_view_bench: %s\n", error.what());
    return 1;
  }
}
