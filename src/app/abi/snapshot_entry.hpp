// The registry of snapshots. A snapshot keeps a reference to the entry of
// the remote it was opened over and counts itself among that remote's
// borrowers from a successful open to a successful close.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "app/abi/handle_registries.hpp"
#include "app/abi/remote_entry.hpp"
#include "app/sdk/snapshot.hpp"

namespace tessoradb::app::abi {

struct SnapshotFields {
  SnapshotFields(std::unique_ptr<Snapshot> opened, std::shared_ptr<RemoteEntry> over)
      : snapshot(std::move(opened)), remote(std::move(over)) {}

  std::unique_ptr<Snapshot> snapshot;
  std::shared_ptr<RemoteEntry> remote;
  Lifecycle lifecycle;
};

using SnapshotEntry = GuardedEntry<SnapshotFields>;

HandleRegistry<SnapshotEntry>& snapshot_registry();

// Looks `handle` up and locks its entry, refusing a released one; `entry`
// keeps the entry alive while the returned access holds its lock. A closed
// snapshot is not refused here.
Result<SnapshotEntry::Access> lock_snapshot(std::uint64_t handle,
                                            std::shared_ptr<SnapshotEntry>& entry);

}  // namespace tessoradb::app::abi
