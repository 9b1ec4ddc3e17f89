#include "runtime/storage/filesystem_bucket/directory_flush.hpp"

namespace tessoradb::runtime::filesystem_bucket {

GroupedDirectoryFlush::Arrival GroupedDirectoryFlush::announce() {
  const std::lock_guard lock(mutex_);
  const std::uint64_t number = ++announced_;
  on_their_way_.insert(number);
  return Arrival(this, number);
}

void GroupedDirectoryFlush::leave(std::uint64_t number) {
  const std::lock_guard lock(mutex_);
  on_their_way_.erase(number);
  changed_.notify_all();
}

bool GroupedDirectoryFlush::awaited(std::uint64_t horizon) const {
  return !on_their_way_.empty() && *on_their_way_.begin() <= horizon;
}

platform::IoResult<void> GroupedDirectoryFlush::flush_after_rename(Arrival* arrival) {
  std::unique_lock lock(mutex_);
  // Leaving and taking the ticket at once: a flush that no longer waits for
  // this writer covers its rename.
  if (arrival != nullptr && arrival->flush_ == this) {
    on_their_way_.erase(arrival->number_);
    arrival->flush_ = nullptr;
    changed_.notify_all();
  }
  const std::uint64_t ticket = ++requested_;
  // Writers that announced themselves by now are on their way already: their
  // renames are worth waiting for, later ones are not (a steady stream of
  // them could otherwise hold the flush back for good).
  const std::uint64_t horizon = announced_;
  for (;;) {
    if (durable_ >= ticket) return {};
    // The flush that was to cover this rename failed: as ambiguous as a
    // failed flush of its own.
    if (failed_through_ >= ticket) return std::unexpected(*failure_);
    if (!flushing_ && !awaited(horizon)) break;
    changed_.wait(lock);
  }
  // This writer flushes for every rename numbered so far.
  flushing_ = true;
  const std::uint64_t covered = requested_;
  lock.unlock();
  auto flushed = file_system_.sync_directory(directory_);
  lock.lock();
  flushing_ = false;
  if (flushed) {
    if (covered > durable_) durable_ = covered;
  } else {
    failed_through_ = covered;
    failure_ = flushed.error();
  }
  changed_.notify_all();
  return flushed;
}

}  // namespace tessoradb::runtime::filesystem_bucket
