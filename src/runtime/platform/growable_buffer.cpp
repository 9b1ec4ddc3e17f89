#include "runtime/platform/growable_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "runtime/platform/memory_advice.hpp"

namespace tessoradb::runtime::platform {
namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

#if defined(__SANITIZE_THREAD__)
#define TDB_GROW_WITHOUT_MREMAP 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TDB_GROW_WITHOUT_MREMAP 1
#endif
#endif

// The mapping `old` moved to `capacity` bytes, its first `used` bytes kept;
// MAP_FAILED when there is no room.
void* move_mapping(void* old, std::size_t old_capacity, std::size_t used,
                   std::size_t capacity) noexcept {
#if defined(TDB_GROW_WITHOUT_MREMAP)
  // ThreadSanitizer does not intercept mremap, so the moved pages would keep
  // whatever it last recorded for their new addresses (a finished thread's
  // stack, say) and a later access would be reported as a race. A fresh
  // mapping, a copy and an unmap are calls it sees.
  void* memory =
      ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return memory;
  std::memcpy(memory, old, used);
  (void)::munmap(old, old_capacity);
  return memory;
#else
  (void)used;
  return ::mremap(old, old_capacity, capacity, MREMAP_MAYMOVE);
#endif
}

}  // namespace

GrowableBuffer::GrowableBuffer(GrowableBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      touched_(std::exchange(other.touched_, 0)) {}

GrowableBuffer& GrowableBuffer::operator=(GrowableBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    touched_ = std::exchange(other.touched_, 0);
  }
  return *this;
}

void GrowableBuffer::resize(std::size_t size) {
  if (size > capacity_) grow_capacity(size);
  if (size > size_) {
    // Bytes written once and cut off since must read as zero again; bytes
    // never written already do.
    const std::size_t dirty_end = std::min(size, touched_);
    if (dirty_end > size_) std::memset(data_ + size_, 0, dirty_end - size_);
    touched_ = std::max(touched_, size);
  }
  size_ = size;
}

void GrowableBuffer::write(std::size_t offset, std::span<const std::uint8_t> bytes) {
  const std::size_t end = offset + bytes.size();
  if (end > capacity_) grow_capacity(end);
  if (end > size_) {
    const std::size_t dirty_gap_end = std::min(offset, touched_);
    if (dirty_gap_end > size_) std::memset(data_ + size_, 0, dirty_gap_end - size_);
    touched_ = std::max(touched_, end);
    size_ = end;
  }
  if (!bytes.empty()) std::memcpy(data_ + offset, bytes.data(), bytes.size());
}

void GrowableBuffer::grow_capacity(std::size_t at_least) {
  if (at_least > PTRDIFF_MAX) throw std::bad_alloc();
  std::size_t capacity = std::max({at_least, capacity_ * 2, kHugePageBytes});
  capacity = (capacity + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  if (capacity < at_least || capacity > PTRDIFF_MAX) throw std::bad_alloc();
  void* memory = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                  : move_mapping(data_, capacity_, touched_, capacity);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  advise_huge_pages(memory, capacity);
  data_ = static_cast<std::uint8_t*>(memory);
  capacity_ = capacity;
}

void GrowableBuffer::shrink_capacity(std::size_t keep) noexcept {
  keep = std::max(keep, size_);
  if (keep >= capacity_) return;
  if (keep == 0) {
    release();
    return;
  }
  // A whole number of huge pages from the start: a mapping that began on a
  // huge page boundary keeps its huge pages whole.
  const std::size_t kept = (keep + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  // Room never written holds no memory: keeping it spares a log that grows
  // past `keep` a move and an unmap at every call.
  if (kept >= capacity_ || touched_ <= kept) return;
  (void)::munmap(data_ + kept, capacity_ - kept);
  capacity_ = kept;
  touched_ = std::min(touched_, kept);
}

void GrowableBuffer::release() noexcept {
  if (data_ != nullptr) (void)::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  touched_ = 0;
}

}  // namespace tessoradb::runtime::platform
