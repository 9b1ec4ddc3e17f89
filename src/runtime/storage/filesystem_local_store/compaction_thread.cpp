// The compaction copy's thread: for each copy, the snapshot, then rounds
// over the appends until the copy is caught up, then a park until the owner
// takes it; then the next copy.
#include "runtime/storage/filesystem_local_store/compaction_thread.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <utility>

#include "runtime/platform/named_thread.hpp"
#include "runtime/storage/filesystem_local_store/copied_records.hpp"

namespace tessoradb::runtime::local_store {
namespace {

using platform::IoError;
using platform::IoResult;

// The copy parks once no more than this is left for it to copy: what the
// owner copies and flushes inside the commit that installs, beside what
// lands between the copy's last look and the install. Not chosen by a
// benchmark: about one record of a 64 KiB page, so that a store committing
// single pages installs with a record or two to copy, while a store of
// larger records gets a park whenever the copy's round ends before the next
// append (on a disk, as often as the copy's flush is quicker than the
// owner's).
constexpr std::uint64_t kParkTailBytes = std::uint64_t{64} << 10;

IoError cancellation() {
  return IoError::other("local compaction was cancelled");
}

std::atomic<int> round_holds{0};
std::atomic<int> snapshot_holds{0};

// What the thread writes of a snapshot in one hold of the round lock: the
// longest a commit that goes on with the snapshot waits for the thread's
// step in progress. Not tuned: a millisecond or so of copying from the page
// cache.
constexpr std::uint64_t kSnapshotSliceBytes = std::uint64_t{256} << 10;
// The same for the records after the snapshot, in whole records: a round
// copied at once held the lock for a dozen records of up to half a megabyte,
// and a paced commit waited its whole pause (local_store_bench
// ContinuousAppends, 4 MiB threshold). Not tuned: a millisecond of copying.
constexpr std::uint64_t kRoundSliceBytes = std::uint64_t{1} << 20;

// Runs its action as it goes: declared before a lock, once that is let go.
template <class Action>
struct AtScopeEnd {
  Action action;
  ~AtScopeEnd() { action(); }
};

}  // namespace

bool CompactionCopy::start(CompactionSource source) noexcept {
  if (active_) return false;
  if (!thread_.joinable()) {
    auto started = platform::start_named_thread(
        platform::ThreadName{"tessoradb_runtime-local-compaction", "tdb-compaction"},
        [this] { serve(); });
    if (!started) return false;
    thread_ = std::move(*started);
  }
  // The thread touches none of this until it sees the copy started below,
  // under the lock: a copy taken before parked for good once taken.
  try {
    source_.emplace(std::move(source));
  } catch (...) {
    return false;
  }
  outcome_.reset();
  cancelled_.store(false, std::memory_order_relaxed);
  parked_.store(false, std::memory_order_relaxed);
  wanted_end_.store(0);
  // The snapshot still to be written weighs as much as the records behind
  // the frozen end it replaces.
  reached_.store(source_->frozen_end - std::min(source_->frozen_end, source_->snapshot_size));
  {
    const std::lock_guard lock(mutex_);
    ++started_;
    resumed_ = false;
    // Every copy before was settled before its file closed.
    flush_failure_.reset();
  }
  owner_signal_.notify_all();
  active_ = true;
  return true;
}

void CompactionCopy::serve() noexcept {
  std::uint64_t served = 0;
  for (;;) {
    std::shared_ptr<SharedFlush> beside;
    {
      std::unique_lock lock(mutex_);
      owner_signal_.wait(lock, [&] { return stopping_ || started_ != served || beside_; });
      if (stopping_) return;
      beside = std::move(beside_);
      beside_.reset();
      if (!beside) served = started_;
    }
    if (beside) {
      beside->run_unless_begun();
      continue;
    }
    run(served);
  }
}

void CompactionCopy::flush_beside(std::shared_ptr<SharedFlush> flush) noexcept {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    beside_ = std::move(flush);
  }
  owner_signal_.notify_all();
}

