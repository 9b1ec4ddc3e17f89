#include "runtime/storage/filesystem_local_store/local_index.hpp"

#include <algorithm>
#include <cassert>
#include <numeric>

namespace tessoradb::runtime::local_index {
namespace {

// The positions of a group's operations ordered by name, each name's
// operations in group order. A group usually names each name once and in
// order (a base, a run of commit records, a marker): then nothing is sorted,
// and `once` says that no name comes twice.
struct NameOrder {
  std::vector<std::size_t> order;
  bool once = true;
};

template <class NameOf>
NameOrder name_order(std::size_t count, NameOf name_of) {
  NameOrder sorted{.order = std::vector<std::size_t>(count), .once = true};
  std::iota(sorted.order.begin(), sorted.order.end(), std::size_t{0});
  const auto before = [&](std::size_t a, std::size_t b) {
    return name_of(a).text() < name_of(b).text();
  };
  for (std::size_t i = 1; i < count; ++i) {
    if (!before(i - 1, i)) {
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
  const NameOrder sorted = name_order(count, name_of);
  const std::vector<std::size_t>& order = sorted.order;
  std::vector<Touched<Value>> touched;
  touched.reserve(count);
  for (std::size_t at = 0; at < count;) {
    const LocalName& name = name_of(order[at]);
    Touched<Value> entry{.name = &name, .outcome = std::nullopt};
    bool seen = false;
    // The name's operations: only the first unless names came unsorted or
    // repeated.
    std::size_t end = at + 1;
    if (!sorted.once) {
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
  const auto it = index.find(name);
  if (it == index.end()) return std::nullopt;
  return it->second;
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
        const auto stored = index.find(name);
        if (stored == index.end()) return std::nullopt;
        ProjectedParts value;
        value.parts.assign(stored->second.extents.begin(), stored->second.extents.end());
        value.total = stored->second.total;
        return value;
      });
}

namespace {

// Applies outcome `i` (of `count`, in name order) to the entry `located[i]`
// found for it. The entries are known, so no name is compared; they lie
// wherever their groups put them, so the ones a few steps on are fetched
// meanwhile.
template <class NameOf, class OutcomeOf>
void apply_located(Index& index, std::size_t count, const Located& located, NameOf name_of,
                   OutcomeOf outcome_of) {
  assert(located.size() == count);
  constexpr std::size_t kNodesAhead = 8;
  constexpr std::size_t kNamesAhead = 4;
  auto next = index.cbegin();
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kNodesAhead < count && located[i + kNodesAhead] != index.cend()) {
      __builtin_prefetch(&*located[i + kNodesAhead]);
    }
    if (i + kNamesAhead < count && located[i + kNamesAhead] != index.cend()) {
      __builtin_prefetch(located[i + kNamesAhead]->first.text().data());
    }
    const LocalName& name = name_of(i);
    std::optional<IndexedValue> outcome = outcome_of(i);
    const Index::const_iterator at = located[i];
    assert(at == index.cend() || at->first.text() == name.text());
    if (!outcome) {
      if (at != index.cend()) next = index.erase(at);
    } else if (at != index.cend()) {
      // A const entry's value is the index's to change: the erase of an
      // empty range gives its mutable iterator.
      const Index::iterator entry = index.erase(at, at);
      entry->second = std::move(*outcome);
      next = std::next(at);
    } else {
      next = std::next(index.emplace_hint(next, name, std::move(*outcome)));
    }
  }
}

}  // namespace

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
  apply_located(
      index, projection.size(), located,
      [&](std::size_t i) -> const LocalName& { return *projection[i].name; },
      [&](std::size_t i) -> std::optional<IndexedValue> {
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
            assert(std::get<std::span<const std::uint8_t>>(part).data() ==
                   operation.value().data());
            indexed.extents.push_back(value);
          }
        }
        indexed.total = parts->total;
        return indexed;
      });
  return true;
}

void apply_projected_index(Index& index, ProjectedIndex&& projected) {
  const Located located = locate_touched(index, projected);
  apply_projected_index(index, std::move(projected), located);
}

void apply_projected_index(Index& index, ProjectedIndex&& projected, const Located& located) {
  apply_located(
      index, projected.size(), located,
      [&](std::size_t i) -> const LocalName& { return *projected[i].name; },
      [&](std::size_t i) { return std::move(projected[i].outcome); });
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

}  // namespace tessoradb::runtime::local_index
