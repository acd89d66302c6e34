// A thread with a stack of a size the caller chooses (std::thread cannot set one: it takes the
// process default, 8 MiB of address space per thread on Linux). A server that keeps thousands of
// threads needs them smaller, since the address space and, where the system counts it strictly
// (vm.overcommit_memory 2, RLIMIT_AS), the memory of all their stacks add up.
//
//   SizedThread thread(256 * 1024, [] { ... });
//   thread.join();
//
// As with std::thread, a SizedThread still joinable when destroyed or assigned to ends the process
// (std::terminate), and so does an exception leaving the body; there is no detach. Move-only.
// join() once, from another thread.
//
// Failure: the constructor throws std::system_error when the thread cannot be started (no memory,
// the thread limit), with the system's error code, as std::thread does.
//
// Measuring: when its body returns, each thread records how deep its stack went: the distance
// from the stack's top to its lowest page in memory (mincore; pages never touched are not in
// memory), less what the static TLS takes. DeepestSizedThreadStack() is the most any finished
// thread of the process used, for the tests and the documentation that justify the sizes chosen.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace zem {

class SizedThread {
 public:
  SizedThread() = default;
  // Starts body on a new thread with stack_bytes of stack for it (at least the system's minimum),
  // plus, rounded up to whole pages, what the thread's static TLS takes: glibc keeps it at the top
  // of the same block, and under ThreadSanitizer it is larger than a connection's whole stack.
  // The first SizedThread of the process measures that on a probe thread.
  SizedThread(std::size_t stack_bytes, std::function<void()> body);
  ~SizedThread();

  SizedThread(SizedThread&& other) noexcept;
  SizedThread& operator=(SizedThread&& other) noexcept;
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;

  bool joinable() const { return joinable_; }
  void join();

 private:
  pthread_t handle_{};
  bool joinable_ = false;
};

// The deepest stack use, in bytes, recorded by any SizedThread of this process whose body has
// returned; 0 before the first. Page granularity.
std::size_t DeepestSizedThreadStack();

}  // namespace zem
