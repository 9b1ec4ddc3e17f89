/*
 * Turns a parsed plan into a registered session handle. Both opens build a store opener from the
 * plan, spawn the runtime with it, derive the default-connection settings from the plan and the
 * spawned runtime, and register the two together. The sparse open reserves its exchange source
 * before that and hands the attachment to the new session last. No default connection is opened
 * here: the settings wait in the session's slot until obtain_primary_connection uses them.
 */
#include "interface/session_opening.hpp"

#include <utility>

#include "interface/exchange_handles.hpp"
#include "runtime/branch/local_branch/branch_open_options.hpp"
#include "runtime/session/session_spawn.hpp"
#include "runtime/session/sparse_binding.hpp"

namespace tessoradb::interface {

using runtime::Result;

DefaultConnectionSettings default_connection_settings(
    const OpenPlan& plan, bool exact_revision,
    std::optional<TessoraDbRuntimePrefetchOptionsV1> prefetch) {
  DefaultConnectionSettings settings{.connections = plan.connections,
                                     .prefetch = std::move(prefetch),
                                     .open_failed = false};
  // The reset touches only the copy, so the plan keeps its thresholds, and WAL validation carries
  // over either way. A WalExclusiveV1 plan with thresholds keeps them when exact_revision is
  // false; the same plan pinned to a revision later connects with nullopt.
  if (plan.engine_profile != runtime::SqliteEngineProfile::WalExclusiveV1 || exact_revision) {
    settings.connections.checkpoint.reset();
  }
  return settings;
}

namespace {

// A host store travels inside the opener: whoever fails drops it, which
// closes it once and destroys it before the open returns.
runtime::DirectoryStoreOpener store_opener(const OpenPlan& plan,
                                           std::unique_ptr<CallbackLocalStorage> host_store) {
  return runtime::DirectoryStoreOpener{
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
}

}  // namespace

Result<std::uint64_t> open_local_session(const OpenPlan& plan,
                                         std::unique_ptr<CallbackLocalStorage> host_store) {
  auto runtime = runtime::SqliteSession::open(
      store_opener(plan, std::move(host_store)),
      runtime::SqliteConfig{plan.database_path, std::nullopt}, plan.engine_profile);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // The revision is read from the runtime, since the plan has no such field, and must be read
  // before the next statement moves the runtime away.
  auto settings = default_connection_settings(plan, (*runtime)->exact_revision(), std::nullopt);
  return insert_session_with_attachment(std::move(*runtime), std::move(settings), std::nullopt);
}

Result<std::uint64_t> open_sparse_session(const OpenPlan& plan, const SparseRequest& request,
                                          std::unique_ptr<CallbackLocalStorage> host_store) {
  // The attachment comes first, so that a closed exchange is named before
  // anything of the session is built; the binding refuses a read
  // concurrency outside 1..256 before it reads the bucket.
  auto reserved = reserve_sparse_source(
      request.exchange,
      [](const std::shared_ptr<runtime::BucketStorage>& bucket,
         std::uint64_t concurrency) -> Result<runtime::SparseBucketStorageSource> {
        return runtime::SparseBucketStorageSource{bucket, concurrency};
      });
  // The host store has not yet moved into an opener, so returning here destroys it with the
  // parameter.
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  // A failure drops the attachment with the reservation.
  auto runtime = runtime::SqliteSession::open(
      store_opener(plan, std::move(host_store)),
      runtime::SqliteConfig{plan.database_path, std::nullopt}, plan.engine_profile,
      runtime::SparseBinding{std::move(reserved->source), request.exact_revision});
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // The prefetch record is passed on unparsed; obtain_primary_connection parses it, so a refusal
  // there fails that connection, not this open.
  auto settings =
      default_connection_settings(plan, (*runtime)->exact_revision(), request.prefetch);
  // With the attachment present, AbiSession marks its scheduler bound when the session follows the
  // head and unbound when it is pinned.
  return insert_session_with_attachment(std::move(*runtime), std::move(settings),
                                        std::move(reserved->attachment));
}

}  // namespace tessoradb::interface
