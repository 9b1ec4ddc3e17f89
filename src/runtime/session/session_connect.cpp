#include "runtime/session/session_connect.hpp"

#include <utility>

#include "runtime/branch/branch_catalogue.hpp"
#include "runtime/session/session_errors.hpp"

namespace tessoradb::runtime {

namespace {

Result<SqliteSessionRuntime> connect_prefetching(SqliteSession& session, ConnectRequest request,
                                                 std::optional<PrefetchOptions> prefetch) {
  std::optional<std::uint32_t> owned_busy_timeout;
  if (request.owned_busy_timeout) {
    auto valid = SqliteSessionRuntime::validate_owned_busy_timeout(*request.owned_busy_timeout);
    if (!valid) return std::unexpected(std::move(valid.error()));
    owned_busy_timeout = *valid;
  }
  // Attaching such a connection only opens SQLite over the shared WAL state,
  // so it may open beside a rebase's replay; an initializer may commit. A
  // sparse one binds its prefetch to the base the rebase moved to already,
  // which only chooses what it fetches ahead: its reads take the page the
  // image names, and the switch binds it again with the others.
  const bool may_open_beside =
      session.wal_profile() && !session.exact_revision() && !request.initializer;
  auto start = [&](bool beside) -> Result<SqliteSessionRuntime> {
    if (request.checkpoint && !session.wal_profile()) {
      return fail(ErrorKind::ContractViolation,
                  "checkpointing is available only for the WAL engine profile");
    }
    if (request.checkpoint && session.exact_revision()) {
      return fail(ErrorKind::ContractViolation,
                  "checkpointing is unavailable for an exact-revision session");
    }
    auto reader = session.copy_remote_reader_template();
    if (!reader) return std::unexpected(std::move(reader.error()));
    if (prefetch && !*reader) {
      return std::unexpected(session::prefetch_needs_sparse_source());
    }

    bool pristine = false;
    if (!beside && session.wal_profile() && !request.initializer && !session.exact_revision()) {
      auto probed = branch_catalogue::pristine(BranchAccess::shared(session.branch_client()));
      if (!probed) return std::unexpected(std::move(probed.error()));
      pristine = *probed;
    }
    SharedConnectionOptions options{
        .checkpoint = request.checkpoint,
        .config = session.config(),
        .remote_reader = std::move(*reader),
        .owned_busy_timeout = owned_busy_timeout,
        .branch_owner = session.branch_client(),
        .admission = session.admission(),
        .materialization_lock = session.materialization_lock(),
        .initialization_commit = session.initialization_commit(),
        .answers = nullptr,
        .initializer = std::move(request.initializer),
        .prefetch =
            prefetch ? std::make_shared<TakeOnce<PrefetchOptions>>(std::move(*prefetch)) : nullptr,
        .wal_database = session.wal_database(),
        .wal_index = session.wal_index(),
        .wal_profile = session.wal_profile(),
        .mode = request.mode,
        // Beside a replay the branch is mid-rebase and not empty: the
        // connection reads the image before it, and the switch reopens it.
        .resume_replay = !beside,
        .exact_revision = session.exact_revision(),
        .defer_attach = pristine,
        .bootstrap = !beside && !session.exact_revision(),
    };
    return SqliteSessionRuntime::spawn_shared_captured(options);
  };
  return session.open_registered(start, may_open_beside);
}

}  // namespace

Result<SqliteSessionRuntime> connect_with_owned_busy_timeout(SqliteSession& session,
                                                             ConnectRequest request) {
  return connect_prefetching(session, std::move(request), std::nullopt);
}

Result<SqliteSessionRuntime> connect_with_prefetch_options(
    SqliteSession& session, std::uint8_t mode, std::optional<CheckpointOptions> checkpoint,
    std::shared_ptr<ConnectionInitializer> initializer, std::optional<PrefetchOptions> prefetch) {
  return connect_prefetching(
      session, ConnectRequest{mode, std::move(checkpoint), std::move(initializer), std::nullopt},
      std::move(prefetch));
}

Result<SqliteSessionRuntime> connect_with_options(
    SqliteSession& session, std::uint8_t mode, std::optional<CheckpointOptions> checkpoint,
    std::shared_ptr<ConnectionInitializer> initializer) {
  return connect_with_prefetch_options(session, mode, std::move(checkpoint),
                                       std::move(initializer), std::nullopt);
}

Result<SqliteSessionRuntime> connect(SqliteSession& session) {
  std::optional<CheckpointOptions> checkpoint;
  if (session.wal_profile() && !session.exact_revision()) checkpoint = CheckpointOptions{};
  return connect_with_options(session, 0, checkpoint, nullptr);
}

}  // namespace tessoradb::runtime
