// `AutoSyncScheduler`: when a session's next automatic sync cycle is due,
// and how the cycles so far ended. Plain data with no clock, no thread and
// no I/O: it holds a remaining delay that its driver counts down
// (`advance`), and is told of local commits, conflicts and finished cycles.
// Its owner keeps it under one lock and calls one operation at a time; the
// cycle itself runs outside it.
//
// States: Manual and Unbound record only; Scheduled and Idle wait for their
// delay, Backoff for its retry delay; Synchronizing runs a cycle; Conflict
// and Failed wait for `conflict_resolved` or a new policy. A closed
// scheduler never changes state again.
//
// Yielding. A publication loses only to another client that published
// first, and the loser leaves nothing in the bucket; its next attempt must
// first replay what it has pending onto the winner's head. Two databases
// written without pause would so let one side win every time while the
// other's backlog, and with it its replay, grows. So a session that lost a
// publication (it knows another writer is active) waits a little longer
// after each of its next few won publications that leave commits behind: a
// randomised pause on top of the debounce, during which commits do not
// bring the cycle forward. A session that never lost yields too, now and
// then, since the writer it starves cannot tell it. While yields go
// unanswered (no publication lost since) the pause doubles up to a bound,
// for a loser whose backlog needs longer, and the yields of a session that
// never lost come more rarely. A session that lost also knows how long its
// own catch-up took, from the lost publication to the next won one (its
// replay and publication of the backlog, counted in the time its driver
// passes in): the other writer, written the same way, needs about as long,
// so a pause is never shorter than that, up to a bound that keeps this
// side's own publications within seconds. Yields only move the next
// automatic cycle: what is published, and in which order, is unchanged.
//
// Pacing. Yields alone cannot start the turns once a backlog formed: every
// commit a side makes while the other writer is active is one its next lost
// publication must replay, and a replay costs about what the commit did. A
// side whose backlog takes longer to replay than the other side waits
// between publications loses every attempt, while its backlog grows. So
// while another writer is known (a publication lost and not yet followed by
// a won one, or yields still owed after a loss) and the commits this side
// made since its last won publication pass a bound, each further commit is
// answered a little later, the more the further past the bound, up to a
// short limit: the backlog stays about as large as a fraction of a pause
// replays. The commit itself is durable before its pause begins, and
// nothing is refused; a writer that never lost, a manual or unbound
// scheduler, and reads are never paced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

// Timers in milliseconds. The defaults are the ones both public headers
// promise a host that sets none (the policy records' comments), so they are
// part of the interface rather than tuned here: no benchmark chose them, and
// changing one changes every host that relies on them.
struct SyncPolicy {
  // Wait after local commits before a cycle publishes them.
  std::uint64_t outbound_debounce_ms = 30;
  // Wait after a cycle that moved data.
  std::uint64_t active_pull_interval_ms = 200;
  // Wait after a cycle that found nothing to do.
  std::uint64_t idle_pull_interval_ms = 1000;
  // Retry delays after retryable failures: doubling from the first, capped.
  std::uint64_t retry_initial_ms = 250;
  std::uint64_t retry_max_ms = 30000;
  // No automatic cycles; the scheduler only records.
  bool manual = false;

  // Every interval from 1 to 86,400,000, idle at least active, maximum
  // retry at least initial retry; contract_violation naming the first
  // value that fails.
  static Result<SyncPolicy> configured(bool manual, std::uint64_t outbound_debounce_ms,
                                       std::uint64_t active_pull_interval_ms,
                                       std::uint64_t idle_pull_interval_ms,
                                       std::uint64_t retry_initial_ms, std::uint64_t retry_max_ms);

  bool operator==(const SyncPolicy&) const = default;
};

// Reported to hosts as the ordinal + 1.
enum class AutoSyncState : std::uint8_t {
  Manual = 0,
  Unbound = 1,
  Scheduled = 2,
  Synchronizing = 3,
  Idle = 4,
  Backoff = 5,
  Conflict = 6,
  Failed = 7,
  // The session closed; final.
  Closed = 8,
};

// How one cycle ended.
namespace auto_sync {
struct Published {
  // Another outbound cycle is wanted at once (after the debounce).
  bool more_pending = false;
};
struct Pulled {};
struct Unchanged {};
// The session was busy (an open transaction, another local operation).
struct Deferred {};
struct Retryable {
  std::string message;
  ErrorKind kind;
};
struct Conflict {
  std::string reason;
  std::optional<std::string> remote_revision;
};
struct Failed {
  std::string message;
  ErrorKind kind;
};
}  // namespace auto_sync

using AutoSyncCompletion =
    std::variant<auto_sync::Published, auto_sync::Pulled, auto_sync::Unchanged, auto_sync::Deferred,
                 auto_sync::Retryable, auto_sync::Conflict, auto_sync::Failed>;

