// Growth of large std::string buffers that are filled in place: a data packet being written, a
// block being inflated. A fresh buffer of tens of megabytes is otherwise faulted in by the kernel
// 4 KiB at a time while it is filled, which on a virtual machine costs several times the filling
// itself. From kHugePageThreshold on, a buffer asks for transparent huge pages before it is
// touched. Thread-safe: no state; each call works on the caller's own string.
#pragma once

#include <cstddef>
#include <string>

namespace zem {

// Buffers from this capacity on ask the kernel for transparent huge pages.
inline constexpr std::size_t kHugePageThreshold = std::size_t{4} * 1024 * 1024;

// Asks for huge pages on buffer's capacity when it is at least kHugePageThreshold. Only advice:
// where the kernel refuses (huge pages off, an old kernel) nothing changes.
void AdviseHugePages(std::string& buffer);

// buffer.resize(size), except that when its capacity has to grow to at least
// kHugePageThreshold, the new buffer is advised (AdviseHugePages) before the old bytes are copied
// into it and the new ones are zeroed.
void ResizeAdvisingHugePages(std::string& buffer, std::size_t size);

}  // namespace zem
