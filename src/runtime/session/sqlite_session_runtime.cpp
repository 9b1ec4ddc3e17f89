#include "runtime/session/sqlite_session_runtime.hpp"

#include "runtime/branch/branch_catalogue.hpp"
#include "runtime/owner/owner_errors.hpp"
#include "runtime/session/session_errors.hpp"

#include <utility>

namespace tessoradb::runtime {
namespace {

// An inquiry or setting on the connection's SQLite: attaching first,
// refused after an ambiguous prefetch installation.
template <class Use>
auto on_connection(SqliteSessionState& state, Use&& use)
    -> decltype(use(std::declval<SqliteConnection&>())) {
  using Out = decltype(use(std::declval<SqliteConnection&>()));
  return state.with_prefetch_inquiry([&](SqliteSessionState& attached) -> Out {
    auto connection = attached.require_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return use(**connection);
  });
}

}  // namespace

Result<SqliteSessionRuntime> SqliteSessionRuntime::spawn_shared_captured(
    const SharedConnectionOptions& options) {
  std::shared_ptr<InitializationCommit> observation = options.initialization_commit;
  SharedConnectionOptions answered = options;
  if (!answered.answers) answered.answers = std::make_shared<ConnectionAnswers>();
  std::shared_ptr<ConnectionAnswers> answers = answered.answers;
  auto owner = Owner::spawn(
      [copied = std::move(answered)](const OwnerClient<SqliteSessionState>& client) mutable
      -> Result<std::unique_ptr<SqliteSessionState>> {
        // Host code runs on this thread (initializer, hooks); it must never
        // wait on its own session's gate.
        SessionAdmission::serve_on_this_thread(copied.admission.get());
        const bool defer = copied.defer_attach;
        auto state = std::make_unique<SqliteSessionState>(std::move(copied), client);
        if (!defer) {
          // A failed attach drops the state here, on the owner thread,
          // before the queue refuses and the starter hears the error.
          if (auto attached = state->ensure_attached(); !attached) {
            return std::unexpected(std::move(attached.error()));
          }
        }
        return state;
      },
      options.admission);
  if (!owner) return std::unexpected(std::move(owner.error()));
  return SqliteSessionRuntime(std::move(*owner), std::move(observation), std::move(answers));
}

SqliteSessionRuntime SqliteSessionRuntime::from_owner(OwnerLoop<SqliteSessionState> loop) {
  return SqliteSessionRuntime(std::make_shared<Owner>(std::move(loop), nullptr), nullptr,
                              nullptr);
}

template <class Read>
Result<std::optional<bool>> SqliteSessionRuntime::read_published(Read read, bool as_read) const {
  if (owner_->client().is_owner()) return std::unexpected(owner::recursive_entry());
  std::optional<SessionCallPermit> permit;
  if (owner_->admission()) {
    auto entered = as_read ? owner_->admit_as_read() : owner_->admit();
    if (!entered) return std::unexpected(std::move(entered.error()));
    permit.emplace(std::move(*entered));
  }
  if (!owner_->is_open() || !owner_->client().queue()->accepting()) {
    return std::optional<bool>();
  }
  return read();
}

// The connection committed exactly when its own count rose across the
// call.
// A read admitted past a synchronisation step's barrier commits nothing.
Result<std::pair<SqliteRows, bool>> SqliteSessionRuntime::execute_observed(
    std::string sql, SqliteBindings bindings, RowsEncoder* encoded) const {
  using Observed = std::pair<SqliteRows, bool>;
  FlushTicket ticket;
  auto observed = owner_->call_as_read(
      [&sql, &bindings, encoded](SqliteSessionState& state) -> Result<std::optional<Observed>> {
        auto rows = state.execute_passing_barrier(sql, bindings, encoded);
        state.publish_answers();
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (!*rows) return std::optional<Observed>();
        return std::optional<Observed>(Observed(std::move(**rows), false));
      },
      [&sql, &bindings, &ticket, encoded](SqliteSessionState& state) -> Result<Observed> {
        const SqliteSessionState::DeferredFlushes deferred(state, ticket);
        const std::uint64_t before = state.own_commit_count();
        auto rows = state.execute(sql, bindings, encoded);
        state.publish_answers();
        if (!rows) return std::unexpected(std::move(rows.error()));
        return Observed(std::move(*rows), state.own_commit_count() > before);
      });
  return settled(std::move(observed), ticket);
}

Result<std::pair<SqliteRows, bool>> SqliteSessionRuntime::transact_observed(
    std::vector<StatementCall> calls, TransactionMode mode) const {
  return call([calls = std::move(calls),
               mode](SqliteSessionState& state) -> Result<std::pair<SqliteRows, bool>> {
    const std::uint64_t before = state.own_commit_count();
    auto rows = state.transact(calls, mode);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return std::pair(std::move(*rows), state.own_commit_count() > before);
  });
}

Result<MutationOutcome> SqliteSessionRuntime::execute_mutation(
    std::string_view sql, const SqliteBindings& bindings, RowsEncoder* encoded) const {
  return call([sql, &bindings, encoded](SqliteSessionState& state) {
    return state.execute_mutation(sql, bindings, encoded);
  });
}

Result<SqliteStatementInfo> SqliteSessionRuntime::statement_info(std::string sql) const {
  return call(
      [sql = std::move(sql)](SqliteSessionState& state) { return state.statement_info(sql); });
}

Result<std::optional<StatementPragma>> SqliteSessionRuntime::statement_pragma(
    std::string sql) const {
  return call(
      [sql = std::move(sql)](SqliteSessionState& state) { return state.statement_pragma(sql); });
}

Result<std::pair<SqliteStatementInfo, SqliteRows>> SqliteSessionRuntime::statement_metadata(
    std::string sql) const {
  return call(
      [sql = std::move(sql)](SqliteSessionState& state) { return state.statement_metadata(sql); });
}

Result<bool> SqliteSessionRuntime::statement_readonly(std::string_view sql) const {
  ConnectionAnswers* answers = answers_.get();
  if (answers != nullptr) {
    auto published = read_published([&] { return answers->readonly_verdict(sql); }, true);
    if (!published) return std::unexpected(std::move(published.error()));
    if (*published) return **published;
  }
  // A host's query asks for the verdict before it runs: judged as an
  // ordinary call, a text the connection has not judged yet would wait for
  // a whole replay that the query itself passes.
  // `answers` outlives the jobs: this handle holds it while it waits. The
  // text is copied for each job, which the owner may still hold (a queue
  // shut down with it inside) after this call has given up on it.
  FlushTicket ticket;
  auto judged = owner_->call_as_read(
      [sql = std::string(sql), answers](SqliteSessionState& state) -> Result<std::optional<bool>> {
        auto verdict = state.statement_readonly_passing_barrier(sql);
        state.publish_answers();
        if (verdict && *verdict && answers != nullptr) {
          answers->remember_readonly_verdict(sql, **verdict);
        }
        return verdict;
      },
      [sql = std::string(sql), answers, &ticket](SqliteSessionState& state) -> Result<bool> {
        const SqliteSessionState::DeferredFlushes deferred(state, ticket);
        auto info = state.statement_info(sql);
        state.publish_answers();
        if (!info) return std::unexpected(std::move(info.error()));
        if (answers != nullptr) answers->remember_readonly_verdict(sql, info->readonly);
        return info->readonly;
      });
  return settled(std::move(judged), ticket);
}

Result<void> SqliteSessionRuntime::observe_initialization_commit(
    const std::function<Result<void>()>& notify) const {
  if (!initialization_commit_ || initialization_commit_->nothing_to_report()) return {};
  auto guard = initialization_commit_->mutex.lock();
  if (guard.poisoned()) {
    return std::unexpected(session::initialization_observation_poisoned());
  }
  if (!initialization_commit_->committed.load(std::memory_order_relaxed)) return {};
  // Under the lock, so that concurrent observers never notify twice; a
  // notification that throws leaves the lock poisoned.
  if (auto notified = notify(); !notified) return notified;
  initialization_commit_->committed.store(false, std::memory_order_release);
  return {};
}

Result<std::uint32_t> SqliteSessionRuntime::validate_owned_busy_timeout(
    std::uint64_t milliseconds) {
  if (milliseconds > 86'400'000) {
    return fail(ErrorKind::ContractViolation, "owned busy timeout exceeds one day");
  }
  return static_cast<std::uint32_t>(milliseconds);
}

Result<void> SqliteSessionRuntime::initialize_busy_timeout(std::uint64_t milliseconds) const {
  auto timeout = validate_owned_busy_timeout(milliseconds);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  // A host sets a connection's busy timeout on its first call, just before
  // that call's read: as an ordinary call it would wait for a whole replay
  // that the read itself passes. It passes a step that lets reads pass as
  // a read does, since it is state of this connection alone that no such
  // step reads or changes: it touches no page, opens no transaction and
  // leaves SQLite as quiescent as it found it. The replay before a switch
  // runs on a connection of its own, opened without a busy timeout, and
  // never looks at this one; the switch closes this SQLite and reopens it
  // over the new image, and every open applies the recorded timeout again.
  // So recorded before the replay, during it or after the switch, the
  // reopened connection waits for locks as asked, and the reads in between
  // see the same image either way. A rollback connection's replay runs on a
  // session connection, but its step lets no reads pass: this waits there.
  // A connection not attached yet would first open SQLite and run its
  // initializer, no read: the ordinary call does that.
  FlushTicket ticket;
  auto applied = owner_->call_as_read(
      [timeout = *timeout](SqliteSessionState& state) -> Result<std::optional<bool>> {
        auto set = state.initialize_busy_timeout_passing_barrier(timeout);
        state.publish_answers();
        if (!set) return std::unexpected(std::move(set.error()));
        if (!*set) return std::optional<bool>();
        return std::optional<bool>(true);
      },
      [timeout = *timeout, &ticket](SqliteSessionState& state) -> Result<bool> {
        const SqliteSessionState::DeferredFlushes deferred(state, ticket);
        auto set = state.initialize_busy_timeout(timeout);
        state.publish_answers();
        if (!set) return std::unexpected(std::move(set.error()));
        return true;
      });
  auto durable = settled(std::move(applied), ticket);
  if (!durable) return std::unexpected(std::move(durable.error()));
  return {};
}

Result<void> SqliteSessionRuntime::set_authorizer(SqliteAuthorizer authorizer) const {
  return call([authorizer = std::move(authorizer)](SqliteSessionState& state) mutable {
    return on_connection(state, [&](SqliteConnection& connection) {
      return connection.set_authorizer(std::move(authorizer));
    });
  });
}

Result<void> SqliteSessionRuntime::set_commit_hook(SqliteCommitHook hook) const {
  return call([hook = std::move(hook)](SqliteSessionState& state) mutable {
    return on_connection(state, [&](SqliteConnection& connection) {
      return connection.set_commit_hook(std::move(hook));
    });
  });
}

Result<void> SqliteSessionRuntime::set_rollback_hook(SqliteRollbackHook hook) const {
  return call([hook = std::move(hook)](SqliteSessionState& state) mutable {
    return on_connection(state, [&](SqliteConnection& connection) {
      return connection.set_rollback_hook(std::move(hook));
    });
  });
}

Result<BranchStatus> SqliteSessionRuntime::status() const {
  return call(
      [](SqliteSessionState& state) { return branch_catalogue::branch_status(state.branch()); });
}

Result<std::uint64_t> SqliteSessionRuntime::clear_quarantines() const {
  return owner_->call(
      [](SqliteSessionState& state) -> Result<std::uint64_t> {
        if (auto quiescent = state.require_quiescent(); !quiescent) {
          return std::unexpected(std::move(quiescent.error()));
        }
        BranchAccess access = state.branch();
        return branch_catalogue::clear_quarantines(access);
      },
      OwnerLane::Maintenance);
}

Result<bool> SqliteSessionRuntime::read_only() const {
  return call([](SqliteSessionState& state) -> Result<bool> { return state.exact_revision(); });
}

Result<bool> SqliteSessionRuntime::main_file_read_only() const {
  return call([](SqliteSessionState& state) { return state.main_file_read_only(); });
}

Result<bool> SqliteSessionRuntime::has_remote_reader() const {
  return call([](SqliteSessionState& state) -> Result<bool> { return state.has_remote_reader(); });
}

Result<std::optional<PrefetchStatus>> SqliteSessionRuntime::prefetch_status() const {
  return call([](SqliteSessionState& state) { return state.prefetch_status(); });
}

Result<std::optional<platform::ThreadIdentity>> SqliteSessionRuntime::sqlite_thread_id() const {
  return call([](SqliteSessionState& state) -> Result<std::optional<platform::ThreadIdentity>> {
    if (!state.connection()) return std::optional<platform::ThreadIdentity>();
    return std::optional<platform::ThreadIdentity>(state.connection()->owner_thread());
  });
}

Result<SqliteRows> SqliteSessionRuntime::execute(std::string sql, SqliteBindings bindings) const {
  return call([sql = std::move(sql), bindings = std::move(bindings)](SqliteSessionState& state) {
    return state.execute(sql, bindings);
  });
}

Result<SqliteRows> SqliteSessionRuntime::transact(std::vector<StatementCall> calls,
                                                  TransactionMode mode) const {
  return call([calls = std::move(calls), mode](SqliteSessionState& state) {
    return state.transact(calls, mode);
  });
}

Result<bool> SqliteSessionRuntime::in_transaction() const {
  if (answers_) {
    auto published = read_published([&] { return answers_->in_transaction(); });
    if (!published) return std::unexpected(std::move(published.error()));
    if (*published) return **published;
  }
  return call([](SqliteSessionState& state) -> Result<bool> {
    switch (state.attachment()) {
      case AttachmentTag::Pending:
      case AttachmentTag::Suspended: return false;
      case AttachmentTag::Attached:
        if (!state.connection())
          return std::unexpected(session::lost_sqlite());
        return state.connection()->in_transaction();
      case AttachmentTag::Detached:
      case AttachmentTag::Failed: break;
    }
    return std::unexpected(session::attachment_broken());
  });
}

Result<std::optional<std::int64_t>> SqliteSessionRuntime::last_insert() const {
  return call([](SqliteSessionState& state) { return state.last_insert(); });
}

Result<CheckpointCounts> SqliteSessionRuntime::checkpoint() const {
  return call([](SqliteSessionState& state) {
    return state.with_prefetch_foreground(
        [](SqliteSessionState& attached) { return attached.checkpoints().manual(); });
  });
}

Result<std::optional<CheckpointStatus>> SqliteSessionRuntime::checkpoint_status() const {
  return call([](SqliteSessionState& state) { return state.checkpoints().status(); });
}

std::optional<platform::ThreadIdentity> SqliteSessionRuntime::thread_id() const {
  return owner_->client().queue()->owner_thread();
}

Result<void> SqliteSessionRuntime::close() const {
  if (!owner_->is_open()) return {};
  std::optional<SessionCallPermit> permit;
  if (const auto& admission = owner_->admission()) {
    auto entered = admission->enter();
    if (!entered) return std::unexpected(std::move(entered.error()));
    permit.emplace(std::move(*entered));
  }
  return owner_->close_unchecked();
}

}  // namespace tessoradb::runtime
