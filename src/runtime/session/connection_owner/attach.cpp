// Attaching a connection: the first attach, the reattach of a suspended
// connection, and the suspension of one whose replay could not finish.
#include <utility>

#include "runtime/branch/branch_catalogue.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/session/connection_owner/sqlite_session_state.hpp"
#include "runtime/session/connection_owner/wal_bootstrap.hpp"
#include "runtime/session/session_errors.hpp"
#include "runtime/sql/captured_execution.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"

namespace tessoradb::runtime {
namespace {

TessoraDbRuntimeError lock_poisoned() {
  return {ErrorKind::InternalFailure, "SQLite materialization lock was poisoned"};
}

Result<void> with_cleanup(TessoraDbRuntimeError error, const Result<void>& cleanup) {
  if (!cleanup)
    return std::unexpected(TessoraDbRuntimeError::with_cleanup_failure(error, cleanup.error()));
  return std::unexpected(std::move(error));
}

}  // namespace

SqliteSessionState::SqliteSessionState(SharedConnectionOptions options,
                                       OwnerClient<SqliteSessionState> owner)
    : storage_(OwnedLocalStorage::shared(options.branch_owner)),
      attachment_(Pending{
          .remote_reader = std::move(options.remote_reader),
          .prefetch = options.prefetch ? options.prefetch->take() : std::nullopt,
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
      answers_(std::move(options.answers)),
      owner_(std::move(owner)),
      branch_owner_(std::move(options.branch_owner)),
      initializer_(std::move(options.initializer)),
      exact_revision_(options.exact_revision),
      read_only_(options.read_only) {}

Result<void> SqliteSessionState::ensure_attached() {
  const InvariantCheck check(*this);
  const ForgetAnswersOnReturn forget(*this);
  switch (attachment()) {
    case AttachmentTag::Attached: return {};
    case AttachmentTag::Suspended:
      // The reattach holds its own share: the attachment it came from is
      // replaced while the lock is held.
      return reattach(std::get<Suspended>(attachment_).materialization_lock);
    case AttachmentTag::Detached:
    case AttachmentTag::Failed: return std::unexpected(session::attachment_broken());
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

  // A capture reads the pages its branch lacks through the reader; without
  // a capture VFS the reader stays with the state.
  remote_reader_.reset();
  if (pending.remote_reader) {
    // The runtime starts in the foreground, which the first foreground call
    // leaves: a connection is attached for a call that follows at once (an
    // initializer, a replay, the statement that opened it), and a background
    // wave started now would compete with that call's reads.
    auto kept = pending.prefetch
                    ? storage_.attach_sparse_remote(std::move(*pending.remote_reader),
                                                    std::move(*pending.prefetch), owner_, true)
                    : storage_.attach_remote_reader(std::move(*pending.remote_reader));
    if (!kept) return std::unexpected(std::move(kept.error()));
    remote_reader_ = std::move(*kept);
  }

  auto name = storage_.vfs_name();
  if (!name) return std::unexpected(std::move(name.error()));
  if (!*name)
    return std::unexpected(session::lost_registered_vfs());
  auto opened = open_sqlite(SqliteConfig{config_->path, std::move(**name)}, pending.wal_profile);
  if (!opened) return std::unexpected(std::move(opened.error()));
  connection_.emplace(std::move(*opened));
  attachment_ = Attached{};

  return materialize(pending.resume_replay);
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
    initialization_commit_->committed.store(true, std::memory_order_release);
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

Result<void> SqliteSessionState::materialize(bool resume) {
  if (auto applied = apply_owned_busy_timeout(); !applied) return applied;
  if (auto initialized = run_initializer(); !initialized) return initialized;
  if (resume) return resume_active_replay();
  return {};
}

Result<void> SqliteSessionState::suspend_for_incomplete_replay(
    std::shared_ptr<PoisonableMutex> lock) {
  const InvariantCheck check(*this);
  const ForgetAnswersOnReturn forget(*this);
  if (exact_revision_ || attachment() != AttachmentTag::Attached) return {};
  // A failed question counts as a replay left unfinished: suspending is the
  // safe side.
  auto active = replay_active();
  if (active && !*active) return {};
  Result<void> closed = checkpoints_.invalidate();
  if (closed) closed = close_connection_only();
  if (connection_) {
    attachment_ = Failed{};
  } else {
    attachment_ = Suspended{std::move(lock)};
  }
  return closed;
}

}  // namespace tessoradb::runtime
