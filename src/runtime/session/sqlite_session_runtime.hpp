// `SqliteSessionRuntime`: the handle through which other threads use one
// SQLite connection of a session. The connection lives in a
// `SqliteSessionState` on its own connection-owner thread; each call packs
// its work into a job, passes the session's admission gate, queues the job
// and waits for its reply. Copies share one owner, which ends at `close` or
// when the last copy (and the session's close) lets go.
//
// Every call may come from any thread but the connection's owner thread
// (`owner::recursive_entry`); after
// `close` jobs fail with `owner::closed`, or at
// the gate with `session::session_closed`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/owner/connection_owner.hpp"
#include "runtime/platform/thread_identity.hpp"
#include "runtime/session/connection_answers.hpp"
#include "runtime/session/connection_options.hpp"
#include "runtime/session/connection_owner/sqlite_session_state.hpp"

namespace tessoradb::runtime {

class SqliteSessionRuntime {
 public:
  using Owner = ConnectionOwnerInner<SqliteSessionState>;

  // Starts a connection owner ("tessoradb_runtime-connection-owner") and blocks until it has built
  // its state and, unless `defer_attach`, attached. The options are copied; the caller's stay
  // usable. Errors: `owner::could_not_start`, the state's or the attach's error unchanged (the
  // thread joined), `owner::stopped_during_construction`. A failed start leaves no thread.
  static Result<SqliteSessionRuntime> spawn_shared_captured(const SharedConnectionOptions& options);

  const std::shared_ptr<Owner>& owner() const noexcept { return owner_; }
  const std::shared_ptr<InitializationCommit>& initialization_commit() const noexcept {
    return initialization_commit_;
  }

  // Wraps a running owner: no gate, no initialization-commit observation.
  static SqliteSessionRuntime from_owner(OwnerLoop<SqliteSessionState> loop);

  // A job on the owner: the re-entry test, the gate, then the owner's
  // client lane. The job ends by publishing the connection's answers.
  // A commit the job made answers once durable: its flush is waited for
  // after the job, the database owner and the admission permit are let go,
  // so that other calls go on meanwhile and share the flush.
  template <class Operation>
  Result<OperationValue<Operation, SqliteSessionState>> call(Operation operation) const {
    FlushTicket ticket;
    auto answered = owner_->call(
        [operation = std::move(operation), &ticket](SqliteSessionState& state) mutable {
          const SqliteSessionState::DeferredFlushes deferred(state, ticket);
          auto result = operation(state);
          state.publish_answers();
          return result;
        });
    return settled(std::move(answered), ticket);
  }
  // `result`, once `ticket` is durable; the flush's failure otherwise (the
  // commits it held are then not known durable).
  template <class T>
  static Result<T> settled(Result<T> result, const FlushTicket& ticket) {
    if (DeferredFlushWait::defer(ticket)) return result;
    if (auto durable = ticket.wait(); !durable) return std::unexpected(std::move(durable.error()));
    return result;
  }

  // The statement, and whether it made a local commit of this connection.
  // With `encoded`, its rows are encoded into it as SQLite steps (the call
  // waits for the job) and the result holds only the column names.
  Result<std::pair<SqliteRows, bool>> execute_observed(std::string sql, SqliteBindings bindings,
                                                       RowsEncoder* encoded = nullptr) const;
  Result<std::pair<SqliteRows, bool>> transact_observed(std::vector<StatementCall> calls,
                                                        TransactionMode mode) const;
  // `SqliteSessionState::execute_mutation`, in one job that borrows the
  // text, the bindings and `encoded` (the call waits for it).
  Result<MutationOutcome> execute_mutation(std::string_view sql, const SqliteBindings& bindings,
                                           RowsEncoder* encoded = nullptr) const;
  Result<SqliteStatementInfo> statement_info(std::string sql) const;
  Result<std::optional<StatementPragma>> statement_pragma(std::string sql) const;
  Result<std::pair<SqliteStatementInfo, SqliteRows>> statement_metadata(std::string sql) const;
  // A verdict the owner gave before for the same text is answered on the
  // calling thread, after the gate, while the owner still takes jobs. The
  // verdict is a read: it passes a synchronisation step that lets reads
  // pass, as the query it is asked for does.
  Result<bool> statement_readonly(std::string_view sql) const;
  // Tells `notify` once about local commits that attaching a connection
  // (the bootstrap of an empty WAL branch) made: under the observation's
  // lock, the flag is cleared only when `notify` succeeded. Nothing without
  // an observation. An internal failure once a notification threw.
  Result<void> observe_initialization_commit(const std::function<Result<void>()>& notify) const;

