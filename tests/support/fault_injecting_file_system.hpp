// A file system for tests that forwards to another one (the operating
// system's by default) and fails chosen calls: out of space on a write, a
// failed flush, a torn write, a failed rename or directory flush. It also
// counts calls, so a test can see which flushes happened.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/platform/file_system.hpp"

namespace tessoradb::test {

enum class FaultOp {
  Absolute,
  Open,
  Read,
  Write,
  Truncate,
  Sync,
  Close,
  FileMetadata,
  Metadata,
  CreateDirectory,
  RemoveFile,
  ReplaceFile,
  SyncDirectory,
  ListDirectory,
  Lock,
  LinkFile,
};

// One injected failure, built fluently:
//   Fault::on(FaultOp::Write, "container.bin").with_errno(ENOSPC).torn_after(100)
struct Fault {
  static constexpr std::size_t kAlways = std::numeric_limits<std::size_t>::max();

  // The fault applies to paths that end with `path_suffix` (any path when
  // empty; for a rename or a link, the source path).
  static Fault on(FaultOp op, std::string path_suffix = {}) {
    Fault fault;
    fault.op = op;
    fault.path_suffix = std::move(path_suffix);
    return fault;
  }
  Fault& with_errno(int value) {
    error = value;
    return *this;
  }
  // Lets this many matching calls through before the fault fires.
  Fault& skipping(std::size_t count) {
    skip = count;
    return *this;
  }
  // Fails every matching call from the first that fires.
  Fault& always() {
    times = kAlways;
    return *this;
  }
  // Writes only: this many bytes of the write (of the concatenated parts of a
  // gathered one) reach the file before it fails.
  Fault& torn_after(std::size_t bytes) {
    torn = bytes;
    return *this;
  }

  FaultOp op = FaultOp::Write;
  std::string path_suffix;
  int error = EIO;
  std::size_t skip = 0;
  std::size_t times = 1;
  std::optional<std::size_t> torn;
};

class FaultInjectingFileSystem final : public runtime::platform::FileSystem {
 public:
  explicit FaultInjectingFileSystem(
      std::shared_ptr<runtime::platform::FileSystem> inner = runtime::platform::FileSystem::os());

  void inject(Fault fault);
  // Runs `hook` first on every call, file calls included, with the call's
  // kind and path, from whichever thread makes it and outside the
  // injector's lock; an errno it answers fails that call. A test kills a
  // writer at a chosen step, or holds one back, with it.
  void before_every_call(
      std::function<std::optional<int>(FaultOp, const runtime::platform::Path&)> hook);
  void clear();
  // Calls of this kind so far (failed ones included).
  std::size_t calls(FaultOp op) const;
  // Calls of this kind on paths ending with `suffix`.
  std::size_t calls(FaultOp op, const std::string& suffix) const;

  runtime::platform::IoResult<runtime::platform::Path> absolute(
      const runtime::platform::Path& path) override;
  runtime::platform::IoResult<std::unique_ptr<runtime::platform::File>> open(
      const runtime::platform::Path& path, runtime::platform::OpenOptions options) override;
  runtime::platform::IoResult<runtime::platform::Metadata> metadata(
      const runtime::platform::Path& path, bool follow_links) override;
  runtime::platform::IoResult<bool> create_directory(const runtime::platform::Path& path) override;
  runtime::platform::IoResult<bool> create_directories(
      const runtime::platform::Path& path) override;
  runtime::platform::IoResult<void> remove_file(const runtime::platform::Path& path) override;
  runtime::platform::IoResult<void> replace_file(const runtime::platform::Path& from,
                                                 const runtime::platform::Path& to) override;
  runtime::platform::IoResult<void> link_file(const runtime::platform::Path& existing,
                                              const runtime::platform::Path& new_name) override;
  runtime::platform::IoResult<void> sync_directory(const runtime::platform::Path& path) override;
  runtime::platform::IoResult<std::vector<runtime::platform::DirectoryEntry>> list_directory(
      const runtime::platform::Path& path) override;
  runtime::platform::IoResult<std::unique_ptr<runtime::platform::FileLock>> lock(
      const runtime::platform::Path& path, runtime::platform::LockWait wait) override;

  // Shared with the files this file system opened, which may outlive it.
  struct State;

 private:
  std::shared_ptr<runtime::platform::FileSystem> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace tessoradb::test
