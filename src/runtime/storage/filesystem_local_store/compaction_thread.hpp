// The thread a compaction copy runs on (compaction_copy.hpp), and how the
// store's owner hands the copy over from it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/platform/file_system.hpp"
#include "runtime/storage/filesystem_local_store/compaction_copy.hpp"
#include "runtime/storage/flush_tickets.hpp"

namespace tessoradb::runtime::local_store {

// One copy at a time on a thread of the store's own, started by `start`,
// handed over by `take` or stopped by `cancel`. Used by the store's owner
// only.
//
// The thread parks once its copy is within a short tail of the appends (or
// has stalled, or failed), and waits there for the owner to take the copy
// or send it on with `resume`; while it is parked it touches nothing of the
// copy, so the owner may look at it first. Following the appends on this
// thread keeps their copying and flushing off the commits: after each
// append the owner asks the thread to copy up to it (`follow_to`), so that
// the copy parks holding every record, flushed, and the next commit
// installs it by a rename. Only where the thread falls behind does the
// owner do part of the work itself, between the thread's snapshot steps
// and the slices of its rounds (`lend_a_hand`, `take_over`), so that a
// commit never waits for a thread that gets no core, nor for more than a
// slice of one that has a core.
//
// The thread outlives its copies: it starts with the store's first, and
// once a copy is taken it waits for the next, so that no later commit waits
// for a thread to start or end: on a busy machine a thread may wait tens
// to hundreds of milliseconds for a core to leave its park and exit (at a
// load of three threads per core, local_store_bench ContinuousAppends on
// tmpfs), and the commit that starts the next copy would wait with it to
// join it. `cancel` ends it.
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
  // Waits until the active copy has parked; the second at most `wait`,
  // answering whether it parked.
  void wait_until_parked() noexcept;
  bool wait_until_parked_for(std::chrono::microseconds wait) noexcept;
  // Sends the parked copy on to follow the appends again, however few are
  // left: it parks again once it is within a short tail of them.
  void resume() noexcept;
  // Waits for the active copy to park and hands over its outcome.
  platform::IoResult<CompactedSnapshot> take();
  // Hands over the active copy without waiting for it to park, waiting at
  // most for the thread's round or snapshot step in progress. A snapshot
  // the thread has not finished is finished on the calling thread, left
  // unflushed; the owner copies the records after `copied_end` itself.
  platform::IoResult<CompactedSnapshot> take_over();
  // Waits for a flush of the copy's file that the thread began before the
  // copy was taken over (the thread flushes with the round lock let go),
  // and answers its failure: call it before closing a taken copy's file,
  // and install nothing that it fails.
  platform::IoResult<void> settle_flush() noexcept;
  // Does about `budget` bytes of the active copy's work on the calling
  // thread (a step of its snapshot, else whole records towards `to`, left
  // unflushed for the thread or the install); whether it did any. Waits at
  // most `wait` (added to `waited`) for a thread's slice to let go.
  bool lend_a_hand(std::uint64_t to, std::uint64_t budget, std::chrono::microseconds wait,
                   std::chrono::steady_clock::duration& waited);
  // Has the thread copy the records up to `to` and flush them before it
  // parks again, sending a parked copy on: the records a commit leaves
  // behind it are copied off the commit's path, while it waits for its own
  // flush, and the copy parks holding them, so that the next commit may
  // install it by a rename alone. `to` must be where a record ends, at or
  // before the end the owner last published.
  void follow_to(std::uint64_t to) noexcept;
  // Has the thread run `flush` before its next copy, unless another thread
  // begins it first; nothing when there is no thread.
  void flush_beside(std::shared_ptr<SharedFlush> flush) noexcept;
  // Stops the active copy at its next step, waits for it, and drops what it
  // wrote; then ends the thread. Leaves no thread.
  void cancel() noexcept;

 private:
  // The thread: each copy started, in turn, until `cancel`.
  void serve() noexcept;
  // One copy, from its snapshot until it is taken.
  void run(std::uint64_t copy) noexcept;
  // Writes about `budget` bytes more of copy `copy`'s snapshot, under
  // `round_mutex_`; once it is written, or has failed, it is the outcome.
  void write_snapshot(std::uint64_t copy, std::uint64_t budget) noexcept;
  // Copies and flushes the records appended since the copy's end, round
  // after round, until few are left (none before the end the owner asked
  // for) or, with `may_stall`, until the copy has stalled; a failure
  // replaces the copy. False once the owner has taken copy `copy` over:
  // the thread then touches none of it. `caught_up` tells whether it
  // stopped caught up, not stalled or failed.
  bool follow_appends(std::uint64_t copy, bool may_stall, bool& caught_up) noexcept;
  // One slice of `follow_appends`, under `round_mutex_`: a round copies the
  // records appended before it starts (`round_end`) in slices of whole
  // records, unflushed, then is flushed, until no round is wanted.
  enum class Slice { more, round_copied, caught_up };
  platform::IoResult<Slice> follow_slice(CompactedSnapshot& copy, bool may_stall,
                                         std::uint64_t& left_before, std::uint64_t& round_end);
  // Wakes an owner waiting for the round lock the thread just let go.
  void let_go_of_round() noexcept;
  // Replaces a copy that cannot go on by its failure, removing its file
  // (after a flush the thread runs on it); under `round_mutex_` once the
  // snapshot is written.
  void fail_copy(platform::IoError error) noexcept;
  // Before each step or round: waits while a test holds the thread, or
  // while the owner waits for the round lock.
  void wait_for_turn(const std::atomic<int>& holds) const noexcept;
  // Under `round_mutex_`: the file of copy `copy`, which the thread flushes
  // next with the round lock let go; `end_flush` takes its outcome. False
  // once the owner took the copy over meanwhile.
  platform::File* begin_flush(std::uint64_t copy, CompactedSnapshot& written) noexcept;
  bool end_flush(std::uint64_t copy, platform::IoResult<void> flushed) noexcept;
  // Parks the thread until the owner takes or resumes copy `copy`; whether
  // it was resumed. A copy `caught_up` that the owner asked to follow
  // further since its last look is not parked: it goes on at once.
  bool park(std::uint64_t copy, bool caught_up) noexcept;
  void note_reached(std::uint64_t position) noexcept;
  // Ends the park of a copy taken or cancelled: the thread goes on to the
  // next copy.
  void release_thread() noexcept;

