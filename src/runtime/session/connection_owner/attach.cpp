// Attaching a connection: the first attach, the reattach of a suspended
// connection, reopening through a registered VFS and what runs on every new
// SQLite connection (busy timeout, initializer, recorded settings).
#include <utility>

#include "runtime/branch/branch_catalogue.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/session/connection_owner/sqlite_session_state.hpp"
#include "runtime/session/connection_owner/wal_bootstrap.hpp"
#include "runtime/sql/captured_execution.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"

namespace tessoradb::runtime {
namespace {

TessoraDbRuntimeError attachment_broken() {
  return {ErrorKind::StorageUnavailable, "SQLite attachment requires close and reopen"};
}

TessoraDbRuntimeError lock_poisoned() {
  return {ErrorKind::InternalFailure, "SQLite materialization lock was poisoned"};
}

Result<void> with_cleanup(TessoraDbRuntimeError error, const Result<void>& cleanup) {
  if (!cleanup)
    return std::unexpected(TessoraDbRuntimeError::with_cleanup_failure(error, cleanup.error()));
  return std::unexpected(std::move(error));
}

// The connection an initializer works on: the attaching connection, its
// statements captured like any other.
class SessionInitializerConnection final : public InitializerConnection {
 public:
  SessionInitializerConnection(SqliteConnection& connection, SqliteCaptureVfs* vfs)
      : connection_(connection), vfs_(vfs) {}

  Result<SqliteRows> execute(std::string_view sql, const SqliteBindings& bindings) override {
    return execute_by_form(connection_, vfs_, sql, bindings);
  }
  Result<void> set_authorizer(SqliteAuthorizer authorizer) override {
    return connection_.set_authorizer(std::move(authorizer));
  }
  Result<void> set_commit_hook(SqliteCommitHook hook) override {
    return connection_.set_commit_hook(std::move(hook));
  }
  Result<void> set_rollback_hook(SqliteRollbackHook hook) override {
    return connection_.set_rollback_hook(std::move(hook));
  }

