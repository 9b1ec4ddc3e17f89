#include "runtime/storage/filesystem_local_store/local_index.hpp"

#include <algorithm>
#include <cassert>
#include <numeric>

namespace tessoradb::runtime::local_index {
namespace {

// The positions of a group's operations ordered by name, each name's
// operations in group order. A group usually names each name once and in
// order (a base, a run of commit records, a marker): then nothing is sorted
// or even listed, and `once` says that no name comes twice.
struct NameOrder {
  // Empty when the group order is the name order.
  std::vector<std::size_t> order;
  bool once = true;
  std::size_t operator[](std::size_t at) const noexcept { return order.empty() ? at : order[at]; }
};

template <class NameOf>
NameOrder name_order(std::size_t count, NameOf name_of) {
  NameOrder sorted;
  const auto before = [&](std::size_t a, std::size_t b) {
    return name_of(a).text() < name_of(b).text();
  };
  for (std::size_t i = 1; i < count; ++i) {
    if (!before(i - 1, i)) {
      sorted.order.resize(count);
      std::iota(sorted.order.begin(), sorted.order.end(), std::size_t{0});
      std::ranges::stable_sort(sorted.order, before);
      sorted.once = false;
      break;
    }
  }
  return sorted;
}

// Folds each name's operations, in group order, into its outcome. `put(i)`
// gives operation i's value on its own; `append(i, value)` adds operation
// i's bytes to `value`, false when the total overflows; `stored(name)` gives
// the value the store holds, or none.
template <class Value, class NameOf, class KindOf, class Put, class Append, class Stored>
std::optional<std::vector<Touched<Value>>> fold_by_name(std::size_t count, NameOf name_of,
                                                        KindOf kind_of, Put put, Append append,
                                                        Stored stored) {
  const NameOrder order = name_order(count, name_of);
  std::vector<Touched<Value>> touched;
  touched.reserve(count);
  for (std::size_t at = 0; at < count;) {
    const LocalName& name = name_of(order[at]);
    Touched<Value> entry{.name = &name, .outcome = std::nullopt};
    bool seen = false;
    // The name's operations: only the first unless names came unsorted or
    // repeated.
    std::size_t end = at + 1;
    if (!order.once) {
      while (end < count && name_of(order[end]).text() == name.text()) ++end;
    }
    for (; at < end; ++at) {
      const std::size_t i = order[at];
      switch (kind_of(i)) {
        case LocalOperation::Kind::Put:
          entry.outcome = put(i);
          break;
        case LocalOperation::Kind::Append: {
          Value value;
          if (seen) {
            if (entry.outcome) value = std::move(*entry.outcome);
          } else if (auto held = stored(name)) {
            value = std::move(*held);
          }
          if (!append(i, value)) return std::nullopt;
          entry.outcome = std::move(value);
          break;
        }
        case LocalOperation::Kind::Delete:
          entry.outcome.reset();
          break;
      }
      seen = true;
    }
    touched.push_back(std::move(entry));
  }
  return touched;
}

std::optional<IndexedValue> stored_value(const Index& index, const LocalName& name) {
  const IndexedValue* stored = index.find(name.text());
  if (stored == nullptr) return std::nullopt;
  return *stored;
}

template <class NameOf, class KindOf, class ExtentOf>
std::optional<ProjectedIndex> project_extents(const Index& index, std::size_t count,
                                              NameOf name_of, KindOf kind_of,
                                              ExtentOf extent_of) {
  return fold_by_name<IndexedValue>(
      count, name_of, kind_of,
      [&](std::size_t i) {
        const Extent& extent = extent_of(i);
        IndexedValue value;
        if (extent.length != 0) value.extents.push_back(extent);
        value.total = extent.length;
        return value;
      },
      [&](std::size_t i, IndexedValue& value) {
        const Extent& extent = extent_of(i);
        auto total = checked_add<std::uint64_t>(value.total, extent.length);
        if (!total) return false;
        value.total = *total;
        if (extent.length != 0) value.extents.push_back(extent);
        return true;
      },
      [&](const LocalName& name) { return stored_value(index, name); });
}

}  // namespace

std::optional<ProjectedIndex> project_index(const Index& index,
                                            std::span<const IndexedOperation> operations) {
  return project_extents(
      index, operations.size(), [&](std::size_t i) -> const LocalName& { return operations[i].name; },
      [&](std::size_t i) { return operations[i].kind; },
      [&](std::size_t i) -> const Extent& { return operations[i].value; });
}

std::optional<ProjectedIndex> project_written(const Index& index,
                                              std::span<const LocalOperation> operations,
                                              std::span<const Extent> values) {
  assert(values.size() == operations.size());
  return project_extents(
      index, operations.size(),
      [&](std::size_t i) -> const LocalName& { return operations[i].name(); },
      [&](std::size_t i) { return operations[i].kind(); },
      [&](std::size_t i) -> const Extent& { return values[i]; });
}

std::optional<Projection> project_operations(const Index& index,
                                             std::span<const LocalOperation> operations) {
  const auto bytes_of = [&](std::size_t i) {
    return std::span<const std::uint8_t>(operations[i].value());
  };
  return fold_by_name<ProjectedParts>(
      operations.size(), [&](std::size_t i) -> const LocalName& { return operations[i].name(); },
      [&](std::size_t i) { return operations[i].kind(); },
      [&](std::size_t i) {
        const std::span<const std::uint8_t> bytes = bytes_of(i);
        ProjectedParts value;
        if (!bytes.empty()) value.parts.emplace_back(bytes);
        value.total = bytes.size();
        return value;
      },
      [&](std::size_t i, ProjectedParts& value) {
        const std::span<const std::uint8_t> bytes = bytes_of(i);
        auto total = checked_add<std::uint64_t>(value.total, bytes.size());
        if (!total) return false;
        value.total = *total;
        if (!bytes.empty()) value.parts.emplace_back(bytes);
        return true;
      },
      [&](const LocalName& name) -> std::optional<ProjectedParts> {
        const IndexedValue* stored = index.find(name.text());
        if (stored == nullptr) return std::nullopt;
        ProjectedParts value;
        value.parts.assign(stored->extents.begin(), stored->extents.end());
        value.total = stored->total;
        return value;
      });
}

bool apply_written_projection(Index& index, const Projection& projection,
                              std::span<const LocalOperation> operations,
                              std::size_t group_id_length, std::uint64_t payload_offset,
                              const Located& located) {
  // A fold that kept each operation as its own name's outcome names the
  // operation's own name: then the only bytes of the group in an outcome
  // are that operation's value, now at a known place in the payload.
  if (projection.size() != operations.size()) return false;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (projection[i].name != &operations[i].name()) return false;
  }
  // Outcomes are made in order, so each value's place follows the last.
  std::uint64_t position = payload_offset + local_codec::kGroupFixedBytes + group_id_length;
  auto name_of = [&](std::size_t i) { return projection[i].name->text(); };
  auto outcome_of = [&](std::size_t i) -> std::optional<IndexedValue> {
    const LocalOperation& operation = operations[i];
    const Extent value{
        .offset = position + local_codec::kOperationFixedBytes + operation.name().text().size(),
        .length = operation.value().size()};
    position = value.offset + value.length;
    const std::optional<ProjectedParts>& parts = projection[i].outcome;
    if (!parts) return std::nullopt;
    IndexedValue indexed;
    for (const ProjectedPart& part : parts->parts) {
      if (const Extent* stored = std::get_if<Extent>(&part)) {
        indexed.extents.push_back(*stored);
      } else {
        assert(std::get<std::span<const std::uint8_t>>(part).data() == operation.value().data());
        indexed.extents.push_back(value);
      }
    }
    indexed.total = parts->total;
    return indexed;
  };
  index.apply(located, name_of, outcome_of);
  return true;
}

void apply_projected_index(Index& index, ProjectedIndex&& projected) {
  const Located located = locate_touched(index, projected);
  apply_projected_index(index, std::move(projected), located);
}

void apply_projected_index(Index& index, ProjectedIndex&& projected, const Located& located) {
  auto name_of = [&](std::size_t i) { return projected[i].name->text(); };
  auto outcome_of = [&](std::size_t i) { return std::move(projected[i].outcome); };
  index.apply(located, name_of, outcome_of);
}

std::vector<Extent> group_value_extents(std::size_t group_id_length,
                                        std::span<const LocalOperation> operations,
                                        std::uint64_t payload_offset,
                                        [[maybe_unused]] std::uint64_t payload_length) {
  std::vector<Extent> values;
  values.reserve(operations.size());
  std::uint64_t position = local_codec::kGroupFixedBytes + group_id_length;
  for (const LocalOperation& operation : operations) {
    const std::uint64_t value_start =
        position + local_codec::kOperationFixedBytes + operation.name().text().size();
    const std::uint64_t value_length = operation.value().size();
    values.push_back(Extent{.offset = payload_offset + value_start, .length = value_length});
    position = value_start + value_length;
  }
  assert(position == payload_length && "group positions must cover the encoded payload");
  return values;
}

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
