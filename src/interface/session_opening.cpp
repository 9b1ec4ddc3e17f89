#include "interface/session_opening.hpp"

#include <utility>

#include "interface/exchange_handles.hpp"
#include "runtime/branch/local_branch/branch_open_options.hpp"
#include "runtime/session/session_spawn.hpp"

namespace tessoradb::interface {

using runtime::Result;

DefaultConnectionSettings default_connection_settings(
    const OpenPlan& plan, bool exact_revision,
    std::optional<TessoraDbRuntimePrefetchOptionsV1> prefetch) {
  DefaultConnectionSettings settings{.connections = plan.connections,
                                     .prefetch = std::move(prefetch),
                                     .open_failed = false};
  if (plan.engine_profile != runtime::SqliteEngineProfile::WalExclusiveV1 || exact_revision) {
    settings.connections.checkpoint.reset();
  }
  return settings;
}

Result<std::uint64_t> open_local_session(const OpenPlan& plan,
                                         std::unique_ptr<CallbackLocalStorage> host_store) {
  runtime::DirectoryStoreOpener opener{
      .directory = runtime::platform::Path(plan.root),
      .options = runtime::BranchOpenOptions{.client_id = plan.client_id,
                                            .local_budget_bytes = plan.local_budget_bytes,
                                            .minimum_local_budget_bytes =
                                                plan.minimum_local_budget_bytes,
                                            .quarantine_diagnostic_limit =
                                                plan.quarantine_diagnostics_limit,
                                            .encryption_key = plan.encryption_key,
                                            .engine_profile = plan.engine_profile},
      .compaction_threshold = plan.local_compaction_bytes,
      .host_store = std::move(host_store),
  };
  // A host store travels inside the opener: whoever fails drops it, which
  // closes it once and destroys it before the spawn returns.
  auto runtime = runtime::SqliteSession::open(
      std::move(opener), runtime::SqliteConfig{plan.database_path, std::nullopt},
      plan.engine_profile);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto settings = default_connection_settings(plan, (*runtime)->exact_revision(), std::nullopt);
  return insert_session_with_attachment(std::move(*runtime), std::move(settings), std::nullopt);
}

Result<std::uint64_t> open_sparse_session(const OpenPlan&, const SparseRequest& request,
                                          std::unique_ptr<CallbackLocalStorage> host_store) {
  auto attachment = attach_to_exchange(request.exchange);
  if (!attachment) return std::unexpected(std::move(attachment.error()));
  // The session runtime cannot bind a sparse source yet: the attachment and
  // a taken-over host store are given back before the refusal returns.
  attachment->release();
  host_store.reset();
  return runtime::fail(runtime::ErrorKind::Unavailable,
                       "sparse session opening is not supported yet");
}

}  // namespace tessoradb::interface