struct AutoSyncStatus {
  bool delay_armed = false;
  std::uint64_t delay_ms = 0;
  std::optional<std::string> last_error_message;
  std::optional<std::string> conflict_revision;
  std::optional<std::string> conflict_reason;
  SyncPolicy policy;
  std::uint64_t cycles_started = 0;
  std::uint64_t published_cycles = 0;
  std::uint64_t pulled_cycles = 0;
  std::uint64_t unchanged_cycles = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t retryable_failures = 0;
  std::uint64_t failures = 0;
  std::uint32_t consecutive_retryable_failures = 0;
  AutoSyncState state = AutoSyncState::Unbound;
  std::optional<ErrorKind> last_error_kind;

  bool operator==(const AutoSyncStatus&) const = default;
};

class AutoSyncScheduler {
 public:
  // Unbound and not armed, with the default policy.
  AutoSyncScheduler();
  explicit AutoSyncScheduler(SyncPolicy policy);

  // Stores the policy and forgets errors and conflict; unless closed or in
  // a cycle, re-evaluates the mode (bound and automatic: due at once).
  void set_policy(const SyncPolicy& policy);
  // Counts the commit; when bound, automatic and waiting (not in a cycle,
  // backoff, conflict or failure), arms the debounce, or keeps an armed
  // delay that is shorter or a yield.
  void notify_local_commit();
  // A conflict a stepwise exchange found: recorded and disarmed until
  // resolved. Ignored when closed or manual.
  void observe_conflict(std::optional<std::string> remote_revision, std::string reason);
  // Leaves Backoff, Conflict or Failed by re-evaluating the mode; ignored
  // in other states.
  void conflict_resolved();
  // Ends the running cycle with how it ended; ignored outside a cycle. A
  // publication that leaves commits behind yields while a lost one is
  // recent (see Yielding above).
  void finish(AutoSyncCompletion completion);
  AutoSyncStatus status() const { return status_; }

  // --- For the driver, under the same lock.

  // Counts `elapsed_ms` off an armed delay (never below 0), and towards
  // the catch-up time after a lost publication, armed or not: the driver
  // passes in the time its cycles took as well.
  void advance(std::uint64_t elapsed_ms);
  // Whether a cycle is due: open, bound, automatic, armed, the delay run
  // down, and neither in a cycle nor waiting on a conflict or failure.
  bool cycle_due() const;
  // Begins a cycle when one is due; false otherwise.
  bool begin_cycle();

  // Set by the owner when an exchange is bound to the session or unbound
  // (the mode is re-evaluated by the next `set_policy`), and at close.
  void set_bound(bool bound) { bound_ = bound; }
  // Final: state Closed, nothing due.
  void close();

  AutoSyncState state() const noexcept { return status_.state; }
  // The armed delay, counted from the last `advance`; none while disarmed.
  std::optional<std::uint64_t> armed_delay_ms() const noexcept {
    if (!status_.delay_armed) return std::nullopt;
    return status_.delay_ms;
  }
  std::uint64_t local_commits() const noexcept { return local_commits_; }
  // How long to hold back the answer to the commit just counted (see
  // Pacing above); 0 when no pause is due.
  std::uint64_t commit_pace_ms() const noexcept;
  // Whether the armed delay is a yield to another writer.
  bool yielding() const noexcept { return yielding_; }
  // From the last lost publication to the won one after it; 0 before the
  // first such catch-up.
  std::uint64_t last_catch_up_ms() const noexcept { return last_catch_up_ms_; }
  // Reseeds the draw of yield lengths. Each scheduler is seeded from the
  // system at construction, so two clients never draw in lockstep.
  void seed_yields(std::uint64_t seed) noexcept { draw_state_ = seed; }

 private:
  void reevaluate_mode();
  void clear_errors();
  void arm(std::uint64_t delay_ms);
  void disarm();
  void record_conflict(std::optional<std::string> remote_revision, std::string reason);
  std::uint64_t retry_delay() const;
  // Arms the debounce and a drawn pause as a yield: one of the yields after
  // a lost publication, or a probe of a writer that never lost.
  void yield(std::uint64_t debounce, bool after_loss);

  // What `status` reports: delay_ms is 0 while not armed, and every counter
  // saturates.
  AutoSyncStatus status_;
  // Commits seen, and their number when the current or last cycle began;
  // both saturate.
  std::uint64_t local_commits_ = 0;
  std::uint64_t commits_at_cycle_start_ = 0;
  // Commits counted when the last cycle that published began: every later
  // one is still unpublished (saturating with the count).
  std::uint64_t commits_published_ = 0;
  bool bound_ = false;
  bool closed_ = false;
  // Won publications that will still yield since the last lost one, and
  // how many yields in a row the other writer has not answered.
  std::uint32_t yields_left_ = 0;
  std::uint32_t unanswered_yields_ = 0;
  // Publications that left commits behind since the last yield.
  std::uint32_t publications_since_yield_ = 0;
  // The armed delay is a yield: commits leave it alone.
  bool yielding_ = false;
  // Time passed in through `advance` (saturating); when the first lost
  // publication not yet followed by a won one was recorded; how long the
  // last catch-up took.
  std::uint64_t clock_ms_ = 0;
  std::optional<std::uint64_t> lost_at_ms_;
  std::uint64_t last_catch_up_ms_ = 0;
  std::uint64_t draw_state_;
};

}  // namespace tessoradb::runtime
