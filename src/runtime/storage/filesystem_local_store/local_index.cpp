#include "runtime/storage/filesystem_local_store/local_index.hpp"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/storage/filesystem_local_store/packed_names.hpp"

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

// A value held in place: its offset in the low bits, its length above them,
// the top bit left for the mark of a wide value.
constexpr unsigned kOffsetBits = 40;
constexpr std::uint64_t kOffsetBound = std::uint64_t{1} << kOffsetBits;
constexpr std::uint64_t kLengthBound = std::uint64_t{1} << (63 - kOffsetBits);

}  // namespace

Index::Index(const Index& other)
    : size_(other.size_), wide_(other.wide_), free_wide_(other.free_wide_) {
  blocks_.reserve(other.blocks_.size());
  for (const BlockRef& ref : other.blocks_) {
    auto block = std::make_shared<Block>(*ref.block);
    // The other index may change its names in place.
    if (block->names) block->names = std::make_shared<Names>(*block->names);
    block->names_shared = false;
    blocks_.push_back({.block = std::move(block), .shared = false});
  }
}

Index& Index::operator=(const Index& other) {
  if (this != &other) *this = Index(other);
  return *this;
}

Index Index::share() {
  Index copy;
  copy.size_ = size_;
  copy.wide_ = wide_;
  copy.free_wide_ = free_wide_;
  copy.blocks_.reserve(blocks_.size());
  for (BlockRef& ref : blocks_) {
    ref.shared = true;
    copy.blocks_.push_back({.block = ref.block, .shared = true});
  }
  return copy;
}

Index::Block& Index::writable(BlockRef& ref) {
  // The flag rather than the count decides: a count read while the other
  // side lets go of its copy would order nothing against its last reads.
  if (ref.shared) {
    // The names stay shared with the block copied, which no index changes
    // any more, until this copy changes them.
    ref.block = std::make_shared<Block>(*ref.block);
    ref.block->names_shared = true;
    ref.shared = false;
  }
  return *ref.block;
}

Index::PackedValue Index::pack(IndexedValue&& value) {
  PackedValue packed;
  if (value.extents.empty() && value.total == 0) return packed;
  if (value.extents.size() == 1) {
    const Extent& extent = value.extents.front();
    if (extent.offset < kOffsetBound && extent.length < kLengthBound &&
        extent.length == value.total && extent.length != 0) {
      const std::uint64_t word = extent.offset | extent.length << kOffsetBits;
      packed.words[0] = static_cast<std::uint32_t>(word);
      packed.words[1] = static_cast<std::uint32_t>(word >> 32);
      return packed;
    }
  }
  std::uint32_t place = 0;
  if (free_wide_.empty()) {
    place = static_cast<std::uint32_t>(wide_.size());
    wide_.push_back(std::move(value));
    // A release then never needs memory.
    free_wide_.reserve(wide_.size());
  } else {
    place = free_wide_.back();
    free_wide_.pop_back();
    wide_[place] = std::move(value);
  }
  packed.words[0] = place;
  packed.words[1] = std::uint32_t{1} << 31;
  return packed;
}

IndexedValue Index::value_of(const Slot& slot) const {
  const PackedValue& packed = slot.value;
  if (packed.wide()) return wide_[packed.words[0]];
  const std::uint64_t word = std::uint64_t{packed.words[1]} << 32 | packed.words[0];
  const std::uint64_t length = word >> kOffsetBits;
  IndexedValue value;
  if (length != 0) {
    value.extents.push_back(Extent{.offset = word & (kOffsetBound - 1), .length = length});
    value.total = length;
  }
  return value;
}

void Index::release(const PackedValue& value) noexcept {
  if (!value.wide()) return;
  wide_[value.words[0]] = IndexedValue();
  free_wide_.push_back(value.words[0]);
}

Index::const_iterator Index::lower_bound(std::string_view name) const {
  const Position position = locate_from(name, 0);
  if (position.block < blocks_.size() && position.slot == block(position.block).slots.size()) {
    return {this, static_cast<std::size_t>(position.block) + 1, 0};
  }
  return {this, position.block, position.slot};
}

