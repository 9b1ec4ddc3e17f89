// Compaction, the owner's half: freezing the state for the copy, and
// installing a finished copy in place of the container. The copy itself
// (compaction_copy.hpp) runs on a thread of its own, so commits and reads
// go on beside the bulk of the work, and it follows the records appended
// since the freeze until few are left; a commit that finds it so sends it
// on after its own append to take those few, its own record among them,
// and the next commit that finds it holding every record, flushed,
// installs it by a rename. A copy that stalled until those records
// outweigh the frozen state by far is dropped and the state frozen again,
// so that an appender faster than the copy does not have the new container
// carry them. While the copy runs, the container grows by a bounded amount
// only: the commits past half of it give a copy that is behind a moment
// each, copying records into it themselves where they can. The first one
// that would pass it, while its record still fits under the cap (three
// times the compacted size plus the threshold), lends the copy a bounded
// share and appends its record, leaving what the copy has left, its own
// record among them, to the copy's thread and the install to the next
// commit; any other takes the copy over, once its snapshot is written,
// and installs it.
//
// Crash safety: the compaction file is complete only once it has been
// renamed over the container, and it already holds every record the
// container does when it is: the snapshot of the frozen state and, verbatim
// after it, the records appended since (copied and flushed by the copy as
// they came; at the cap, the last few by the installing commit). Recovery
// replays those as it does any group after a snapshot. Until the rename,
// the container is untouched and the next open removes the compaction file.
// A record written to the new container counts as durable only once the
// directory flush that makes the rename durable succeeded beside its own:
// until then a power cut may bring the old container back, which holds
// every record acknowledged before.
#include <algorithm>
#include <cassert>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/platform/unwinding.hpp"
#include "runtime/storage/filesystem_local_store/chunked_read.hpp"
#include "runtime/storage/filesystem_local_store/copied_records.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/filesystem_local_store/storage_error.hpp"

