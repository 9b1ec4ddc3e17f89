// Compaction, the owner's half: freezing the state for the copy, and
// installing a finished copy in place of the container. The copy itself
// (compaction_copy.hpp) runs on a thread of its own, so a commit or read
// never waits for the bulk of the work; what the owner does is bounded by
// the records appended while the copy ran.
//
// Crash safety: the compaction file is complete only once it has been
// renamed over the container, and it already holds every record the
// container does when it is: the snapshot of the frozen state and, verbatim
// after it, the records appended since (most copied and flushed by the copy
// as they came, the last few by the installing commit). Recovery replays those as it does
// any group after a snapshot. Until the rename, the container is untouched
// and the next open removes the compaction file.
#include <algorithm>
#include <cassert>
#include <utility>

#include "runtime/platform/unwinding.hpp"
#include "runtime/storage/filesystem_local_store/chunked_read.hpp"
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

}  // namespace

void FilesystemLocalStorage::start_compaction() noexcept {
  if (compaction_.active() || end_ < next_compaction_end_) return;
  try {
    local_store::CompactionSource source;
    source.file_system = file_system_.get();
    source.container = container_.get();
    source.path = compaction_path_;
    source.frozen_end = end_;
    source.appended_end = &appended_end_;
    source.index = index_;
    source.receipts = &receipts_;
    source.unhashed.reserve(unhashed_receipts_.size());
    for (const auto& [id, extent] : unhashed_receipts_) source.unhashed.emplace_back(id, extent);
    std::sort(source.unhashed.begin(), source.unhashed.end(),
              [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
    source.finished = receipt_hasher_.take_finished();
    source.snapshot_size = snapshot_size_;
    if (compaction_.start(std::move(source))) {
      compaction_frozen_end_ = end_;
      return;
    }
  } catch (...) {
    // Short of memory: nothing was started.
  }
  defer_compaction();
}

void FilesystemLocalStorage::defer_compaction() noexcept {
  next_compaction_end_ = end_ + std::max(end_ / kRetryGrowthShare, kRetryGrowthFloor);
}

IoResult<void> FilesystemLocalStorage::install_compaction() {
  auto taken = compaction_.take();
  if (!taken) {
    defer_compaction();
    return std::unexpected(std::move(taken.error()));
  }
  local_store::CompactedSnapshot& copy = *taken;
  const std::uint64_t frozen = compaction_frozen_end_;
  // No flush of the container runs while it is replaced; the records
  // waiting for one are flushed first (a failure of that flush poisons).
  GroupFlusher::Hold held = flusher_->hold();
  // Before the rename the container is untouched: a failure drops the copy
  // and the store goes on as it was.
  auto drop = [&](IoError error) {
    (void)copy.file->close();
    (void)file_system_->remove_file(compaction_path_);
    defer_compaction();
    return std::unexpected(std::move(error));
  };
  if (!held.durable()) {
    poisoned_ = true;
    return drop(IoError::other("local container flush failed"));
  }

  // The records appended since the copy's last round, byte for byte: the
  // copy followed the appends until few were left.
  if (end_ != copy.copied_end) {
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
  if (auto closed = copy.file->close(); !closed) return drop(std::move(closed.error()));
  if (auto replaced = file_system_->replace_file(compaction_path_, container_path_); !replaced) {
    return drop(std::move(replaced.error()));
  }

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
  if (auto out = file_system_->sync_directory(root_); !out) return poison(std::move(out.error()));
  auto reopened = file_system_->open(container_path_, platform::OpenOptions::read_write());
  if (!reopened) return poison(std::move(reopened.error()));
  assert_installed_index(copy, frozen);

  index_ = std::move(copy.index);
  receipts_ = std::move(copy.receipts);
  unhashed_receipts_ = std::move(copy.unhashed);
  // Closing the replaced container frees its pages, which the commit need
  // not wait for.
  receipt_hasher_.retire(std::exchange(container_, std::move(*reopened)));
  adopt_container_end(copy.end);
  // The installed container holds every record, flushed.
  held.replaced(container_.get());
  ++counters_.compactions;
  counters_.syncs += copy.syncs;
  counters_.reclaimed_bytes += frozen > copy.snapshot_end ? frozen - copy.snapshot_end : 0;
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
  if (auto installed = install_compaction(); !installed) {
    return std::unexpected(local_store::storage_error(installed.error(), "compaction"));
  }
  return true;
}

}  // namespace tessoradb::runtime
