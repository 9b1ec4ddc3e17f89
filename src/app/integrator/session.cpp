#include "app/integrator/session.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/integrator/call_discipline.hpp"
#include "app/integrator/client_values.hpp"
#include "app/integrator/connection.hpp"
#include "app/integrator/layout_contract.hpp"
#include "app/integrator/session_errors.hpp"

namespace tessoradb::app::integrator {

namespace {

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

Session::Session(std::uint64_t session_handle, EngineProfile profile,
                 const RuntimeApi& runtime) noexcept
    : handle(session_handle), engine_profile(profile), api(&runtime) {}

Session::~Session() { (void)close(); }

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
  if (options.prefetch) return std::unexpected(session_errors::prefetch_requires_sparse());
  if (auto policy = SyncPolicy::validate(options.sync_policy); !policy) {
    return std::unexpected(std::move(policy.error()));
  }
  auto root_bytes = path_bytes(root, "session root");
  if (!root_bytes) return std::unexpected(std::move(root_bytes.error()));
  std::string database_path;
  if (options.database_path) {
    auto bytes = path_bytes(*options.database_path, "database path");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    database_path = text_of(*bytes);
  }
  const std::string root_text = text_of(*root_bytes);
  const std::string identity(client_identity);
  const TessoraDbRuntimeOpenOptionsV1 open_record =
      open_options_record(options, root_text, identity, database_path);
  auto attachment = attachment_options_record(options.wal_validation, options.checkpoint);
  if (!attachment) return std::unexpected(std::move(attachment.error()));

  std::uint64_t opened = 0;
  auto called = checked_call(api, api.session_open_configured, &open_record, &*attachment, &opened);
  if (!called) return std::unexpected(std::move(called.error()));
  auto session_handle = returned_handle(opened, "session handle");
  if (!session_handle) return std::unexpected(std::move(session_handle.error()));
  return std::unique_ptr<Session>(new Session(*session_handle, options.engine_profile, api));
}

void Session::after_write() noexcept {}

Result<std::uint64_t> Session::require_open() const {
  if (auto open = integrator::require_open(handle, "session"); !open) {
    return std::unexpected(std::move(open.error()));
  }
  return handle;
}

Result<std::optional<BucketStorageCallGuard>> Session::enter_call_scope() const {
  if (!call_scope) return std::optional<BucketStorageCallGuard>();
  auto guard = BucketStorageCallScope::begin_call(call_scope);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return std::optional<BucketStorageCallGuard>(std::move(*guard));
}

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
  auto admitted = admit(CallScope::Enter);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  TessoraDbRuntimeBranchStatusV1 record{};
  record.size = sizeof record;
  record.version = 1;
  auto called = checked_call(*api, api->session_branch_status, admitted->handle, &record,
                             static_cast<std::uint32_t>(sizeof record));
  if (!called) return std::unexpected(std::move(called.error()));
  return decode_branch_status(record);
}

Result<SessionStatusFlags> Session::session_status() {
  auto admitted = admit(CallScope::Enter);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  TessoraDbRuntimeSessionStatusV1 record{};
  record.size = sizeof record;
  record.version = 1;
  auto called = checked_call(*api, api->session_status, admitted->handle, &record,
                             static_cast<std::uint32_t>(sizeof record));
  if (!called) return std::unexpected(std::move(called.error()));
  return decode_session_status(record);
}

Result<std::uint64_t> Session::connection_count() {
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

Result<std::unique_ptr<Connection>> Session::connect() {
  ConnectOptions options;
  if (engine_profile == EngineProfile::WalExclusiveV1 && !exact_revision) {
    options.checkpoint = default_wal_checkpoint_policy;
  }
  return connect_with_options(options);
}

Result<std::unique_ptr<Connection>> Session::connect_with_options(const ConnectOptions& options) {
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
  auto admitted = admit(CallScope::Enter);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  if (auto closed = checked_call(*api, api->session_close, handle); !closed) return closed;
  if (auto released = checked_call(*api, api->session_release, handle); !released) {
    return released;
  }
  handle = 0;
  return {};
}

}  // namespace tessoradb::app::integrator
