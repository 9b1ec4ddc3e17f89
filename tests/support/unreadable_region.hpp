// Address space no byte of which may be read: a test hands it to the library
// as a value it must refuse, and any read at all ends the test with a fault.
// A mapping of reserved pages, so even a gigabyte costs no memory.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace tessoradb::test {

class UnreadableRegion {
 public:
  // The first `readable` bytes (rounded up to pages) may be written and read.
  explicit UnreadableRegion(std::size_t size, std::size_t readable = 0) : size_(size) {
    void* at = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return;
    data_ = static_cast<std::uint8_t*>(at);
    if (readable != 0 && mprotect(data_, readable, PROT_READ | PROT_WRITE) != 0) {
      munmap(data_, size_);
      data_ = nullptr;
    }
  }
  ~UnreadableRegion() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  UnreadableRegion(const UnreadableRegion&) = delete;
  UnreadableRegion& operator=(const UnreadableRegion&) = delete;

  std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
};

}  // namespace tessoradb::test
