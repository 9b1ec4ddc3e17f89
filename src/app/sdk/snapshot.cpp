/*
 * Opens a session pinned to one revision over a local directory, answers queries from it and
 * cleans up on close. An open checks its input, takes a reference to the remote, tries to claim
 * the directory and then lets materialize_revision build the session; a failure there comes back
 * to the open, which decides whether the directory may go. Afterwards two locks divide the work:
 * operation_lock_ lets one query or close run at a time, while runtime_mutex_ only keeps the
 * session pointer in place for status. Where both are needed, operation_lock_ is taken first.
 */
#include "app/sdk/snapshot.hpp"

#include <utility>

#include "app/sdk/client_identity.hpp"
#include "app/sdk/error_translation.hpp"
#include "app/sdk/runtime_options.hpp"
#include "app/sdk/sdk_errors.hpp"
#include "app/sdk/sql_owner.hpp"
#include "runtime/platform/file_system.hpp"

namespace tessoradb::app {

namespace {

namespace platform = runtime::platform;

constexpr std::string_view kInitializationCloseStep = "snapshot initialization close";

// The local store's refusal of a directory another open database or snapshot
// holds: that directory is theirs, so a failed open leaves it alone.
bool held_by_another_owner(const TessoraDBError& error) {
  // Other failures share the code, so the message must match as well. The constant has to follow
  // the runtime's wording exactly, or a failed open would remove a directory that another owner is
  // using.
  return error.code == "invalid_state" && error.message == errors::kLocalDirectoryHeldMessage;
}

}  // namespace

void Materialization::remove() const noexcept {
  (void)platform::remove_tree(path_);
}

std::optional<Materialization> claim_directory(const std::filesystem::path& path) {
  auto& file_system = *platform::FileSystem::os();
  // A bare name such as "snap" has no parent to create, and the parent of "/" is "/" itself, so
  // both skip this step.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (!file_system.create_directories(path.parent_path())) return std::nullopt;
  }
  // The exclusive creation is the claim: an existing directory, or one
  // another open raced us to, is never ours to remove.
  auto created = file_system.create_directory(path);
  // Two cases end here: the creation failed, or it succeeded without making a new directory.
  if (!created || !*created) return std::nullopt;
  return Materialization(path);
}

Snapshot::Snapshot(std::optional<AnalyticalEnginePath> analytical_engine,
                   std::optional<Materialization> materialization, RemoteReference remote,
                   std::unique_ptr<integrator::Session> session,
                   const std::array<std::uint8_t, 32>& revision, std::uint64_t maximum_rows)
    : analytical_engine_(std::move(analytical_engine)),
      materialization_(std::move(materialization)),
      remote_(std::move(remote)),
      session_(std::move(session)),
      revision_(revision),
      maximum_rows_(maximum_rows) {}

Snapshot::~Snapshot() {
  // The session closes before the exchange it was opened over.
  session_.reset();
  remote_.reset();
}

Result<std::unique_ptr<Snapshot>> Snapshot::open_revision(
    const std::filesystem::path& path, const Remote& remote,
    const std::array<std::uint8_t, 32>& revision) {
  return open_revision_with_options(path, remote, revision, OpenOptions{});
}

Result<std::unique_ptr<Snapshot>> Snapshot::open_revision_with_options(
    const std::filesystem::path& path, const Remote& remote,
    const std::array<std::uint8_t, 32>& revision, OpenOptions options) {
  if (path.empty()) {
    return std::unexpected(errors::database_path_empty());
  }
  if (auto clean = refuse_nul_in_path(path.native(), "snapshot path"); !clean) {
    return std::unexpected(std::move(clean.error()));
  }
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  std::filesystem::path directory = path;
  // An absolute path keeps naming the same directory if the process later changes its working
  // directory, which matters for the removal at close. If it cannot be resolved, the path is used
  // as given.
  if (auto absolute = platform::FileSystem::os()->absolute(path)) directory = std::move(*absolute);

  auto reference = remote.shared_runtime();
  if (!reference) return std::unexpected(std::move(reference.error()));
  auto materialization = claim_directory(directory);
  // Noted now because the claim is moved away in the next call; for the same reason the cleanup
  // below builds a new Materialization from the path.
  const bool claimed = materialization.has_value();
  auto snapshot = materialize_revision(directory, revision, std::move(*reference),
                                       std::move(options), std::move(materialization));
  if (!snapshot && claimed && !held_by_another_owner(snapshot.error())) {
    Materialization(directory).remove();
  }
  return snapshot;
}

