// `RegisteredWalVfs`: the capture VFS of the "wal-exclusive-v1" profile,
// one registration per SQLite connection, named "tessoradb_runtime-wal-{}"
// from a process-wide counter whose values are never reused.
//
// Routing. Reads, writes, truncation, sync and size of the main database go
// to the `WalCapture`'s main-file view; those of the write-ahead log go to
// its in-memory log, whose sync is the commit point. Reads and size queries
// fail as read class, everything else as classified. The WAL index lives in
// the session's `WalIndexCoordinator`, shared by all its connections. The
// files on disk at the main and "-wal" paths carry only SQLite's locks and
// file controls and stay empty; no "-shm" file is created.
//
// Paths are compared byte for byte with the resolved ones. xDelete of the
// main path is refused (`capture::deletes_main_database`); of the log path
// it empties the log (when it has bytes), discards the WAL-index regions if no main file is attached and
// deletes the file on disk; of the "-shm" path only the last two. xAccess
// answers 1 for the main path, whether the log has bytes for the log path and
// whether any region exists for the "-shm" path. A rollback journal is
// refused at open (contract_violation).
//
// See capture_vfs.hpp for threads, recorded errors and open files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "runtime/capture/vfs_registration.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/capture/wal_index_coordinator.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

class RegisteredWalVfs final : public RegisteredCaptureVfs {
 public:
  // Registers a VFS over `database_name` for `capture` (bound to the
  // session's branch and shared WAL state) and the session's coordinator.
  // The failures of `resolve_database` and of the registration; on any
  // failure the capture is released.
  static Result<std::unique_ptr<RegisteredWalVfs>> register_shared(
      std::unique_ptr<WalCapture> capture, std::string_view database_name,
      std::shared_ptr<WalIndexCoordinator> coordinator);

  // Closes, discarding the result (see capture_vfs.hpp for what is kept
  // when the VFS cannot be unregistered).
  ~RegisteredWalVfs();
  RegisteredWalVfs(const RegisteredWalVfs&) = delete;
  RegisteredWalVfs& operator=(const RegisteredWalVfs&) = delete;

  WalCapture& capture() const;

  // While it lives, the WAL-index locks this connection's SQLite takes are a
  // background checkpoint's (see `ShmLockRole`): the library's own
  // checkpoint, which other connections' writers wait for instead of failing
  // busy. Made on the connection's owner thread, one at a time.
  class BackgroundCheckpoint {
   public:
    explicit BackgroundCheckpoint(const RegisteredWalVfs& vfs) noexcept;
    ~BackgroundCheckpoint();
    BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
    BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;

   private:
    const RegisteredWalVfs* vfs_;
  };

  // After SQLite closed: unregisters (internal_failure while SQLite holds
  // files or when SQLite refuses; both change nothing), discards the
  // WAL-index regions if no main file is attached (a poisoned coordinator
  // leaves the capture open) and closes the capture (its failures). Once unregistered a later call succeeds at once.
  Result<void> close();

  // --- SqliteCaptureVfs
  TransactionCapture& transaction_capture() override { return capture(); }
  bool rollback_only() override { return capture().rollback_only_marked(); }
  bool prefetch_enabled() override { return capture().prefetch_runtime_attached(); }
  Result<void> begin_prefetch_statement(StatementHint hint) override {
    return capture().begin_prefetch_statement(std::move(hint));
  }
  Result<void> end_prefetch_statement(bool wrote) override {
    return capture().end_prefetch_statement(wrote);
  }
  void defer_prefetch_failure(TessoraDbRuntimeError error) override {
    capture().defer_prefetch_failure(std::move(error));
  }

 private:
  explicit RegisteredWalVfs(VfsRegistration registration)
      : RegisteredCaptureVfs(std::move(registration)) {}
};

}  // namespace tessoradb::runtime
