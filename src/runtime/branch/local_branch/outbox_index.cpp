/*
 * Resizes and empties the slot array; growing places each used slot again from its fragment alone,
 * so no commit is asked for its id.
 */
#include "runtime/branch/local_branch/outbox_index.hpp"

#include <algorithm>

namespace tessoradb::runtime::local_branch {

void OutboxIndex::reserve(std::size_t count) {
  // With 16 slots, 12 entries pass (60 <= 64); a thirteenth does not, and the array grows to 13 +
  // 6 + 1 = 20.
  if (count * 5 <= slots_.size() * 4) return;
  // Two thirds full: a fifth more entries before the next growth.
  grow(std::max<std::size_t>(count + count / 2 + 1, 16));
}

void OutboxIndex::grow(std::size_t capacity) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  for (const Slot& slot : old) {
    if (!unused(slot)) {
      slots_[linear_probing::first_empty_from(slots_, home_of(slot.fragment), &unused)] = slot;
    }
  }
}

OutboxIndex::Storage OutboxIndex::take_storage() noexcept {
  size_ = 0;
  return Storage(std::exchange(slots_, std::vector<Slot>()));
}

void OutboxIndex::clear() noexcept {
  slots_ = std::vector<Slot>();
  size_ = 0;
}

}  // namespace tessoradb::runtime::local_branch
