#include "runtime/storage/filesystem_local_store/local_index.hpp"

#include <cassert>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessoradb::runtime::local_index {

// Blocks: a block keeps at most kBlockEntries; one that a group leaves with
// fewer than a quarter joins a neighbour when the two fit in half a block,
// so blocks stay at least a quarter full on average and an edit that later
// lands in the joined block still has room.
namespace {

constexpr std::size_t kJoinedEntries = Index::kBlockEntries / 2;
constexpr std::size_t kSmallBlock = Index::kBlockEntries / 4;
// Entries moved slot by slot below this many outcomes in one block; more
// are merged into a fresh list, which moves each entry once.
constexpr std::size_t kInPlaceOutcomes = 8;
// Dead name bytes are dropped once they are most of a block's names and at
// least this many.
constexpr std::size_t kReclaimedNameBytes = 4096;
// The same for values no slot holds.
constexpr std::size_t kReclaimedValues = 64;

}  // namespace

Index::Slot Index::Block::make_slot(std::string_view name, IndexedValue&& value) {
  const Slot slot{.name_at = static_cast<std::uint32_t>(names.size()),
                  .name_size = static_cast<std::uint32_t>(name.size()),
                  .value = static_cast<std::uint32_t>(values.size())};
  names.append(name);
  values.push_back(std::move(value));
  return slot;
}

void Index::Block::reclaim() {
  const bool names_wasted = dead >= kReclaimedNameBytes && 2 * dead >= names.size();
  const bool values_wasted = dead_values >= kReclaimedValues && 2 * dead_values >= values.size();
  if (!names_wasted && !values_wasted) return;
  std::string live_names;
  live_names.reserve(names.size() - dead);
  std::vector<IndexedValue> live_values;
  live_values.reserve(values.size() - dead_values);
  for (Slot& slot : slots) {
    const std::size_t at = live_names.size();
    live_names.append(names, slot.name_at, slot.name_size);
    slot.name_at = static_cast<std::uint32_t>(at);
    live_values.push_back(std::move(values[slot.value]));
    slot.value = static_cast<std::uint32_t>(live_values.size() - 1);
  }
  names = std::move(live_names);
  values = std::move(live_values);
  dead = 0;
  dead_values = 0;
}

Index::const_iterator Index::lower_bound(std::string_view name) const noexcept {
  const Position position = locate_from(name, 0);
  if (position.block < blocks_.size() && position.slot == blocks_[position.block].slots.size()) {
    return {this, static_cast<std::size_t>(position.block) + 1, 0};
  }
  return {this, position.block, position.slot};
}

const IndexedValue* Index::find(std::string_view name) const noexcept {
  return at(locate_from(name, 0));
}

Index::Position Index::locate_from(std::string_view name, std::size_t first) const noexcept {
  if (blocks_.empty()) return {};
  // The first block from `first` whose last name is not below `name`, or
  // past the last name the end of the last block.
  std::size_t low = first;
  std::size_t high = blocks_.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (blocks_[middle].last_name() < name) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == blocks_.size()) {
    const std::size_t last = blocks_.size() - 1;
    return {.block = static_cast<std::uint32_t>(last),
            .slot = static_cast<std::uint32_t>(blocks_[last].slots.size()),
            .found = false};
  }
  const Block& block = blocks_[low];
  std::size_t slot_low = 0;
  std::size_t slot_high = block.slots.size() - 1;  // its name is not below `name`
  while (slot_low < slot_high) {
    const std::size_t middle = slot_low + (slot_high - slot_low) / 2;
    if (block.name(middle) < name) {
      slot_low = middle + 1;
    } else {
      slot_high = middle;
    }
  }
  return {.block = static_cast<std::uint32_t>(low),
          .slot = static_cast<std::uint32_t>(slot_low),
          .found = block.name(slot_low) == name};
}

