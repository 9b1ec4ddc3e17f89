/*
 * Folds a group of operations into one outcome per touched name, then puts those outcomes into the
 * index. Folding only reads the index, so a group whose sizes overflow is given up with nothing
 * changed. Outcomes refer to bytes either by extent or, while the group has no place yet, by
 * pointer to the operation; the second kind is turned into extents when applied. Entries point at
 * the operations' own names, so the operations must stay in place until the outcomes are applied.
 */
#include "runtime/storage/filesystem_local_store/group_projection.hpp"

#include <algorithm>
#include <cassert>
#include <numeric>
#include <utility>

namespace tessoradb::runtime::local_index {
namespace {

// The positions of a group's operations ordered by name, each name's
// operations in group order. A group usually names each name once and in
// order (a base, a run of commit records, a marker): then nothing is sorted
// or even listed, and `once` says that no name comes twice.
struct NameOrder {
  // Empty when the group order is the name order.
  std::vector<std::size_t> order;
  // True proves the names distinct; false only means the group had to be sorted, perhaps with no
  // repeats at all.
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
    // Equal neighbours fail this test too, so a loop that runs to its end has seen strictly rising
    // names. For c, a, b it stops at i = 1 and the order becomes 1, 2, 0.
    if (!before(i - 1, i)) {
      sorted.order.resize(count);
      std::iota(sorted.order.begin(), sorted.order.end(), std::size_t{0});
      // Must be stable: a Put and a later Append to one name compare equal, and swapping them
      // would lose the appended bytes.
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
    // The entry keeps this name's address beyond the loop, so `name_of` has to return a reference
    // into the operations, not a copy.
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
          // The stored value counts only when the name's first operation is an Append. After a
          // Delete in the same group the append starts from empty: with 10 bytes stored, Delete
          // then a 4-byte Append gives 4, while the Append alone gives 14.
          if (seen) {
            if (entry.outcome) value = std::move(*entry.outcome);
          } else if (auto held = stored(name)) {
            value = std::move(*held);
          }
          // An overflow on one name gives up the whole group, not just that name.
          if (!append(i, value)) return std::nullopt;
          entry.outcome = std::move(value);
          break;
        }
        // The entry stays, with no outcome, which is how the removal reaches the index.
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
  return index.find(name.text());
}

// Shared by the two projections whose values already have a place; they differ only in where
// operation i's extent comes from.
template <class NameOf, class KindOf, class ExtentOf>
std::optional<ProjectedIndex> project_extents(const Index& index, std::size_t count,
                                              NameOf name_of, KindOf kind_of,
                                              ExtentOf extent_of) {
  return fold_by_name<IndexedValue>(
      count, name_of, kind_of,
      [&](std::size_t i) {
        const Extent& extent = extent_of(i);
        IndexedValue value;
        // An empty value lists no extent but is still an outcome with total 0, distinct from a
        // deleted name, which has none.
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

// Pairs by position: `values[i]` must be where operation i's value lies, in the form
// `group_value_extents` returns.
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
  return fold_by_name<ProjectedParts>(
      operations.size(), [&](std::size_t i) -> const LocalName& { return operations[i].name(); },
      [&](std::size_t i) { return operations[i].kind(); },
      [&](std::size_t i) {
        const std::size_t size = operations[i].value_size();
        ProjectedParts value;
        // Refers to the operation instead of copying its bytes; `apply_written_projection` later
        // swaps the pointer for an extent.
        if (size != 0) value.parts.emplace_back(&operations[i]);
        value.total = size;
        return value;
      },
      [&](std::size_t i, ProjectedParts& value) {
        const std::size_t size = operations[i].value_size();
        auto total = checked_add<std::uint64_t>(value.total, size);
        if (!total) return false;
        value.total = *total;
        if (size != 0) value.parts.emplace_back(&operations[i]);
        return true;
      },
      [&](const LocalName& name) -> std::optional<ProjectedParts> {
        const std::optional<IndexedValue> stored = index.find(name.text());
        if (!stored) return std::nullopt;
        ProjectedParts value;
        // Stored extents go first, so the parts appended after them keep the value's byte order.
        value.parts.assign(stored->extents.begin(), stored->extents.end());
        value.total = stored->total;
        return value;
      });
}

// Returns false, with the index untouched, unless every operation became its own entry in group
// order. `operations` must be the very objects the projection was made from, since names are
// matched by address.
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
  // Each call moves `position` on, so this must run exactly once per entry, in ascending order.
  auto outcome_of = [&](std::size_t i) -> std::optional<IndexedValue> {
    const LocalOperation& operation = operations[i];
    const Extent value{
        .offset = position + local_codec::kOperationFixedBytes + operation.name().text().size(),
        .length = operation.value_size()};
    // Advanced before the early return, because a deleted name's operation still takes up room in
    // the payload. With a 5-byte name and a 100-byte value, the value starts
    // `kOperationFixedBytes` + 5 after `position`, and the next operation 100 bytes after that.
    position = value.offset + value.length;
    const std::optional<ProjectedParts>& parts = projection[i].outcome;
    if (!parts) return std::nullopt;
    IndexedValue indexed;
    for (const ProjectedPart& part : parts->parts) {
      if (const Extent* stored = std::get_if<Extent>(&part)) {
        indexed.extents.push_back(*stored);
      } else {
        assert(std::get<const LocalOperation*>(part) == &operation);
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
  // Locating needs the names and the index as it stands, so it comes before any outcome is handed
  // over.
  const Located located = locate_touched(index, projected);
  apply_projected_index(index, std::move(projected), located);
}

void apply_projected_index(Index& index, ProjectedIndex&& projected, const Located& located) {
  auto name_of = [&](std::size_t i) { return projected[i].name->text(); };
  // Moves the outcome out, so each can be asked for once; the names are left intact and remain
  // readable.
  auto outcome_of = [&](std::size_t i) { return std::move(projected[i].outcome); };
  index.apply(located, name_of, outcome_of);
}

// Walks the same layout as `apply_written_projection`, so a change to the group encoding must
// reach both.
std::vector<Extent> group_value_extents(std::size_t group_id_length,
                                        std::span<const LocalOperation> operations,
                                        std::uint64_t payload_offset,
                                        [[maybe_unused]] std::uint64_t payload_length) {
  std::vector<Extent> values;
  values.reserve(operations.size());
  // Counted from the payload's start, unlike the absolute position used when applying;
  // `payload_offset` is added only to the extents returned.
  std::uint64_t position = local_codec::kGroupFixedBytes + group_id_length;
  for (const LocalOperation& operation : operations) {
    const std::uint64_t value_start =
        position + local_codec::kOperationFixedBytes + operation.name().text().size();
    const std::uint64_t value_length = operation.value_size();
    values.push_back(Extent{.offset = payload_offset + value_start, .length = value_length});
    position = value_start + value_length;
  }
  assert(position == payload_length && "group positions must cover the encoded payload");
  return values;
}

}  // namespace tessoradb::runtime::local_index
