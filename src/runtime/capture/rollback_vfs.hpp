// `RegisteredRollbackVfs`: the capture VFS of the "rollback-v1" profile, one
// registration per SQLite connection, named "tessoradb_runtime-rollback-{}"
// from its own process-wide counter whose values are never reused.
//
// Routing. Reads, writes, truncation, sync and size of the main database and
// of its rollback journal go to the `RollbackCapture`: the main-file sync is
// where the local commit is prepared, the journal's invalidation where it
// becomes durable. Reads and the main file's size fail as read class;
// everything else, the journal's size included, as classified. The files on
// disk at the main and "-journal" paths carry only SQLite's locks and file
// controls and stay empty. A write-ahead log is refused at open
// (contract_violation).
//
// Paths are compared byte for byte with the resolved ones. xAccess answers
// 1 for the main path, whether the capture holds journal bytes for the
// journal path, and whether any WAL-index region exists for the "-shm" path.
// xDelete of the main path is refused (`capture::deletes_main_database`);
// of the journal path it first tells the capture (while a bracket is open or the journal has bytes) and
// deletes the file on disk only when the capture accepted; of the "-shm"
// path it first drops the WAL index.
//
// The WAL index (for SQLite's heap-memory locking paths) is private to the
// registration: regions of one size and eight lock bits, never shared and
// never answering SQLITE_BUSY. Invalid requests are refused with the
// WAL-index errors of capture_errors.hpp.
//
// See capture_vfs.hpp for threads, recorded errors and open files.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "runtime/capture/vfs_registration.hpp"
#include "runtime/capture/rollback_capture/rollback_capture.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

class RegisteredRollbackVfs final : public RegisteredCaptureVfs {
 public:
  // Registers a VFS over `database_name` for `capture`. The failures of
  // `resolve_database` and of the registration; on any failure the capture
  // is released.
  static Result<std::unique_ptr<RegisteredRollbackVfs>> register_capture(
      std::unique_ptr<RollbackCapture> capture, std::string_view database_name);

  // Closes, discarding the result (see capture_vfs.hpp for what is kept
  // when the VFS cannot be unregistered).
  ~RegisteredRollbackVfs();
  RegisteredRollbackVfs(const RegisteredRollbackVfs&) = delete;
  RegisteredRollbackVfs& operator=(const RegisteredRollbackVfs&) = delete;

  RollbackCapture& capture() const;

  // After SQLite closed: unregisters (internal_failure while SQLite holds
  // files or when SQLite refuses; both change nothing), drops the WAL index
  // and closes the capture (its failures). A later call skips the
  // unregistration and closes again, finding nothing to do.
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
  explicit RegisteredRollbackVfs(VfsRegistration registration)
      : RegisteredCaptureVfs(std::move(registration)) {}
};

}  // namespace tessoradb::runtime
