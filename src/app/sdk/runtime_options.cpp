/*
 * Turns the application's options into the option structs of the integrator layer. One function
 * fills the settings of a session, another those of a connection, and both pass their checkpoint
 * and prefetch policies through the same two helpers, so the two follow the same rules. An empty
 * optional is how either helper says that a feature is off.
 */
#include "app/sdk/runtime_options.hpp"

namespace tessoradb::app {

integrator::SessionOptions runtime_options(const OpenOptions& options, bool has_remote) {
  integrator::SessionOptions session;
  session.local_budget_bytes = options.local_budget_bytes;
  session.minimum_local_budget_bytes = options.minimum_local_budget_bytes;
  session.local_compaction_bytes = options.local_compaction_bytes;
  // Checkpoint and prefetch sit in the nested connection options, so the session gets the same
  // values that runtime_connect_options yields for them.
  session.checkpoint = runtime_checkpoint_policy(options.connection.checkpoint);
  session.prefetch = runtime_prefetch_settings(options.connection.prefetch, has_remote);
  session.sync_policy = options.sync_policy.client_policy();
  session.engine_profile = integrator::EngineProfile::WalExclusiveV1;
  session.encryption_key = options.encryption_key;
  return session;
}

integrator::ConnectOptions runtime_connect_options(const ConnectionOptions& options,
                                                   bool has_remote) {
  integrator::ConnectOptions connect;
  connect.checkpoint = runtime_checkpoint_policy(options.checkpoint);
  connect.prefetch = runtime_prefetch_settings(options.prefetch, has_remote);
  return connect;
}

std::optional<integrator::PrefetchSettings> runtime_prefetch_settings(const PrefetchPolicy& policy,
                                                                      bool has_remote) {
  // Either condition is enough: an enabled policy without a remote still gives nullopt.
  if (!has_remote || !policy.enabled()) return std::nullopt;
  return integrator::PrefetchSettings{
      .concurrency =
          integrator::AdaptiveConcurrencyPolicy{
              .start = 16, .minimum = 1, .middle = 16, .maximum = 128, .window = 8},
      .background_target_bytes = policy.background_target_bytes(),
      .memory_budget_bytes = policy.memory_budget_bytes(),
      .absolute_concurrency = 128,
      .pending_page_maximum = 4'096,
      .trace_readahead = 8,
      .trace_statements = 128,
      .trace_pages = 2'048,
      .statement_trace_enabled = true,
      .background_enabled = true,
  };
}

std::optional<integrator::CheckpointPolicy> runtime_checkpoint_policy(
    const CheckpointPolicy& policy) {
  if (!policy.enabled()) return std::nullopt;
  // Initialized by position, soft before forced; a swap of the two byte counts would still
  // compile.
  return integrator::CheckpointPolicy{policy.soft_limit_bytes(), policy.forced_limit_bytes()};
}

}  // namespace tessoradb::app