 private:
  SqliteConnection& connection_;
  SqliteCaptureVfs* vfs_;
};

}  // namespace

SqliteSessionState::SqliteSessionState(SharedConnectionOptions options,
                                       OwnerClient<SqliteSessionState> owner)
    : storage_(OwnedLocalStorage::shared(options.branch_owner)),
      attachment_(Pending{
          .remote_reader = std::move(options.remote_reader),
          .materialization_lock = std::move(options.materialization_lock),
          .wal_database = std::move(options.wal_database),
          .wal_index = std::move(options.wal_index),
          .wal_profile = options.wal_profile,
          .mode = options.mode,
          .resume_replay = options.resume_replay,
          .bootstrap = options.bootstrap,
      }),
      config_(std::move(options.config)),
      owned_busy_timeout_(options.owned_busy_timeout),
      checkpoints_(*this, options.wal_profile && !options.exact_revision
                              ? options.checkpoint
                              : std::nullopt),
      initialization_commit_(std::move(options.initialization_commit)),
      owner_(std::move(owner)),
      branch_owner_(std::move(options.branch_owner)),
      initializer_(std::move(options.initializer)),
      exact_revision_(options.exact_revision) {}

Result<void> SqliteSessionState::ensure_attached() {
  switch (attachment()) {
    case AttachmentTag::Attached: return {};
    case AttachmentTag::Suspended:
      // The reattach holds its own share: the attachment it came from is
      // replaced while the lock is held.
      return reattach(std::get<Suspended>(attachment_).materialization_lock);
    case AttachmentTag::Detached:
    case AttachmentTag::Failed: return std::unexpected(attachment_broken());
    case AttachmentTag::Pending: break;
  }
  // Failed from here on, so that whatever escapes leaves no half attach.
  Pending pending = std::move(std::get<Pending>(attachment_));
  attachment_ = Failed{};
  if (!pending.materialization_lock) return std::unexpected(lock_poisoned());
  auto guard = pending.materialization_lock->lock();
  if (guard.poisoned()) return std::unexpected(lock_poisoned());

  auto attached = attach_pending(pending);
  if (attached) return {};
  TessoraDbRuntimeError error = std::move(attached.error());
  if (attachment() == AttachmentTag::Attached) {
    // SQLite is open: a replay left unfinished keeps the connection for the
    // next call to resume it.
    auto suspended = suspend_for_incomplete_replay(pending.materialization_lock);
    if (attachment() == AttachmentTag::Suspended) return with_cleanup(std::move(error), suspended);
  }
  auto closed = close();
  attachment_ = Failed{};
  return with_cleanup(std::move(error), closed);
}

Result<void> SqliteSessionState::attach_pending(Pending& pending) {
  if (pending.wal_profile && pending.bootstrap) {
    if (auto booted = bootstrap_if_empty(); !booted) return booted;
  }
  if (auto bound = bind_capture(pending); !bound) return bound;

  bool foreground = initializer_ != nullptr;
  if (!foreground) {
    auto replaying = replay_active();
    if (!replaying) return std::unexpected(std::move(replaying.error()));
    foreground = *replaying;
  }
  // Without a sparse binding in the VFS the reader stays with the state.
  remote_reader_ = std::move(pending.remote_reader);

  auto name = storage_.vfs_name();
  if (!name) return std::unexpected(std::move(name.error()));
  if (!*name)
    return fail(ErrorKind::InternalFailure, "captured attachment lost its registered VFS");
  auto opened = open_sqlite(SqliteConfig{config_->path, std::move(**name)}, pending.wal_profile);
  if (!opened) return std::unexpected(std::move(opened.error()));
  connection_.emplace(std::move(*opened));
  attachment_ = Attached{};

  const bool resume = pending.resume_replay;
  if (foreground) {
    return with_prefetch_foreground(
        [resume](SqliteSessionState& state) { return state.materialize(resume); });
  }
  return materialize(resume);
}

Result<void> SqliteSessionState::bootstrap_if_empty() {
  auto pieces = branch_catalogue::piece_count(branch());
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  if (*pieces != 0) return {};
  auto before = branch_catalogue::pending_commit_count(branch());
  if (!before) return std::unexpected(std::move(before.error()));
  Result<void> booted = bootstrap_shared_wal_branch(branch_owner_, *config_);
  // Counted whatever the bootstrap returned: a commit it made before
  // failing is still the attachment's, not a later statement's.
  auto after = branch_catalogue::pending_commit_count(branch());
  if (!after) return std::unexpected(std::move(after.error()));
  attach_commits_ = *after > *before ? *after - *before : 0;
  if (attach_commits_ > 0 && initialization_commit_) {
    auto observed = initialization_commit_->mutex.lock();
    initialization_commit_->committed = true;
  }
  return booted;
}

Result<void> SqliteSessionState::bind_capture(Pending& pending) {
  if (!pending.wal_profile) {
    auto capture = RollbackCapture::with_shared_branch(BranchAccess::shared(branch_owner_));
    if (!capture) return std::unexpected(std::move(capture.error()));
    if (exact_revision_) (*capture)->set_exact_revision(true);
    auto vfs = RegisteredRollbackVfs::register_capture(std::move(*capture), config_->path);
    if (!vfs) return std::unexpected(std::move(vfs.error()));
    storage_ = OwnedLocalStorage::rollback(std::move(*vfs));
    return {};
  }
  if (!pending.wal_database) {
    return fail(ErrorKind::InternalFailure,
                "shared WAL connection has no database-scoped WAL state");
  }
  if (!pending.wal_index) {
    return fail(ErrorKind::InternalFailure,
                "shared WAL connection has no database-scoped WAL-index");
  }
  const WalValidation validation =
      pending.mode == 0 ? WalValidation::TrustSqlite : WalValidation::Strict;
  auto capture = WalCapture::with_shared_branch(BranchAccess::shared(branch_owner_), validation,
                                                pending.wal_database);
  if (!capture) return std::unexpected(std::move(capture.error()));
  if (exact_revision_) (*capture)->set_exact_revision(true);
  auto vfs = RegisteredWalVfs::register_shared(std::move(*capture), config_->path,
                                               std::move(pending.wal_index));
  if (!vfs) return std::unexpected(std::move(vfs.error()));
  storage_ = OwnedLocalStorage::wal(std::move(*vfs));
  return {};
}

Result<void> SqliteSessionState::reattach(std::shared_ptr<PoisonableMutex> lock) {
  auto guard = lock->lock();
  if (guard.poisoned()) return std::unexpected(lock_poisoned());
  Result<void> result = open_captured_connection();
  if (result) {
    result = with_prefetch_foreground(
        [](SqliteSessionState& state) { return state.resume_active_replay(); });
  }
  if (result) return {};
  auto closed = close_connection_only();
  if (connection_) {
    attachment_ = Failed{};
  } else {
    attachment_ = Suspended{std::move(lock)};
  }
  return with_cleanup(std::move(result.error()), closed);
}

Result<SqliteConnection> SqliteSessionState::open_sqlite(const SqliteConfig& config, bool wal) {
  SqliteCaptureVfs* vfs = storage_.capture_vfs();
  if (!vfs) return fail(ErrorKind::InternalFailure, "analytical reader has no capture profile");
  vfs->clear_error();
  auto opened = SqliteConnection::open_with_access(config, wal, exact_revision_);
  // SQLite saw only an I/O error; the VFS knows what failed. A connection
  // opened despite it is dropped here, which closes it.
  if (auto recorded = vfs->take_error()) return std::unexpected(std::move(*recorded));
  return opened;
}

Result<void> SqliteSessionState::open_captured_connection() {
  std::vector<std::string> settings = settings_;
  auto opened = open_captured_connection_under(std::move(settings));
  if (opened) settings_current_ = true;
  return opened;
}

Result<void> SqliteSessionState::open_captured_connection_under(std::vector<std::string> settings) {
  if (connection_) {
    return fail(ErrorKind::InternalFailure, "replacement SQLite connection is already present");
  }
  settings_current_ = false;
  if (!config_) {
    return fail(ErrorKind::InternalFailure, "captured attachment lost its SQLite configuration");
  }
  auto name = storage_.vfs_name();
  if (!name) return std::unexpected(std::move(name.error()));
  if (!*name)
    return fail(ErrorKind::InternalFailure, "captured attachment lost its registered VFS");
  auto profile = branch_catalogue::engine_profile(branch());
  if (!profile) return std::unexpected(std::move(profile.error()));

  attachment_ = Failed{};
  busy_timeout_applied_ = false;
  auto opened = open_sqlite(SqliteConfig{config_->path, std::move(**name)},
                            *profile == SqliteEngineProfile::WalExclusiveV1);
  if (!opened) return std::unexpected(std::move(opened.error()));
  connection_.emplace(std::move(*opened));
  attachment_ = Attached{};

  Result<void> prepared = apply_owned_busy_timeout();
  if (prepared) prepared = run_initializer();
  if (prepared) prepared = apply_connection_settings(settings);
  if (!prepared) (void)close_connection_only();
  return prepared;
}

Result<void> SqliteSessionState::apply_owned_busy_timeout() {
  if (busy_timeout_applied_ || !owned_busy_timeout_) return {};
  if (!connection_) {
    return fail(ErrorKind::InternalFailure, "owned busy timeout requires attached SQLite");
  }
  if (auto set = connection_->set_busy_timeout(*owned_busy_timeout_); !set) return set;
  busy_timeout_applied_ = true;
  return {};
}

Result<void> SqliteSessionState::apply_connection_settings(std::span<const std::string> settings) {
  if (settings.empty()) return {};
  auto connection = require_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto begun = (*connection)->begin_initializer(); !begun) return begun;
  Result<void> applied;
  for (const std::string& setting : settings) {
    auto ran = execute_by_form(**connection, storage_.capture_vfs(), setting, SqliteBindings());
    if (!ran) {
      applied = std::unexpected(std::move(ran.error()));
      break;
    }
  }
  (*connection)->end_initializer();
  return applied;
}

