#include "interface/auto_sync/scheduler.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>

namespace tessoradb::runtime {
namespace {

// A day, the longest timer a policy may set: a host that wants fewer
// cycles than one a day wants manual synchronisation instead.
constexpr std::uint64_t kMaxIntervalMs = 86'400'000;

template <class T>
void saturating_increment(T& counter) {
  if (counter != std::numeric_limits<T>::max()) ++counter;
}

}  // namespace

Result<SyncPolicy> SyncPolicy::configured(bool manual, std::uint64_t outbound_debounce_ms,
                                          std::uint64_t active_pull_interval_ms,
                                          std::uint64_t idle_pull_interval_ms,
                                          std::uint64_t retry_initial_ms,
                                          std::uint64_t retry_max_ms) {
  const std::array<std::pair<std::string_view, std::uint64_t>, 5> intervals{{
      {"outbound debounce", outbound_debounce_ms},
      {"active pull interval", active_pull_interval_ms},
      {"idle pull interval", idle_pull_interval_ms},
      {"initial retry interval", retry_initial_ms},
      {"maximum retry interval", retry_max_ms},
  }};
  for (const auto& [name, value] : intervals) {
    if (value < 1 || value > kMaxIntervalMs) {
      return fail(ErrorKind::ContractViolation, "sync {} must be between 1 and {} milliseconds",
                  name, kMaxIntervalMs);
    }
  }
  if (idle_pull_interval_ms < active_pull_interval_ms) {
    return fail(ErrorKind::ContractViolation,
                "sync idle pull interval must be at least the active pull interval");
  }
  if (retry_max_ms < retry_initial_ms) {
    return fail(ErrorKind::ContractViolation,
                "sync maximum retry interval must be at least the initial retry interval");
  }
  return SyncPolicy{outbound_debounce_ms,  active_pull_interval_ms,
                    idle_pull_interval_ms, retry_initial_ms,
                    retry_max_ms,          manual};
}

void AutoSyncScheduler::set_policy(const SyncPolicy& policy) {
  status_.policy = policy;
  clear_errors();
  status_.conflict_revision.reset();
  status_.conflict_reason.reset();
  if (!closed_ && status_.state != AutoSyncState::Synchronizing) reevaluate_mode();
}

void AutoSyncScheduler::close() {
  closed_ = true;
  status_.state = AutoSyncState::Closed;
  disarm();
}

void AutoSyncScheduler::notify_local_commit() {
  saturating_increment(local_commits_);
  if (closed_ || !bound_ || status_.policy.manual) return;
  switch (status_.state) {
    case AutoSyncState::Synchronizing:
    case AutoSyncState::Backoff:
    case AutoSyncState::Conflict:
    case AutoSyncState::Failed: return;
    default: break;
  }
  status_.state = AutoSyncState::Scheduled;
  // A commit asks for a cycle within the debounce, never later than one
  // already due: the first commit after a deferral or shortly before an
  // idle pull must not postpone that cycle.
  arm(status_.delay_armed ? std::min(status_.delay_ms, status_.policy.outbound_debounce_ms)
                          : status_.policy.outbound_debounce_ms);
}

void AutoSyncScheduler::observe_conflict(std::optional<std::string> remote_revision,
                                         std::string reason) {
  if (closed_ || status_.policy.manual) return;
  record_conflict(std::move(remote_revision), std::move(reason));
}

void AutoSyncScheduler::record_conflict(std::optional<std::string> remote_revision,
                                        std::string reason) {
  saturating_increment(status_.conflicts);
  clear_errors();
  status_.conflict_revision = std::move(remote_revision);
  status_.conflict_reason = std::move(reason);
  status_.state = AutoSyncState::Conflict;
  disarm();
}

void AutoSyncScheduler::conflict_resolved() {
  if (status_.state != AutoSyncState::Backoff && status_.state != AutoSyncState::Conflict &&
      status_.state != AutoSyncState::Failed) {
    return;
  }
  clear_errors();
  status_.conflict_revision.reset();
  status_.conflict_reason.reset();
  reevaluate_mode();
}

void AutoSyncScheduler::finish(AutoSyncCompletion completion) {
  // A cycle that outlives the session's close changes nothing.
  if (closed_ || status_.state != AutoSyncState::Synchronizing) return;
  const bool new_commits = local_commits_ != commits_at_cycle_start_;
  const std::uint64_t debounce = status_.policy.outbound_debounce_ms;
  std::visit(
      [&](auto&& ended) {
        using Kind = std::decay_t<decltype(ended)>;
        if constexpr (std::is_same_v<Kind, auto_sync::Published>) {
          saturating_increment(status_.published_cycles);
          clear_errors();
          status_.state = AutoSyncState::Scheduled;
          arm(ended.more_pending || new_commits ? debounce
                                                : status_.policy.active_pull_interval_ms);
        } else if constexpr (std::is_same_v<Kind, auto_sync::Pulled>) {
          saturating_increment(status_.pulled_cycles);
          clear_errors();
          status_.state = AutoSyncState::Scheduled;
          arm(new_commits ? debounce : status_.policy.active_pull_interval_ms);
        } else if constexpr (std::is_same_v<Kind, auto_sync::Unchanged>) {
          saturating_increment(status_.unchanged_cycles);
          clear_errors();
          status_.state = new_commits ? AutoSyncState::Scheduled : AutoSyncState::Idle;
          arm(new_commits ? debounce : status_.policy.idle_pull_interval_ms);
        } else if constexpr (std::is_same_v<Kind, auto_sync::Deferred>) {
          status_.state = AutoSyncState::Scheduled;
          arm(debounce);
        } else if constexpr (std::is_same_v<Kind, auto_sync::Retryable>) {
          saturating_increment(status_.retryable_failures);
          saturating_increment(status_.consecutive_retryable_failures);
          status_.last_error_kind = ended.kind;
          status_.last_error_message = std::move(ended.message);
          status_.state = AutoSyncState::Backoff;
          arm(retry_delay());
        } else if constexpr (std::is_same_v<Kind, auto_sync::Conflict>) {
          observe_conflict(std::move(ended.remote_revision), std::move(ended.reason));
        } else {
          static_assert(std::is_same_v<Kind, auto_sync::Failed>);
          saturating_increment(status_.failures);
          status_.consecutive_retryable_failures = 0;
          status_.last_error_kind = ended.kind;
          status_.last_error_message = std::move(ended.message);
          status_.state = AutoSyncState::Failed;
          disarm();
        }
      },
      std::move(completion));
  // A manual or unbound scheduler ends every cycle in its own mode.
  if (!bound_ || status_.policy.manual) reevaluate_mode();
}

void AutoSyncScheduler::advance(std::uint64_t elapsed_ms) {
  if (!status_.delay_armed) return;
  status_.delay_ms = elapsed_ms >= status_.delay_ms ? 0 : status_.delay_ms - elapsed_ms;
}

bool AutoSyncScheduler::cycle_due() const {
  return !closed_ && bound_ && !status_.policy.manual && status_.delay_armed &&
         status_.delay_ms == 0 && status_.state != AutoSyncState::Synchronizing &&
         status_.state != AutoSyncState::Conflict && status_.state != AutoSyncState::Failed;
}

bool AutoSyncScheduler::begin_cycle() {
  if (!cycle_due()) return false;
  commits_at_cycle_start_ = local_commits_;
  disarm();
  status_.state = AutoSyncState::Synchronizing;
  saturating_increment(status_.cycles_started);
  return true;
}

void AutoSyncScheduler::reevaluate_mode() {
  if (closed_) return;
  if (!bound_ || status_.policy.manual) {
    status_.state = bound_ ? AutoSyncState::Manual : AutoSyncState::Unbound;
    disarm();
    return;
  }
  status_.state = AutoSyncState::Scheduled;
  arm(0);
}

void AutoSyncScheduler::clear_errors() {
  status_.consecutive_retryable_failures = 0;
  status_.last_error_kind.reset();
  status_.last_error_message.reset();
}

void AutoSyncScheduler::arm(std::uint64_t delay_ms) {
  status_.delay_armed = true;
  status_.delay_ms = delay_ms;
}

void AutoSyncScheduler::disarm() {
  status_.delay_armed = false;
  status_.delay_ms = 0;
}

std::uint64_t AutoSyncScheduler::retry_delay() const {
  // Doubling from the first retry; the exponent stops at 63 and the product
  // at the largest u64, so a long run of failures lands on the maximum.
  const std::uint32_t exponent =
      std::min<std::uint32_t>(status_.consecutive_retryable_failures - 1, 63);
  const std::uint64_t initial = status_.policy.retry_initial_ms;
  const std::uint64_t product = initial > (std::numeric_limits<std::uint64_t>::max() >> exponent)
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : initial << exponent;
  return std::min(status_.policy.retry_max_ms, product);
}

}  // namespace tessoradb::runtime
