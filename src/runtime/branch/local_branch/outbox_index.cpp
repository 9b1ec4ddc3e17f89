#include "runtime/branch/local_branch/outbox_index.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <functional>
#include <utility>

#include "runtime/domain/linear_probing.hpp"

namespace tessoradb::runtime::local_branch {
namespace {

constexpr auto unused_outbox_slot = [](const auto& slot) noexcept {
  return slot.id.data() == nullptr;
};

}  // namespace

std::uint64_t OutboxIndex::hash_of(std::string_view id) noexcept {
  return std::hash<std::string_view>{}(id);
}

std::size_t OutboxIndex::probe(std::string_view id, std::uint64_t hash) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (unused_outbox_slot(slot) || (slot.hash == hash && slot.id == id)) return at;
  }
}

std::optional<std::uint64_t> OutboxIndex::find(std::string_view id) const noexcept {
  if (size_ == 0) return std::nullopt;
  const Slot& slot = slots_[probe(id, hash_of(id))];
  if (unused_outbox_slot(slot)) return std::nullopt;
  return slot.sequence;
}

bool OutboxIndex::emplace(std::string_view id, std::uint64_t sequence) {
  assert(!id.empty());
  reserve(size_ + 1);
  const std::uint64_t hash = hash_of(id);
  Slot& slot = slots_[probe(id, hash)];
  if (!unused_outbox_slot(slot)) return false;
  slot = Slot{.id = id, .hash = hash, .sequence = sequence};
  ++size_;
  return true;
}

void OutboxIndex::erase(std::string_view id) noexcept {
  if (size_ == 0) return;
  const std::size_t hole = probe(id, hash_of(id));
  if (unused_outbox_slot(slots_[hole])) return;
  linear_probing::erase_at(slots_, hole, unused_outbox_slot,
                           [](const Slot& slot) { return slot.hash; });
  --size_;
}

void OutboxIndex::reserve(std::size_t count) {
  if (count * 2 <= slots_.size()) return;
  grow(std::bit_ceil(std::max<std::size_t>(count * 2, 16)));
}

void OutboxIndex::grow(std::size_t capacity) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  for (const Slot& slot : old) {
    if (!unused_outbox_slot(slot))
      slots_[linear_probing::first_empty(slots_, slot.hash, unused_outbox_slot)] = slot;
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
