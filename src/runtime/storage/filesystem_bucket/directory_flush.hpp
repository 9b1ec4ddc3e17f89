// One directory's flushes shared by the writers that renamed into it
// meanwhile. A directory flush makes every entry renamed before it started
// durable, so a writer whose rename landed while another writer's flush was
// already running waits for the next flush, and that one flush serves every
// writer that arrived in the meantime. Writers announce themselves before
// they stage their file, and a flush does not start while a writer that
// announced itself before the flush's own writer renamed is still on its way
// to its rename: the puts of one batch in flight together land under one
// flush instead of one flush each. Each writer still returns only once a
// flush that started after its rename has finished.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "runtime/platform/file_system.hpp"

namespace tessoradb::runtime::filesystem_bucket {

class GroupedDirectoryFlush {
 public:
  // A writer on its way to a rename into the directory. It leaves when
  // handed to `flush_after_rename` or when destroyed (a writer that fails
  // before its rename), whichever comes first.
  class Arrival {
   public:
    Arrival(Arrival&& other) noexcept
        : flush_(std::exchange(other.flush_, nullptr)), number_(other.number_) {}
    Arrival& operator=(Arrival&&) = delete;
    ~Arrival() {
      if (flush_ != nullptr) flush_->leave(number_);
    }

   private:
    friend class GroupedDirectoryFlush;
    Arrival(GroupedDirectoryFlush* flush, std::uint64_t number) : flush_(flush), number_(number) {}
    GroupedDirectoryFlush* flush_;
    std::uint64_t number_;
  };

  GroupedDirectoryFlush(platform::FileSystem& file_system, platform::Path directory)
      : file_system_(file_system), directory_(std::move(directory)) {}

  // Call before staging the file to rename into the directory.
  Arrival announce();

  // Returns once a flush of the directory that started after this call did
  // has succeeded, or with the failure of the flush that was to cover it.
  // Call it after the rename it must make durable, with the writer's
  // arrival when it announced one.
  platform::IoResult<void> flush_after_rename(Arrival* arrival = nullptr);

 private:
  void leave(std::uint64_t number);
  // Whether a writer announced as `horizon` or earlier has not renamed yet.
  bool awaited(std::uint64_t horizon) const;  // under mutex_

  platform::FileSystem& file_system_;
  const platform::Path directory_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Renames are numbered as they ask for a flush; a flush started when the
  // count was n covers renames 1 to n.
  std::uint64_t requested_ = 0;  // guarded by mutex_
  std::uint64_t durable_ = 0;    // guarded by mutex_: covered by a successful flush
  bool flushing_ = false;        // guarded by mutex_
  // The last failed flush: the renames it was to cover and its error.
  std::uint64_t failed_through_ = 0;          // guarded by mutex_
  std::optional<platform::IoError> failure_;  // guarded by mutex_
  // Announced writers, numbered from 1, and those not yet renamed.
  std::uint64_t announced_ = 0;             // guarded by mutex_
  std::set<std::uint64_t> on_their_way_;    // guarded by mutex_
};

}  // namespace tessoradb::runtime::filesystem_bucket
