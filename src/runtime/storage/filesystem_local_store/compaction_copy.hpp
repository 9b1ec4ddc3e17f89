// The copying half of a compaction, off the store's owner. The owner freezes
// what the container holds up to some end (a copy of the index, the receipts
// as they stand, the groups not yet fingerprinted); a thread of the store's
// own writes that state as one snapshot record into the compaction file and
// flushes it, while the owner goes on appending past the frozen end and
// reading. The owner then installs the copy between two of its calls: it
// appends the records written since the freeze, flushes, renames the file
// over the container and remaps its index (compaction.cpp).
//
// The thread reads only container bytes before the frozen end, which no
// append changes, and the receipts, which the owner leaves alone until it
// installs or drops the copy. It writes only the compaction file, and removes
// it when the copy fails or is cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/platform/file_system.hpp"
#include "runtime/storage/filesystem_local_store/local_index.hpp"

namespace tessoradb::runtime::local_store {

// The state a compaction writes: the container up to `frozen_end`.
struct CompactionSource {
  // Both outlive the copy; the container is read only before `frozen_end`.
  platform::FileSystem* file_system = nullptr;
  platform::File* container = nullptr;
  platform::Path path;
  std::uint64_t frozen_end = 0;
  local_index::Index index;
  // The owner's receipts, unchanged until the copy is installed or dropped.
  const local_index::Receipts* receipts = nullptr;
  // The groups without a fingerprint, ascending by offset, disjoint from the
  // receipts, and the fingerprints the hasher had finished (of these groups
  // or of older ones).
  std::vector<std::pair<GroupId, local_index::Extent>> unhashed;
  std::vector<std::pair<GroupId, wire::Sha256>> finished;
  // The size of the snapshot payload of this state.
  std::uint64_t snapshot_size = 0;
};

// A finished copy: the compaction file, flushed and still open, holding the
// container header and the snapshot record and nothing after them.
struct CompactedSnapshot {
  std::unique_ptr<platform::File> file;
  local_index::Index index;
  local_index::Receipts receipts;
  std::uint64_t end = 0;
  std::uint64_t syncs = 0;
};

// Writes `source` as a compacted snapshot; fails on a file error, on sizes
// that do not add up, or with `cancelled` set. Removes the compaction file
// on every failure.
platform::IoResult<CompactedSnapshot> write_compacted_snapshot(const CompactionSource& source,
                                                               const std::atomic<bool>& cancelled);

// One copy at a time on a thread of its own, started by `start` and joined by
// `take` or `cancel` (and at destruction). Used by the store's owner only.
class CompactionCopy {
 public:
  CompactionCopy() = default;
  ~CompactionCopy() { cancel(); }
  CompactionCopy(const CompactionCopy&) = delete;
  CompactionCopy& operator=(const CompactionCopy&) = delete;

  // Starts copying `source`; false when no thread could be started (nothing
  // was written then).
  bool start(CompactionSource source) noexcept;
  // Whether a copy was started and not yet taken or cancelled.
  bool active() const noexcept { return thread_.joinable(); }
  // Whether the active copy has ended, so that `take` will not wait.
  bool ended() const noexcept { return active() && ended_.load(std::memory_order_acquire); }
  // Waits for the active copy and hands over its outcome.
  platform::IoResult<CompactedSnapshot> take();
  // Stops the active copy at its next step, waits for it, and drops what it
  // wrote. Does nothing without one.
  void cancel() noexcept;

 private:
  void run() noexcept;

  // Written before the thread starts and read by it only.
  std::optional<CompactionSource> source_;
  // Written by the thread before `ended_` is set; read by the owner after.
  std::optional<platform::IoResult<CompactedSnapshot>> outcome_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace tessoradb::runtime::local_store
