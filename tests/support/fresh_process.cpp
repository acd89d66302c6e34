/*
 * Reruns the current gtest test alone in a new process of the same program and reports the result
 * back to the parent. The parent marks the child's environment with the test's name, which is how
 * the child knows to run the body instead of spawning again. It starts its own executable with a
 * --gtest_filter for that one test and sends the child's output to a temporary file. Unless the
 * child exits with status 0 and reports exactly one passed test, the current test fails and shows
 * that file.
 */
#include "support/fresh_process.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace zem::test {
namespace {

// Names the one test that the new process runs as its fresh process.
constexpr const char* kFreshVariable = "ZEM_TEST_FRESH_PROCESS";

// Must run inside a test body, because current_test_info() is null when no test is running.
std::string CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Reads the whole file; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool RerunInFreshProcess() {
  const std::string test = CurrentTestName();
  const char* fresh = std::getenv(kFreshVariable);
  // The match is on the full Suite.Name, so only the test named by the marker runs its body here;
  // any other test in the child would spawn again.
  if (fresh != nullptr && test == fresh) return false;

  std::error_code error;
  // /proc/self/exe names the program actually running, whatever the working directory or argv[0].
  std::string program = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) {
    ADD_FAILURE() << "cannot find the test program to rerun " << test << ": " << error.message();
    return true;
  }
  std::string filter = "--gtest_filter=" + test;
  // Only the filter is passed, so flags of the parent such as --gtest_repeat never reach the
  // child, and it runs the test exactly once.
  std::vector<char*> arguments{program.data(), filter.data(), nullptr};

  std::string marker = std::string(kFreshVariable) + "=" + test;
  std::vector<char*> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    // Drops any inherited marker so the child sees just one, naming this test; any variable whose
    // name merely starts with the marker's name is dropped too.
    if (std::strncmp(*variable, kFreshVariable, std::strlen(kFreshVariable)) != 0) {
      environment.push_back(*variable);
    }
  }
  environment.push_back(marker.data());
  environment.push_back(nullptr);

  // The new process's output goes to a file, shown only when it fails.
  char output_path[] = "/tmp/zem-fresh-process-XXXXXX";
  // mkstemp rewrites the XXXXXX in place, so output_path afterwards names the file that ReadFile
  // opens and std::remove deletes.
  const int output = mkstemp(output_path);
  if (output < 0) {
    ADD_FAILURE() << "cannot make a file for the output of " << test << ": "
                  << std::strerror(errno);
    return true;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams share one descriptor, so the file holds standard output and error interleaved in
  // the order they were written.
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, program.c_str(), &actions, nullptr, arguments.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own duplicates, so the parent's descriptor is no longer needed; the file is
  // read again later by its path.
  close(output);

  int status = 0;
  pid_t waited = -1;
  if (spawned == 0) {
    // Retried only when a signal interrupts the wait; any other failure leaves waited at -1 and is
    // reported below with errno.
    do {
      waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
  }
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << " for " << test << ": "
                  << std::strerror(spawned);
  } else if (waited != child) {
    ADD_FAILURE() << "lost the process that ran " << test << ": " << std::strerror(errno);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << test << " failed in its fresh process (status " << status << "):\n"
                  << ReadFile(output_path);
  } else if (ReadFile(output_path).find("[  PASSED  ] 1 test.") == std::string::npos) {
    ADD_FAILURE() << test << " did not run in its fresh process:\n" << ReadFile(output_path);
  }
  // Reached on every path after mkstemp succeeds, including the failed ones.
  std::remove(output_path);
  // The parent returns true whatever the outcome, since any failure is already recorded through
  // ADD_FAILURE.
  return true;
}

}  // namespace zem::test
