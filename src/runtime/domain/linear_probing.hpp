// Linear probing over an array of slots, the part shared by flat hash
// tables (the branch's outbox_index.hpp and digest_set.hpp). Each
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

// The same over an array of any size, where each slot's run begins at the
// index `home_of(slot)` (below the array's size) and runs on past the end
// into its start: for a table that grows by less than twice, whose array
// then need not be a power of two.
template <class Slot, class IsEmpty>
std::size_t first_empty_from(const std::vector<Slot>& slots, std::size_t home, IsEmpty is_empty) {
  std::size_t at = home;
  while (!is_empty(slots[at])) at = at + 1 == slots.size() ? 0 : at + 1;
  return at;
}

template <class Slot, class IsEmpty, class HomeOf>
void erase_at_home(std::vector<Slot>& slots, std::size_t hole, IsEmpty is_empty,
                   HomeOf home_of) {
  const std::size_t size = slots.size();
  const auto next = [size](std::size_t at) { return at + 1 == size ? 0 : at + 1; };
  // How far `to` lies after `from`, around the end of the array.
  const auto distance = [size](std::size_t from, std::size_t to) {
    return to >= from ? to - from : to + size - from;
  };
  for (std::size_t at = next(hole); !is_empty(slots[at]); at = next(at)) {
    if (distance(home_of(slots[at]), at) >= distance(hole, at)) {
      slots[hole] = slots[at];
      hole = at;
    }
  }
  slots[hole] = Slot{};
}

}  // namespace tessoradb::runtime::linear_probing
