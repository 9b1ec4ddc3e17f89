// What a group does to the file store's index: the outcome for each name it
// touches, folded from its operations in group order, and how that outcome
// is put into the index once the group's bytes are in the container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "runtime/domain/checked_arithmetic.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/storage/filesystem_local_store/local_index.hpp"
#include "runtime/storage/local_codec.hpp"
#include "runtime/storage/local_storage.hpp"

namespace tessoradb::runtime::local_index {

// One operation of a group that is in the container; puts and appends carry
// the extent of their value bytes.
struct IndexedOperation {
  LocalOperation::Kind kind = LocalOperation::Kind::Delete;
  LocalName name;
  Extent value;
};

// The outcome of a group for one name it touches. The name is the group's
// own (an operation's), which must outlive the outcome: a group of thousands
// of operations then costs no copy of a name and no tree node per name.
template <class Value>
struct Touched {
  const LocalName* name = nullptr;
  // None for a deleted name.
  std::optional<Value> outcome;
};

// A group's outcome once it is in the container: each name it touches once,
// ascending in name order.
using ProjectedIndex = std::vector<Touched<IndexedValue>>;

// A group's outcome before it is written: parts are container ranges or the
// values of the group's own operations (which must outlive the projection).
// Each name once, ascending in name order.
using ProjectedPart = std::variant<Extent, const LocalOperation*>;
struct ProjectedParts {
  std::vector<ProjectedPart> parts;
  std::uint64_t total = 0;
};
using Projection = std::vector<Touched<ProjectedParts>>;

// The outcome of operations already in the container over `index`; none when
// a value's total overflows 64 bits.
std::optional<ProjectedIndex> project_index(const Index& index,
                                            std::span<const IndexedOperation> operations);
// The same for operations just written, whose values lie at `values` (one
// extent per operation, in order).
std::optional<ProjectedIndex> project_written(const Index& index,
                                              std::span<const LocalOperation> operations,
                                              std::span<const Extent> values);

// The outcome of operations not yet written; none when a value's total
// overflows 64 bits.
std::optional<Projection> project_operations(const Index& index,
                                             std::span<const LocalOperation> operations);

// Where each name a group touches stands in the index, in the group's
// outcome order. Valid until the index changes.
using Located = std::vector<Index::Position>;
template <class Outcomes>
Located locate_touched(const Index& index, const Outcomes& outcomes) {
  auto name_of = [&outcomes](std::size_t i) { return outcomes[i].name->text(); };
  return index.locate(outcomes.size(), name_of);
}

// Removes the deleted names from the index and stores every other one.
void apply_projected_index(Index& index, ProjectedIndex&& projected);
// The same with the entries `locate_touched` found for these names.
void apply_projected_index(Index& index, ProjectedIndex&& projected, const Located& located);

// Applies `projection` (of these operations, over this index, whose touched
// entries are `located`) once the group is written at `payload_offset`: the
// same as applying `project_written`, without a second fold or a list of
// outcomes. False, changing nothing, when the group names a name twice or
// out of order; then `project_written` is the way.
bool apply_written_projection(Index& index, const Projection& projection,
                              std::span<const LocalOperation> operations,
                              std::size_t group_id_length, std::uint64_t payload_offset,
                              const Located& located);

// The value extents of a group payload's operations, one per operation in
// order, for a payload that starts at `payload_offset` in the container.
std::vector<Extent> group_value_extents(std::size_t group_id_length,
                                        std::span<const LocalOperation> operations,
                                        std::uint64_t payload_offset,
                                        std::uint64_t payload_length);

// The snapshot size after a group: `snapshot_size` plus the group's receipt,
// minus the entries of the touched names that the index holds, plus the
// entries of those that stay present. `total_of(outcome)` gives an outcome's
// new total, or none when it is deleted. None when a step leaves 0..2^64-1.
// `located` is what `locate_touched` gives for these outcomes.
template <class Outcomes, class TotalOf>
std::optional<std::uint64_t> projected_snapshot_size(std::uint64_t snapshot_size,
                                                     const Index& index,
                                                     std::size_t group_id_length,
                                                     const Outcomes& outcomes,
                                                     const Located& located, TotalOf total_of) {
  std::optional<std::uint64_t> size = checked_add<std::uint64_t>(
      snapshot_size, local_codec::kSnapshotReceiptFixedBytes + group_id_length);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& [name, outcome] = outcomes[i];
    if (!size) return std::nullopt;
    const std::uint64_t entry = local_codec::kSnapshotValueFixedBytes + name->text().size();
    if (const std::optional<IndexedValue> stored = index.at(located[i])) {
      auto old_entry = checked_add<std::uint64_t>(entry, stored->total);
      if (!old_entry) return std::nullopt;
      size = checked_sub<std::uint64_t>(*size, *old_entry);
      if (!size) return std::nullopt;
    }
    if (std::optional<std::uint64_t> total = total_of(outcome)) {
      auto new_entry = checked_add<std::uint64_t>(entry, *total);
      if (!new_entry) return std::nullopt;
      size = checked_add<std::uint64_t>(*size, *new_entry);
    }
  }
  return size;
}

template <class Outcomes, class TotalOf>
std::optional<std::uint64_t> projected_snapshot_size(std::uint64_t snapshot_size,
                                                     const Index& index,
                                                     std::size_t group_id_length,
                                                     const Outcomes& outcomes, TotalOf total_of) {
  return projected_snapshot_size(snapshot_size, index, group_id_length, outcomes,
                                 locate_touched(index, outcomes), total_of);
}

}  // namespace tessoradb::runtime::local_index
