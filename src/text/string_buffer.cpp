/*
 * Grows std::string buffers so that a large new capacity is advised for transparent huge pages
 * before any byte of it is written.
 */
#include "text/string_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace zem {

void AdviseHugePages(std::string& buffer) {
  if (buffer.capacity() < kHugePageThreshold) return;
  constexpr std::uintptr_t kPage = 4096;
  // madvise needs page-aligned bounds, so begin rounds the data up and end rounds data + capacity
  // down; only whole 4096-byte pages inside the buffer are advised.
  const auto begin = (reinterpret_cast<std::uintptr_t>(buffer.data()) + kPage - 1) & ~(kPage - 1);
  const auto end =
      (reinterpret_cast<std::uintptr_t>(buffer.data()) + buffer.capacity()) & ~(kPage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void ResizeAdvisingHugePages(std::string& buffer, std::size_t size) {
  if (size > buffer.capacity() && size >= kHugePageThreshold) {
    std::string bigger;
    bigger.reserve(size);
    AdviseHugePages(bigger);
    bigger.append(buffer);
    buffer.swap(bigger);
  }
  buffer.resize(size);
}

}  // namespace zem
