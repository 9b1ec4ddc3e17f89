// Linear probing over a power-of-two array of slots, the part shared by
// flat hash tables (the branch's outbox_index.hpp and digest_set.hpp). Each
// table keeps its own slot layout; these steps only need to know whether a
// slot is empty and where an occupied slot's probe run begins (its hash; the
// array's size masks it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessoradb::runtime::linear_probing {

// The first empty slot at or after the home of `hash`, for a table with
// room to spare.
template <class Slot, class IsEmpty>
std::size_t first_empty(const std::vector<Slot>& slots, std::uint64_t hash, IsEmpty is_empty) {
  const std::size_t mask = slots.size() - 1;
  std::size_t at = hash & mask;
  while (!is_empty(slots[at])) at = (at + 1) & mask;
  return at;
}

// Empties the occupied slot `hole` without cutting any probe run: each later
// slot of the run that may sit in the hole moves into it (backward shift), so
// lookups need no tombstones.
template <class Slot, class IsEmpty, class HashOf>
void erase_at(std::vector<Slot>& slots, std::size_t hole, IsEmpty is_empty, HashOf hash_of) {
  const std::size_t mask = slots.size() - 1;
  for (std::size_t at = (hole + 1) & mask; !is_empty(slots[at]); at = (at + 1) & mask) {
    const std::size_t home = hash_of(slots[at]) & mask;
    // Distances from the slot's home and from the hole, around the end of
    // the array.
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      slots[hole] = slots[at];
      hole = at;
    }
  }
  slots[hole] = Slot{};
}

}  // namespace tessoradb::runtime::linear_probing
