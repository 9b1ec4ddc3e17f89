/*
 * Wraps another file system and its open files so that a test can make a chosen call fail. A call
 * first asks the shared state whether a fault fires for its kind and path; if one does, the caller
 * gets that errno, otherwise the call goes on to the wrapped object. Files returned by open share
 * the same state as the file system, so a fault injected later also reaches files already open.
 * One mutex guards the faults, the counts and the hook, and it is released before the wrapped call
 * runs.
 */
#include "support/fault_injecting_file_system.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

namespace tessoradb::test {

using runtime::platform::DirectoryEntry;
using runtime::platform::File;
using runtime::platform::FileLock;
using runtime::platform::IoError;
using runtime::platform::IoResult;
using runtime::platform::LockWait;
using runtime::platform::Metadata;
using runtime::platform::OpenOptions;
using runtime::platform::Path;

struct FaultInjectingFileSystem::State {
  // A copy of what the caller needs from the fault, since the fault itself may be erased before
  // the lock is released. Only the two write paths look at `torn_after`.
  struct Firing {
    int error = EIO;
    std::optional<std::size_t> torn_after;
  };

  mutable std::mutex mutex;
  std::vector<Fault> faults;
  // Calls so far, by kind and path.
  std::map<std::pair<FaultOp, std::string>, std::size_t> calls;

  std::function<std::optional<int>(FaultOp, const Path&)> hook;  // guarded by mutex

  // Records the call and answers the fault that fires for it, if any.
  std::optional<Firing> check(FaultOp op, const Path& path) {
    std::function<std::optional<int>(FaultOp, const Path&)> every_call;
    {
      std::lock_guard guard(mutex);
      // Copied under the lock and run without it: the mutex is not recursive, so a hook that calls
      // inject or calls would otherwise deadlock, and one that holds its thread back would stall
      // the others.
      every_call = hook;
    }
    if (every_call) {
      if (const std::optional<int> error = every_call(op, path)) {
        std::lock_guard guard(mutex);
        // Counted only after the hook returns, so a hook that reads the counts does not yet see
        // its own call. Injected faults are not consulted here and keep their skips.
        ++calls[{op, path.native()}];
        return Firing{.error = *error, .torn_after = std::nullopt};
      }
    }
    std::lock_guard guard(mutex);
    ++calls[{op, path.native()}];
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->op != op || !path.native().ends_with(it->path_suffix)) continue;
      // A fault still skipping uses up one skip and lets the search go on, so several faults can
      // count down on the same call. With skip 2 and times 1, the first two matching calls pass,
      // the third fails and the fourth passes again.
      if (it->skip > 0) {
        --it->skip;
        continue;
      }
      Firing firing{.error = it->error, .torn_after = it->torn};
      // Erasing invalidates `it`, which is why `firing` is filled first and the loop is left at
      // once. Faults after this one do not see the call, so their skips stay as they are.
      if (it->times != Fault::kAlways && --it->times == 0) faults.erase(it);
      return firing;
    }
    return std::nullopt;
  }
};

namespace {

using State = FaultInjectingFileSystem::State;

class FaultInjectingFile final : public File {
 public:
  FaultInjectingFile(std::shared_ptr<State> state, Path path, std::unique_ptr<File> inner)
      : state_(std::move(state)), path_(std::move(path)), inner_(std::move(inner)) {}

  // Stands for a disk whatever the scratch directory is on, so that the
  // paths a store takes only on disk are tested on tmpfs too.
  bool held_in_memory() noexcept override { return false; }

  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (auto fault = state_->check(FaultOp::Read, path_)) {
      return std::unexpected(IoError::system(fault->error));
    }
    return inner_->read_at(offset, buffer);
  }

  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (auto fault = state_->check(FaultOp::Write, path_)) {
      if (fault->torn_after) {
        // Torn after 100, a write of 4096 bytes leaves its first 100 in the file; one of 60 bytes
        // is written whole. Both still answer the error.
        const std::size_t kept = std::min(*fault->torn_after, bytes.size());
        (void)inner_->write_at(offset, bytes.first(kept));
      }
      return std::unexpected(IoError::system(fault->error));
    }
    return inner_->write_at(offset, bytes);
  }

  // A gathered write is one write: a fault fires once for the whole of it, and
  // a torn one keeps the first bytes of the concatenation.
  IoResult<void> write_gathered_at(std::uint64_t offset,
                                   std::span<const std::span<const std::uint8_t>> parts) override {
    if (auto fault = state_->check(FaultOp::Write, path_)) {
      if (fault->torn_after) {
        std::vector<std::span<const std::uint8_t>> kept;
        std::size_t left = *fault->torn_after;
        for (const auto& part : parts) {
          if (left == 0) break;
          // Torn after 5 with parts of 3 and 4 bytes, this keeps 3 and then 2, and the loop stops
          // with nothing left.
          kept.push_back(part.first(std::min(left, part.size())));
          left -= kept.back().size();
        }
        (void)inner_->write_gathered_at(offset, kept);
      }
      return std::unexpected(IoError::system(fault->error));
    }
    return inner_->write_gathered_at(offset, parts);
  }

  IoResult<Metadata> metadata() override {
    if (auto fault = state_->check(FaultOp::FileMetadata, path_)) {
      return std::unexpected(IoError::system(fault->error));
    }
    return inner_->metadata();
  }

  IoResult<void> truncate(std::uint64_t length) override {
    if (auto fault = state_->check(FaultOp::Truncate, path_)) {
      return std::unexpected(IoError::system(fault->error));
    }
    return inner_->truncate(length);
  }

  IoResult<void> sync() override {
    if (auto fault = state_->check(FaultOp::Sync, path_)) {
      return std::unexpected(IoError::system(fault->error));
    }
    return inner_->sync();
  }

  IoResult<void> close() override {
    // The wrapped file is closed even when the fault fires, so an injected failure does not by
    // itself keep it open.
    if (auto fault = state_->check(FaultOp::Close, path_)) {
      (void)inner_->close();
      return std::unexpected(IoError::system(fault->error));
    }
    return inner_->close();
  }

 private:
  std::shared_ptr<State> state_;
  // The path given to open. A later rename does not change it, so faults and counts for this file
  // keep matching the old name.
  Path path_;
  std::unique_ptr<File> inner_;
};

}  // namespace

