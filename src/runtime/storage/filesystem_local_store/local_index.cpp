#include "runtime/storage/filesystem_local_store/local_index.hpp"

#include <cassert>

namespace tessoradb::runtime::local_index {

// Inserts are hinted at the end: a group's names usually come in order (a
// base, a run of commit records, a marker), and then each costs no search.
std::optional<ProjectedIndex> project_index(const Index& index,
                                            std::span<const IndexedOperation> operations) {
  ProjectedIndex projected;
  for (const IndexedOperation& operation : operations) {
    switch (operation.kind) {
      case LocalOperation::Kind::Put: {
        IndexedValue value;
        if (operation.value.length != 0) value.extents.push_back(operation.value);
        value.total = operation.value.length;
        projected.insert_or_assign(projected.end(), operation.name, std::move(value));
        break;
      }
      case LocalOperation::Kind::Append: {
        IndexedValue value;
        if (auto it = projected.find(operation.name); it != projected.end()) {
          if (it->second) value = *it->second;
        } else if (auto stored = index.find(operation.name); stored != index.end()) {
          value = stored->second;
        }
        auto total = checked_add<std::uint64_t>(value.total, operation.value.length);
        if (!total) return std::nullopt;
        value.total = *total;
        if (operation.value.length != 0) value.extents.push_back(operation.value);
        projected.insert_or_assign(operation.name, std::move(value));
        break;
      }
      case LocalOperation::Kind::Delete:
        projected.insert_or_assign(projected.end(), operation.name, std::nullopt);
        break;
    }
  }
  return projected;
}

std::optional<Projection> project_operations(const Index& index,
                                             std::span<const LocalOperation> operations) {
  Projection projection;
  for (const LocalOperation& operation : operations) {
    const std::span<const std::uint8_t> bytes(operation.value());
    switch (operation.kind()) {
      case LocalOperation::Kind::Put: {
        ProjectedParts value;
        if (!bytes.empty()) value.parts.emplace_back(bytes);
        value.total = bytes.size();
        projection.insert_or_assign(projection.end(), operation.name(), std::move(value));
        break;
      }
      case LocalOperation::Kind::Append: {
        ProjectedParts value;
        if (auto it = projection.find(operation.name()); it != projection.end()) {
          if (it->second) value = std::move(*it->second);
        } else if (auto stored = index.find(operation.name()); stored != index.end()) {
          value.parts.assign(stored->second.extents.begin(), stored->second.extents.end());
          value.total = stored->second.total;
        }
        auto total = checked_add<std::uint64_t>(value.total, bytes.size());
        if (!total) return std::nullopt;
        value.total = *total;
        if (!bytes.empty()) value.parts.emplace_back(bytes);
        projection.insert_or_assign(operation.name(), std::move(value));
        break;
      }
      case LocalOperation::Kind::Delete:
        projection.insert_or_assign(projection.end(), operation.name(), std::nullopt);
        break;
    }
  }
  return projection;
}

void apply_projected_index(Index& index, ProjectedIndex&& projected) {
  // Both are in name order: each name is looked for just past the last.
  auto next = index.begin();
  for (auto& [name, outcome] : projected) {
    const auto at = find_from(index, next, name);
    if (!outcome) {
      next = at != index.end() ? index.erase(at) : at;
    } else if (at != index.end()) {
      at->second = std::move(*outcome);
      next = std::next(at);
    } else {
      next = std::next(index.emplace_hint(next, name, std::move(*outcome)));
    }
  }
}

std::vector<IndexedOperation> indexed_group_operations(
    std::size_t group_id_length, std::span<const LocalOperation> operations,
    std::uint64_t payload_offset, [[maybe_unused]] std::uint64_t payload_length) {
  std::vector<IndexedOperation> indexed;
  indexed.reserve(operations.size());
  std::uint64_t position = local_codec::kGroupFixedBytes + group_id_length;
  for (const LocalOperation& operation : operations) {
    const std::uint64_t value_start =
        position + local_codec::kOperationFixedBytes + operation.name().text().size();
    const std::uint64_t value_length = operation.value().size();
    indexed.push_back(IndexedOperation{
        .kind = operation.kind(),
        .name = operation.name(),
        .value = Extent{.offset = payload_offset + value_start, .length = value_length},
    });
    position = value_start + value_length;
  }
  assert(position == payload_length && "group positions must cover the encoded payload");
  return indexed;
}

}  // namespace tessoradb::runtime::local_index