std::optional<IndexedValue> Index::find(std::string_view name) const {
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
    const Block& block = this->block(middle);
    if (block.compare(block.slots.size() - 1, name) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == blocks_.size()) {
    const std::size_t last = blocks_.size() - 1;
    return {.block = static_cast<std::uint32_t>(last),
            .slot = static_cast<std::uint32_t>(block(last).slots.size()),
            .found = false};
  }
  const Block& block = this->block(low);
  std::size_t slot_low = 0;
  std::size_t slot_high = block.slots.size() - 1;  // its name is not below `name`
  while (slot_low < slot_high) {
    const std::size_t middle = slot_low + (slot_high - slot_low) / 2;
    if (block.compare(middle, name) < 0) {
      slot_low = middle + 1;
    } else {
      slot_high = middle;
    }
  }
  return {.block = static_cast<std::uint32_t>(low),
          .slot = static_cast<std::uint32_t>(slot_low),
          .found = block.compare(slot_low, name) == 0};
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
      if (next.slot == block(next.block).slots.size() && next.block + 1 < blocks_.size()) {
        ++next.block;
        next.slot = 0;
      }
      if (next.slot < block(next.block).slots.size() &&
          block(next.block).compare(next.slot, name) == 0) {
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
  assert(blocks_.empty() ||
         blocks_.back().block->compare(blocks_.back().block->slots.size() - 1, name) < 0);
  if (blocks_.empty() || blocks_.back().block->slots.size() == kBlockEntries) {
    // The names of a block take about as much room as its full
    // neighbour's: reserved at once rather than grown by doubling, which
    // copied every name of a million about ten times over.
    std::size_t expected_names = 0;
    if (!blocks_.empty()) {
      // The block before is full for good: it keeps no spare room (a
      // shared one is copied to its size when it changes).
      Block& full = *blocks_.back().block;
      if (!blocks_.back().shared && !full.names_shared && full.names) {
        full.names->coded.shrink_to_fit();
      }
      expected_names = full.coded().size() + full.coded().size() / 16;
    }
    Block& block = *blocks_.emplace_back(fresh_block()).block;
    block.slots.reserve(kBlockEntries);
    block.own_names().coded.reserve(expected_names);
  }
  const PackedValue packed = pack(std::move(value));
  Block& block = writable(blocks_.back());
  block.slots.push_back(block.make_slot(name, packed));
  ++size_;
}

void Index::push_back_sharing_name(const const_iterator& at, IndexedValue value) {
  const Block& source = at.index_->block(at.block_);
  if (at.slot_ == 0) {
    Block& block = *blocks_.emplace_back(fresh_block()).block;
    block.slots.reserve(source.slots.size());
    block.names = source.names;
    block.names_shared = true;
    // Dead bytes of the shared names are dead here too.
    block.dead = source.dead;
  }
  Block& block = *blocks_.back().block;
  assert(block.slots.size() == at.slot_ && block.names == source.names);
  block.slots.push_back(
      {.name_at = source.slots[at.slot_].name_at, .value = pack(std::move(value))});
  ++size_;
}

void Index::apply(const std::vector<Position>& located,
                  Borrowed<std::string_view(std::size_t)> name_of,
                  Borrowed<std::optional<IndexedValue>(std::size_t)> outcome_of) {
  if (located.empty()) return;
  // Into an empty index everything goes at block 0, slot 0.
  if (blocks_.empty()) blocks_.push_back(fresh_block());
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
#ifndef NDEBUG
  // The check walks every entry: paced.
  if (well_formed_walk_.due(size_)) assert(well_formed());
#endif
}

void Index::apply_in_block(const std::vector<Position>& located, std::size_t begin, std::size_t end,
                           Borrowed<std::string_view(std::size_t)> name_of,
                           Borrowed<std::optional<IndexedValue>(std::size_t)> outcome_of) {
  Block& block = writable(blocks_[located[begin].block]);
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
          release(slots[at].value);
          slots[at].value = pack(std::move(*outcome));
        } else {
          release(slots[at].value);
          block.drop(slots[at]);
          slots.erase(slots.begin() + at);
          --size_;
          --shift;
        }
      } else if (outcome) {
        const Slot made = block.make_slot(name_of(i), pack(std::move(*outcome)));
        slots.insert(slots.begin() + at, made);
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
        release(slots[read].value);
        if (outcome) {
          slots[read].value = pack(std::move(*outcome));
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
        Slot stored = slots[read++];
        release(stored.value);
        if (outcome) {
          stored.value = pack(std::move(*outcome));
          merged.push_back(stored);
        } else {
          block.drop(stored);
          --size_;
        }
      } else if (outcome) {
        merged.push_back(block.make_slot(name_of(i), pack(std::move(*outcome))));
        ++size_;
      }
    }
    merged.insert(merged.end(), slots.begin() + static_cast<std::ptrdiff_t>(read), slots.end());
    slots = std::move(merged);
  }
  block.reclaim();
}

