// A block of zeroed anonymous memory of its own, for a large structure made
// of many fixed-size parts that are let go one at a time: each part given
// back is returned to the kernel at once, where the allocator would keep a
// hole between its neighbours resident.
//
// Memory exhaustion throws std::bad_alloc, as std::vector does.
#pragma once

#include <cstddef>
#include <utility>

namespace tessoradb::runtime::platform {

class PageBlock {
 public:
  PageBlock() noexcept = default;
  // `bytes` of zeroes; none for 0. Pages are faulted in when first written.
  explicit PageBlock(std::size_t bytes);
  ~PageBlock() { reset(); }
  PageBlock(PageBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  PageBlock& operator=(PageBlock&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;

  void* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return bytes_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }
  // Gives the memory back to the kernel.
  void reset() noexcept;

 private:
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace tessoradb::runtime::platform