namespace tessoradb::runtime {
namespace {

using platform::IoError;
using platform::IoResult;

// After a copy fails or is dropped, no new one starts before the container
// has grown by this share of its size again (or by the floor): a full disk
// would otherwise have every commit start a copy that fails. Not chosen by a
// benchmark: the eighth bounds the growth a failure costs; the floor spares
// small containers a copy after every few commits.
constexpr std::uint64_t kRetryGrowthShare = 8;
constexpr std::uint64_t kRetryGrowthFloor = std::uint64_t{1} << 20;

// A compaction freezes the state again at most this often before it is
// installed whatever its copy carries, and only for a copy that carries
// more than this many times the frozen state and the threshold together:
// one that stalled. A copy merely outpaced is cheaper followed to the end
// than copied again while the old container grows on
// (local_store_bench ContinuousAppends, tmpfs, 4 MiB threshold: the largest
// container was 7.3x the bound when every copy carrying more than its
// frozen state was frozen again, 4.3x when none was).
constexpr int kMostRefreezes = 1;
constexpr std::uint64_t kStalledCopyShare = 2;
// Keeps the sum and product above from overflowing.
constexpr std::uint64_t kLargestStalledBase = std::uint64_t{1} << 61;

// While a compaction runs, the container may grow past the end it was first
// frozen at (a fresh freeze does not move it) by the compacted size (or the
// floor, for a small state), or up to twice the compacted size plus the
// threshold where that is more, before a commit waits for the copy and
// installs it: a copy gets at least a live state's worth of appends to
// finish in the background. Never past three times the compacted size plus
// the threshold, or the floor past three times the compacted size where
// the threshold is smaller than the floor: a state that shrank since the
// freeze, or one frozen far past the threshold, would otherwise let the
// container outgrow that (a floor counted from the freeze's end alone let
// a container frozen near three times a larger state stay past the bound
// of the smaller one). The first freeze ends at most a record past the threshold,
// and the record is live, so the cap still leaves a copy twice the live
// state's worth of appends. Not chosen by a benchmark: the floor spares a
// small state a commit waiting for its copy every few appends, and a
// megabyte is a few milliseconds of copying on a disk.
constexpr std::uint64_t kBoundFloor = std::uint64_t{1} << 20;

// Once the container is past half of what the bound lets it grow by, a
// commit beside a copy that has more left than the room before the bound
// does a share of it, waiting up to this long for the copy's thread to let
// it go. An appender faster than the copy, or one that takes the core a
// starved copy thread waits for, is slowed by a few milliseconds a commit,
// instead of the one commit that reaches the bound
// waiting for all that the copy has left. Not tuned: about one flush on a
// disk, leaving a paced commit with its own flush well within 50 ms; a
// single longer wait returned late on a crowded machine (local_store_bench
// ContinuousAppends, 20 ms waits: compacting commits over 50 ms 0.1 % on
// tmpfs, slowest 455 ms).
constexpr std::chrono::milliseconds kPacingWait{5};
// The most a paced commit writes of the copy's snapshot, or of the records
// after it, instead of waiting for the copy's thread. Not tuned: a few
// milliseconds of copying from the page cache, a pacing wait's worth.
constexpr std::uint64_t kMostLentBytes = std::uint64_t{1} << 20;

}  // namespace

local_store::CompactionSource FilesystemLocalStorage::frozen_source() {
  local_store::CompactionSource source;
  source.file_system = file_system_.get();
  source.container = container_.get();
  source.path = compaction_path_;
  source.frozen_end = end_;
  source.appended_end = &appended_end_;
  // Shared block by block: only what changes during the copy is held twice.
  source.index = index_.share();
  source.receipts = &receipts_;
  source.unhashed.reserve(unhashed_receipts_.size());
  for (const auto& [id, extent] : unhashed_receipts_) source.unhashed.emplace_back(id, extent);
  std::sort(source.unhashed.begin(), source.unhashed.end(),
            [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
  // The hasher keeps what it still queues: the copy takes it from there
  // once it needs the fingerprints, after writing the values.
  source.finished = receipt_hasher_.take_finished();
  source.hasher = &receipt_hasher_;
  source.finished.insert(source.finished.end(), owner_fingerprints_.begin(),
                         owner_fingerprints_.end());
  source.snapshot_size = snapshot_size_;
  // While fewer groups are known in order than the window holds, it holds
  // all of them, and the rest are the receipts of the snapshot the store
  // opened with, whose order the container does not keep: those go
  // together, once a window's worth of groups followed them or once
  // keeping them would take the receipts past twice the window.
  source.keep_older = ordered_groups_ < kRecentReceipts &&
                      receipts_.size() + unhashed_receipts_.size() <= 2 * kRecentReceipts;
  // Sorted by whoever writes the snapshot, not here: sorting a full window
  // took a freezing commit about half a millisecond of its core.
  if (!source.keep_older) source.recent.assign(recent_groups_.begin(), recent_groups_.end());
  if (compaction_refreezes_ < kMostRefreezes) {
    source.stalled_carry = stalled_carry(snapshot_size_ + local_codec::kSnapshotContainerOverhead);
  }
  return source;
}

void FilesystemLocalStorage::note_recent_group(const GroupId& group) {
  recent_groups_.push_back(group);
  if (recent_groups_.size() > kRecentReceipts) recent_groups_.pop_front();
  ++ordered_groups_;
}

void FilesystemLocalStorage::start_compaction() noexcept {
  if (compaction_.active() || finished_copy_ || end_ < next_compaction_end_) return;
  if (!complete_stored_check()) return defer_compaction();
  const local_store::StepClock clock(compaction_steps_.start);
  try {
    if (compaction_.start(frozen_source())) {
      compaction_frozen_end_ = end_;
      caught_up_past_bound_ = false;
      if (compaction_refreezes_ == 0) compaction_bound_base_ = end_;
      owner_fingerprints_.clear();
      return;
    }
  } catch (...) {
    // Short of memory: nothing was started.
  }
  defer_compaction();
}

void FilesystemLocalStorage::defer_compaction() noexcept {
  next_compaction_end_ = end_ + std::max(end_ / kRetryGrowthShare, kRetryGrowthFloor);
  compaction_refreezes_ = 0;
}

void FilesystemLocalStorage::drop_finished_copy() noexcept {
  if (!finished_copy_) return;
  (void)compaction_.settle_flush();
  (void)finished_copy_->file->close();
  (void)file_system_->remove_file(compaction_path_);
  finished_copy_.reset();
}

void FilesystemLocalStorage::drop_copy_keeping_receipts(
    local_store::CompactedSnapshot& copy) noexcept {
  // The copy's receipts are the owner's and the fingerprints of every group
  // before its freeze, taken from the same bytes the container holds: the
  // next copy need not read those groups again.
  const std::uint64_t frozen = compaction_frozen_end_;
  receipts_ = std::move(copy.receipts);
  receipts_.merge(copy.forgotten);
  std::erase_if(unhashed_receipts_,
                [&](const auto& entry) { return entry.second.offset < frozen; });
  (void)compaction_.settle_flush();
  (void)copy.file->close();
  (void)file_system_->remove_file(compaction_path_);
  finished_copy_.reset();
}

void FilesystemLocalStorage::refreeze_compaction(local_store::CompactedSnapshot& copy) noexcept {
  {
    const local_store::StepClock clock(compaction_steps_.refreeze);
    drop_copy_keeping_receipts(copy);
  }
  ++compaction_refreezes_;
  start_compaction();
  assert_invariants();
}

std::uint64_t FilesystemLocalStorage::container_bound(std::uint64_t snapshot_size) const noexcept {
  const std::uint64_t compacted =
      std::min(snapshot_size + local_codec::kSnapshotContainerOverhead, kLargestStalledBase);
  const std::uint64_t threshold = std::min(threshold_, kLargestStalledBase);
  const std::uint64_t allowed = std::max(
      std::min(compaction_bound_base_, kLargestStalledBase) + std::max(compacted, kBoundFloor),
      2 * compacted + threshold);
  return std::min(allowed, container_cap(snapshot_size));
}

std::uint64_t FilesystemLocalStorage::container_cap(std::uint64_t snapshot_size) const noexcept {
  const std::uint64_t compacted =
      std::min(snapshot_size + local_codec::kSnapshotContainerOverhead, kLargestStalledBase);
  const std::uint64_t threshold = std::min(threshold_, kLargestStalledBase);
  const std::uint64_t floor =
      std::min(std::min(compaction_bound_base_, kLargestStalledBase), 3 * compacted) + kBoundFloor;
  return std::max(3 * compacted + threshold, floor);
}

bool FilesystemLocalStorage::install_waits_past_bound(std::uint64_t record,
                                                      std::uint64_t snapshot_size) const noexcept {
  // Installing here would copy and flush what the copy has left on this
  // commit's path, the directory flush beside its own: on a disk, tens of
  // milliseconds. While the record still fits under the cap, the commit
  // lends the copy a bounded share of what it has left, appends its record
  // to the old container, and leaves the rest, its record among them, to
  // the copy's thread, copied and flushed while the commit waits for its
  // own flush; the next commit finds the copy flushed and installs it by a
  // rename, or, where the thread got no core meanwhile, installs it with
  // what it has left. Once
  // per compaction: commits that come faster than the thread flushes would
  // otherwise each catch it up, never finding it flushed, while the cap
  // grows with the receipts they add nearly as fast as the container does,
  // and every record they leave is carried into the new container. A copy
  // that is parked, holding every record, flushed, is installed now. A
  // copy still further behind than an install copies is not taken over
  // while the record fits under the cap, however often: each commit lends
  // it a bounded share instead, so that no commit copies and flushes all
  // a starved copy has left (up to a second on a loaded disk), and the
  // commit at the cap installs it whatever it has left.
  const std::uint64_t cap = container_cap(snapshot_size);
  if (end_ > cap || record > cap - end_) return false;
  if (!compaction_.parked()) {
    return !caught_up_past_bound_ ||
           compaction_.reached() < end_ - std::min(end_, local_store::kInstallTailBytes);
  }
  if (caught_up_past_bound_) return false;
  const local_store::CompactedSnapshot* parked = compaction_.parked_copy();
  return parked != nullptr && (parked->copied_end != end_ || parked->unflushed);
}

bool FilesystemLocalStorage::past_container_bound(std::uint64_t record,
                                                  std::uint64_t snapshot_size) const noexcept {
  const std::uint64_t bound = container_bound(snapshot_size);
  return end_ > bound || record > bound - end_;
}

void FilesystemLocalStorage::pace_compaction(std::uint64_t record,
                                             std::uint64_t snapshot_size) noexcept {
  if (!compaction_.active() || compaction_.parked()) return;
  const std::uint64_t bound = container_bound(snapshot_size);
  // The base is below the bound unless the state shrank since the freeze,
  // and the sum below cannot overflow: both come from file offsets.
  const std::uint64_t pacing_point =
      bound > compaction_bound_base_ ? compaction_bound_base_ + (bound - compaction_bound_base_) / 2
                                     : bound;
  if (end_ + std::min(record, bound) <= pacing_point) return;
  // A copy with less left than the room ahead is not held back by this
  // commit: it catches up long before the bound, and the wait would be the
  // commit's loss alone.
  const std::uint64_t room = bound > end_ ? bound - end_ : 0;
  const std::uint64_t wanted = end_ > room ? end_ - room : 0;
  if (compaction_.reached() >= wanted) return;
  lend_to_compaction(0);
}

void FilesystemLocalStorage::lend_to_compaction(std::uint64_t record) noexcept {
  // Doing a share of the copy itself costs the commit about what waiting
  // would, without waiting for the copy's thread to be given a core, or for
  // its own to be given one back: on a loaded machine a 5 ms wait returned
  // after 50 ms and more. The commit waits only while the thread is in a
  // slice of its own, until it lets go.
  const auto started = std::chrono::steady_clock::now();
  local_store::CompactionStepTimes::Span waited{};
  (void)compaction_.lend_a_hand(end_, kMostLentBytes + std::min(record, kMostLentBytes),
                                kPacingWait, waited);
  compaction_steps_.pacing += waited;
  compaction_steps_.lending += std::chrono::steady_clock::now() - started - waited;
}

IoResult<void> FilesystemLocalStorage::complete_compaction() {
  // The container may not grow further: an appender faster than the copy, or
  // a copy starved of its thread, would otherwise have it grow without
  // bound. Going on with the copy costs this commit only what the copy has
  // left, whereas cancelling it and copying the state here cost it the whole
  // live state, read, written and flushed, however far the copy had come.
  // The commit takes the copy over, finishing its snapshot and copying the
  // records it has left itself: the copy's thread would do the same while
  // the commit waited, and on a loaded machine it may wait tens of
  // milliseconds at a time for a core.
  if (!compaction_.active()) return {};
  auto taken = [&] {
    const local_store::StepClock clock(compaction_steps_.bound_wait);
    // A commit before this one left the copy's thread at most a short tail
    // to copy and flush: given a moment, it parks holding every record,
    // and the install only renames.
    if (caught_up_past_bound_) compaction_.wait_until_parked_for(kPacingWait);
    return compaction_.take_over();
  }();
  if (!taken) {
    defer_compaction();
    return std::unexpected(std::move(taken.error()));
  }
  finished_copy_.emplace(std::move(*taken));
  return install_compaction(true);
}

std::uint64_t FilesystemLocalStorage::stalled_carry(std::uint64_t compacted) const noexcept {
  return kStalledCopyShare *
         (std::min(compacted, kLargestStalledBase) + std::min(threshold_, kLargestStalledBase));
}

bool FilesystemLocalStorage::copy_outgrown(
    const local_store::CompactedSnapshot& parked) const noexcept {
  // Installing would carry every record appended since the freeze into the
  // new container, dead or not: once they far outweigh the frozen state, a
  // copy of the state as it is now leaves a smaller container. Once per
  // compaction, so that an appender that outruns every copy still sees one
  // installed.
  return end_ - compaction_frozen_end_ > stalled_carry(parked.snapshot_end) &&
         compaction_refreezes_ < kMostRefreezes;
}

IoResult<void> FilesystemLocalStorage::advance_compaction(bool with_tail) {
  if (!compaction_.parked()) return {};
  const local_store::CompactedSnapshot* parked = compaction_.parked_copy();
  if (parked == nullptr) {
    // Parked with its failure.
    auto taken = compaction_.take();
    defer_compaction();
    return taken ? IoResult<void>{} : std::unexpected(std::move(taken.error()));
  }
  if (copy_outgrown(*parked)) {
    auto taken = [&] {
      const local_store::StepClock clock(compaction_steps_.refreeze);
      return compaction_.take();
    }();
    if (!taken) {
      defer_compaction();
      return std::unexpected(std::move(taken.error()));
    }
    refreeze_compaction(*taken);
    return {};
  }
  // A commit that copied and flushed the records since the copy's last
  // round into it before the rename would wait for two flushes more than
  // its own (the copy's, and the directory's after the rename): on a disk,
  // tens of milliseconds under load. It installs a copy that is complete
  // and flushed; a few records short, the copy takes them after the
  // commit's append, and its thread flushes them beside the commit's own
  // flush.
  if (!with_tail && (parked->copied_end != end_ || parked->unflushed)) {
    if (end_ - parked->copied_end > local_store::kInstallTailBytes) compaction_.resume();
    return {};
  }
  auto taken = compaction_.take();
  if (!taken) {
    defer_compaction();
    return std::unexpected(std::move(taken.error()));
  }
  finished_copy_.emplace(std::move(*taken));
  return install_compaction(!with_tail);
}

void FilesystemLocalStorage::follow_compaction() noexcept {
  // Asked of a copy that parked short of the appends, or that a commit
  // past the bound leaves to catch up: one that is merely following them
  // parks once few are left, as it would never find itself past the end
  // of an appender that keeps ahead of its rounds, and the container
  // would carry every record appended meanwhile.
  if (!compaction_.active()) return;
  // A copy parked with its failure, or so far behind that the next commit
  // drops it for a fresh freeze, is left for that commit.
  if (compaction_.parked()) {
    const local_store::CompactedSnapshot* parked = compaction_.parked_copy();
    if (parked == nullptr || copy_outgrown(*parked)) return;
  }
  const local_store::StepClock clock(compaction_steps_.lending);
  compaction_.follow_to(end_);
}

IoResult<void> FilesystemLocalStorage::install_compaction(bool flush_directory_beside) {
  local_store::CompactedSnapshot& copy = *finished_copy_;
  const std::uint64_t frozen = compaction_frozen_end_;
  // No flush of the container runs while it is replaced; the records
  // waiting for one are flushed first (a failure of that flush poisons).
  std::optional<local_store::StepClock> step(std::in_place, compaction_steps_.install_hold);
  GroupFlusher::Hold held = flusher_->hold();
  // Before the rename the container is untouched: a failure drops the copy
  // and the store goes on as it was.
  auto drop = [&](IoError error) {
    drop_finished_copy();
    defer_compaction();
    return std::unexpected(std::move(error));
  };
  if (!held.durable()) {
    poisoned_ = true;
    return drop(IoError::other("local container flush failed"));
  }

  // The records appended since the copy's last round, byte for byte: the
  // copy followed the appends until few were left, and a commit installs it
  // only with at most a bounded tail of them, or, at the container's cap,
  // with what it had left. Flushed too when a commit copied records in
  // since the copy's last flush.
  step.emplace(compaction_steps_.install_tail);
  if (end_ != copy.copied_end || copy.unflushed) {
    if (auto appended = local_store::append_records(*container_, end_, copy); !appended) {
      return drop(std::move(appended.error()));
    }
    ++counters_.syncs;
    if (auto synced = copy.file->sync(); !synced) return drop(std::move(synced.error()));
  }
  // The copy indexed what it wrote on its own; a count that disagrees with
  // the live index means it missed or doubled a value, and installing it
  // would lose data (debug builds compare every extent below).
  if (copy.index.size() != index_.size() || copy.copied_end != end_) {
    return drop(IoError::other("local compaction lost a frozen value"));
  }
  // A flush the copy's thread began before the copy was taken over ends
  // before the file closes; where it failed, the bytes it covered may be
  // lost whatever a later flush answers.
  if (auto settled = compaction_.settle_flush(); !settled) return drop(std::move(settled.error()));
  step.emplace(compaction_steps_.install_rename);
  if (auto closed = copy.file->close(); !closed) return drop(std::move(closed.error()));
  if (auto replaced = file_system_->replace_file(compaction_path_, container_path_); !replaced) {
    return drop(std::move(replaced.error()));
  }
  // Renamed over the container: nothing is left to remove.
  local_store::CompactedSnapshot installed = std::move(copy);
  finished_copy_.reset();
  compaction_refreezes_ = 0;

  // From here memory and file may disagree on a failure, also one that
  // throws.
  struct PoisonOnUnwind {
    bool& poisoned;
    platform::UnwindDetector unwinding;
    ~PoisonOnUnwind() {
      if (unwinding.unwinding()) poisoned = true;
    }
  } poison_on_unwind{poisoned_, {}};
  auto poison = [this, &held](IoError error) {
    poisoned_ = true;
    held.failed(local_store::storage_error(error, "group commit"));
    return std::unexpected(std::move(error));
  };
  // The old container stays open until the new one is: on a failure below the
  // store is poisoned and only closes it.
  step.emplace(compaction_steps_.install_directory);
  std::shared_ptr<SharedFlush> directory;
  if (flush_directory_beside) {
    // The commit's record, written to the new container next, counts as
    // durable only once the rename is: the flush that makes it so waits
    // for this one, which the copy's thread begins meanwhile.
    directory = std::make_shared<SharedFlush>(
        [file_system = file_system_, root = root_] { return file_system->sync_directory(root); });
    compaction_.flush_beside(directory);
  } else if (auto out = file_system_->sync_directory(root_); !out) {
    return poison(std::move(out.error()));
  }
  step.emplace(compaction_steps_.install_reopen);
  auto reopened = file_system_->open(container_path_, platform::OpenOptions::read_write());
  if (!reopened) return poison(std::move(reopened.error()));
  step.emplace(compaction_steps_.install_adopt);
  assert_installed_index(installed, frozen);

  index_ = std::move(installed.index);
  receipts_ = std::move(installed.receipts);
  unhashed_receipts_ = std::move(installed.unhashed);
  snapshot_size_ -= installed.forgotten_bytes;
  // Closing the replaced container frees its pages, which the commit need
  // not wait for.
  receipt_hasher_.retire(std::exchange(container_, std::move(*reopened)));
  adopt_container_end(installed.end);
  forget_saved_index();
  // The installed container holds every record, flushed.
  held.replaced(container_.get(), std::move(directory));
  ++counters_.compactions;
  counters_.syncs += installed.syncs;
  counters_.reclaimed_bytes +=
      frozen > installed.snapshot_end ? frozen - installed.snapshot_end : 0;
  assert_invariants();
  return {};
}

#ifndef NDEBUG
void FilesystemLocalStorage::assert_installed_index(const local_store::CompactedSnapshot& copy,
                                                    std::uint64_t frozen) const {
  // The copy indexed the appended records as they lie in the new file; that
  // must be the live index with every record after the freeze moved by the
  // same distance, and each value's extents before it (the frozen value
  // whole: a later put or delete replaces all of them, an append adds after
  // them) one extent of the snapshot.
  assert(copy.copied_end == end_);
  assert(copy.index.size() == index_.size());
  auto installed = copy.index.begin();
  for (const auto& [name, value] : index_) {
    assert(installed != copy.index.end() && installed.name() == name);
    const local_index::IndexedValue& moved = installed.value();
    assert(moved.total == value.total);
    const local_index::Extent* live = value.extents.begin();
    while (live != value.extents.end() && live->offset < frozen) ++live;
    const local_index::Extent* after = moved.extents.begin();
    if (live != value.extents.begin()) {
      assert(after != moved.extents.end() && after->offset < copy.snapshot_end);
      ++after;
    }
    for (; live != value.extents.end(); ++live, ++after) {
      assert(after != moved.extents.end());
      assert(after->length == live->length);
      assert(after->offset == live->offset - frozen + copy.snapshot_end);
    }
    assert(after == moved.extents.end());
    ++installed;
  }
  assert(copy.unhashed.size() ==
         static_cast<std::size_t>(
             std::count_if(unhashed_receipts_.begin(), unhashed_receipts_.end(),
                           [&](const auto& entry) { return entry.second.offset >= frozen; })));
}
#endif

Result<bool> FilesystemLocalStorage::finish_compaction() {
  if (auto usable = refuse_unusable(); !usable) return std::unexpected(usable.error());
  if (!compaction_.active()) return false;
  // Through a fresh freeze too, if the first copy is dropped for one.
  while (compaction_.active()) {
    const std::uint64_t compactions = counters_.compactions;
    compaction_.wait_until_parked();
    if (auto advanced = advance_compaction(true); !advanced) {
      return std::unexpected(local_store::storage_error(advanced.error(), "compaction"));
    }
    if (counters_.compactions != compactions) return true;
  }
  // Dropped for a fresh freeze that could not start.
  return false;
}

}  // namespace tessoradb::runtime