std::vector<Index::Position> Index::locate(std::size_t count,
                                           Borrowed<std::string_view(std::size_t)> name_of) const {
  std::vector<Position> located;
  located.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view name = name_of(i);
    if (i > 0 && !blocks_.empty()) {
      // A run of neighbours (a publication's records) meets, for each name,
      // the entry after the last one found, or the one an absent name would
      // have been put before: no search.
      Position next = located.back();
      if (next.found) ++next.slot;
      if (next.slot == blocks_[next.block].slots.size() && next.block + 1 < blocks_.size()) {
        ++next.block;
        next.slot = 0;
      }
      if (next.slot < blocks_[next.block].slots.size() &&
          blocks_[next.block].name(next.slot) == name) {
        next.found = true;
        located.push_back(next);
        continue;
      }
      located.push_back(locate_from(name, next.block));
      continue;
    }
    located.push_back(locate_from(name, 0));
  }
  return located;
}

void Index::push_back(std::string_view name, IndexedValue value) {
  assert(blocks_.empty() || blocks_.back().last_name() < name);
  if (blocks_.empty() || blocks_.back().slots.size() == kBlockEntries) blocks_.emplace_back();
  Block& block = blocks_.back();
  block.slots.push_back(block.make_slot(name, std::move(value)));
  ++size_;
}

void Index::apply(const std::vector<Position>& located,
                  Borrowed<std::string_view(std::size_t)> name_of,
                  Borrowed<std::optional<IndexedValue>(std::size_t)> outcome_of) {
  if (located.empty()) return;
  // Into an empty index everything goes at block 0, slot 0.
  if (blocks_.empty()) blocks_.emplace_back();
  bool reshaping = false;
  for (std::size_t begin = 0; begin < located.size();) {
    const std::uint32_t block = located[begin].block;
    std::size_t end = begin + 1;
    while (end < located.size() && located[end].block == block) ++end;
    apply_in_block(located, begin, end, name_of, outcome_of);
    reshaping = reshaping || out_of_shape(block);
    begin = end;
  }
  if (reshaping) reshape();
  assert(well_formed());
}

void Index::apply_in_block(const std::vector<Position>& located, std::size_t begin, std::size_t end,
                           Borrowed<std::string_view(std::size_t)> name_of,
                           Borrowed<std::optional<IndexedValue>(std::size_t)> outcome_of) {
  Block& block = blocks_[located[begin].block];
  std::vector<Slot>& slots = block.slots;
  if (end - begin < kInPlaceOutcomes) {
    // Positions were taken before any change: each earlier insertion moves
    // the later ones on by one, each removal back by one.
    std::ptrdiff_t shift = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const Position& position = located[i];
      const auto at = static_cast<std::ptrdiff_t>(position.slot) + shift;
      std::optional<IndexedValue> outcome = outcome_of(i);
      if (position.found) {
        if (outcome) {
          block.value(static_cast<std::size_t>(at)) = std::move(*outcome);
        } else {
          block.drop(slots[at]);
          slots.erase(slots.begin() + at);
          --size_;
          --shift;
        }
      } else if (outcome) {
        slots.insert(slots.begin() + at, block.make_slot(name_of(i), std::move(*outcome)));
        ++size_;
        ++shift;
      }
    }
  } else {
    std::size_t found = 0;
    for (std::size_t i = begin; i < end; ++i) found += located[i].found ? 1 : 0;
    if (found == end - begin) {
      // Only stored names (a publication's records removed, a base
      // replaced): the block can only shrink, so the kept entries move
      // down in place.
      std::size_t write = located[begin].slot;
      std::size_t read = write;
      // Entries before the first removal stay where they are.
      const auto keep = [&slots, &write](std::size_t from) {
        if (write != from) slots[write] = std::move(slots[from]);
        ++write;
      };
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t slot = located[i].slot;
        for (; read < slot; ++read) keep(read);
        std::optional<IndexedValue> outcome = outcome_of(i);
        if (outcome) {
          block.value(read) = std::move(*outcome);
          keep(read);
        } else {
          block.drop(slots[read]);
          --size_;
        }
        ++read;
      }
      for (; read < slots.size(); ++read) keep(read);
      slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(write), slots.end());
      block.reclaim();
      return;
    }
    std::vector<Slot> merged;
    merged.reserve(slots.size() + (end - begin) - found);
    std::size_t read = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const Position& position = located[i];
      merged.insert(merged.end(), slots.begin() + static_cast<std::ptrdiff_t>(read),
                    slots.begin() + position.slot);
      read = position.slot;
      std::optional<IndexedValue> outcome = outcome_of(i);
      if (position.found) {
        const Slot& stored = slots[read++];
        if (outcome) {
          block.values[stored.value] = std::move(*outcome);
          merged.push_back(stored);
        } else {
          block.drop(stored);
          --size_;
        }
      } else if (outcome) {
        merged.push_back(block.make_slot(name_of(i), std::move(*outcome)));
        ++size_;
      }
    }
    merged.insert(merged.end(), slots.begin() + static_cast<std::ptrdiff_t>(read), slots.end());
    slots = std::move(merged);
  }
  block.reclaim();
}

