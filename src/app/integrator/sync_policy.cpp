/*
 * Checks the five intervals of an automatic-sync policy, prints the policy and packs it into the
 * versioned record the runtime reads. Packing copies the values without checking them, so the
 * limits hold in a record only if validation accepted the policy beforehand.
 */
#include "app/integrator/sync_policy.hpp"

#include <array>
#include <utility>

#include "app/integrator/sync_errors.hpp"
#include "runtime/domain/message_format.hpp"

namespace tessoradb::app::integrator {

namespace sync_policy_file {
namespace {
constexpr std::uint64_t kLongestIntervalMs = 86'400'000;  // one day
}  // namespace
}  // namespace sync_policy_file

std::string_view sync_mode_name(SyncMode mode) noexcept {
  return mode == SyncMode::Automatic ? "Automatic" : "Manual";
}

Result<SyncPolicy> SyncPolicy::validate(const SyncPolicy& policy) {
  // The order of this table decides which label is reported when several intervals are out of
  // range.
  const std::array<std::pair<std::uint64_t, std::string_view>, 5> intervals{{
      {policy.outbound_debounce_ms, "outbound debounce"},
      {policy.active_pull_interval_ms, "active pull interval"},
      {policy.idle_pull_interval_ms, "idle pull interval"},
      {policy.retry_initial_ms, "initial retry interval"},
      {policy.retry_max_ms, "maximum retry interval"},
  }};
  for (const auto& [value, label] : intervals) {
    // Both ends are inclusive: 0 is refused, 86'400'000 passes and 86'400'001 is refused.
    if (value < 1 || value > sync_policy_file::kLongestIntervalMs) {
      return std::unexpected(sync_errors::policy_interval_out_of_range(label));
    }
  }
  // Equal intervals pass, so a policy may pull at one steady pace.
  if (policy.idle_pull_interval_ms < policy.active_pull_interval_ms) {
    return std::unexpected(sync_errors::policy_idle_below_active());
  }
  if (policy.retry_max_ms < policy.retry_initial_ms) {
    return std::unexpected(sync_errors::policy_retry_max_below_initial());
  }
  return policy;
}

std::string SyncPolicy::debug_form() const {
  return runtime::format_message(
      "SyncPolicy { mode: {}, outbound_debounce_ms: {}, active_pull_interval_ms: {}, "
      "idle_pull_interval_ms: {}, retry_initial_ms: {}, retry_max_ms: {} }",
      sync_mode_name(mode), outbound_debounce_ms, active_pull_interval_ms, idle_pull_interval_ms,
      retry_initial_ms, retry_max_ms);
}

TessoraDbRuntimeSyncPolicyV1 sync_policy_record(const SyncPolicy& policy) noexcept {
  // Zero-initialised, so a field not assigned below reaches the runtime as zero.
  TessoraDbRuntimeSyncPolicyV1 record{};
  record.size = sizeof(TessoraDbRuntimeSyncPolicyV1);
  record.version = 1;
  // Automatic (0) travels as 1 and Manual (1) as 2; the status decoder reads the mode back by the
  // same numbering.
  record.mode = static_cast<std::uint32_t>(policy.mode) + 1;
  record.outbound_debounce_ms = policy.outbound_debounce_ms;
  record.active_pull_interval_ms = policy.active_pull_interval_ms;
  record.idle_pull_interval_ms = policy.idle_pull_interval_ms;
  record.retry_initial_ms = policy.retry_initial_ms;
  record.retry_max_ms = policy.retry_max_ms;
  return record;
}

}  // namespace tessoradb::app::integrator
