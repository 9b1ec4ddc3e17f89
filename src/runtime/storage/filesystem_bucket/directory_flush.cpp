#include "runtime/storage/filesystem_bucket/directory_flush.hpp"

namespace tessoradb::runtime::filesystem_bucket {

platform::IoResult<void> GroupedDirectoryFlush::flush_after_rename() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = ++requested_;
  for (;;) {
    if (durable_ >= ticket) return {};
    // The flush that was to cover this rename failed: as ambiguous as a
    // failed flush of its own.
    if (failed_through_ >= ticket) return std::unexpected(*failure_);
    if (!flushing_) break;
    finished_.wait(lock);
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
  finished_.notify_all();
  return flushed;
}

}  // namespace tessoradb::runtime::filesystem_bucket