FaultInjectingFileSystem::FaultInjectingFileSystem(
    std::shared_ptr<runtime::platform::FileSystem> inner)
    : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

void FaultInjectingFileSystem::inject(Fault fault) {
  std::lock_guard guard(state_->mutex);
  // Appended last: when several faults could fire on one call, the one injected first does.
  state_->faults.push_back(std::move(fault));
}

void FaultInjectingFileSystem::before_every_call(
    std::function<std::optional<int>(FaultOp, const Path&)> hook) {
  std::lock_guard guard(state_->mutex);
  // A call that has already copied the previous hook still runs it after this returns.
  state_->hook = std::move(hook);
}

void FaultInjectingFileSystem::clear() {
  std::lock_guard guard(state_->mutex);
  // Drops the faults only; the hook and the counts stay.
  state_->faults.clear();
}

std::size_t FaultInjectingFileSystem::calls(FaultOp op) const {
  return calls(op, "");
}

std::size_t FaultInjectingFileSystem::calls(FaultOp op, const std::string& suffix) const {
  std::lock_guard guard(state_->mutex);
  std::size_t total = 0;
  for (const auto& [call, count] : state_->calls) {
    // Adds up the matching paths: 2 writes to `a/x.bin` and 3 to `b/x.bin` make 5 for the suffix
    // `x.bin`.
    if (call.first == op && call.second.ends_with(suffix)) total += count;
  }
  return total;
}

// Returns from the enclosing method before the wrapped file system is touched. `std::unexpected`
// converts to whichever IoResult that method answers, so one macro serves them all.
#define TDB_FAULT_CHECK(op, path)                          \
  if (auto fault = state_->check(op, path)) {              \
    return std::unexpected(IoError::system(fault->error)); \
  }

IoResult<Path> FaultInjectingFileSystem::absolute(const Path& path) {
  TDB_FAULT_CHECK(FaultOp::Absolute, path);
  return inner_->absolute(path);
}

IoResult<std::unique_ptr<File>> FaultInjectingFileSystem::open(const Path& path,
                                                               OpenOptions options) {
  TDB_FAULT_CHECK(FaultOp::Open, path);
  auto file = inner_->open(path, options);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::unique_ptr<File>(
      std::make_unique<FaultInjectingFile>(state_, path, std::move(*file)));
}

IoResult<Metadata> FaultInjectingFileSystem::metadata(const Path& path, bool follow_links) {
  TDB_FAULT_CHECK(FaultOp::Metadata, path);
  return inner_->metadata(path, follow_links);
}

IoResult<bool> FaultInjectingFileSystem::create_directory(const Path& path) {
  TDB_FAULT_CHECK(FaultOp::CreateDirectory, path);
  return inner_->create_directory(path);
}

IoResult<bool> FaultInjectingFileSystem::create_directories(const Path& path) {
  // Shares its kind with create_directory, and counts once under the full path however many levels
  // are created.
  TDB_FAULT_CHECK(FaultOp::CreateDirectory, path);
  return inner_->create_directories(path);
}

IoResult<void> FaultInjectingFileSystem::remove_file(const Path& path) {
  TDB_FAULT_CHECK(FaultOp::RemoveFile, path);
  return inner_->remove_file(path);
}

IoResult<void> FaultInjectingFileSystem::replace_file(const Path& from, const Path& to) {
  // Counted under the source as well, so asking for the calls on the target's name does not find
  // this one.
  TDB_FAULT_CHECK(FaultOp::ReplaceFile, from);
  return inner_->replace_file(from, to);
}

IoResult<void> FaultInjectingFileSystem::link_file(const Path& existing, const Path& new_name) {
  TDB_FAULT_CHECK(FaultOp::LinkFile, existing);
  return inner_->link_file(existing, new_name);
}

IoResult<void> FaultInjectingFileSystem::sync_directory(const Path& path) {
  TDB_FAULT_CHECK(FaultOp::SyncDirectory, path);
  return inner_->sync_directory(path);
}

IoResult<std::vector<DirectoryEntry>> FaultInjectingFileSystem::list_directory(const Path& path) {
  TDB_FAULT_CHECK(FaultOp::ListDirectory, path);
  return inner_->list_directory(path);
}

IoResult<std::unique_ptr<FileLock>> FaultInjectingFileSystem::lock(const Path& path,
                                                                   LockWait wait) {
  TDB_FAULT_CHECK(FaultOp::Lock, path);
  // The lock is handed back unwrapped, so releasing it is neither counted nor open to faults.
  return inner_->lock(path, wait);
}

#undef TDB_FAULT_CHECK

}  // namespace tessoradb::test
