// The owner's side of the hand-over of a compaction copy from its thread
// (compaction_thread.hpp): taking the copy, parked or not, and doing part
// of its work on the committing thread where the copy's thread is behind.
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

#include "runtime/storage/filesystem_local_store/compaction_thread.hpp"

#include "runtime/storage/filesystem_local_store/copied_records.hpp"

namespace tessoradb::runtime::local_store {

using platform::IoError;
using platform::IoResult;

IoResult<CompactedSnapshot> CompactionCopy::take() {
  if (!active_) return std::unexpected(IoError::other("no local compaction is in flight"));
  wait_until_parked();
  std::optional<IoResult<CompactedSnapshot>> outcome = std::move(outcome_);
  outcome_.reset();
  release_thread();
  source_.reset();
  if (!outcome) return std::unexpected(IoError::other("local compaction ran out of memory"));
  return std::move(*outcome);
}

IoResult<CompactedSnapshot> CompactionCopy::take_over() {
  if (!active_) return std::unexpected(IoError::other("no local compaction is in flight"));
  if (parked()) return take();
  owner_wants_round_.store(true, std::memory_order_release);
  std::unique_lock round(round_mutex_);
  owner_wants_round_.store(false, std::memory_order_release);
  // The snapshot the thread has not written yet is written here, the rest
  // at once: the install flushes it with the records after it.
  if (following_ != started_) write_snapshot(started_, std::numeric_limits<std::uint64_t>::max());
  taken_over_ = started_;
  std::optional<IoResult<CompactedSnapshot>> outcome = std::move(outcome_);
  outcome_.reset();
  round.unlock();
  release_thread();
  source_.reset();
  if (!outcome) return std::unexpected(IoError::other("local compaction ran out of memory"));
  return std::move(*outcome);
}

bool CompactionCopy::lend_a_hand(std::uint64_t to, std::uint64_t budget,
                                 std::chrono::microseconds wait,
                                 std::chrono::steady_clock::duration& waited) {
  if (!active_ || parked()) return false;
  std::unique_lock round(round_mutex_, std::try_to_lock);
  if (!round.owns_lock()) {
    // The thread lets go within a slice and stands back while this is set:
    // woken then, as a fixed pause returned 50 ms late on a loaded machine.
    const auto started = std::chrono::steady_clock::now();
    owner_wants_round_.store(true);
    std::uint64_t seen = rounds_let_go_.load();
    bool taken = round.try_lock();
    while (!taken && !parked()) {
      std::unique_lock lock(mutex_);
      if (!progress_signal_.wait_until(lock, started + wait, [&] {
            return rounds_let_go_.load() != seen || parked_.load(std::memory_order_acquire);
          })) {
        break;
      }
      seen = rounds_let_go_.load();
      lock.unlock();
      taken = round.try_lock();
    }
    owner_wants_round_.store(false);
    waited += std::chrono::steady_clock::now() - started;
    // Parked meanwhile: the commit installs it or sends it on instead.
    if (!taken || parked()) return false;
  }
  if (following_ != started_) {
    write_snapshot(started_, budget);
    // A slice of the snapshot is the hand lent; the records after it wait
    // for the next commit or the thread.
    if (following_ != started_) return true;
  }
  if (!outcome_ || !*outcome_) return false;
  CompactedSnapshot& copy = **outcome_;
  if (to <= copy.copied_end) return true;
  // Records are copied whole: a budget's worth, the rest left to the thread
  // or the next commit.
  auto slice_end = records_end_within(*source_->container, copy.copied_end, to, budget);
  if (auto out = slice_end ? append_records(*source_->container, *slice_end, copy)
                           : IoResult<void>(std::unexpected(std::move(slice_end.error())));
      !out) {
    // The copy may hold part of the records: it cannot go on.
    fail_copy(std::move(out.error()));
    return false;
  }
  copy.unflushed = true;
  note_reached(copy.copied_end);
  return true;
}

void CompactionCopy::follow_to(std::uint64_t to) noexcept {
  if (!active_) return;
  if (to > wanted_end_.load()) wanted_end_.store(to);
  // Under the lock the thread parks under: either it sees the end asked
  // for before it parks, or it is parked by now and sent on here.
  const std::lock_guard lock(mutex_);
  if (!parked_.load(std::memory_order_relaxed)) return;
  parked_.store(false, std::memory_order_relaxed);
  resumed_ = true;
  owner_signal_.notify_all();
}

}  // namespace tessoradb::runtime::local_store
