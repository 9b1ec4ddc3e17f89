/*
 * Turns the client's option structs into the versioned records the runtime's C interface takes.
 * Each builder starts from a zeroed record, stamps its size and version, then fills in fields and
 * flag bits, so whatever is not set reads as 0. The attachment and prefetch builders may refuse
 * their input and then return an error in place of a record. The open builder cannot fail: it
 * fills absent sizes with defaults and points into the caller's strings.
 */
#include "app/integrator/session_options.hpp"

#include <algorithm>
#include <utility>

#include "app/integrator/session_errors.hpp"

namespace tessoradb::app::integrator {

namespace {

constexpr std::uint64_t default_local_budget_bytes = 1'073'741'824;
constexpr std::uint64_t default_minimum_local_budget_bytes = 10'485'760;
constexpr std::uint64_t default_quarantine_diagnostics_limit = 100;
constexpr std::uint64_t default_local_compaction_bytes = 268'435'456;

// Independent bits, or-ed together into the record's flags: a statement trace with an adaptive
// starting limit gives 1 | 4 = 5.
constexpr std::uint32_t prefetch_statement_trace = 1u << 0;
constexpr std::uint32_t prefetch_background = 1u << 1;
constexpr std::uint32_t prefetch_adaptive_start = 1u << 2;

// An empty text travels as a null pointer, never as a dangling one.
const char* text_data(const std::string& text) noexcept {
  // `data()` of an empty string is not null, so the empty case needs its own branch; the length
  // sent beside it is then 0.
  return text.empty() ? nullptr : text.data();
}

}  // namespace

Result<TessoraDbRuntimeAttachmentOptionsV1> attachment_options_record(
    WalValidation validation, const std::optional<CheckpointPolicy>& checkpoint) {
  TessoraDbRuntimeAttachmentOptionsV1 record{};
  record.size = sizeof record;
  record.version = 1;
  // The record counts from 1 and the enum from 0 (`TrustSqlite` 0 becomes 1, `Strict` 1 becomes
  // 2), so a plain cast would send the wrong value.
  record.wal_validation = validation == WalValidation::Strict ? 2 : 1;
  if (checkpoint) {
    if (checkpoint->soft_limit_bytes == 0) {
      return std::unexpected(session_errors::checkpoint_soft_limit_zero());
    }
    if (checkpoint->forced_limit_bytes < checkpoint->soft_limit_bytes) {
      return std::unexpected(session_errors::checkpoint_forced_below_soft());
    }
    // Set together with both limits; without a policy the flag and the limits all stay 0.
    record.flags = 1;
    record.soft_limit_bytes = checkpoint->soft_limit_bytes;
    record.forced_limit_bytes = checkpoint->forced_limit_bytes;
  }
  return record;
}

Result<TessoraDbRuntimePrefetchOptionsV1> prefetch_options_record(
    const PrefetchSettings& settings) {
  TessoraDbRuntimePrefetchOptionsV1 record{};
  record.size = sizeof record;
  record.version = 1;
  if (settings.statement_trace_enabled) record.flags |= prefetch_statement_trace;
  if (settings.background_enabled) record.flags |= prefetch_background;
  // A leftover target is refused, not ignored. The reverse, an enabled prefetcher with target 0,
  // passes here.
  if (!settings.background_enabled && settings.background_target_bytes != 0) {
    return std::unexpected(session_errors::disabled_background_prefetch_target());
  }
  if (const auto* fixed = std::get_if<FixedConcurrencyPolicy>(&settings.concurrency)) {
    // The policy's own check runs again on the limit as it stands now, and only the checked value
    // reaches the record.
    auto checked = FixedConcurrencyPolicy::create(fixed->limit);
    if (!checked) return std::unexpected(std::move(checked.error()));
    record.kind = 1;
    record.fixed_limit = checked->limit;
  } else {
    // Relies on the variant having just two alternatives: were a third one added and held, this
    // `get` would throw.
    auto adaptive = std::get<AdaptiveConcurrencyPolicy>(settings.concurrency).validate();
    if (!adaptive) return std::unexpected(std::move(adaptive.error()));
    record.kind = 2;
    record.adaptive_minimum = adaptive->minimum;
    record.adaptive_middle = adaptive->middle;
    record.adaptive_maximum = adaptive->maximum;
    record.adaptive_sample_window = adaptive->window;
    // The flag tells a chosen starting limit from an absent one, whose field stays 0.
    if (adaptive->start) {
      record.adaptive_starting_limit = *adaptive->start;
      record.flags |= prefetch_adaptive_start;
    }
  }
  record.background_target_bytes = settings.background_target_bytes;
  record.memory_budget_bytes = settings.memory_budget_bytes;
  record.concurrency = settings.absolute_concurrency;
  record.pending_page_maximum = settings.pending_page_maximum;
  // Trace settings without the trace are dropped silently, unlike the background target: 8 trace
  // pages with the trace off go out as 0.
  if (settings.statement_trace_enabled) {
    record.trace_read_ahead = settings.trace_readahead;
    record.trace_remembered_statements = settings.trace_statements;
    record.trace_pages_per_trace = settings.trace_pages;
  }
  return record;
}

TessoraDbRuntimeOpenOptionsV1 open_options_record(const SessionOptions& options,
                                                  const std::string& root,
                                                  const std::string& client_identity,
                                                  const std::string& database_path) noexcept {
  TessoraDbRuntimeOpenOptionsV1 record{};
  record.size = sizeof record;
  record.version = 1;
  record.root_data = text_data(root);
  record.root_length = root.size();
  record.client_id_data = text_data(client_identity);
  record.client_id_length = client_identity.size();
  record.database_path_data = text_data(database_path);
  record.database_path_length = database_path.size();
  // Only an absent option takes the default; an explicit 0 is passed on as 0, here and in the
  // three sizes below.
  record.local_budget_bytes = options.local_budget_bytes.value_or(default_local_budget_bytes);
  record.minimum_local_budget_bytes =
      options.minimum_local_budget_bytes.value_or(default_minimum_local_budget_bytes);
  // The quarantine diagnostics limit travels in the field named `branch_parameter`.
  record.branch_parameter =
      options.quarantine_diagnostics_limit.value_or(default_quarantine_diagnostics_limit);
  record.local_compaction_bytes =
      options.local_compaction_bytes.value_or(default_local_compaction_bytes);
  // Numbered from 1 as well: `RollbackV1` is sent as 1, `WalExclusiveV1` as 2.
  record.engine_profile = options.engine_profile == EngineProfile::RollbackV1 ? 1 : 2;
  if (options.encryption_key) {
    // The flag and the key go in together. The bytes are copied, so the record does not point into
    // `options` for them as it does for the three texts.
    record.flags = 1;
    std::copy(options.encryption_key->begin(), options.encryption_key->end(),
              record.encryption_key);
  }
  return record;
}

}  // namespace tessoradb::app::integrator
