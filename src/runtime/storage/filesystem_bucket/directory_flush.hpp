// One directory's flushes shared by the writers that renamed into it
// meanwhile. A directory flush makes every entry renamed before it started
// durable, so a writer whose rename landed while another writer's flush was
// already running waits for the next flush, and that one flush serves every
// writer that arrived in the meantime: under concurrent puts, one flush per
// batch of renames instead of one per put. Each writer still returns only
// once a flush that started after its rename has finished.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/platform/file_system.hpp"

namespace tessoradb::runtime::filesystem_bucket {

class GroupedDirectoryFlush {
 public:
  GroupedDirectoryFlush(platform::FileSystem& file_system, platform::Path directory)
      : file_system_(file_system), directory_(std::move(directory)) {}

  // Returns once a flush of the directory that started after this call did
  // has succeeded, or with the failure of the flush that was to cover it.
  // Call it after the rename it must make durable.
  platform::IoResult<void> flush_after_rename();

 private:
  platform::FileSystem& file_system_;
  const platform::Path directory_;

  std::mutex mutex_;
  std::condition_variable finished_;
  // Renames are numbered as they ask for a flush; a flush started when the
  // count was n covers renames 1 to n.
  std::uint64_t requested_ = 0;  // guarded by mutex_
  std::uint64_t durable_ = 0;    // guarded by mutex_: covered by a successful flush
  bool flushing_ = false;        // guarded by mutex_
  // The last failed flush: the renames it was to cover and its error.
  std::uint64_t failed_through_ = 0;          // guarded by mutex_
  std::optional<platform::IoError> failure_;  // guarded by mutex_
};

}  // namespace tessoradb::runtime::filesystem_bucket
