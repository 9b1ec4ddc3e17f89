/*
 * Opens, uses and closes one runtime session, turning client options into runtime records and
 * runtime results into `Result` values. Both ways of opening check and convert the options first,
 * make one open call, and pass the raw handle to `adopt_opened`, which wraps it and installs the
 * sync policy. Calls that may reach bucket storage hold the shared call scope while they run;
 * `admit` combines that with the check that the session is still open. The handle is the state
 * that the calls share: it stays set until `close` has stopped the driver, closed and released the
 * session, and is 0 from then on.
 */
#include "app/integrator/session.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "app/integrator/call_discipline.hpp"
#include "app/integrator/client_values.hpp"
#include "app/integrator/connection.hpp"
#include "app/integrator/exchange.hpp"
#include "app/integrator/layout_contract.hpp"
#include "app/integrator/session_errors.hpp"

namespace tessoradb::app::integrator {

namespace {

// Copies by length, so a zero byte inside does not cut the text short, and empty input gives an
// empty string.
std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The texts an open record points into; they outlive the open call.
struct OpenTexts {
  std::string root;
  // An owned copy, because the caller's view need not end in a zero byte.
  std::string client_identity;
  // Empty: the runtime's default database file inside the root.
  std::string database_path;
};

// Either path can fail to convert, and the label given to `path_bytes` tells the two apart.
// Without a database path option the text stays empty.
Result<OpenTexts> open_texts(const std::filesystem::path& root, std::string_view client_identity,
                             const SessionOptions& options) {
  auto root_bytes = path_bytes(root, "session root");
  if (!root_bytes) return std::unexpected(std::move(root_bytes.error()));
  OpenTexts texts{text_of(*root_bytes), std::string(client_identity), {}};
  if (options.database_path) {
    auto bytes = path_bytes(*options.database_path, "database path");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    texts.database_path = text_of(*bytes);
  }
  return texts;
}

}  // namespace

// Makes no open call itself: the handle must already be live. `call_scope` and `exact_revision`
// keep their defaults here and are filled in by `adopt_opened`.
Session::Session(std::uint64_t session_handle, EngineProfile profile, const RuntimeApi& runtime,
                 std::optional<AutoSyncObserver> observer)
    : handle(session_handle),
      auto_sync_driver(runtime, std::move(observer)),
      engine_profile(profile),
      api(&runtime) {}

// A caller that needs to know whether closing worked calls `close()` first. After a successful
// close the handle is 0 and this second call returns at once.
Session::~Session() {
  (void)close();
}

Result<std::unique_ptr<Session>> Session::open(const std::filesystem::path& root,
                                               std::string_view client_identity,
                                               const SessionOptions& options) {
  return open(root, client_identity, options, native_runtime_api());
}

Result<std::unique_ptr<Session>> Session::open(const std::filesystem::path& root,
                                               std::string_view client_identity,
                                               const SessionOptions& options,
                                               const RuntimeApi& api) {
  if (auto abi = ensure_abi(); !abi) return std::unexpected(std::move(abi.error()));
  // The export used below has no parameter for prefetch options, so they are refused instead of
  // being silently dropped. `open_sparse_selected` accepts them.
  if (options.prefetch) return std::unexpected(session_errors::prefetch_requires_sparse());
  // The policy is installed only once the session exists. Checking it here rejects a bad one
  // before anything has been opened.
  if (auto policy = SyncPolicy::validate(options.sync_policy); !policy) {
    return std::unexpected(std::move(policy.error()));
  }
  auto texts = open_texts(root, client_identity, options);
  if (!texts) return std::unexpected(std::move(texts.error()));
  // The record points into the strings held by `texts`, so `texts` must not be moved from or
  // changed until the open call below has returned.
  const TessoraDbRuntimeOpenOptionsV1 open_record =
      open_options_record(options, texts->root, texts->client_identity, texts->database_path);
  auto attachment = attachment_options_record(options.wal_validation, options.checkpoint);
  if (!attachment) return std::unexpected(std::move(attachment.error()));

  // Starts at 0 so that a call which reports success without writing a handle is caught by
  // `adopt_opened`, which refuses 0.
  std::uint64_t opened = 0;
  auto called = checked_call(api, api.session_open_configured, &open_record, &*attachment, &opened);
  if (!called) return std::unexpected(std::move(called.error()));
  // No exchange is involved, so there is no call scope to share and no pinned revision.
  return adopt_opened(opened, options, api, nullptr, false);
}

Result<std::unique_ptr<Session>> Session::adopt_opened(
    std::uint64_t opened, const SessionOptions& options, const RuntimeApi& api,
    std::shared_ptr<BucketStorageCallScope> scope, bool pinned) {
  auto session_handle = returned_handle(opened, "session handle");
  if (!session_handle) return std::unexpected(std::move(session_handle.error()));
  // The session owns the handle from here on, so each later error return closes it through the
  // destructor. Plain `new` is used because `std::make_unique` cannot reach the private
  // constructor.
  std::unique_ptr<Session> session(
      new Session(*session_handle, options.engine_profile, api, options.observer));
  // Set before the policy is installed: if that fails, the destructor runs `close`, which has to
  // enter this scope.
  session->call_scope = std::move(scope);
  session->exact_revision = pinned;
  // A session whose policy cannot be installed is closed again as it drops.
  if (auto installed = session->set_sync_policy(options.sync_policy); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  return session;
}

void Session::after_write() noexcept {
  auto_sync_driver.wake_after_write(handle);
}

// Does the local checks and conversions first and turns to the exchange last, so bad options fail
// without entering its call scope.
Result<std::unique_ptr<Session>> Session::open_sparse_selected(
    const std::filesystem::path& root, std::string_view client_identity,
    const std::optional<Digest>& revision, const SessionOptions& options,
    const Exchange& exchange) {
  if (auto abi = ensure_abi(); !abi) return std::unexpected(std::move(abi.error()));
  if (auto policy = SyncPolicy::validate(options.sync_policy); !policy) {
    return std::unexpected(std::move(policy.error()));
  }
  auto texts = open_texts(root, client_identity, options);
  if (!texts) return std::unexpected(std::move(texts.error()));
  const TessoraDbRuntimeOpenOptionsV1 open_record =
      open_options_record(options, texts->root, texts->client_identity, texts->database_path);
  auto attachment = attachment_options_record(options.wal_validation, options.checkpoint);
  if (!attachment) return std::unexpected(std::move(attachment.error()));
  // Zero-initialized, so without a revision the flags stay 0 and the revision bytes stay zero.
  // With one, flags become 1 and the digest is copied in.
  TessoraDbRuntimeSparseOptionsV1 sparse{};
  sparse.size = sizeof sparse;
  sparse.version = 1;
  if (revision) {
    sparse.flags = 1;
    std::copy(revision->begin(), revision->end(), sparse.revision);
  }
  std::optional<TessoraDbRuntimePrefetchOptionsV1> prefetch;
  if (options.prefetch) {
    auto record = prefetch_options_record(*options.prefetch);
    if (!record) return std::unexpected(std::move(record.error()));
    prefetch = *record;
  }
  auto exchange_handle = exchange.require_open();
  if (!exchange_handle) return std::unexpected(std::move(exchange_handle.error()));
  // Held across the open call. An early return gives it up when the local goes out of scope.
  auto scope = exchange.begin_bucket_call();
  if (!scope) return std::unexpected(std::move(scope.error()));

  // The session uses the exchange's own table, so the exchange handle is passed to the same
  // runtime that the exchange works with.
  const RuntimeApi& api = exchange.api();
  std::uint64_t opened = 0;
  // Prefetch has its own export with one more argument. Without it the plain export is called,
  // unlike `session_connect`, which takes a null pointer for absent prefetch options.
  auto called = prefetch
                    ? checked_call(api, api.session_open_sparse_prefetch, &open_record,
                                   &*attachment, &sparse, &*prefetch, *exchange_handle, &opened)
                    : checked_call(api, api.session_open_sparse, &open_record, &*attachment,
                                   &sparse, *exchange_handle, &opened);
  if (!called) return std::unexpected(std::move(called.error()));
  // The policy reaches no storage: it is installed outside the exchange's call.
  scope->reset();
  // Whether a revision was given becomes `exact_revision`, which `connect` later reads to decide
  // on the checkpoint policy.
  return adopt_opened(opened, options, api, exchange.call_scope(), revision.has_value());
}

Result<std::uint64_t> Session::require_open() const {
  // The qualified name is needed: inside the class, plain `require_open` would find this member
  // and not the free function.
  if (auto open = integrator::require_open(handle, "session"); !open) {
    return std::unexpected(std::move(open.error()));
  }
  return handle;
}

// Success has two forms: an empty optional when the session has no scope, or a guard. The caller
// must keep the returned value alive until its runtime call is over, since dropping it ends the
// hold.
Result<std::optional<BucketStorageCallGuard>> Session::enter_call_scope() const {
  if (!call_scope) return std::optional<BucketStorageCallGuard>();
  auto guard = BucketStorageCallScope::begin_call(call_scope);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return std::optional<BucketStorageCallGuard>(std::move(*guard));
}

// Enters the scope first and checks the handle second, so the handle is read while the guard is
// held. On a closed session the guard is dropped again with `admitted`. On success it travels
// inside the admission, which the caller keeps in a local until its call returns. With
// `CallScope::Skip` the scope part stays empty.
Result<CallAdmission> Session::admit(CallScope scope) const {
  CallAdmission admitted;
  if (scope == CallScope::Enter) {
    auto guard = enter_call_scope();
    if (!guard) return std::unexpected(std::move(guard.error()));
    admitted.scope = std::move(*guard);
  }
  auto open = require_open();
  if (!open) return std::unexpected(std::move(open.error()));
  admitted.handle = *open;
  return admitted;
}

// Holds pointers to members of the table, not function addresses, so one constant serves sessions
// on different tables. The initializers are matched by position: their order must follow the
// fields of `SqlExports`.
const SqlExports& Session::sql_exports() noexcept {
  static constexpr SqlExports exports{
      &RuntimeApi::session_execute,
      &RuntimeApi::session_execute_mutation,
      &RuntimeApi::session_transact,
      &RuntimeApi::session_last_insert,
      &RuntimeApi::session_transaction_state,
      &RuntimeApi::session_statement_info,
      &RuntimeApi::session_statement_metadata,
      &RuntimeApi::session_statement_pragma,
      &RuntimeApi::session_statement_readonly,
      &RuntimeApi::session_initialize_busy_timeout,
      &RuntimeApi::session_checkpoint,
      &RuntimeApi::session_checkpoint_status,
      &RuntimeApi::session_prefetch_status,
  };
  return exports;
}

Result<BranchStatus> Session::branch_status() {
  auto record = read_record<TessoraDbRuntimeBranchStatusV1>(&RuntimeApi::session_branch_status);
  if (!record) return std::unexpected(std::move(record.error()));
  return decode_branch_status(*record);
}

Result<SessionStatusFlags> Session::session_status() {
  auto record = read_record<TessoraDbRuntimeSessionStatusV1>(&RuntimeApi::session_status);
  if (!record) return std::unexpected(std::move(record.error()));
  return decode_session_status(*record);
}

Result<std::uint64_t> Session::connection_count() {
  // Counting runs without the call scope, while `clear_quarantines` below enters it.
  auto admitted = admit(CallScope::Skip);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  std::uint64_t count = 0;
  auto called = checked_call(*api, api->session_connection_count, admitted->handle, &count);
  if (!called) return std::unexpected(std::move(called.error()));
  return count;
}

Result<std::uint64_t> Session::clear_quarantines() {
  auto admitted = admit(CallScope::Enter);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  std::uint64_t cleared = 0;
  auto called = checked_call(*api, api->session_clear_quarantines, admitted->handle, &cleared);
  if (!called) return std::unexpected(std::move(called.error()));
  return cleared;
}

// The parts come from four separate reads, not one snapshot, so a change that happens between them
// may show only in the later parts.
Result<SessionStatus> Session::status() {
  auto branch = branch_status();
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto flags = session_status();
  if (!flags) return std::unexpected(std::move(flags.error()));
  auto sync = sync_status();
  if (!sync) return std::unexpected(std::move(sync.error()));
  auto connections = connection_count();
  if (!connections) return std::unexpected(std::move(connections.error()));
  return SessionStatus{std::move(*sync), std::move(*branch),    *connections,
                       flags->open,      flags->exact_revision, flags->closed};
}

Result<SyncStatus> Session::set_sync_policy(const SyncPolicy& policy) {
  return integrator::set_sync_policy(*api, handle, auto_sync_driver, policy);
}

Result<InstalledSyncPolicy> Session::install_sync_policy(const SyncPolicy& policy) {
  return integrator::install_sync_policy(*api, handle, auto_sync_driver, policy);
}

Result<SyncStatus> Session::sync_status() {
  return integrator::sync_status(*api, handle);
}

Result<SyncStatus> Session::drive_sync(std::uint64_t elapsed_ms) {
  // The guard is a local, so it is destroyed only after the call in the return statement has
  // finished.
  auto scope = enter_call_scope();
  if (!scope) return std::unexpected(std::move(scope.error()));
  return integrator::drive_sync(*api, handle, elapsed_ms);
}

Result<void> Session::wake_automatic_sync() {
  return auto_sync_driver.wake(handle);
}
Result<void> Session::pause_automatic_sync() {
  return auto_sync_driver.pause(handle);
}
Result<void> Session::resume_automatic_sync() {
  return auto_sync_driver.resume(handle);
}
Result<void> Session::start_auto_sync_driver() {
  return auto_sync_driver.start(handle);
}
Result<void> Session::stop_auto_sync_driver() {
  return auto_sync_driver.stop();
}

// A `WalExclusiveV1` session that is not pinned gets the default WAL checkpoint policy. With
// another profile or a pinned revision, the default `ConnectOptions` go through unchanged.
// `connect_with_options` adds no policy of its own.
Result<std::unique_ptr<Connection>> Session::connect() {
  ConnectOptions options;
  if (engine_profile == EngineProfile::WalExclusiveV1 && !exact_revision) {
    options.checkpoint = default_wal_checkpoint_policy;
  }
  return connect_with_options(options);
}

Result<std::unique_ptr<Connection>> Session::connect_with_options(const ConnectOptions& options) {
  // Options are converted before admission, so a bad one is reported without entering the call
  // scope.
  auto attachment = attachment_options_record(options.wal_validation, options.checkpoint);
  if (!attachment) return std::unexpected(std::move(attachment.error()));
  std::optional<TessoraDbRuntimePrefetchOptionsV1> prefetch;
  if (options.prefetch) {
    auto record = prefetch_options_record(*options.prefetch);
    if (!record) return std::unexpected(std::move(record.error()));
    prefetch = *record;
  }
  auto admitted = admit(CallScope::Enter);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  std::uint64_t connected = 0;
  auto called = checked_call(*api, api->session_connect, admitted->handle, &*attachment,
                             prefetch ? &*prefetch : nullptr, &connected);
  if (!called) return std::unexpected(std::move(called.error()));
  auto connection_handle = returned_handle(connected, "connection handle");
  if (!connection_handle) return std::unexpected(std::move(connection_handle.error()));
  return std::unique_ptr<Connection>(new Connection(*this, *connection_handle));
}

Result<void> Session::close() {
  if (handle == 0) return {};
  // The driver is given the session's handle, so it has to stop before that handle is closed. This
  // also happens before `admit`, so `close` does not hold the call scope while it waits for the
  // stop.
  if (auto stopped = auto_sync_driver.stop(); !stopped) return stopped;
  auto admitted = admit(CallScope::Enter);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  // Closing and releasing are separate steps. If the release is refused, a retry starts from the
  // top and calls `session_close` again on the same handle.
  if (auto closed = checked_call(*api, api->session_close, handle); !closed) return closed;
  if (auto released = checked_call(*api, api->session_release, handle); !released) {
    return released;
  }
  // Cleared only after the release succeeded. From here `require_open` refuses the session and a
  // further `close` does nothing.
  handle = 0;
  return {};
}

}  // namespace tessoradb::app::integrator
