/*
 * Turns a snapshot handle into locked access: lookup, entry lock, then the release check, with the
 * first failure passed back unchanged.
 */
#include "app/abi/snapshot_entry.hpp"

namespace tessoradb::app::abi {

HandleRegistry<SnapshotEntry>& snapshot_registry() {
  // Never destroyed: exports may run while the process exits.
  static auto* registry = new HandleRegistry<SnapshotEntry>(kSnapshotHandles);
  return *registry;
}

Result<SnapshotEntry::Access> lock_snapshot(std::uint64_t handle,
                                            std::shared_ptr<SnapshotEntry>& entry) {
  auto found = snapshot_registry().lookup(handle);
  if (!found) return std::unexpected(std::move(found.error()));
  // The caller's pointer takes the reference before the lock is taken, so the entry outlives the
  // access returned below.
  entry = std::move(*found);
  auto fields = entry->lock(kSnapshotHandles.word);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (auto live = check_not_released((*fields)->lifecycle, kSnapshotHandles.word); !live) {
    return std::unexpected(std::move(live.error()));
  }
  return fields;
}

}  // namespace tessoradb::app::abi
