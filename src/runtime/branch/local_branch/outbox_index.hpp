// Transaction identifier to outbox sequence, for the lookups every append and
// every statement make without a walk of the outbox.
//
// An entry is 8 bytes: a fragment of the id's hash and the low 32 bits of its
// commit's sequence. The id itself is not held: a candidate is confirmed by
// the commit it points to (`Holds`, given the low bits and the id), which the
// fragment spares for all but about one lookup in four billion. The outbox
// holds fewer than 2^32 commits, so the low bits name one of them. Entries
// lie in one open-addressed array rather than one block each, so a
// publication that takes thousands of commits out at once frees nothing per
// commit.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/domain/linear_probing.hpp"

namespace tessoradb::runtime::local_branch {

class OutboxIndex {
 public:
  // `holds(low, id)`: whether the commit whose sequence ends in `low` has
  // transaction id `id`. Called only for entries the index holds.
  //
  // The low bits under `id`, if any.
  template <class Holds>
  std::optional<std::uint32_t> find(std::string_view id, const Holds& holds) const;
  // Adds `id`; false, changing nothing, when it is already present.
  template <class Holds>
  bool emplace(std::string_view id, std::uint32_t low, const Holds& holds);
  // Removes `id` when present.
  template <class Holds>
  void erase(std::string_view id, const Holds& holds);
  // Room for `count` entries without growing.
  void reserve(std::size_t count);
  // Asks the cache for the slot a probe for `id` starts at; for a build
  // from many ids, a few ids ahead of each `emplace`.
  void prefetch(std::string_view id) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home_of(fragment_of(id))]);
  }
  // Gives the array back: an outbox emptied by a publication may stay small.
  void clear() noexcept;
  std::size_t size() const noexcept { return size_; }
  // The slots the array holds, used or not: what the index costs.
  std::size_t slot_count() const noexcept { return slots_.size(); }

 private:
  struct Slot {
    // Never 0 in a used slot: 0 marks an empty one.
    std::uint32_t fragment = 0;
    std::uint32_t low = 0;
  };

 public:
  // The array of an emptied index, for its owner to free when that costs
  // nobody a wait; nothing can read it.
  class Storage {
   public:
    Storage() = default;

   private:
    friend class OutboxIndex;
    explicit Storage(std::vector<Slot> slots) noexcept : slots_(std::move(slots)) {}
    std::vector<Slot> slots_;
  };
  // Empties the index as `clear` does, handing its array over.
  Storage take_storage() noexcept;

 private:
  // The fragment doubles as the hash a slot's probe run starts from, scaled
  // to the array (whose size never reaches 2^32): its high bits pick the
  // slot, so the array can be any size.
  static std::uint32_t fragment_of(std::string_view id) noexcept {
    const auto fragment = static_cast<std::uint32_t>(std::hash<std::string_view>{}(id));
    return fragment == 0 ? 1 : fragment;
  }
  static bool unused(const Slot& slot) noexcept { return slot.fragment == 0; }
  std::size_t home_of(std::uint32_t fragment) const noexcept {
    return static_cast<std::size_t>((std::uint64_t{fragment} * slots_.size()) >> 32);
  }
  // The slot holding `id`, or the empty slot where its probe ends.
  template <class Holds>
  std::size_t probe(std::string_view id, std::uint32_t fragment, const Holds& holds) const;
  void grow(std::size_t capacity);

  // Linear probing, at most four fifths full. The array grows by half
  // rather than doubling (no power of two), and an open reserves for the
  // outbox it loaded: 10 to 12 bytes an entry, where a power of two held a
  // million-commit outbox at 16.
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

template <class Holds>
std::size_t OutboxIndex::probe(std::string_view id, std::uint32_t fragment,
                               const Holds& holds) const {
  const std::size_t count = slots_.size();
  for (std::size_t at = home_of(fragment);; at = at + 1 == count ? 0 : at + 1) {
    const Slot& slot = slots_[at];
    if (unused(slot) || (slot.fragment == fragment && holds(slot.low, id))) return at;
  }
}

template <class Holds>
std::optional<std::uint32_t> OutboxIndex::find(std::string_view id, const Holds& holds) const {
  if (size_ == 0) return std::nullopt;
  const Slot& slot = slots_[probe(id, fragment_of(id), holds)];
  if (unused(slot)) return std::nullopt;
  return slot.low;
}

template <class Holds>
bool OutboxIndex::emplace(std::string_view id, std::uint32_t low, const Holds& holds) {
  assert(!id.empty());
  reserve(size_ + 1);
  const std::uint32_t fragment = fragment_of(id);
  Slot& slot = slots_[probe(id, fragment, holds)];
  if (!unused(slot)) return false;
  slot = Slot{.fragment = fragment, .low = low};
  ++size_;
  return true;
}

template <class Holds>
void OutboxIndex::erase(std::string_view id, const Holds& holds) {
  if (size_ == 0) return;
  const std::size_t hole = probe(id, fragment_of(id), holds);
  if (unused(slots_[hole])) return;
  linear_probing::erase_at_home(slots_, hole, &OutboxIndex::unused,
                                [this](const Slot& slot) { return home_of(slot.fragment); });
  --size_;
}

}  // namespace tessoradb::runtime::local_branch
