// The copying half of a compaction, off the store's owner. The owner freezes
// what the container holds up to some end (a copy of the index, the receipts
// as they stand, the groups not yet fingerprinted); a thread of the store's
// own writes that state as one snapshot record into the compaction file, a
// step at a time, and flushes it, while the owner goes on appending past the
// frozen end and reading. Where the thread falls behind, the owner takes the
// next steps itself. The thread then follows the owner's appends: it copies the
// records the owner has finished since the freeze verbatim after the
// snapshot, flushes them, and indexes them as they lie in the new file,
// round after round, until it holds every record up to the last end the
// owner asked for; then it waits for the owner. The owner installs the copy
// between two of its calls: it renames the file over the container and
// takes the new index (compaction.cpp), copying and flushing first the
// records written since the last round only at the container's bound. Or,
// when records landed meanwhile, it sends the thread on.
//
// The thread reads only container bytes before the end the owner last
// published, which no append changes (an append writes past it, and only
// the zeros ahead are ever cut), and the receipts, which the owner leaves
// alone until it installs or drops the copy. It writes only the compaction
// file, and removes it when the copy fails or is cancelled. The thread and
// the hand-over to the owner are in compaction_thread.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/platform/file_system.hpp"
#include "runtime/storage/filesystem_local_store/local_index.hpp"

namespace tessoradb::runtime::local_store {

class ReceiptHasher;

// The state a compaction writes: the container up to `frozen_end`.
struct CompactionSource {
  // Both outlive the copy; the container is read only before `frozen_end`.
  platform::FileSystem* file_system = nullptr;
  platform::File* container = nullptr;
  platform::Path path;
  std::uint64_t frozen_end = 0;
  // Where the owner's finished records end, past `frozen_end`: written by
  // the owner after each flushed append, read by the copy. Outlives it.
  const std::atomic<std::uint64_t>* appended_end = nullptr;
  local_index::Index index;
  // The owner's receipts, unchanged until the copy is installed or dropped.
  const local_index::Receipts* receipts = nullptr;
  // The groups without a fingerprint, ascending by offset, disjoint from the
  // receipts, and the fingerprints the hasher had finished (of these groups
  // or of older ones).
  std::vector<std::pair<GroupId, local_index::Extent>> unhashed;
  std::vector<std::pair<GroupId, wire::Sha256>> finished;
  // The store's hasher, which may still hold some of the unhashed groups:
  // the snapshot takes what it finished of them since, and the copies it
  // has not started, before reading any back from the container. Outlives
  // the copy; null for none.
  ReceiptHasher* hasher = nullptr;
  // The size of the snapshot payload of this state, every receipt counted.
  std::uint64_t snapshot_size = 0;
  // Whose receipts the snapshot keeps: the groups in `recent` (in no
  // order, and none needed with `keep_older`), and every other one only
  // with `keep_older`. The rest are left out.
  std::vector<GroupId> recent;
  bool keep_older = true;
  // Once this much has been appended past `frozen_end`, the copy stops
  // following and waits for the owner, once: a copy that fell that far
  // behind may be better dropped and the state frozen again.
  std::uint64_t stalled_carry = std::numeric_limits<std::uint64_t>::max();
};

// A finished copy: the compaction file, flushed and still open, holding the
// container header, the snapshot record, and the container's records from
// the frozen end up to `copied_end`, nothing after them. The index and the
// unhashed groups are the container's state up to `copied_end`, as it lies
// in the new file.
struct CompactedSnapshot {
  std::unique_ptr<platform::File> file;
  local_index::Index index;
  // The receipts the snapshot holds, and those of the frozen state it left
  // out with the bytes they would have taken in it: a copy dropped before
  // its install keeps them all.
  local_index::Receipts receipts;
  local_index::Receipts forgotten;
  std::uint64_t forgotten_bytes = 0;
  std::map<GroupId, local_index::Extent> unhashed;
  // Where the snapshot record ends in the new file.
  std::uint64_t snapshot_end = 0;
  // The container offset the copied records reach, and the new file's end.
  std::uint64_t copied_end = 0;
  std::uint64_t end = 0;
  std::uint64_t syncs = 0;
  // Whether records were copied in since the file's last flush.
  bool unflushed = false;
  // The copy's read buffer, kept for every round that follows the appends
  // and for the install: a fresh megabyte costs its page faults each time.
  std::vector<std::uint8_t> buffer;
};

// The most of the records appended since a copy's last round that it parks
// short of when its rounds gain nothing on the appends; past that, a parked
// copy is sent on at once to follow them. Not chosen by a benchmark: what a disk
// writes and flushes in a few milliseconds, above the record or two that
// land while a copy parks beside a store appending records of up to half a
// megabyte.
inline constexpr std::uint64_t kInstallTailBytes = std::uint64_t{1} << 20;

// The snapshot of `source` written into the compaction file a step at a
// time, each picking up where the last one stopped, so that whichever
// thread has a core goes on with it: the copy's own, or the owner where the
// copy's thread falls behind. Whoever steps it must hold it alone; the
// source outlives it. Dropped unfinished, or after a failed step, it
// removes the compaction file.
class SnapshotSteps {
 public:
  explicit SnapshotSteps(const CompactionSource& source);
  ~SnapshotSteps();
  SnapshotSteps(SnapshotSteps&&) noexcept = default;
  SnapshotSteps& operator=(SnapshotSteps&&) noexcept = delete;

  // Hashes, reads and writes about `budget` bytes more (at least one group
  // or piece of a value); whether the snapshot is now written. Fails on a
  // file error, on sizes that do not add up, or with `cancelled` set; it is
  // not stepped again then.
  platform::IoResult<bool> step(std::uint64_t budget, const std::atomic<bool>& cancelled);
  // The payload bytes not yet written: the whole snapshot until its file
  // is created.
  std::uint64_t left() const noexcept;
  // The written snapshot, not yet flushed, once `step` answered true; the
  // file is the caller's from then on.
  CompactedSnapshot finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessoradb::runtime::local_store
