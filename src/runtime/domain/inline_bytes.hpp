// A run of bytes held in place up to `Inline` of them and in one heap block
// beyond: for values copied far more often than they are long (a
// transaction id, a statement's bindings), which then cost no allocation in
// the usual case.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>

namespace tessoradb::runtime {

template <typename Byte, std::size_t Inline, typename Size>
class InlineBytes {
 public:
  InlineBytes() noexcept : inline_{} {}
  explicit InlineBytes(std::span<const Byte> bytes) : inline_{} {
    Byte* to = inline_;
    if (bytes.size() > Inline) {
      heap_ = new Byte[bytes.size()];
      to = heap_;
    }
    if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
    size_ = static_cast<Size>(bytes.size());
  }

  InlineBytes(const InlineBytes& other) : InlineBytes(other.bytes()) {}
  InlineBytes(InlineBytes&& other) noexcept : inline_{} { take(other); }
  InlineBytes& operator=(const InlineBytes& other) {
    if (this != &other) *this = InlineBytes(other);
    return *this;
  }
  InlineBytes& operator=(InlineBytes&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~InlineBytes() { release(); }

  const Byte* data() const noexcept { return on_heap() ? heap_ : inline_; }
  std::size_t size() const noexcept { return size_; }
  std::span<const Byte> bytes() const noexcept { return {data(), size()}; }

 private:
  bool on_heap() const noexcept { return size_ > Inline; }
  void release() noexcept {
    if (on_heap()) delete[] heap_;
    size_ = 0;
  }
  // Takes `other`'s bytes, leaving it empty; this holds none.
  void take(InlineBytes& other) noexcept {
    if (other.on_heap()) {
      heap_ = other.heap_;
    } else {
      std::memcpy(inline_, other.inline_, Inline);
    }
    size_ = other.size_;
    other.size_ = 0;
  }

  union {
    Byte inline_[Inline];
    Byte* heap_;
  };
  Size size_ = 0;
};

}  // namespace tessoradb::runtime
