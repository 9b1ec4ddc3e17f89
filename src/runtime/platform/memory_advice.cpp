#include "runtime/platform/memory_advice.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

// Linux 5.14; older C libraries do not name it.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace tessoradb::runtime::platform {

void advise_huge_pages(const void* memory, std::size_t bytes) noexcept {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(memory);
  // madvise takes whole pages: the first page boundary at or after the
  // block's start, the last at or before its end. Pages shared with a
  // neighbouring block take the advice only when it covers them whole.
  const std::uintptr_t from = (start + page - 1) / page * page;
  const std::uintptr_t to = (start + bytes) / page * page;
  if (memory == nullptr || to <= from) return;
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void advise_huge_pages_if_large(const void* memory, std::size_t bytes) noexcept {
  if (bytes >= kLargeBlockBytes) advise_huge_pages(memory, bytes);
}

void WriteAhead::prepare(const void* block, std::size_t capacity, std::size_t written) noexcept {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (block != block_) {
    block_ = block;
    // A moved list's entries were written into the new block as it moved:
    // their pages are resident already.
    ready_ = written;
    if (block == nullptr || capacity < kLargeBlockBytes) {
      ready_ = capacity;
      return;
    }
  }
  if (written > capacity) written = capacity;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  // From the page holding the first byte not yet ready (resident pages are
  // passed over) to the last page boundary inside the block within a
  // window: a page shared with the next block is left to its own write.
  const std::uintptr_t from = (start + std::min(ready_, written)) / page * page;
  const std::uintptr_t to = (start + std::min(capacity, written + kWindowBytes)) / page * page;
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  // Past the last whole page only the block's tail is left, to fault as it
  // is written.
  ready_ = to > start + written ? to - start : capacity;
}

}  // namespace tessoradb::runtime::platform
