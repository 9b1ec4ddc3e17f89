// Advice to the kernel about memory the process already holds. Only advice:
// a kernel that refuses it leaves the memory working as before.
#pragma once

#include <cstddef>

namespace tessoradb::runtime::platform {

// Offers the whole pages inside `bytes` bytes at `memory` for transparent
// huge pages, so that pages not yet touched fault in 2 MiB at a time where
// the kernel takes the offer: on virtual machines a fault per 4 KiB page can
// cost more than the work that touched it. For large blocks written soon
// after they are allocated and kept; the memory may come from the heap.
void advise_huge_pages(const void* memory, std::size_t bytes) noexcept;

// `advise_huge_pages` for a block of at least `kLargeBlockBytes`; smaller
// ones are left alone: they hold few whole huge pages, and a block of the
// heap split off for advice of its own costs the kernel a mapping.
// One huge page. wal_capture_bench RecordLongTransaction/100000 chose it:
// a transaction's lists of recorded statements and outcomes, kept with its
// recipe, fault in fresh memory every transaction, 3.2 MB and 0.4 MB at
// 100,000 INSERTs, and on the virtual machines measured a 4 KiB page
// faulted in cost 13 to 40 us (under the earlier 4 MiB the list of
// statements was left to such faults).
inline constexpr std::size_t kLargeBlockBytes = std::size_t{2} << 20;
void advise_huge_pages_if_large(const void* memory, std::size_t bytes) noexcept;

// Has the kernel fault in, writable, the pages of a large block that a list
// is about to fill entry by entry, a window ahead of its end, in one call
// each: on virtual machines a fault taken by the write itself costs several
// times what the same page costs faulted in this way. Only the bytes the
// list already reached, and at most one window past them, are made
// resident, so a block given more room than it fills holds no more memory
// than before. Blocks below `kLargeBlockBytes` are left to fault as they
// are written. Contents never change; a kernel without the call leaves the
// pages to fault as before.
class WriteAhead {
 public:
  // The window made resident ahead of the list's end.
  // public_call_cost_bench BM_TransactionOfInserts chose it (1 MiB and
  // 4 MiB measured alike; one huge page's worth is kept).
  static constexpr std::size_t kWindowBytes = std::size_t{2} << 20;

  // The first `written` of the `capacity` bytes at `block` are about to hold
  // entries (the newest one at their end).
  void before_writing(const void* block, std::size_t capacity, std::size_t written) noexcept {
    if (block == block_ && written <= ready_) return;
    prepare(block, capacity, written);
  }
  // The block is no longer the list's: the next one starts afresh.
  void forget() noexcept {
    block_ = nullptr;
    ready_ = 0;
  }

 private:
  void prepare(const void* block, std::size_t capacity, std::size_t written) noexcept;

  const void* block_ = nullptr;
  // Bytes from the block's start that are resident or left to fault.
  std::size_t ready_ = 0;
};

}  // namespace tessoradb::runtime::platform
