// The copying half of a compaction, off the store's owner. The owner freezes
// what the container holds up to some end (a copy of the index, the receipts
// as they stand, the groups not yet fingerprinted); a thread of the store's
// own writes that state as one snapshot record into the compaction file and
// flushes it, while the owner goes on appending past the frozen end and
// reading. The thread then follows the owner's appends: it copies the
// records the owner has finished since the freeze verbatim after the
// snapshot, flushes them, and indexes them as they lie in the new file,
// round after round, until few are left; then it waits for the owner. The
// owner installs the copy between two of its calls: it copies the few
// records written since the last round, flushes them, renames the file over
// the container and takes the new index (compaction.cpp). Or, when more
// than one commit should copy landed meanwhile, it sends the thread on.
//
// The thread reads only container bytes before the end the owner last
// published, which no append changes (an append writes past it, and only
// the zeros ahead are ever cut), and the receipts, which the owner leaves
// alone until it installs or drops the copy. It writes only the compaction
// file, and removes it when the copy fails or is cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <limits>
#include <memory>
#include <mutex>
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
  // The size of the snapshot payload of this state, every receipt counted.
  std::uint64_t snapshot_size = 0;
  // Whose receipts the snapshot keeps: the groups in `recent`, ascending,
  // and every other one only with `keep_older`. The rest are left out.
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
  // The copy's read buffer, kept for every round that follows the appends
  // and for the install: a fresh megabyte costs its page faults each time.
  std::vector<std::uint8_t> buffer;
};

// The most of the records appended since a parked copy's last round that a
// commit copies and flushes into it to install it; past that, the copy is
// sent on to follow them itself. Not chosen by a benchmark: what a disk
// writes and flushes in a few milliseconds, above the record or two that
// land while a copy parks beside a store appending records of up to half a
// megabyte.
inline constexpr std::uint64_t kInstallTailBytes = std::uint64_t{1} << 20;

// Copies the container's records [copy.copied_end, to) verbatim to the end
// of the copy and indexes them there; does not flush. On a failure the copy
// may hold part of them and must be dropped.
platform::IoResult<void> append_records(platform::File& container, std::uint64_t to,
                                        CompactedSnapshot& copy);

// Writes `source` as a compacted snapshot and flushes it; fails on a file
// error, on sizes that do not add up, or with `cancelled` set. Removes the
// compaction file on every failure.
platform::IoResult<CompactedSnapshot> write_compacted_snapshot(const CompactionSource& source,
                                                               const std::atomic<bool>& cancelled);

// One copy at a time on a thread of its own, started by `start`, handed
// over by `take` or stopped by `cancel`. Used by the store's owner only.
//
// The thread parks once its copy is within a short tail of the appends (or
// has stalled, or failed), and waits there for the owner to take the copy
// or send it on with `resume`; while it is parked it touches nothing of the
// copy, so the owner may look at it first. Following the appends on this
// thread keeps their copying and flushing off the commits: only the few
// records that land between the thread's last round and the install are
// copied by the committing thread.
//
// A parked copy is handed over without joining its thread: on a busy
// machine the thread may wait that long for a core to return from its park
// and exit, and the commit taking the copy would wait with it (tens to
// hundreds of milliseconds at a load of three threads per core,
// local_store_bench ContinuousAppends on tmpfs). The thread touches nothing
// of the copy once it is taken, and is joined by the next `start`, by
// `cancel` or at destruction, long after it has exited.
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
  bool active() const noexcept { return active_; }
  // Whether the active copy is parked, so that `take` will not wait.
  bool parked() const noexcept { return active_ && parked_.load(std::memory_order_acquire); }
  // The parked copy, to be looked at before it is taken or sent on; null
  // when the copy is not parked, or parked with its failure.
  const CompactedSnapshot* parked_copy() const noexcept;
  // How far the active copy has come, as a container offset: the records it
  // has copied end there, and a snapshot it is still writing counts as that
  // many bytes before the frozen end. Only ever moves forward.
  std::uint64_t reached() const noexcept { return reached_.load(); }
  // Waits until the active copy has parked.
  void wait_until_parked() noexcept;
  // Waits at most `limit` for the active copy to reach `position` or to
  // park; whether it did.
  bool wait_until_reached(std::uint64_t position, std::chrono::microseconds limit) noexcept;
  // Sends the parked copy on to follow the appends again, however few are
  // left: it parks again once it is within a short tail of them.
  void resume() noexcept;
  // Waits for the active copy to park and hands over its outcome.
  platform::IoResult<CompactedSnapshot> take();
  // Stops the active copy at its next step, waits for it, and drops what it
  // wrote; joins the thread of a copy taken before. Leaves no thread.
  void cancel() noexcept;

 private:
  void run() noexcept;
  // Copies and flushes the records appended since the copy's end, round
  // after round, until few are left or, with `may_stall`, until the copy
  // has stalled.
  platform::IoResult<void> follow_appends(CompactedSnapshot& copy, bool may_stall);
  // Replaces a copy that cannot go on by its failure, removing its file.
  void fail_copy(platform::IoError error) noexcept;
  // Parks the thread until the owner takes or resumes the copy; whether it
  // was resumed.
  bool park() noexcept;
  void note_reached(std::uint64_t position) noexcept;
  // Lets the parked thread of a copy taken or cancelled exit.
  void release_thread() noexcept;

  // Written before the thread starts and read by it only.
  std::optional<CompactionSource> source_;
  // The thread's while it is not parked; the owner's to look at while it
  // is, and to take.
  std::optional<platform::IoResult<CompactedSnapshot>> outcome_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> parked_{false};
  std::atomic<std::uint64_t> reached_{0};
  // Whether the owner waits for the copy to reach a position, so that the
  // thread signals its rounds only then.
  std::atomic<bool> owner_waits_{false};
  std::mutex mutex_;
  // The thread to the owner: parked, or a round done.
  std::condition_variable progress_signal_;
  // The owner to the parked thread: taken or resumed.
  std::condition_variable owner_signal_;
  // Under `mutex_`.
  bool taken_ = false;
  bool resumed_ = false;
  // Started and not yet taken or cancelled (the owner's).
  bool active_ = false;
  std::thread thread_;
};

}  // namespace tessoradb::runtime::local_store
