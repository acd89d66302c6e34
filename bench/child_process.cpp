/*
 * Starts child programs with fork and execvpe, either waiting for them while reading their output
 * from a pipe or leaving them running with output appended to a log. Spawn and the reaping paths
 * keep each live child's pid in a fixed table of atomics, which the SIGINT/SIGTERM handler reads
 * to forward SIGTERM before the benchmark dies by the same signal. Command builds argv and envp
 * before forking, and BackgroundProcess caches the wait status so each pid is reaped once.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zem {
namespace {

using Clock = std::chrono::steady_clock;

// The running children, for the signal handler: it may only read lock-free atomics.
constexpr int kMaxChildren = 64;
// A zero slot is free; a value above zero is a running child's pid.
std::atomic<pid_t> g_children[kMaxChildren];
static_assert(std::atomic<pid_t>::is_always_lock_free);

void Register(pid_t pid) {
  // If all 64 slots are taken the pid goes unrecorded, and the signal handler will not forward
  // SIGTERM to that child.
  for (auto& slot : g_children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void Unregister(pid_t pid) {
  for (auto& slot : g_children) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

extern "C" void StopChildrenAndDie(int signal_number) {
  for (auto& slot : g_children) {
    const pid_t pid = slot.load();
    if (pid > 0) kill(pid, SIGTERM);
  }
  // Restoring the default action before raise makes the benchmark end by the signal itself, so its
  // own parent sees it killed by SIGINT or SIGTERM rather than a normal exit.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Everything exec needs, built before fork: the child may only make async-signal-safe calls.
struct Command {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::vector<char*> argv;
  std::vector<char*> envp;

  Command(const std::vector<std::string>& args, const std::vector<std::string>& extra)
      : arguments(args) {
    if (arguments.empty()) throw std::runtime_error("no program to run");
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.insert(environment.end(), extra.begin(), extra.end());
    // These char pointers point into arguments and environment, which are complete before this
    // point and never changed after, so no reallocation can move them.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
};

// Forks; the child sets its output to stdout_fd (and stderr too when stderr_fd >= 0), asks for
// SIGTERM when the benchmark dies, and execs. Returns the child's pid.
pid_t Spawn(const Command& command, int stdout_fd, int stderr_fd) {
  // Taken before fork so the child can compare it with getppid afterwards.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("cannot start " + command.arguments[0] + ": " + std::strerror(errno));
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);  // the benchmark died before prctl
    // The benchmark blocks no signals for its children; undo anything inherited.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // The dup2 copies do not carry O_CLOEXEC, so they stay open across exec while the originals
    // close.
    if (stdout_fd >= 0) dup2(stdout_fd, STDOUT_FILENO);
    if (stderr_fd >= 0) dup2(stderr_fd, STDERR_FILENO);
    execvpe(command.argv[0], command.argv.data(), command.envp.data());
    const char message[] = "benchmark: cannot run a child program\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    // Status 127 after a failed exec; the message is a fixed buffer sent with write, since only
    // async-signal-safe calls are made after fork.
    _exit(127);
  }
  Register(pid);
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  // Retries while a signal interrupts waitpid; any other error leaves status at 0.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Unregister(pid);
  return status;
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::size_t kTail = 2000;
  return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

}  // namespace

bool Finished::ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

Finished RunToEnd(const std::vector<std::string>& argv, Output output,
                  const std::vector<std::string>& extra_environment) {
  const Command command(argv, extra_environment);
  Finished finished;
  int pipe_fds[2] = {-1, -1};
  if (output == Output::kCapture) {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  } else {
    // Discarded output goes to /dev/null; pipe_fds[0] stays -1, so the read loop below is skipped.
    pipe_fds[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  const auto start = Clock::now();
  pid_t pid = -1;
  try {
    pid = Spawn(command, pipe_fds[1], -1);
  } catch (...) {
    if (pipe_fds[0] >= 0) close(pipe_fds[0]);
    close(pipe_fds[1]);
    throw;
  }
  // The parent closes its write end before reading; otherwise read would never return 0 after the
  // child exits.
  close(pipe_fds[1]);
  if (pipe_fds[0] >= 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
      if (got > 0) {
        finished.output.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
    close(pipe_fds[0]);
  }
  // Reaping comes after the pipe reaches end of file, so seconds includes draining the output.
  finished.status = Reap(pid);
  finished.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return finished;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, std::string log_path)
    : log_path_(std::move(log_path)) {
  const Command command(argv, {});
  // O_APPEND keeps earlier content of the file and puts each write at its end; a new file is
  // created readable and writable by its owner only.
  const int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    throw std::runtime_error("cannot open " + log_path_ + ": " + std::strerror(errno));
  }
  try {
    pid_ = Spawn(command, log_fd, log_fd);
  } catch (...) {
    close(log_fd);
    throw;
  }
  close(log_fd);
}

bool BackgroundProcess::Exited() {
  if (status_) return true;
  int status = 0;
  // waitpid returns pid_ only once the child has ended; 0 means still running, and status_ stays
  // unset.
  if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    Unregister(pid_);
  }
  return status_.has_value();
}

void BackgroundProcess::WaitForLog(const std::string& text, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::ifstream in(log_path_);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (log.find(text) != std::string::npos) return;
    if (Exited()) {
      throw std::runtime_error("process " + std::to_string(pid_) + " ended before it logged \"" +
                               text + "\"; its log " + log_path_ + " ends:\n" + Tail(log_path_));
    }
    if (Clock::now() >= deadline) {
      throw std::runtime_error("process " + std::to_string(pid_) + " did not log \"" + text +
                               "\" within " + std::to_string(limit.count()) + " s; its log " +
                               log_path_ + " ends:\n" + Tail(log_path_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int BackgroundProcess::Stop(std::chrono::seconds limit) {
  if (pid_ <= 0) return 0;  // kill() must never see -1 or 0: they name whole process groups
  if (Exited()) return *status_;
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + limit;
  while (!Exited()) {
    if (Clock::now() >= deadline) {
      // After the limit, SIGKILL and a blocking Reap, which also unregisters the pid, make sure
      // status_ is set before the return below.
      kill(pid_, SIGKILL);
      status_ = Reap(pid_);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return *status_;
}

void StopChildrenOnSignal() {
  struct sigaction action {};
  action.sa_handler = StopChildrenAndDie;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace zem
