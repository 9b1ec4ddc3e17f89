// The file services beneath the storage adapters. Every file access of the
// local store and the bucket directory goes through a `FileSystem`, so the
// durability rules live in one place and tests can put a fault-injecting
// file system in place of the operating system's.
//
// Guarantees the stores build on:
// - `replace_file` is rename(2): atomic, but durable only once the directory
//   holding both names has been flushed with `sync_directory`.
// - `link_file` is link(2): a complete file appears under a second name at
//   once or not at all, and never over an existing name; durable once the
//   directory is flushed.
// - `File::sync` makes the file's data and size durable; after it fails the
//   file's contents are unknown and must not be trusted or synced again.
// - `lock` takes an exclusive open-file-description lock on byte 0: it
//   excludes every other holder, in this process (through another open) or in
//   another one, and lasts as long as the returned object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/platform/io_error.hpp"

namespace tessoradb::runtime::platform {

using Path = std::filesystem::path;

enum class FileType : unsigned char { Regular, Directory, Symlink, Other };

struct Metadata {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
};

struct DirectoryEntry {
  // The entry's name as stored (bytes; not necessarily UTF-8).
  std::string name;
  // The entry itself, links not followed.
  FileType type = FileType::Other;
};

struct OpenOptions {
  bool read = false;
  bool write = false;
  // Create the file when missing (never truncates).
  bool create = false;
  // Create the file and fail with EEXIST when it exists.
  bool create_new = false;

  static OpenOptions read_only() { return {.read = true}; }
  static OpenOptions read_write() { return {.read = true, .write = true}; }
  static OpenOptions read_write_create() { return {.read = true, .write = true, .create = true}; }
  static OpenOptions write_new() { return {.write = true, .create_new = true}; }
};

enum class LockWait : unsigned char {
  // Fail at once with a lock-held error when another holder has the lock.
  Fail,
  // Block until the lock is free.
  Block,
};

// Bytes of an open file seen in place, without a copy (a read-only mapping),
// for a pass that reads a long file once. A byte may be touched only once
// `load` has covered it; the view must not outlive the file or see it
// shortened while a loaded byte may still be touched (the process would
// get SIGBUS), so it suits only a file nobody else may change meanwhile.
class FileView {
 public:
  virtual ~FileView() = default;
  // The first byte of the range the view was made for.
  virtual const std::uint8_t* data() const noexcept = 0;
  // Makes the `length` bytes at file offset `offset` (inside the view) safe
  // to touch, reading them in when they are not in memory. Fails where a read
  // of them would: a read error, or a file that no longer holds them.
  virtual IoResult<void> load(std::uint64_t offset, std::size_t length) = 0;
  // Lets go of the memory behind the `length` bytes at `offset`, which the
  // caller will not touch again without loading them anew; the file is
  // unchanged.
  virtual void release(std::uint64_t offset, std::size_t length) noexcept = 0;
};

// An open file. Reads and writes are positional; there is no file position.
class File {
 public:
  virtual ~File() = default;

  // Reads up to `buffer.size()` bytes at `offset`; fewer only at end of file.
  virtual IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  // Writes all of `bytes` at `offset`, or fails (possibly after writing part).
  virtual IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Writes the concatenation of `parts` at `offset` as `write_at` would,
  // gathered from where the parts lie (one system call for many buffers).
  virtual IoResult<void> write_gathered_at(
      std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) = 0;
  virtual IoResult<Metadata> metadata() = 0;
  virtual IoResult<void> truncate(std::uint64_t length) = 0;
  // Makes the data and the size durable.
  virtual IoResult<void> sync() = 0;
  // Releases the descriptor; later calls fail. Dropping an open file closes
  // it and ignores the outcome.
  virtual IoResult<void> close() = 0;

  // A view of the `length` bytes at `offset`, or none (null) when this file
  // offers no views or cannot make this one: the caller reads instead.
  virtual std::unique_ptr<FileView> view(std::uint64_t offset, std::uint64_t length) noexcept;
  // Whether the file lives in memory (tmpfs and the like), where a flush
  // costs the same whether or not it changes the size.
  virtual bool held_in_memory() noexcept;
  // Gives the file the memory or blocks for the `length` bytes at `offset`
  // without changing its size, where the file system can, so that a later
  // write there finds them in place; best effort (a file that cannot does
  // nothing). Safe beside writes from another thread.
  virtual void reserve(std::uint64_t offset, std::uint64_t length) noexcept;

  IoResult<std::uint64_t> size();
  // Reads exactly `buffer.size()` bytes at `offset`; a short file is a
  // failure, not a short read.
  IoResult<void> read_exact(std::uint64_t offset, std::span<std::uint8_t> buffer);
};

// A held exclusive lock; dropping it unlocks and closes the lock file. The
// lock file itself stays. A forked child that inherited the lock and drops
// its copy only closes its descriptor: the lock stays with the process that
// took it.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The operating system's file system, shared by the whole process.
  static std::shared_ptr<FileSystem> os();

  // `path` made absolute against the current directory; links are not
  // resolved. An empty path is invalid input.
  virtual IoResult<Path> absolute(const Path& path) = 0;
  virtual IoResult<std::unique_ptr<File>> open(const Path& path, OpenOptions options) = 0;
  // Links are followed only when `follow_links` is set.
  virtual IoResult<Metadata> metadata(const Path& path, bool follow_links) = 0;
  // Creates one directory; answers false when something already exists there.
  virtual IoResult<bool> create_directory(const Path& path) = 0;
  // Creates `path` and every missing parent; answers whether `path` itself
  // was created. Something other than a directory in the way fails with
  // ENOTDIR.
  virtual IoResult<bool> create_directories(const Path& path) = 0;
  virtual IoResult<void> remove_file(const Path& path) = 0;
  // Atomically moves `from` over `to`, replacing it.
  virtual IoResult<void> replace_file(const Path& from, const Path& to) = 0;
  // Gives the file `existing` the second name `new_name`; fails with EEXIST,
  // changing nothing, when `new_name` exists.
  virtual IoResult<void> link_file(const Path& existing, const Path& new_name) = 0;
  // Makes the directory's entries (creations, renames, removals) durable.
  virtual IoResult<void> sync_directory(const Path& path) = 0;
  virtual IoResult<std::vector<DirectoryEntry>> list_directory(const Path& path) = 0;
  // Opens (creating when missing) the lock file and locks its byte 0. A lock
  // file that is a directory or a link is invalid input.
  virtual IoResult<std::unique_ptr<FileLock>> lock(const Path& path, LockWait wait) = 0;
};

// Best effort: flushes `path` and then each of its ancestors up to the root,
// ignoring every failure.
void sync_directory_chain(FileSystem& file_system, const Path& path) noexcept;

// Flushes `path` and then each of its ancestors up to the root, so that the
// entries naming `path` are durable whoever created them. A failure to flush
// `path` is reported; so is an ancestor's, except where the ancestor cannot be
// flushed by this process at all (not readable, or on a file system that does
// not flush directories), where nothing better than skipping it exists.
IoResult<void> flush_directory_chain(FileSystem& file_system, const Path& path);

// Removes `path` and everything under it from the operating system's file
// system without following symbolic links: a link is removed, never what it
// names. A missing `path` is not a failure.
IoResult<void> remove_tree(const Path& path);

// The calling process's id.
std::uint64_t process_id() noexcept;

// Whether a process with this id exists (it may be another process that
// reused the id of one that ended).
bool process_exists(std::uint64_t id) noexcept;

}  // namespace tessoradb::runtime::platform