void CompactionCopy::run(std::uint64_t copy) noexcept {
  // The snapshot a slice at a time, so that a commit that finds the thread
  // behind (or without a core) goes on with it instead of waiting.
  platform::File* written = nullptr;
  for (;;) {
    wait_for_turn(snapshot_holds);
    const AtScopeEnd let_go{[this] { let_go_of_round(); }};
    const std::lock_guard round(round_mutex_);
    if (taken_over_ >= copy) return;
    if (following_ == copy) break;
    write_snapshot(copy, kSnapshotSliceBytes);
    if (following_ != copy || !outcome_ || !*outcome_) continue;
    // Written here: flushed here too, as the copy's first round.
    if (cancelled_.load(std::memory_order_relaxed)) {
      fail_copy(cancellation());
      break;
    }
    written = begin_flush(copy, **outcome_);
    break;
  }
  if (written != nullptr && !end_flush(copy, written->sync())) return;
  // A stalled copy stops once for the owner to decide; sent on, it follows
  // until it is caught up.
  bool may_stall = true;
  bool caught_up = false;
  do {
    if (!follow_appends(copy, may_stall, caught_up)) return;
    may_stall = false;
  } while (park(copy, caught_up));
}

void CompactionCopy::wait_for_turn(const std::atomic<int>& holds) const noexcept {
  // The owner waiting for the round lock takes it before the thread's next
  // step: a lock handed back and taken again at once would have it wait for
  // every step left.
  while ((holds.load(std::memory_order_acquire) > 0 ||
          owner_wants_round_.load(std::memory_order_acquire)) &&
         !cancelled_.load(std::memory_order_relaxed)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

platform::File* CompactionCopy::begin_flush(std::uint64_t copy,
                                            CompactedSnapshot& written) noexcept {
  // The flush covers every byte written so far: records a commit copies in
  // while it runs are flushed again.
  written.unflushed = false;
  const std::lock_guard lock(mutex_);
  flushing_ = copy;
  return written.file.get();
}

bool CompactionCopy::end_flush(std::uint64_t copy, IoResult<void> flushed) noexcept {
  {
    const std::lock_guard lock(mutex_);
    flushing_ = 0;
    if (!flushed) flush_failure_.emplace(std::move(flushed.error()));
  }
  progress_signal_.notify_all();
  const AtScopeEnd let_go{[this] { let_go_of_round(); }};
  const std::lock_guard round(round_mutex_);
  // Taken over meanwhile: the owner waits for this flush before it closes
  // the file, and takes its failure.
  if (taken_over_ >= copy) return false;
  std::optional<IoError> failure;
  {
    const std::lock_guard lock(mutex_);
    failure.swap(flush_failure_);
  }
  if (!outcome_ || !*outcome_) return true;
  if (failure) {
    fail_copy(std::move(*failure));
    return true;
  }
  ++(*outcome_)->syncs;
  note_reached((*outcome_)->copied_end);
  return true;
}

void CompactionCopy::write_snapshot(std::uint64_t copy, std::uint64_t budget) noexcept {
  try {
    if (snapshot_copy_ != copy || !snapshot_) {
      snapshot_.emplace(*source_);
      snapshot_copy_ = copy;
    }
    auto written = snapshot_->step(budget, cancelled_);
    if (!written) {
      snapshot_.reset();
      outcome_.emplace(std::unexpected(std::move(written.error())));
      following_ = copy;
      return;
    }
    const std::uint64_t frozen = source_->frozen_end;
    if (!*written) return note_reached(frozen - std::min(frozen, snapshot_->left()));
    outcome_.emplace(snapshot_->finish());
    snapshot_.reset();
    following_ = copy;
    note_reached(frozen);
  } catch (...) {
    // Short of memory: dropping the steps removes the file.
    snapshot_.reset();
    try {
      outcome_.emplace(std::unexpected(IoError::other("local compaction ran out of memory")));
    } catch (...) {
      outcome_.reset();
    }
    following_ = copy;
  }
}

bool CompactionCopy::follow_appends(std::uint64_t copy, bool may_stall,
                                    bool& caught_up) noexcept {
  caught_up = false;
  std::uint64_t left_before = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t round_end = 0;
  for (;;) {
    wait_for_turn(round_holds);
    platform::File* flushing = nullptr;
    Slice slice = Slice::more;
    {
      const AtScopeEnd let_go{[this] { let_go_of_round(); }};
      const std::lock_guard round(round_mutex_);
      if (taken_over_ >= copy) return false;
      if (!outcome_ || !*outcome_) return true;
      try {
        CompactedSnapshot& followed = **outcome_;
        auto next = follow_slice(followed, may_stall, left_before, round_end);
        if (!next) {
          fail_copy(std::move(next.error()));
          return true;
        }
        slice = *next;
        // Flushed once a round is copied, with the round lock let go: a
        // commit at the bound takes the copy over without waiting for the
        // flush.
        if (slice != Slice::more && followed.unflushed) flushing = begin_flush(copy, followed);
      } catch (...) {
        fail_copy(IoError::other("local compaction ran out of memory"));
        return true;
      }
    }
    if (flushing != nullptr && !end_flush(copy, flushing->sync())) return false;
    if (slice == Slice::caught_up) {
      caught_up = true;
      return true;
    }
  }
}

IoResult<CompactionCopy::Slice> CompactionCopy::follow_slice(CompactedSnapshot& copy,
                                                             bool may_stall,
                                                             std::uint64_t& left_before,
                                                             std::uint64_t& round_end) {
  const CompactionSource& source = *source_;
  if (cancelled_.load(std::memory_order_relaxed)) return std::unexpected(cancellation());
  // A commit lending a hand may have copied the rest of the round.
  if (round_end <= copy.copied_end) {
    // Taken before the end, which the owner publishes before it asks for it.
    const std::uint64_t wanted_end = wanted_end_.load();
    const std::uint64_t appended = source.appended_end->load(std::memory_order_acquire);
    if (appended < copy.copied_end) {
      return std::unexpected(IoError::other("local compaction tail went back"));
    }
    const std::uint64_t left = appended - copy.copied_end;
    // A round that gained nothing means the owner appends as fast as the
    // copy flushes (on a disk, a record or two during each flush): waiting
    // for a shorter tail would leave the container growing to its bound.
    // Short of the end the owner asked for, it goes on: the owner left
    // those records to it, and installs the copy once it holds them.
    const bool wanted = copy.copied_end >= wanted_end;
    const bool done = (wanted && (left <= kParkTailBytes ||
                                  (left >= left_before && left <= kInstallTailBytes))) ||
                      (may_stall && appended - source.frozen_end > source.stalled_carry);
    // Records the owner copied in are flushed before the copy parks with
    // them, as those of a round are.
    if (done) {
      if (copy.unflushed && cancelled_.load(std::memory_order_relaxed)) {
        return std::unexpected(cancellation());
      }
      return Slice::caught_up;
    }
    left_before = left;
    round_end = appended;
  }
  auto slice_end = records_end_within(*source.container, copy.copied_end, round_end,
                                      kRoundSliceBytes);
  if (!slice_end) return std::unexpected(std::move(slice_end.error()));
  if (auto out = append_records(*source.container, *slice_end, copy, &cancelled_); !out) {
    return std::unexpected(std::move(out.error()));
  }
  copy.unflushed = true;
  note_reached(copy.copied_end);
  if (copy.copied_end < round_end) return Slice::more;
  // Before the caller's flush, which cannot be cut short: a commit
  // cancelling the copy would wait for it.
  if (cancelled_.load(std::memory_order_relaxed)) return std::unexpected(cancellation());
  return Slice::round_copied;
}

void CompactionCopy::let_go_of_round() noexcept {
  if (!owner_wants_round_.load()) return;
  // Counted under the lock: an owner between its look and its wait misses
  // no wake-up.
  const std::lock_guard lock(mutex_);
  rounds_let_go_.fetch_add(1);
  progress_signal_.notify_all();
}

void CompactionCopy::fail_copy(IoError error) noexcept {
  // Not closed under a flush the thread runs on it (the owner may fail a
  // copy while lending a hand); that flush's outcome no longer matters.
  (void)settle_flush();
  (void)(*outcome_)->file->close();
  (void)source_->file_system->remove_file(source_->path);
  try {
    outcome_.emplace(std::unexpected(std::move(error)));
  } catch (...) {
    outcome_.reset();
  }
}

void CompactionCopy::note_reached(std::uint64_t position) noexcept {
  reached_.store(position);
}

bool CompactionCopy::park(std::uint64_t copy, bool caught_up) noexcept {
  std::unique_lock lock(mutex_);
  // Taken over on its way here: the next copy's state is not this one's.
  if (released_ >= copy) return false;
  // Asked to follow further after its last look: the owner saw it not
  // parked, so it would not send it on. What the copy holds is flushed
  // up to `reached_` once it stops caught up.
  if (caught_up && wanted_end_.load() > reached_.load()) return true;
  parked_.store(true, std::memory_order_release);
  progress_signal_.notify_all();
  owner_signal_.wait(lock, [&] { return released_ >= copy || resumed_; });
  if (released_ >= copy) return false;
  resumed_ = false;
  return true;
}

const CompactedSnapshot* CompactionCopy::parked_copy() const noexcept {
  if (!parked() || !outcome_ || !*outcome_) return nullptr;
  return &**outcome_;
}

void CompactionCopy::wait_until_parked() noexcept {
  if (!active_) return;
  std::unique_lock lock(mutex_);
  progress_signal_.wait(lock, [this] { return parked_.load(std::memory_order_acquire); });
}

bool CompactionCopy::wait_until_parked_for(std::chrono::microseconds wait) noexcept {
  if (!active_) return false;
  std::unique_lock lock(mutex_);
  return progress_signal_.wait_for(lock, wait,
                                   [this] { return parked_.load(std::memory_order_acquire); });
}

void CompactionCopy::resume() noexcept {
  if (!parked()) return;
  const std::lock_guard lock(mutex_);
  parked_.store(false, std::memory_order_relaxed);
  resumed_ = true;
  owner_signal_.notify_all();
}

void CompactionCopy::release_thread() noexcept {
  active_ = false;
  const std::lock_guard lock(mutex_);
  released_ = started_;
  owner_signal_.notify_all();
}

IoResult<void> CompactionCopy::settle_flush() noexcept {
  std::unique_lock lock(mutex_);
  progress_signal_.wait(lock, [this] { return flushing_ == 0; });
  std::optional<IoError> failure;
  failure.swap(flush_failure_);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

void CompactionCopy::cancel() noexcept {
  if (active_) {
    cancelled_.store(true, std::memory_order_relaxed);
    wait_until_parked();
    if (outcome_ && *outcome_) {
      // Parked caught up before it saw the request: the file was kept for
      // the owner.
      (void)(*outcome_)->file->close();
      (void)source_->file_system->remove_file(source_->path);
    }
    outcome_.reset();
    release_thread();
    source_.reset();
  }
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  owner_signal_.notify_all();
  thread_.join();
  // A store is not reused after it closes, but a later `start` would find
  // the thread gone and start another.
  const std::lock_guard lock(mutex_);
  stopping_ = false;
}

namespace testing {

HoldCompactionRounds::HoldCompactionRounds() noexcept {
  round_holds.fetch_add(1, std::memory_order_acq_rel);
}

HoldCompactionRounds::~HoldCompactionRounds() {
  round_holds.fetch_sub(1, std::memory_order_acq_rel);
}

HoldCompactionSnapshots::HoldCompactionSnapshots() noexcept {
  snapshot_holds.fetch_add(1, std::memory_order_acq_rel);
}

HoldCompactionSnapshots::~HoldCompactionSnapshots() {
  snapshot_holds.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace testing

}  // namespace tessoradb::runtime::local_store
