// Child processes of a benchmark: programs run to their end (output captured or dropped, wall
// time taken) and servers kept running in the background (zem-gateway, redis-server).
//
// Cleanup: a background process ends when its object is destroyed. After
// StopChildrenOnSignal(), SIGINT or SIGTERM to the benchmark first sends SIGTERM to every child
// still running, by its pid, then ends the benchmark by that signal. Should the benchmark be
// killed outright, the kernel sends each child SIGTERM (PR_SET_PDEATHSIG), so no run leaves a
// server behind.
//
// Thread: RunToEnd may be called from any thread; a BackgroundProcess belongs to one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zem {

struct Finished {
  int status = 0;      // as waitpid gives it
  std::string output;  // standard output, when captured
  double seconds = 0;  // wall time from before the start until the process was reaped
  bool ok() const;     // exited with status 0
};

enum class Output { kCapture, kDiscard };

// Runs argv (argv[0] a path, or a name looked up in PATH) to its end with this process's
// environment plus extra_environment ("NAME=value"). Standard error stays this process's, so a
// failing child's message shows. Throws std::runtime_error when the program cannot be started.
Finished RunToEnd(const std::vector<std::string>& argv, Output output,
                  const std::vector<std::string>& extra_environment = {});

class BackgroundProcess {
 public:
  // Starts argv with standard output and error appended to log_path. Throws std::runtime_error
  // when it cannot fork.
  BackgroundProcess(const std::vector<std::string>& argv, std::string log_path);
  ~BackgroundProcess() { Stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the log holds text. Throws std::runtime_error, with the end of the log, when the
  // process ends first or limit passes.
  void WaitForLog(const std::string& text, std::chrono::seconds limit);

  // SIGTERM, up to limit for the process to end, then SIGKILL. Returns the wait status. Calling it
  // again returns the same status.
  int Stop(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  bool Exited();

  pid_t pid_ = -1;
  std::string log_path_;
  std::optional<int> status_;
};

// Installs the SIGINT and SIGTERM handlers described above. Call once, before starting children.
void StopChildrenOnSignal();

}  // namespace zem
