#include "interface/auto_sync/scheduler.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <string_view>
#include <utility>

namespace tessoradb::runtime {
namespace {

// A day, the longest timer a policy may set: a host that wants fewer
// cycles than one a day wants manual synchronisation instead.
constexpr std::uint64_t kMaxIntervalMs = 86'400'000;

// How many won publications yield after a lost one. Enough for the other
// writer to miss several turns (a slow bucket, a long replay: each attempt
// it starts when the window is partly gone costs it a whole replay) before
// this side takes the view that it stopped writing; few enough that a writer
// met once costs a session at most some seconds of publication latency.
constexpr std::uint32_t kYieldingPublications = 10;
// A yield lasts one to two active pull intervals, doubled for each earlier
// yield the other writer left unanswered, at most this many times: at the
// default interval up to 3.2 to 6.4 s after a lost publication, the replay of
// some thousands of pending commits beside other work, and still inside the
// ten seconds a host may expect each writer to publish in. A writer that
// never lost doubles its probes' pauses only up to 1.6 to 3.2 s.
constexpr std::uint32_t kMaxYieldDoublings = 4;
constexpr std::uint32_t kMaxProbeDoublings = 3;
// A writer that never lost still yields after every this many publications
// in a row that left commits behind: the writer it starves cannot tell it
// so, as a loser leaves nothing in the bucket. Each unanswered yield doubles
// both the pause and the run of publications before the next, so a lone
// writer pays (in latency, never in what it publishes) one pause of one to
// two active pull intervals in eight publications at first and about one in
// sixty-four later, while a starved writer meets a longer window every few
// seconds.
constexpr std::uint32_t kPublicationsBetweenProbes = 8;

// The longest a pause is made by this side's own catch-up time: the other
// writer's backlog needs about as long, and together with the draw (up to
// twice this) and a publication the side that yields still publishes well
// within ten seconds.
constexpr std::uint64_t kLongestCatchUpPauseMs = 3'000;

// Pacing: the commits since the last won publication a contended side makes
// at full speed (some hundreds of one-row commits replay in a fraction of
// the shortest pause), how many further commits add a millisecond to each
// answer, and the longest answer is held back. The limit is short enough
// for a commit's answer to stay well within a tenth of a second, and long
// enough that two writers on a side slow to about a hundred commits a
// second, which a replay outruns many times over.
constexpr std::uint64_t kUnpacedBacklog = 200;
constexpr std::uint64_t kCommitsPerPaceMs = 10;
constexpr std::uint64_t kLongestCommitPaceMs = 20;

std::uint32_t doublings(std::uint32_t unanswered_yields, bool after_loss) {
  return std::min(unanswered_yields, after_loss ? kMaxYieldDoublings : kMaxProbeDoublings);
}

std::uint64_t system_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// splitmix64: a fast, well-mixed draw from a 64-bit state.
std::uint64_t next_draw(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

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

AutoSyncScheduler::AutoSyncScheduler() : draw_state_(system_seed()) {}

AutoSyncScheduler::AutoSyncScheduler(SyncPolicy policy) : draw_state_(system_seed()) {
  status_.policy = policy;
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
  if (yielding_) return;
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
  // A run of lost publications is one catch-up, timed from its first.
  if (!lost_at_ms_) lost_at_ms_ = clock_ms_;
  // Another writer published: yield after the next few wins, from the
  // shortest pause again.
  yields_left_ = kYieldingPublications;
  unanswered_yields_ = 0;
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
          commits_published_ = commits_at_cycle_start_;
          if (lost_at_ms_) {
            last_catch_up_ms_ = clock_ms_ - *std::exchange(lost_at_ms_, std::nullopt);
          }
          clear_errors();
          status_.state = AutoSyncState::Scheduled;
          if (!ended.more_pending && !new_commits) {
            arm(status_.policy.active_pull_interval_ms);
          } else if (yields_left_ != 0) {
            --yields_left_;
            yield(debounce, true);
          } else if (++publications_since_yield_ >= kPublicationsBetweenProbes
                                                       << doublings(unanswered_yields_, false)) {
            yield(debounce, false);
          } else {
            arm(debounce);
          }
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
  clock_ms_ = elapsed_ms > std::numeric_limits<std::uint64_t>::max() - clock_ms_
                  ? std::numeric_limits<std::uint64_t>::max()
                  : clock_ms_ + elapsed_ms;
  if (!status_.delay_armed) return;
  status_.delay_ms = elapsed_ms >= status_.delay_ms ? 0 : status_.delay_ms - elapsed_ms;
}

std::uint64_t AutoSyncScheduler::commit_pace_ms() const noexcept {
  if (closed_ || !bound_ || status_.policy.manual) return 0;
  const bool contended = lost_at_ms_.has_value() || yields_left_ != 0;
  const std::uint64_t unpublished = local_commits_ - commits_published_;
  if (!contended || unpublished <= kUnpacedBacklog) return 0;
  return std::min(kLongestCommitPaceMs, 1 + (unpublished - kUnpacedBacklog) / kCommitsPerPaceMs);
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
  if (yielding_) publications_since_yield_ = 0;
  yielding_ = false;
  status_.delay_armed = true;
  status_.delay_ms = delay_ms;
}

void AutoSyncScheduler::disarm() {
  if (yielding_) publications_since_yield_ = 0;
  yielding_ = false;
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

void AutoSyncScheduler::yield(std::uint64_t debounce, bool after_loss) {
  // Policy intervals are at most a day, so neither the doubling nor the
  // draw's range can overflow.
  const std::uint64_t doubled = status_.policy.active_pull_interval_ms
                                << doublings(unanswered_yields_, after_loss);
  const std::uint64_t shortest =
      std::max(doubled, std::min(last_catch_up_ms_, kLongestCatchUpPauseMs));
  arm(debounce + shortest + next_draw(draw_state_) % (shortest + 1));
  saturating_increment(unanswered_yields_);
  yielding_ = true;
}

}  // namespace tessoradb::runtime