  // A contract violation above 86,400,000 ms (one day); the timeout as
  // milliseconds otherwise.
  static Result<std::uint32_t> validate_owned_busy_timeout(std::uint64_t milliseconds);
  // Validated before the gate; then `SqliteSessionState::initialize_busy_timeout`.
  // On an attached connection it passes a synchronisation step that lets
  // reads pass, as a read does.
  Result<void> initialize_busy_timeout(std::uint64_t milliseconds) const;
  // Application callbacks, attaching first; an empty one removes it.
  Result<void> set_authorizer(SqliteAuthorizer authorizer) const;
  Result<void> set_commit_hook(SqliteCommitHook hook) const;
  Result<void> set_rollback_hook(SqliteRollbackHook hook) const;

  // The branch's status through this connection.
  Result<BranchStatus> status() const;
  // On the maintenance lane, after the quiescence check: the quarantine
  // records cleared.
  Result<std::uint64_t> clear_quarantines() const;
  // The connection belongs to an exact-revision session.
  Result<bool> read_only() const;
  Result<bool> main_file_read_only() const;
  Result<bool> has_remote_reader() const;
  // The connection's prefetch, never attaching: none without prefetch
  // options; before the first attach a zero report of the configured
  // options; after it the runtime's status (its failure).
  Result<std::optional<PrefetchStatus>> prefetch_status() const;
  // The thread SQLite is bound to; none while not attached.
  Result<std::optional<platform::ThreadIdentity>> sqlite_thread_id() const;

  // The statement, attaching first when needed; captured under the
  // session's capture.
  Result<SqliteRows> execute(std::string sql, SqliteBindings bindings) const;
  // BEGIN {mode}, the calls, COMMIT; a failing call rolls back.
  Result<SqliteRows> transact(std::vector<StatementCall> calls, TransactionMode mode) const;
  // Never attaches: false while Pending or Suspended; SQLite's answer when
  // Attached; `session::attachment_broken` when Detached or Failed. What the
  // owner published at the end of the last caller's job is answered on the
  // calling thread, after the gate, while the owner still takes jobs.
  Result<bool> in_transaction() const;
  // Attaches when needed; the row id the last INSERT wrote, if any.
  Result<std::optional<std::int64_t>> last_insert() const;
  // The host's checkpoint of a WAL connection (attaching first): SQLite's
  // frame counts (log frames, frames checkpointed). Refusals: see
  // `ConnectionCheckpoints::manual`.
  Result<CheckpointCounts> checkpoint() const;
  // None for a connection without a checkpoint runtime; the counters with
  // the log's size now otherwise. Never attaches.
  Result<std::optional<CheckpointStatus>> checkpoint_status() const;
  // The owner thread, once it has recorded itself.
  std::optional<platform::ThreadIdentity> thread_id() const;

  // Shuts the owner down once, its close job behind the jobs already
  // queued; the close job's first failure. Succeeds at once when closed
  // before (without passing the gate); the gate's error otherwise comes
  // first. `owner::cannot_join_itself` on the
  // owner's own thread.
  Result<void> close() const;

 private:
  SqliteSessionRuntime(std::shared_ptr<Owner> owner,
                       std::shared_ptr<InitializationCommit> initialization_commit,
                       std::shared_ptr<ConnectionAnswers> answers)
      : owner_(std::move(owner)),
        initialization_commit_(std::move(initialization_commit)),
        answers_(std::move(answers)) {}

  // What `read` finds among the published answers, once the re-entry test
  // and the gate a job would meet have passed (`as_read`: the gate a read
  // meets); none (ask the owner) once the owner no longer takes jobs, whose
  // refusal the job then reports.
  template <class Read>
  Result<std::optional<bool>> read_published(Read read, bool as_read = false) const;

  std::shared_ptr<Owner> owner_;
  std::shared_ptr<InitializationCommit> initialization_commit_;
  // None for a handle over an owner it did not start.
  std::shared_ptr<ConnectionAnswers> answers_;
};

}  // namespace tessoradb::runtime
