/*
 * Decides when the next sync cycle is due, as a state machine with one countdown; it runs no cycle
 * and reads no clock itself. The caller reports passing time to `advance`, starts a due cycle with
 * `begin_cycle` and hands its result to `finish`, which picks the next state and delay. Local
 * commits can shorten the countdown. A conflict or a final failure stops it, until
 * `conflict_resolved` or a new policy sets the mode afresh.
 */
#include "runtime/sync/auto_sync.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>

namespace tessoradb::runtime {
namespace {

// One day in milliseconds, the ceiling for all five intervals.
constexpr std::uint64_t kMaxIntervalMs = 86'400'000;

template <class T>
void saturating_increment(T& counter) {
  // Stopping at the maximum matters beyond the statistics: `retry_delay` subtracts 1 from a
  // counter that must not wrap to 0.
  if (counter != std::numeric_limits<T>::max()) ++counter;
}

}  // namespace

// The intervals are checked even when `manual` is set. Ranges come before the two orderings, so
// the first interval out of range, in the order of the table, decides the message.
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
  // Equal intervals pass; only an idle pull more frequent than the active one is refused.
  if (idle_pull_interval_ms < active_pull_interval_ms) {
    return fail(ErrorKind::ContractViolation,
                "sync idle pull interval must be at least the active pull interval");
  }
  if (retry_max_ms < retry_initial_ms) {
    return fail(ErrorKind::ContractViolation,
                "sync maximum retry interval must be at least the initial retry interval");
  }
  // Filled by position: `manual` is the first parameter but the last field.
  return SyncPolicy{outbound_debounce_ms,  active_pull_interval_ms,
                    idle_pull_interval_ms, retry_initial_ms,
                    retry_max_ms,          manual};
}

// Drops errors and any recorded conflict, then starts over in the mode the new policy asks for.
// During a cycle the state stays Synchronizing, since `finish` ignores a completion in any other
// state; that completion is then scheduled by the new policy.
void AutoSyncScheduler::set_policy(const SyncPolicy& policy) {
  policy_ = policy;
  clear_errors();
  conflict_revision_.reset();
  conflict_reason_.reset();
  if (!closed_ && state_ != AutoSyncState::Synchronizing) reevaluate_mode();
}

void AutoSyncScheduler::notify_local_commit() {
  // Counted before the early returns, so that `finish` can tell that a commit arrived during its
  // cycle.
  saturating_increment(local_commits_);
  if (closed_ || !bound_ || policy_.manual) return;
  switch (state_) {
    // A running cycle leaves the commit to `finish`, a backoff keeps its retry delay, and a
    // conflict or failure is not lifted by new commits.
    case AutoSyncState::Synchronizing:
    case AutoSyncState::Backoff:
    case AutoSyncState::Conflict:
    case AutoSyncState::Failed: return;
    default: break;
  }
  state_ = AutoSyncState::Scheduled;
  // A commit asks for a cycle within the debounce, never later than one
  // already due: the first commit after a deferral or shortly before an
  // idle pull must not postpone that cycle.
  arm(delay_armed_ ? std::min(delay_ms_, policy_.outbound_debounce_ms)
                   : policy_.outbound_debounce_ms);
}

void AutoSyncScheduler::observe_conflict(std::optional<std::string> remote_revision,
                                         std::string reason) {
  if (closed_ || policy_.manual) return;
  record_conflict(std::move(remote_revision), std::move(reason));
}

// Replaces an earlier conflict and ends any retry series. With the countdown disarmed, passing
// time alone cannot start another cycle.
void AutoSyncScheduler::record_conflict(std::optional<std::string> remote_revision,
                                        std::string reason) {
  saturating_increment(conflicts_);
  clear_errors();
  conflict_revision_ = std::move(remote_revision);
  conflict_reason_ = std::move(reason);
  state_ = AutoSyncState::Conflict;
  disarm();
}

// Leaves the other states alone, so a running cycle is not interrupted and a scheduled one is not
// moved. It also ends a backoff or a failure, making a cycle due at once if the scheduler is open,
// bound and not manual.
void AutoSyncScheduler::conflict_resolved() {
  if (state_ != AutoSyncState::Backoff && state_ != AutoSyncState::Conflict &&
      state_ != AutoSyncState::Failed) {
    return;
  }
  clear_errors();
  conflict_revision_.reset();
  conflict_reason_.reset();
  reevaluate_mode();
}