bool Index::out_of_shape(std::size_t b) const noexcept {
  const std::size_t size = block(b).slots.size();
  if (size == 0 || size > kBlockEntries) return true;
  if (size >= kSmallBlock) return false;
  return (b > 0 && size + block(b - 1).slots.size() <= kJoinedEntries) ||
         (b + 1 < blocks_.size() && size + block(b + 1).slots.size() <= kJoinedEntries);
}

void Index::reshape() {
  std::vector<BlockRef> shaped;
  shaped.reserve(blocks_.size() + 1);
  // Appends `slots` [from, to) of `source` to `target`, names and all.
  std::string name;
  const auto move_slots = [&name](const Block& source, std::size_t from, std::size_t to,
                                  Block& target) {
    for (std::size_t s = from; s < to; ++s) {
      source.name(s, name);
      target.slots.push_back(target.make_slot(name, source.slots[s].value));
    }
  };
  for (BlockRef& ref : blocks_) {
    const Block& block = *ref.block;
    const std::size_t size = block.slots.size();
    if (size == 0) continue;
    if (!shaped.empty() && shaped.back().block->slots.size() + size <= kJoinedEntries) {
      move_slots(block, 0, size, writable(shaped.back()));
      continue;
    }
    if (size <= kBlockEntries) {
      shaped.push_back(std::move(ref));
      continue;
    }
    // Split in equal parts of at most half a block, leaving room on both
    // sides of the cut.
    const std::size_t parts = (size + kJoinedEntries - 1) / kJoinedEntries;
    for (std::size_t part = 0; part < parts; ++part) {
      Block& piece = *shaped.emplace_back(fresh_block()).block;
      const std::size_t from = size * part / parts;
      const std::size_t to = size * (part + 1) / parts;
      piece.slots.reserve(to - from);
      move_slots(block, from, to, piece);
      piece.names->coded.shrink_to_fit();
    }
  }
  blocks_ = std::move(shaped);
}

bool Index::operator==(const Index& other) const {
  if (size_ != other.size_) return false;
  for (auto a = begin(), b = other.begin(); a != end(); ++a, ++b) {
    if (a.name() != b.name() || a.value() != b.value()) return false;
  }
  return true;
}

bool Index::well_formed() const {
  std::size_t count = 0;
  std::size_t wide = 0;
  std::string previous;
  std::string name;
  for (const BlockRef& ref : blocks_) {
    const Block& block = *ref.block;
    if (block.slots.empty() || block.slots.size() > kBlockEntries) return false;
    std::size_t live = 0;
    for (std::size_t s = 0; s < block.slots.size(); ++s) {
      const Slot& slot = block.slots[s];
      if (slot.name_at >= block.coded().size()) return false;
      const std::size_t coded = packed_names::coded_size(block.coded().data() + slot.name_at);
      if (std::size_t{slot.name_at} + coded > block.coded().size()) return false;
      block.name(s, name);
      if (count > 0 && !(previous < name)) return false;
      std::swap(previous, name);
      live += coded;
      ++count;
      if (slot.value.wide()) {
        if (slot.value.words[0] >= wide_.size()) return false;
        ++wide;
      }
    }
    if (live + block.dead != block.coded().size()) return false;
  }
  return count == size_ && wide + free_wide_.size() == wide_.size();
}

}  // namespace tessoradb::runtime::local_index