Result<std::unique_ptr<Snapshot>> Snapshot::materialize_revision(
    const std::filesystem::path& path, const std::array<std::uint8_t, 32>& revision,
    RemoteReference remote, OpenOptions options, std::optional<Materialization> materialization) {
  std::optional<std::string_view> explicit_id;
  if (options.client_id) explicit_id = *options.client_id;
  auto identity = client_id(path, explicit_id);
  if (!identity) return std::unexpected(std::move(identity.error()));

  // A snapshot is opened over a remote in every case, hence the fixed true: only the policy can
  // turn prefetch off. The remote is just borrowed here and is moved into the snapshot at the end.
  auto session = integrator::Session::open_sparse_selected(path, *identity, revision,
                                                           runtime_options(options, true), *remote);
  if (!session) return std::unexpected(translate(std::move(session.error())));

  if (auto timeout = (*session)->initialize_busy_timeout(options.connection.timeout_ms); !timeout) {
    auto failure = translate(std::move(timeout.error()));
    // Closed explicitly so that a failure to close is attached to the timeout error, which stays
    // the one reported.
    if (auto closing = (*session)->close(); !closing) {
      attach_cleanup_failure(failure, kInitializationCloseStep,
                             translate(std::move(closing.error())));
    }
    return std::unexpected(std::move(failure));
  }

  std::optional<AnalyticalEnginePath> engine;
  if (options.analytical_engine) {
    engine = AnalyticalEnginePath::create(std::move(*options.analytical_engine));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Snapshot>(new Snapshot(std::move(engine), std::move(materialization),
                                                std::move(remote), std::move(*session), revision,
                                                options.connection.maximum_rows));
}

Result<Rows> Snapshot::query(std::string_view sql, const integrator::Bindings& bindings) {
  return query_with_engine(sql, bindings, QueryEngine::Sqlite);
}

Result<Rows> Snapshot::query_with_engine(std::string_view sql, const integrator::Bindings& bindings,
                                         QueryEngine engine) {
  // Held for the whole query, so close cannot reset the session while the raw pointers in the
  // settings are in use. Concurrent queries on one snapshot therefore wait for each other.
  std::lock_guard operation(operation_lock_);
  if (!session_) return std::unexpected(errors::snapshot_closed());
  ClientSqlOwner<integrator::Session> owner(*session_);
  QuerySettings settings;
  settings.maximum_rows = maximum_rows_;
  settings.engine = engine;
  settings.analytical_session = session_.get();
  settings.analytical_engine = &analytical_engine_;
  return app::query(owner, sql, bindings, settings);
}

Result<SnapshotStatus> Snapshot::status() const {
  // The shared lock keeps close from destroying the session during the branch_status call. A
  // closed snapshot answers from the stored byte count, which close writes before it resets the
  // session.
  std::shared_lock runtime(runtime_mutex_);
  if (!session_) return SnapshotStatus{revision_, last_resident_piece_bytes_.load(), true};
  auto branch = session_->branch_status();
  if (!branch) return std::unexpected(translate(std::move(branch.error())));
  return SnapshotStatus{revision_, branch->resident_piece_bytes, false};
}

Result<void> Snapshot::close() {
  std::lock_guard operation(operation_lock_);
  if (!session_) return {};
  // Must come before the session closes, as the count is read from it. If the read fails the
  // stored value stays as it was: 0, or the count kept by an earlier close attempt that failed.
  if (auto last = status()) last_resident_piece_bytes_.store(last->resident_piece_bytes);
  if (auto closing = session_->close(); !closing) {
    return std::unexpected(translate(std::move(closing.error())));
  }
  {
    // Waits for running status calls to finish, then drops the session before the remote it was
    // opened over.
    std::unique_lock runtime(runtime_mutex_);
    session_.reset();
    remote_.reset();
  }
  // The exchange empties the member, so the directory is removed once at most. This runs after the
  // session is gone and outside runtime_mutex_, so a long removal does not hold up status.
  if (auto materialization = std::exchange(materialization_, std::nullopt)) {
    materialization->remove();
  }
  return {};
}

}  // namespace tessoradb::app
