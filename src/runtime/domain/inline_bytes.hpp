// A run of bytes held in place up to `Inline` of them and in one heap block
// beyond (of any length: one the `Size` field cannot hold is kept in the
// block): for values copied far more often than they are long (a
// transaction id, a statement's bindings), which then cost no allocation in
// the usual case.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <span>

namespace tessoradb::runtime {

template <typename Byte, std::size_t Inline, typename Size>
class InlineBytes {
 public:
  InlineBytes() noexcept : storage_{} {}
  explicit InlineBytes(std::span<const Byte> bytes)
      : InlineBytes(bytes.size(), [&bytes](std::span<Byte> room) {
          if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
        }) {}
  // `length` bytes written in place by `fill(std::span<Byte>)`, which must
  // not throw: a large value is then written once, into its final storage,
  // rather than built elsewhere and copied in.
  template <class Fill>
  InlineBytes(std::size_t length, Fill&& fill) : storage_{} {
    Byte* to = storage_;
    if (length >= kLong) {
      // A length the size field cannot hold is kept before the bytes.
      Byte* const block = new Byte[sizeof length + length];
      std::memcpy(block, &length, sizeof length);
      set_heap(block);
      to = block + sizeof length;
    } else if (length > Inline) {
      to = new Byte[length];
      set_heap(to);
    }
    size_ = length >= kLong ? kLong : static_cast<Size>(length);
    fill(std::span<Byte>(to, length));
  }

  InlineBytes(const InlineBytes& other) : InlineBytes(other.bytes()) {}
  InlineBytes(InlineBytes&& other) noexcept : storage_{} { take(other); }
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

  const Byte* data() const noexcept {
    if (!on_heap()) return storage_;
    return size_ == kLong ? heap() + sizeof(std::size_t) : heap();
  }
  std::size_t size() const noexcept {
    if (size_ != kLong) return size_;
    std::size_t length;
    std::memcpy(&length, heap(), sizeof length);
    return length;
  }
  std::span<const Byte> bytes() const noexcept { return {data(), size()}; }

  // An empty value's storage may carry one pointer for its holder's use: a
  // move hands it on, a copy drops it, and nothing here frees it.
  static InlineBytes empty_with_word(void* word) noexcept {
    InlineBytes bytes;
    std::memcpy(bytes.storage_, &word, sizeof word);
    return bytes;
  }
  // Null unless this is empty and carries a word.
  void* word() const noexcept {
    if (size_ != 0) return nullptr;
    void* word;
    std::memcpy(&word, storage_, sizeof word);
    return word;
  }

 private:
  bool on_heap() const noexcept { return size_ > Inline; }
  // The heap block's address is kept in the first bytes of the storage, so
  // that the size shares the union's last word instead of taking one of its
  // own: with 20 bytes and a 4-byte size, 24 bytes where a union with the
  // pointer and the size after it would take 32. The storage keeps a
  // pointer's alignment, so that the address is found where a leak checker
  // looks for pointers.
  Byte* heap() const noexcept {
    Byte* block;
    std::memcpy(&block, storage_, sizeof block);
    return block;
  }
  void set_heap(Byte* block) noexcept { std::memcpy(storage_, &block, sizeof block); }
  void release() noexcept {
    if (on_heap()) delete[] heap();
    size_ = 0;
  }
  // Takes `other`'s bytes, leaving it empty; this holds none.
  void take(InlineBytes& other) noexcept {
    std::memcpy(storage_, other.storage_, sizeof storage_);
    size_ = other.size_;
    other.size_ = 0;
    // An empty value carries no word: a moved-from one must not hand it on.
    other.set_heap(nullptr);
  }

  // The size field's largest value marks a length kept in the heap block.
  static constexpr Size kLong = std::numeric_limits<Size>::max();
  static_assert(kLong > Inline, "a length kept apart is always on the heap");
  static constexpr std::size_t kStorage = Inline > sizeof(Byte*) ? Inline : sizeof(Byte*);
  alignas(Byte*) Byte storage_[kStorage];
  Size size_ = 0;
};

}  // namespace tessoradb::runtime
