#include "remote/sized_thread.h"

#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace zem {
namespace {

std::atomic<std::size_t> g_deepest_stack{0};

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// How much of the calling thread's stack has been in use: from its top down to the lowest page
// in memory. 0 when the stack cannot be found.
std::size_t StackInUse() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  const int found = pthread_attr_getstack(&attributes, &low, &size);
  pthread_attr_destroy(&attributes);
  if (found != 0 || size == 0) return 0;
  const std::size_t page = PageSize();
  const auto begin = reinterpret_cast<std::uintptr_t>(low) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(low) + size;
  std::vector<unsigned char> resident((end - begin + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) != 0) return 0;
  const auto lowest = std::find_if(resident.begin(), resident.end(),
                                   [](unsigned char entry) { return (entry & 1) != 0; });
  return end - (begin + static_cast<std::size_t>(lowest - resident.begin()) * page);
}

extern "C" void* MeasureStackTaken(void* taken) {
  *static_cast<std::size_t*>(taken) = StackInUse();
  return nullptr;
}

// How much of a thread's stack block is taken before its body runs. glibc keeps the thread's
// static TLS and control block at the top of the block, and a sanitizer keeps its per-thread
// state in that TLS (ThreadSanitizer: some 790 KiB, more than a whole connection's stack).
// Measured once, on a probe thread with the default stack.
std::size_t StackTakenBeforeTheBody() {
  static const std::size_t taken = [] {
    std::size_t measured = 0;
    pthread_t probe;
    if (pthread_create(&probe, nullptr, MeasureStackTaken, &measured) == 0) {
      pthread_join(probe, nullptr);
    }
    return measured;
  }();
  return taken;
}

void RecordStackInUse() noexcept {
  try {
    const std::size_t in_use = StackInUse();
    const std::size_t taken = StackTakenBeforeTheBody();
    const std::size_t used = in_use > taken ? in_use - taken : 0;
    std::size_t deepest = g_deepest_stack.load(std::memory_order_relaxed);
    while (used > deepest &&
           !g_deepest_stack.compare_exchange_weak(deepest, used, std::memory_order_relaxed)) {
    }
  } catch (...) {
    // Only the page table's copy can fail to be allocated; the figure is not needed to go on.
  }
}

extern "C" void* RunSizedThread(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  try {
    (*body)();
  } catch (...) {
    std::terminate();
  }
  body.reset();
  RecordStackInUse();
  return nullptr;
}

}  // namespace

SizedThread::SizedThread(std::size_t stack_bytes, std::function<void()> body) {
  const std::size_t page = PageSize();
  const std::size_t minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  const std::size_t size =
      (std::max(stack_bytes, minimum) + StackTakenBeforeTheBody() + page - 1) / page * page;
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_attr_init");
  error = pthread_attr_setstacksize(&attributes, size);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  if (error == 0) error = pthread_create(&handle_, &attributes, RunSizedThread, owned.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
  owned.release();  // the thread's now
  joinable_ = true;
}

SizedThread::~SizedThread() {
  if (joinable_) std::terminate();
}

SizedThread::SizedThread(SizedThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
  if (joinable_) std::terminate();
  handle_ = other.handle_;
  joinable_ = std::exchange(other.joinable_, false);
  return *this;
}

void SizedThread::join() {
  if (!joinable_) throw std::system_error(EINVAL, std::generic_category(), "SizedThread::join");
  const int error = pthread_join(handle_, nullptr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_join");
  joinable_ = false;
}

std::size_t DeepestSizedThreadStack() { return g_deepest_stack.load(std::memory_order_relaxed); }

}  // namespace zem
