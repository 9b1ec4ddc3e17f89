// Group commits of the file store: one GRP1 record appended and flushed, or,
// once the container is large and mostly stale, a compaction in its place.
#include <cassert>
#include <limits>

#include "runtime/domain/checked_arithmetic.hpp"
#include "runtime/platform/unwinding.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/filesystem_local_store/storage_error.hpp"
#include "runtime/storage/group_receipts.hpp"

namespace tessoradb::runtime {
namespace {

using local_store::storage_error;
using platform::IoError;

// Marks the store poisoned when an exception leaves the scope: past the first
// file access, memory and file may disagree after any abnormal exit.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(bool& poisoned) noexcept : poisoned_(poisoned) {}
  ~PoisonOnUnwind() {
    if (unwinding_.unwinding()) poisoned_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  bool& poisoned_;
  platform::UnwindDetector unwinding_;
};

constexpr std::uint64_t kLargestCompactedSize = std::uint64_t{1} << 63;

}  // namespace

Result<bool> FilesystemLocalStorage::commit(const GroupId& group,
                                            std::span<const LocalOperation> operations) {
  if (auto usable = refuse_unusable(); !usable) return std::unexpected(usable.error());
  auto checked = group_receipts::check_new(group, operations, receipts_, counters_);
  if (!checked) return std::unexpected(checked.error());
  if (!*checked) return false;
  const auto& [payload, fingerprint] = **checked;

  auto projection = local_index::project_operations(index_, operations);
  if (!projection) return fail(ErrorKind::InternalFailure, "local projected value size overflowed");
  auto new_snapshot_size = local_index::projected_snapshot_size(
      snapshot_size_, index_, group.text().size(), *projection,
      [](const std::optional<local_index::ProjectedParts>& outcome) {
        return outcome ? std::optional<std::uint64_t>(outcome->total) : std::nullopt;
      });
  if (!new_snapshot_size) {
    return fail(ErrorKind::InternalFailure, "local snapshot size accounting overflowed");
  }

  // Nothing has been written yet; from here on every failure poisons.
  PoisonOnUnwind poison_on_unwind(poisoned_);
  auto poison = [this](const IoError& error, std::string_view operation) {
    poisoned_ = true;
    return std::unexpected(storage_error(error, operation));
  };

  auto length = container_->size();
  if (!length) return poison(length.error(), "inspect container for group commit");
  const auto candidate_size =
      checked_add<std::uint64_t>(*length, local_codec::kRecordHeaderSize + payload.size());
  if (!candidate_size) {
    return poison(IoError::other("local container size overflowed"),
                  "inspect container for group commit");
  }

  bool compact = false;
  if (*candidate_size >= threshold_) {
    const auto compacted_size =
        checked_add<std::uint64_t>(*new_snapshot_size, local_codec::kSnapshotContainerOverhead);
    if (!compacted_size) {
      return poison(IoError::other("local snapshot size overflowed"),
                    "inspect container for group commit");
    }
    // Compacting at least halves the file, so compactions stay rare as it
    // grows.
    compact = *compacted_size < kLargestCompactedSize && *candidate_size >= 2 * *compacted_size;
  }

  if (compact) {
    auto index =
        replace_with_snapshot(*projection, group, fingerprint, *new_snapshot_size, *candidate_size);
    if (!index) return poison(index.error(), "group commit");
    index_ = std::move(*index);
  } else {
    if (auto appended = append_group(operations, group, payload, *length); !appended) {
      return std::unexpected(appended.error());
    }
  }

  receipts_.emplace(group, fingerprint);
  group_receipts::count_applied(operations, counters_);
  snapshot_size_ = *new_snapshot_size;
  assert_invariants();
  return true;
}

Result<void> FilesystemLocalStorage::append_group(std::span<const LocalOperation> operations,
                                                  const GroupId& group,
                                                  std::span<const std::uint8_t> payload,
                                                  std::uint64_t offset) {
  auto poison = [this](const IoError& error) {
    // A partly written record is cut off by the next open's recovery.
    poisoned_ = true;
    return std::unexpected(storage_error(error, "group commit"));
  };
  const auto header = local_codec::record_header(local_codec::kGroupTag, payload.size(),
                                                 local_codec::crc32(payload));
  if (auto written = container_->write_at(offset, header); !written) return poison(written.error());
  const std::uint64_t payload_offset = offset + local_codec::kRecordHeaderSize;
  if (auto written = container_->write_at(payload_offset, payload); !written) {
    return poison(written.error());
  }
  ++counters_.syncs;
  if (auto synced = container_->sync(); !synced) return poison(synced.error());

  const auto indexed = local_index::indexed_group_operations(group.text().size(), operations,
                                                             payload_offset, payload.size());
  auto projected = local_index::project_index(index_, indexed);
  // The same sums were checked when the group was projected before writing.
  assert(projected.has_value());
  if (!projected) {
    poisoned_ = true;
    return fail(ErrorKind::InternalFailure, "local projected value size overflowed");
  }
  local_index::apply_projected_index(index_, std::move(*projected));
  return {};
}

}  // namespace tessoradb::runtime
