#include "runtime/platform/memory_advice.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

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

}  // namespace tessoradb::runtime::platform
