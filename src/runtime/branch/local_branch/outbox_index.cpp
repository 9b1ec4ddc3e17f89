#include "runtime/branch/local_branch/outbox_index.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <functional>
#include <utility>

namespace tessoradb::runtime::local_branch {

std::uint64_t OutboxIndex::hash_of(std::string_view id) noexcept {
  return std::hash<std::string_view>{}(id);
}

std::size_t OutboxIndex::probe(std::string_view id, std::uint64_t hash) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.id.data() == nullptr || (slot.hash == hash && slot.id == id)) return at;
  }
}

std::optional<std::uint64_t> OutboxIndex::find(std::string_view id) const noexcept {
  if (size_ == 0) return std::nullopt;
  const Slot& slot = slots_[probe(id, hash_of(id))];
  if (slot.id.data() == nullptr) return std::nullopt;
  return slot.sequence;
}

bool OutboxIndex::emplace(std::string_view id, std::uint64_t sequence) {
  assert(!id.empty());
  reserve(size_ + 1);
  const std::uint64_t hash = hash_of(id);
  Slot& slot = slots_[probe(id, hash)];
  if (slot.id.data() != nullptr) return false;
  slot = Slot{.id = id, .hash = hash, .sequence = sequence};
  ++size_;
  return true;
}

void OutboxIndex::erase(std::string_view id) noexcept {
  if (size_ == 0) return;
  std::size_t hole = probe(id, hash_of(id));
  if (slots_[hole].id.data() == nullptr) return;
  // Backward shift: each later entry of the probe run that may sit in the
  // hole moves into it, so that no run is ever cut by an empty slot.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = (hole + 1) & mask; slots_[at].id.data() != nullptr; at = (at + 1) & mask) {
    const std::size_t home = slots_[at].hash & mask;
    // Distances from the entry's home slot, around the end of the array.
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      slots_[hole] = slots_[at];
      hole = at;
    }
  }
  slots_[hole] = Slot{};
  --size_;
}

void OutboxIndex::reserve(std::size_t count) {
  if (count * 2 <= slots_.size()) return;
  grow(std::bit_ceil(std::max<std::size_t>(count * 2, 16)));
}

void OutboxIndex::grow(std::size_t capacity) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  const std::size_t mask = capacity - 1;
  for (const Slot& slot : old) {
    if (slot.id.data() == nullptr) continue;
    std::size_t at = slot.hash & mask;
    while (slots_[at].id.data() != nullptr) at = (at + 1) & mask;
    slots_[at] = slot;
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