Result<void> SqliteSessionState::run_initializer() {
  // The slot stays empty while the initializer runs.
  std::shared_ptr<ConnectionInitializer> initializer = std::move(initializer_);
  if (!initializer) return {};
  if (!connection_) {
    initializer_ = std::move(initializer);
    return fail(ErrorKind::ContractViolation, "SQLite is not attached");
  }
  if (auto begun = connection_->begin_initializer(); !begun) {
    initializer_ = std::move(initializer);
    return begun;
  }
  SessionInitializerConnection handed(*connection_, storage_.capture_vfs());
  Result<void> ran = initializer->initialize(handed);

  Result<bool> in_transaction = connection_->in_transaction();
  bool left_open = in_transaction && *in_transaction;
  if (in_transaction && !left_open) left_open = storage_.capture_active();
  Result<void> rolled_back;
  if (left_open) rolled_back = rollback_active_connection(*connection_, storage_.capture_vfs());
  connection_->end_initializer();
  initializer_ = std::move(initializer);

  if (!ran) return ran;
  if (!in_transaction) return std::unexpected(std::move(in_transaction.error()));
  if (!rolled_back) return rolled_back;
  if (left_open) {
    return fail(ErrorKind::ContractViolation,
                "connection initializer must leave SQLite in autocommit mode");
  }
  return {};
}

Result<void> SqliteSessionState::materialize(bool resume) {
  if (auto applied = apply_owned_busy_timeout(); !applied) return applied;
  if (auto initialized = run_initializer(); !initialized) return initialized;
  if (resume) return resume_active_replay();
  return {};
}

Result<bool> SqliteSessionState::replay_active() {
  return branch().read([](const LocalBranch& branch) -> Result<bool> {
    auto state = branch.rebase_state();
    if (!state) return std::unexpected(std::move(state.error()));
    return state->has_value() && (*state)->phase == RebasePhase::Replaying;
  });
}

Result<void> SqliteSessionState::resume_active_replay() {
  auto active = replay_active();
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) return {};
  auto replayed = run_replay({}, false);
  if (!replayed) return std::unexpected(std::move(replayed.error()));
  return {};
}

Result<void> SqliteSessionState::require_prefetch_healthy() const {
  if (prefetch_ambiguous_) {
    return fail(ErrorKind::StorageUnavailable,
                "ambiguous local prefetch installation requires close and reopen");
  }
  return {};
}

Result<SqliteConnection*> SqliteSessionState::require_connection() {
  if (!connection_) return fail(ErrorKind::ContractViolation, "SQLite is not attached");
  return &*connection_;
}

}  // namespace tessoradb::runtime
