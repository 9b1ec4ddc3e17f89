/*
 * Takes a block straight from mmap and unmaps it whole, with null meaning empty.
 */
#include "runtime/platform/page_block.hpp"

#include <sys/mman.h>

#include <new>

namespace tessoradb::runtime::platform {

PageBlock::PageBlock(std::size_t bytes) {
  // mmap rejects a length of 0, which would surface below as bad_alloc.
  if (bytes == 0) return;
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  data_ = memory;
  bytes_ = bytes;
}

void PageBlock::reset() noexcept {
  if (data_ == nullptr) return;
  (void)::munmap(data_, bytes_);
  data_ = nullptr;
  bytes_ = 0;
}

}  // namespace tessoradb::runtime::platform
