#include "runtime/session/sqlite_session_runtime.hpp"

namespace tessoradb::runtime {

Result<SqliteSessionRuntime> SqliteSessionRuntime::spawn_shared_captured(
    const SharedConnectionOptions& options) {
  std::shared_ptr<InitializationCommit> observation = options.initialization_commit;
  auto owner = Owner::spawn(
      [copied = options](const OwnerClient<SqliteSessionState>& client) mutable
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
  return SqliteSessionRuntime(std::move(*owner), std::move(observation));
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
  return call([](SqliteSessionState& state) -> Result<bool> {
    switch (state.attachment()) {
      case AttachmentTag::Pending:
      case AttachmentTag::Suspended: return false;
      case AttachmentTag::Attached:
        if (!state.connection())
          return fail(ErrorKind::InternalFailure, "attached owner lost SQLite");
        return state.connection()->in_transaction();
      case AttachmentTag::Detached:
      case AttachmentTag::Failed: break;
    }
    return fail(ErrorKind::StorageUnavailable, "SQLite attachment requires close and reopen");
  });
}

Result<std::optional<std::int64_t>> SqliteSessionRuntime::last_insert() const {
  return call([](SqliteSessionState& state) {
    return state.with_prefetch_foreground(
        [](SqliteSessionState& attached) -> Result<std::optional<std::int64_t>> {
          auto connection = attached.require_connection();
          if (!connection) return std::unexpected(std::move(connection.error()));
          return (*connection)->last_insert();
        });
  });
}

Result<CheckpointCounts> SqliteSessionRuntime::checkpoint() const {
  return call([](SqliteSessionState& state) {
    return state.with_prefetch_foreground(
        [](SqliteSessionState& attached) { return attached.checkpoint_manual(); });
  });
}

Result<std::optional<CheckpointStatus>> SqliteSessionRuntime::checkpoint_status() const {
  return call([](SqliteSessionState& state) { return state.checkpoint_status(); });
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