  // Written before the thread starts; read by it, and by the owner under
  // `round_mutex_` or once it took the copy over.
  std::optional<CompactionSource> source_;
  // Under `round_mutex_` while the thread is not parked; the owner's to look
  // at while it is parked, and to take.
  std::optional<platform::IoResult<CompactedSnapshot>> outcome_;
  // Under `round_mutex_`: the snapshot being written and whose it is.
  // Either thread goes on with it; the owner only when the thread is behind.
  std::optional<SnapshotSteps> snapshot_;
  std::uint64_t snapshot_copy_ = 0;
  // Held by whoever writes a step of the snapshot or copies records into
  // the copy: the thread for each step or round, the owner lending a hand or
  // taking the copy over. So that the owner never waits for a thread that a
  // loaded machine leaves without a core for tens of milliseconds at a time,
  // the thread holds it only while it copies, not while it flushes, and the
  // owner does the work itself.
  std::mutex round_mutex_;
  // Under `round_mutex_`: the last copy whose snapshot is written (or
  // failed), and the last one the owner took over before it parked.
  std::uint64_t following_ = 0;
  std::uint64_t taken_over_ = 0;
  // Set while the owner waits for `round_mutex_` to take the copy over.
  std::atomic<bool> owner_wants_round_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> parked_{false};
  std::atomic<std::uint64_t> reached_{0};
  // The end the owner asked the copy to reach before it parks (0: none);
  // written by the owner only, before it looks whether the copy parked
  // under `mutex_`.
  std::atomic<std::uint64_t> wanted_end_{0};
  std::mutex mutex_;
  // The thread to the owner: parked, a flush ended, or the round lock let
  // go while the owner wants it.
  std::condition_variable progress_signal_;
  // How often the thread let the round lock go to the owner (under `mutex_`).
  std::atomic<std::uint64_t> rounds_let_go_{0};
  // The owner to the thread: a copy started, taken or resumed, or the
  // thread to end.
  std::condition_variable owner_signal_;
  // Under `mutex_`: the copies started and those taken or cancelled, by
  // number, and whether the parked one was sent on. A copy's park ends once
  // it is taken, even when the next has started by the time the thread
  // wakes.
  std::uint64_t started_ = 0;
  std::uint64_t released_ = 0;
  bool resumed_ = false;
  // Under `mutex_`: a flush for the thread to run between copies.
  std::shared_ptr<SharedFlush> beside_;
  bool stopping_ = false;
  // Under `mutex_`: the copy whose file the thread is flushing (0: none),
  // and the failure of its last flush not yet taken by whoever holds the
  // copy.
  std::uint64_t flushing_ = 0;
  std::optional<platform::IoError> flush_failure_;
  // Started and not yet taken or cancelled (the owner's).
  bool active_ = false;
  std::thread thread_;
};

namespace testing {
// While one lives, a copy whose snapshot is written starts no round of
// following the appends, as a thread a loaded machine gives no core: what
// the store's owner does itself shows. A cancelled copy still ends.
class HoldCompactionRounds {
 public:
  HoldCompactionRounds() noexcept;
  ~HoldCompactionRounds();
  HoldCompactionRounds(const HoldCompactionRounds&) = delete;
  HoldCompactionRounds& operator=(const HoldCompactionRounds&) = delete;
};
// While one lives, the copy's thread writes no step of a snapshot, as a
// thread a loaded machine gives no core. A cancelled copy still ends.
class HoldCompactionSnapshots {
 public:
  HoldCompactionSnapshots() noexcept;
  ~HoldCompactionSnapshots();
  HoldCompactionSnapshots(const HoldCompactionSnapshots&) = delete;
  HoldCompactionSnapshots& operator=(const HoldCompactionSnapshots&) = delete;
};
}  // namespace testing

}  // namespace tessoradb::runtime::local_store
