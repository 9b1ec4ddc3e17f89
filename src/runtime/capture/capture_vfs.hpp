// The frame both capture VFSes share: one SQLite VFS per connection,
// registered under a generated process-unique name, wrapping SQLite's
// default VFS. Data traffic on the main database and on the profile's
// companion file (the write-ahead log or the rollback journal) goes to the
// registration's capture; every other file, every lock and file control and
// every VFS-level service goes to the default VFS unchanged.
//
// A callback can answer SQLite only with a result code, so the runtime error
// behind a failure is kept in the `VfsContext`: the first one recorded since
// it was last taken or cleared wins, and recording also marks the capture's
// open transaction rollback-only. `failed_outside_reading` tells captured
// execution whether anything but a read (or a write_capacity_exceeded
// refusal) failed.
//
// Threads: a registration serves only the thread that registered it. From
// any other thread, or without a context, a callback does nothing and gives
// its fixed fallback answer. No exception crosses into SQLite: one that
// escapes a capture call is recorded as internal_failure.
//
// Open files: the context counts the `VfsFile`s SQLite holds open through
// it. A registration with open files may not be unregistered (a zombie
// SQLite connection would later close them through freed memory): `close`
// refuses, and releasing the handle then leaks the context, its capture, the
// VFS record and the name rather than freeing what SQLite may still call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/capture/transaction_capture.hpp"
#include "runtime/domain/bytes.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/platform/thread_identity.hpp"

struct sqlite3_vfs;
struct sqlite3_file;
struct sqlite3_io_methods;

namespace tessoradb::runtime {

enum class FileKind : std::uint32_t {
  // Temporary databases, statement journals, ...: every method to `inner`.
  Forwarded = 0,
  Main = 1,
  // The write-ahead log or the rollback journal.
  Companion = 2,
};

class VfsContext;

// What SQLite allocates (szOsFile bytes) for each file it opens through a
// capture VFS. `methods` comes first: SQLite reads it as the file's
// pMethods, and it is null whenever the file is not open.
struct VfsFile {
  const sqlite3_io_methods* methods;
  sqlite3_file* inner;
  VfsContext* context;
  FileKind kind;
};

// What a profile fixes of its VFS.
struct CaptureVfsProfile {
  std::string_view name_pattern;      // "tessoradb_runtime-wal-{}"
  std::string_view companion_suffix;  // "-wal"
  int companion_flag;                 // SQLITE_OPEN_WAL
  int refused_flag;                   // SQLITE_OPEN_MAIN_JOURNAL
  // The texts of its failures: opening the other form's file, the
  // registration's two steps, and a registration that outlived its close.
  std::string_view refused_message;
  std::string_view register_operation;
  std::string_view unregister_operation;
  std::string_view retains_context;
  std::string_view retains_name;
};

// The resolved paths of a managed database, byte for byte as SQLite will
// pass them to the VFS (no terminating NUL, no UTF-8 requirement).
struct VfsPaths {
  std::string main;
  std::string companion;
  std::string shm;
};

// One per registration; SQLite holds it as the VFS's pAppData and every
// `VfsFile` points to it. A profile derives from it and routes the data
// methods of `Main` and `Companion` files to its capture.
class VfsContext {
 public:
  VfsContext(const CaptureVfsProfile& profile, VfsPaths paths, sqlite3_vfs* default_vfs,
             platform::ThreadIdentity owner_thread)
      : profile_(profile),
        paths_(std::move(paths)),
        default_vfs_(default_vfs),
        owner_thread_(owner_thread) {}
  virtual ~VfsContext() = default;
  VfsContext(const VfsContext&) = delete;
  VfsContext& operator=(const VfsContext&) = delete;

  const CaptureVfsProfile& profile() const noexcept { return profile_; }
  const VfsPaths& paths() const noexcept { return paths_; }
  sqlite3_vfs* default_vfs() const noexcept { return default_vfs_; }
  bool on_owner_thread() const noexcept;
  std::uint64_t open_files() const noexcept { return open_files_; }
  void file_opened() noexcept { ++open_files_; }
  void file_closed() noexcept { --open_files_; }

  // Recording (nothing from a foreign thread). Each marks the capture's open transaction
  // rollback-only and keeps the error if none is pending. A read failure, and a classified
  // failure of kind write_capacity_exceeded, leave `failed_outside_reading` as it is.
  void fail_read(TessoraDbRuntimeError error) noexcept;
  void fail_classified(TessoraDbRuntimeError error) noexcept;
  void fail_own(TessoraDbRuntimeError error) noexcept;
  // An exception escaped a capture call: internal_failure, recorded as
  // `fail_own` does.
  void fail_panicked() noexcept;

  std::optional<TessoraDbRuntimeError> take_error() noexcept;
  void clear_error() noexcept;
  bool failed_only_reading() const noexcept {
    return pending_error_.has_value() && !failed_outside_reading_;
  }

  // --- The profile's routing of `Main` and `Companion` files.

  virtual TransactionCapture& transaction_capture() noexcept = 0;
  virtual Result<Bytes> read(FileKind kind, std::uint64_t offset, std::uint64_t length) = 0;
  virtual Result<void> write(FileKind kind, std::uint64_t offset,
                             std::span<const std::uint8_t> bytes) = 0;
  virtual Result<void> truncate(FileKind kind, std::uint64_t size) = 0;
  virtual Result<void> sync(FileKind kind) = 0;
  virtual Result<std::uint64_t> file_size(FileKind kind) = 0;
  // Whether a failed size query of `kind` counts as a read failure.
  virtual bool size_failure_is_read(FileKind /*kind*/) const noexcept { return true; }
  // Whether the main file opens read-only (an exact-revision session).
  virtual bool exact_revision() const noexcept = 0;
  // The answer to `kForeignCommitsFileControl`; none when the profile
  // cannot tell.
  virtual std::optional<std::uint64_t> foreign_commits() const noexcept { return std::nullopt; }
  // SQLite codes, on the owner thread: xDelete and xAccess of any path, and
  // the profile's part of closing a main file (after `inner` closed).
  virtual int delete_path(const char* name, int sync_directory) noexcept = 0;
  virtual int access_path(const char* name, int flags, int* out) noexcept = 0;
  virtual int close_main(VfsFile& file) noexcept = 0;
  // The shared-memory methods on the main file.
  virtual int shm_map(VfsFile& file, int region, int size, int extend,
                      void volatile** out) noexcept = 0;
  virtual int shm_lock(VfsFile& file, int offset, int n, int flags) noexcept = 0;
  virtual int shm_unmap(VfsFile& file, int delete_flag) noexcept = 0;
  // xSleep, which SQLite's busy handler calls between two tries of a lock:
  // the default VFS's sleep unless the profile can wait for the lock itself.
  virtual int sleep(int microseconds) noexcept;

 protected:
  // Forwards to the default VFS (SQLITE_IOERR without the method).
  int default_delete(const char* name, int sync_directory) noexcept;
  int default_access(const char* name, int flags, int* out) noexcept;

 private:
  void record(TessoraDbRuntimeError error, bool outside_reading) noexcept;

  const CaptureVfsProfile& profile_;
  VfsPaths paths_;
  sqlite3_vfs* default_vfs_;
  platform::ThreadIdentity owner_thread_;
  std::optional<TessoraDbRuntimeError> pending_error_;
  bool failed_outside_reading_ = false;
  std::uint64_t open_files_ = 0;
};

// Points the VFS-level methods of `vfs` at the frame's, which find their
// context in its pAppData.
void set_capture_vfs_methods(sqlite3_vfs& vfs) noexcept;

}  // namespace tessoradb::runtime
