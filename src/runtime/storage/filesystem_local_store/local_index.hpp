// The file store's in-memory index: for every present name, where its value's
// bytes lie in the container. Values themselves are never held in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/domain/checked_arithmetic.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/storage/local_codec.hpp"
#include "runtime/storage/local_storage.hpp"

namespace tessoradb::runtime::local_index {

// A byte range of the container.
struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const Extent&) const = default;
};

// The extents of one value, in order. Nearly every value is written by one
// put and lies in one extent, which is held in place: an index of many
// thousands of records then holds no block of its own per record.
class ExtentList {
 public:
  ExtentList() = default;
  ExtentList(std::initializer_list<Extent> extents) {
    for (const Extent& extent : extents) push_back(extent);
  }
  ExtentList(const ExtentList&) = default;
  ExtentList& operator=(const ExtentList&) = default;
  // A moved-from list is empty, as a moved-from vector would be.
  ExtentList(ExtentList&& other) noexcept
      : one_(other.one_), many_(std::move(other.many_)), count_(std::exchange(other.count_, 0)) {
    other.many_.clear();
  }
  ExtentList& operator=(ExtentList&& other) noexcept {
    one_ = other.one_;
    many_ = std::move(other.many_);
    count_ = std::exchange(other.count_, 0);
    other.many_.clear();
    return *this;
  }

  void push_back(const Extent& extent) {
    if (count_ == 0) {
      one_ = extent;
    } else {
      if (count_ == 1) many_.push_back(one_);
      many_.push_back(extent);
    }
    ++count_;
  }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  const Extent* begin() const noexcept { return count_ <= 1 ? &one_ : many_.data(); }
  const Extent* end() const noexcept { return begin() + count_; }
  const Extent& front() const noexcept { return *begin(); }

  bool operator==(const ExtentList& other) const noexcept {
    return std::equal(begin(), end(), other.begin(), other.end());
  }

 private:
  // Invariant: with at most one extent it is `one_` and `many_` is empty;
  // with more, `many_` holds them all.
  Extent one_;
  std::vector<Extent> many_;
  std::size_t count_ = 0;
};

// A value as the concatenation of its extents. Invariant: `total` is the sum
// of the extent lengths, and no extent is empty.
struct IndexedValue {
  ExtentList extents;
  std::uint64_t total = 0;
  bool operator==(const IndexedValue&) const = default;
};

using Index = std::map<LocalName, IndexedValue, LocalNameOrder>;
using Receipts = std::map<GroupId, Digest>;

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

// A group's outcome before it is written: parts are container ranges or bytes
// of the group's own operations (which must outlive the projection). Each
// name once, ascending in name order.
using ProjectedPart = std::variant<Extent, std::span<const std::uint8_t>>;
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

// The entry of `name`: `at` itself when it is that entry, else found the
// usual way. Names that a group touches are often neighbours in the index
// (the records of a run of commits), so a walk that passes the entry after
// the last one found meets most of them without a search.
inline Index::const_iterator find_from(const Index& index, Index::const_iterator at,
                                       const LocalName& name) {
  if (at != index.end() && at->first.text() == name.text()) return at;
  return index.find(name);
}
inline Index::iterator find_from(Index& index, Index::iterator at, const LocalName& name) {
  if (at != index.end() && at->first.text() == name.text()) return at;
  return index.find(name);
}

// Where each name a group touches stands in the index, in the group's
// outcome order: its entry, or the index's end when it is absent. Valid
// until the index changes other than through `apply_projected_index` with
// these very entries.
using Located = std::vector<Index::const_iterator>;
template <class Outcomes>
Located locate_touched(const Index& index, const Outcomes& outcomes) {
  Located located;
  located.reserve(outcomes.size());
  // A run of neighbours (a publication's records) is met entry after entry:
  // the names a few entries on, and the group's own a few names on, are
  // fetched while the current pair is compared.
  constexpr std::size_t kAhead = 4;
  auto next = index.begin();
  auto ahead = next;
  std::size_t lead = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (i + kAhead < outcomes.size()) __builtin_prefetch(outcomes[i + kAhead].name->text().data());
    for (; lead < kAhead && ahead != index.end(); ++lead) {
      __builtin_prefetch(ahead->first.text().data());
      ++ahead;
    }
    const LocalName& name = *outcomes[i].name;
    Index::const_iterator it;
    if (next != index.end() && next->first.text() == name.text()) {
      it = next;
      next = std::next(it);
      if (lead > 0) {
        --lead;
      } else {
        ahead = next;
      }
    } else {
      it = index.find(name);
      if (it != index.end()) next = std::next(it);
      ahead = next;
      lead = 0;
    }
    located.push_back(it);
  }
  return located;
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
    const auto it = located[i];
    if (it != index.end()) {
      auto old_entry = checked_add<std::uint64_t>(entry, it->second.total);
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