void AutoSyncScheduler::finish(AutoSyncCompletion completion) {
  // A cycle that outlives the session's close changes nothing.
  if (closed_ || state_ != AutoSyncState::Synchronizing) return;
  // Commits made after `begin_cycle` may have missed the cycle's work, so they are followed up
  // after the debounce instead of a whole pull interval.
  const bool new_commits = local_commits_ != commits_at_cycle_start_;
  const std::uint64_t debounce = policy_.outbound_debounce_ms;
  std::visit(
      [&](auto&& ended) {
        using Kind = std::decay_t<decltype(ended)>;
        if constexpr (std::is_same_v<Kind, auto_sync::Published>) {
          saturating_increment(published_cycles_);
          clear_errors();
          state_ = AutoSyncState::Scheduled;
          arm(ended.more_pending || new_commits ? debounce : policy_.active_pull_interval_ms);
        } else if constexpr (std::is_same_v<Kind, auto_sync::Pulled>) {
          saturating_increment(pulled_cycles_);
          clear_errors();
          state_ = AutoSyncState::Scheduled;
          arm(new_commits ? debounce : policy_.active_pull_interval_ms);
        } else if constexpr (std::is_same_v<Kind, auto_sync::Unchanged>) {
          saturating_increment(unchanged_cycles_);
          clear_errors();
          // Only a cycle that found nothing, with no commit meanwhile, moves to the longer idle
          // interval.
          state_ = new_commits ? AutoSyncState::Scheduled : AutoSyncState::Idle;
          arm(new_commits ? debounce : policy_.idle_pull_interval_ms);
        } else if constexpr (std::is_same_v<Kind, auto_sync::Deferred>) {
          // Keeps the errors and the retry count, so a deferral between two retryable failures
          // does not restart the doubling.
          state_ = AutoSyncState::Scheduled;
          arm(debounce);
        } else if constexpr (std::is_same_v<Kind, auto_sync::Retryable>) {
          saturating_increment(retryable_failures_);
          // Must come before `retry_delay`, which expects a count of at least 1.
          saturating_increment(consecutive_retryable_failures_);
          last_error_kind_ = ended.kind;
          last_error_message_ = std::move(ended.message);
          state_ = AutoSyncState::Backoff;
          arm(retry_delay());
        } else if constexpr (std::is_same_v<Kind, auto_sync::Conflict>) {
          observe_conflict(std::move(ended.remote_revision), std::move(ended.reason));
        } else {
          // A new kind of completion fails to compile here until it gets a branch of its own.
          static_assert(std::is_same_v<Kind, auto_sync::Failed>);
          saturating_increment(failures_);
          consecutive_retryable_failures_ = 0;
          last_error_kind_ = ended.kind;
          last_error_message_ = std::move(ended.message);
          state_ = AutoSyncState::Failed;
          disarm();
        }
      },
      std::move(completion));
  // A manual or unbound scheduler ends every cycle in its own mode.
  if (!bound_ || policy_.manual) reevaluate_mode();
}

// A copy of the present state, filled by position, so the order must match the fields of
// `AutoSyncStatus`.
AutoSyncStatus AutoSyncScheduler::status() const {
  return AutoSyncStatus{delay_armed_,
                        delay_ms_,
                        last_error_message_,
                        conflict_revision_,
                        conflict_reason_,
                        policy_,
                        cycles_started_,
                        published_cycles_,
                        pulled_cycles_,
                        unchanged_cycles_,
                        conflicts_,
                        retryable_failures_,
                        failures_,
                        consecutive_retryable_failures_,
                        state_,
                        last_error_kind_};
}

void AutoSyncScheduler::advance(std::uint64_t elapsed_ms) {
  // Stops at 0 rather than wrapping: 300 ms left and 500 elapsed give 0. A disarmed countdown
  // ignores time.
  if (delay_armed_) delay_ms_ = elapsed_ms >= delay_ms_ ? 0 : delay_ms_ - elapsed_ms;
}

// Idle and Backoff count as ready too, so idle pulls and retries start the same way as scheduled
// cycles.
bool AutoSyncScheduler::cycle_due() const {
  return !closed_ && bound_ && !policy_.manual && delay_armed_ && delay_ms_ == 0 &&
         state_ != AutoSyncState::Synchronizing && state_ != AutoSyncState::Conflict &&
         state_ != AutoSyncState::Failed;
}

bool AutoSyncScheduler::begin_cycle() {
  if (!cycle_due()) return false;
  // The mark that `finish` compares with to find commits made during the cycle.
  commits_at_cycle_start_ = local_commits_;
  disarm();
  state_ = AutoSyncState::Synchronizing;
  saturating_increment(cycles_started_);
  return true;
}

void AutoSyncScheduler::reevaluate_mode() {
  if (closed_) return;
  if (!bound_ || policy_.manual) {
    state_ = bound_ ? AutoSyncState::Manual : AutoSyncState::Unbound;
    disarm();
    return;
  }
  state_ = AutoSyncState::Scheduled;
  // Zero makes the cycle due at once, with no call to `advance` needed.
  arm(0);
}

void AutoSyncScheduler::clear_errors() {
  consecutive_retryable_failures_ = 0;
  last_error_kind_.reset();
  last_error_message_.reset();
}

void AutoSyncScheduler::arm(std::uint64_t delay_ms) {
  delay_armed_ = true;
  delay_ms_ = delay_ms;
}

void AutoSyncScheduler::disarm() {
  delay_armed_ = false;
  delay_ms_ = 0;
}

// Needs at least one consecutive failure. With 1000 ms initial and 60000 maximum, failures 1, 2
// and 3 wait 1000, 2000 and 4000 ms; the seventh would be 64000 and is cut to 60000.
std::uint64_t AutoSyncScheduler::retry_delay() const {
  // Doubling from the first retry; the exponent stops at 63 and the product
  // at the largest u64, so a long run of failures lands on the maximum.
  const std::uint32_t exponent = std::min<std::uint32_t>(consecutive_retryable_failures_ - 1, 63);
  const std::uint64_t initial = policy_.retry_initial_ms;
  // Compared by shifting the limit right, because the overflow could no longer be seen after
  // shifting `initial` left.
  const std::uint64_t product = initial > (std::numeric_limits<std::uint64_t>::max() >> exponent)
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : initial << exponent;
  return std::min(policy_.retry_max_ms, product);
}

}  // namespace tessoradb::runtime
