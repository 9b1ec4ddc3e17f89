// A file system in memory for tests that keeps what was flushed apart from
// what was only written, and can cut the power: every write, size change and
// directory entry that no flush made durable is then lost.
//
// Durability follows the rules the stores are written against: `File::sync`
// makes one file's data and size durable; `sync_directory` makes one
// directory's entries (creations, renames, removals) durable. Nothing else
// is durable, not even the entry of a file created and synced. A process
// killed without a power cut loses nothing: dropping a store's handles keeps
// everything it wrote, as the page cache would.
//
// Paths are absolute (relative ones are taken from "/"); there are no links.
// Stack a `FaultInjectingFileSystem` on top to kill a writer at a chosen
// step.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/platform/file_system.hpp"

namespace tessoradb::test {

class PowerCutFileSystem final : public runtime::platform::FileSystem {
 public:
  PowerCutFileSystem();

  // Drops everything not yet durable. Files opened and locks taken before
  // belong to processes that died with the power: their calls fail with EIO
  // and dropping them releases nothing.
  void cut_power();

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

  // Shared with the files and locks this file system handed out, which may
  // outlive it.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessoradb::test
