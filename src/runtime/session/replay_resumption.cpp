/*
 * Finds out from the branch whether a rebase is in its replaying phase and, if so, drives the
 * replay to its end on one connection. The listed connections are probed in order, and the first
 * usable one decides the outcome; only when there is none is a temporary connection spawned from
 * the session's shared state. All work on a connection is a job sent to its owner, so nothing here
 * reads connection state directly. The probes and the temporary options also serve the rebase's
 * apply step, which chooses its own replay connection.
 */
#include "runtime/session/replay_resumption.hpp"

#include <utility>

#include "runtime/branch/branch_access.hpp"

namespace tessoradb::runtime::replay_resumption {
namespace {

// False both without a rebase and with one in another phase; an error means the branch could not
// tell.
Result<bool> replay_active(SqliteSession& session) {
  return BranchAccess::shared(session.branch_client())
      .read([](const LocalBranch& branch) -> Result<bool> {
        auto state = branch.rebase_state();
        if (!state) return std::unexpected(std::move(state.error()));
        return state->has_value() && (*state)->phase == RebasePhase::Replaying;
      });
}

}  // namespace

// Both flags are read in one job, so they describe the same moment.
Result<AttachmentProbe> probe(const ConnectionOwner& connection) {
  return connection.call_unchecked([](SqliteSessionState& state) -> Result<AttachmentProbe> {
    // An analytical reader is attached too, but refuses every write.
    return AttachmentProbe{state.attachment() == AttachmentTag::Attached,
                           !state.exact_revision() && !state.read_only()};
  });
}

// The result at position i belongs to connections[i], which apply_rebase relies on when it picks a
// connection by index.
Result<std::vector<AttachmentProbe>> probe_all(
    std::span<const std::shared_ptr<ConnectionOwner>> connections) {
  std::vector<AttachmentProbe> probes;
  probes.reserve(connections.size());
  for (const auto& connection : connections) {
    auto probed = probe(*connection);
    if (!probed) return std::unexpected(std::move(probed.error()));
    probes.push_back(*probed);
  }
  return probes;
}

// resume_replay is false because the callers start the replay themselves once the connection is
// up. apply_rebase replaces wal_database and wal_index before spawning when the replay must run
// over a log of its own.
SharedConnectionOptions temporary_connection_options(SqliteSession& session,
                                                     std::optional<RemoteReader> remote_reader) {
  return SharedConnectionOptions{
      .checkpoint = std::nullopt,
      .config = session.config(),
      .remote_reader = std::move(remote_reader),
      .owned_busy_timeout = std::nullopt,
      .branch_owner = session.branch_client(),
      .admission = session.admission(),
      .materialization_lock = session.materialization_lock(),
      .initialization_commit = session.initialization_commit(),
      .answers = nullptr,
      .initializer = nullptr,
      .prefetch = nullptr,
      .wal_database = session.wal_database(),
      .wal_index = session.wal_index(),
      .wal_profile = session.wal_profile(),
      .mode = 0,
      .resume_replay = false,
      .exact_revision = false,
      .defer_attach = false,
      .bootstrap = false,
  };
}

Result<void> resume_active_replay(SqliteSession& session,
                                  std::span<const std::shared_ptr<ConnectionOwner>> connections,
                                  const std::function<void()>& before_replay) {
  auto active = replay_active(session);
  if (!active) return std::unexpected(std::move(active.error()));
  // Leaves before before_replay, so reads are not stopped for nothing.
  if (!*active) return {};
  if (before_replay) before_replay();

  for (const auto& connection : connections) {
    auto probed = probe(*connection);
    if (!probed) return std::unexpected(std::move(probed.error()));
    // With a detached, a read-only and then an attached writable connection, the first two are
    // skipped and the third replays.
    if (!probed->attached || !probed->writable) continue;
    auto resumed = connection->call_unchecked([](SqliteSessionState& state) {
      return state.with_prefetch_foreground(
          [](SqliteSessionState& inner) { return inner.resume_active_replay(); });
    });
    // No second connection is tried after a failure.
    if (resumed) return {};
    suspend_incomplete_replay(session, connections);
    return resumed;
  }

  // No connection can run it: a connection of its own, which the barrier
  // the caller holds keeps out of every other call's reach.
  auto reader = session.copy_remote_reader_template();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto temporary = SqliteSessionRuntime::spawn_shared_captured(
      temporary_connection_options(session, std::move(*reader)));
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  auto resumed = temporary->owner()->call_unchecked(
      [](SqliteSessionState& state) { return state.resume_active_replay(); });
  // Closed before either result is looked at, so a failed replay does not leave the connection
  // open.
  Result<void> closed = temporary->owner()->close_unchecked();
  if (!resumed) return resumed;
  return closed;
}

void suspend_incomplete_replay(SqliteSession& session,
                               std::span<const std::shared_ptr<ConnectionOwner>> connections) {
  // Each pass captures its own share of the lock, which the job then moves into the state.
  for (const auto& connection : connections) {
    (void)connection->call_unchecked(
        [lock = session.materialization_lock()](SqliteSessionState& state) mutable {
          return state.suspend_for_incomplete_replay(std::move(lock));
        });
  }
}

}  // namespace tessoradb::runtime::replay_resumption
