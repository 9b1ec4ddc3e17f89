// `SqliteSessionRuntime`: the handle through which other threads use one
// SQLite connection of a session. The connection lives in a
// `SqliteSessionState` on its own connection-owner thread; each call packs
// its work into a job, passes the session's admission gate, queues the job
// and waits for its reply. Copies share one owner, which ends at `close` or
// when the last copy (and the session's close) lets go.
//
// Every call may come from any thread but the connection's owner thread
// (contract_violation "recursive local-owner entry is refused"); after
// `close` jobs fail with storage_unavailable "local owner is closed", or at
// the gate with "tessoradb session is closed".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/owner/connection_owner.hpp"
#include "runtime/platform/thread_identity.hpp"
#include "runtime/session/connection_options.hpp"
#include "runtime/session/connection_owner/sqlite_session_state.hpp"

namespace tessoradb::runtime {

class SqliteSessionRuntime {
 public:
  using Owner = ConnectionOwnerInner<SqliteSessionState>;

  // Starts a connection owner ("tessoradb_runtime-connection-owner") and
  // blocks until it has built its state and, unless `defer_attach`,
  // attached. The options are copied; the caller's stay usable. Errors:
  // storage_unavailable "local owner could not start: {}", the state's or
  // the attach's error unchanged (the thread joined), internal_failure
  // "local owner stopped during construction". A failed start leaves no
  // thread.
  static Result<SqliteSessionRuntime> spawn_shared_captured(const SharedConnectionOptions& options);

  const std::shared_ptr<Owner>& owner() const noexcept { return owner_; }
  const std::shared_ptr<InitializationCommit>& initialization_commit() const noexcept {
    return initialization_commit_;
  }

  // A job on the owner: the gate, then the owner's client lane.
  template <class Operation>
  Result<OperationValue<Operation, SqliteSessionState>> call(Operation operation) const {
    return owner_->call(std::move(operation));
  }

  // The statement, attaching first when needed; captured under the
  // session's capture.
  Result<SqliteRows> execute(std::string sql, SqliteBindings bindings) const;
  // BEGIN {mode}, the calls, COMMIT; a failing call rolls back.
  Result<SqliteRows> transact(std::vector<StatementCall> calls, TransactionMode mode) const;
  // Never attaches: false while Pending or Suspended; SQLite's answer when
  // Attached; storage_unavailable "SQLite attachment requires close and
  // reopen" when Detached or Failed.
  Result<bool> in_transaction() const;
  // Attaches when needed; the row id the last INSERT wrote, if any.
  Result<std::optional<std::int64_t>> last_insert() const;
  // The host's checkpoint of a WAL connection (attaching first): SQLite's
  // frame counts (log frames, frames checkpointed). Refusals: see
  // `SqliteSessionState::checkpoint_manual`.
  Result<CheckpointCounts> checkpoint() const;
  // None for a connection without a checkpoint runtime; the counters with
  // the log's size now otherwise. Never attaches.
  Result<std::optional<CheckpointStatus>> checkpoint_status() const;
  // The owner thread, once it has recorded itself.
  std::optional<platform::ThreadIdentity> thread_id() const;

  // Shuts the owner down once, its close job behind the jobs already
  // queued; the close job's first failure. Succeeds at once when closed
  // before (without passing the gate); the gate's error otherwise comes
  // first. contract_violation "local owner cannot join itself" on the
  // owner's own thread.
  Result<void> close() const;

 private:
  SqliteSessionRuntime(std::shared_ptr<Owner> owner,
                       std::shared_ptr<InitializationCommit> initialization_commit)
      : owner_(std::move(owner)), initialization_commit_(std::move(initialization_commit)) {}

  std::shared_ptr<Owner> owner_;
  std::shared_ptr<InitializationCommit> initialization_commit_;
};

}  // namespace tessoradb::runtime
