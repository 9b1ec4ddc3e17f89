// The copying half of a compaction, off the store's owner. The owner freezes
// what the container holds up to some end (a copy of the index, the receipts
// as they stand, the groups not yet fingerprinted); a thread of the store's
// own writes that state as one snapshot record into the compaction file and
// flushes it, while the owner goes on appending past the frozen end and
// reading. The thread then follows the owner's appends: it copies the
// records the owner has finished since the freeze verbatim after the
// snapshot, flushes them, and indexes them as they lie in the new file,
// round after round while what is left is large and gaining, and while it
// carries no more than the frozen state holds. The owner installs the copy
// between two of its calls: it copies the records written since the last
// round (a bounded step per commit, when many are left), flushes, renames
// the file over the container and takes the new index (compaction.cpp).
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

// Copies the container's records [copy.copied_end, to) verbatim to the end
// of the copy and indexes them there; does not flush. On a failure the copy
// may hold part of them and must be dropped.
platform::IoResult<void> append_records(platform::File& container, std::uint64_t to,
                                        CompactedSnapshot& copy);

// Where the container's records from `from` end once they hold `budget`
// bytes: the end of the last whole record within it, or of the first record
// when that alone is larger. Reads their headers only; `from` and `end` are
// record boundaries the owner wrote.
platform::IoResult<std::uint64_t> records_end_within(platform::File& container, std::uint64_t from,
                                                     std::uint64_t end, std::uint64_t budget);

// Writes `source` as a compacted snapshot, and follows it with the records
// appended since, flushed, until what is left is short; fails on a file
// error, on sizes that do not add up, or with `cancelled` set. Removes the
// compaction file on every failure.
platform::IoResult<CompactedSnapshot> write_compacted_snapshot(const CompactionSource& source,
                                                               const std::atomic<bool>& cancelled);

// One copy at a time on a thread of its own, started by `start`, handed
// over by `take` or stopped by `cancel`. Used by the store's owner only.
//
// A copy that has ended is handed over without joining its thread: on a
// busy machine the thread may wait that long for a core to return from the
// copy and exit, and the commit taking the copy would wait with it (tens to
// hundreds of milliseconds at a load of three threads per core,
// local_store_bench ContinuousAppends on tmpfs). The thread touches nothing
// of the copy past the end it signals, and is joined by the next `start`,
// by `cancel` or at destruction, long after it has exited.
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
  // Whether the active copy has ended, so that `take` will not wait.
  bool ended() const noexcept { return active_ && ended_.load(std::memory_order_acquire); }
  // Waits at most `limit` for the active copy to end; whether it has.
  bool wait_until_ended(std::chrono::microseconds limit) noexcept;
  // Waits for the active copy to end and hands over its outcome.
  platform::IoResult<CompactedSnapshot> take();
  // Stops the active copy at its next step, waits for it, and drops what it
  // wrote; joins the thread of a copy taken before. Leaves no thread.
  void cancel() noexcept;

 private:
  void run() noexcept;
  // Waits until the thread has signalled its end.
  void wait_for_end() noexcept;

  // Written before the thread starts and read by it only.
  std::optional<CompactionSource> source_;
  // Written by the thread before `ended_` is set; read by the owner after.
  std::optional<platform::IoResult<CompactedSnapshot>> outcome_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> ended_{false};
  // Signals `ended_` to an owner waiting for it.
  std::mutex end_mutex_;
  std::condition_variable end_signal_;
  // Started and not yet taken or cancelled (the owner's).
  bool active_ = false;
  std::thread thread_;
};

}  // namespace tessoradb::runtime::local_store