bool Index::out_of_shape(std::size_t b) const noexcept {
  const std::size_t size = blocks_[b].slots.size();
  if (size == 0 || size > kBlockEntries) return true;
  if (size >= kSmallBlock) return false;
  return (b > 0 && size + blocks_[b - 1].slots.size() <= kJoinedEntries) ||
         (b + 1 < blocks_.size() && size + blocks_[b + 1].slots.size() <= kJoinedEntries);
}

void Index::reshape() {
  std::vector<Block> shaped;
  shaped.reserve(blocks_.size() + 1);
  // Appends `slots` [from, to) of `source` to `target`, names and all.
  const auto move_slots = [](Block& source, std::size_t from, std::size_t to, Block& target) {
    for (std::size_t s = from; s < to; ++s) {
      target.slots.push_back(target.make_slot(source.name(s), std::move(source.value(s))));
    }
  };
  for (Block& block : blocks_) {
    const std::size_t size = block.slots.size();
    if (size == 0) continue;
    if (!shaped.empty() && shaped.back().slots.size() + size <= kJoinedEntries) {
      move_slots(block, 0, size, shaped.back());
      continue;
    }
    if (size <= kBlockEntries) {
      shaped.push_back(std::move(block));
      continue;
    }
    // Split in equal parts of at most half a block, leaving room on both
    // sides of the cut.
    const std::size_t parts = (size + kJoinedEntries - 1) / kJoinedEntries;
    for (std::size_t part = 0; part < parts; ++part) {
      Block& piece = shaped.emplace_back();
      const std::size_t from = size * part / parts;
      const std::size_t to = size * (part + 1) / parts;
      piece.slots.reserve(to - from);
      move_slots(block, from, to, piece);
    }
  }
  blocks_ = std::move(shaped);
}

bool Index::operator==(const Index& other) const noexcept {
  if (size_ != other.size_) return false;
  for (auto a = begin(), b = other.begin(); a != end(); ++a, ++b) {
    if (a.name() != b.name() || a.value() != b.value()) return false;
  }
  return true;
}

bool Index::well_formed() const noexcept {
  std::size_t count = 0;
  std::string_view previous;
  for (const Block& block : blocks_) {
    if (block.slots.empty() || block.slots.size() > kBlockEntries) return false;
    std::size_t live = 0;
    for (std::size_t s = 0; s < block.slots.size(); ++s) {
      const Slot& slot = block.slots[s];
      if (std::size_t{slot.name_at} + slot.name_size > block.names.size()) return false;
      if (slot.value >= block.values.size()) return false;
      const std::string_view name = block.name(s);
      if (count > 0 && !(previous < name)) return false;
      previous = name;
      live += slot.name_size;
      ++count;
    }
    if (live + block.dead != block.names.size()) return false;
    if (block.slots.size() + block.dead_values != block.values.size()) return false;
  }
  return count == size_;
}

}  // namespace tessoradb::runtime::local_index
