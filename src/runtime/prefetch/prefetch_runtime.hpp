// `PrefetchCoordinator`: the decision layer of one sparse session's
// prefetch. It owns the scheduler and both selection policies and turns the
// session's events (a statement begins, reads, ends; the base is bound to a
// pinned revision; the foreground is entered or left; a transfer completes;
// a background wave is sealed and its installation reported back) into
// scheduler requests. Every operation that may create work returns the
// transfers that became dispatchable; the runtime that owns the coordinator
// performs them. No I/O, threads or locks: the owner calls it under its own.
//
// Background state (tags fixed; `status` reports 8 whenever closed):
//   0 no background policy       5 nothing to fetch within the limits
//   1 idle                       6 an installation left pages out
//   2 wave in flight             7 failed
//   3 wave sealed, installing    8 closed
//   4 paused by the foreground
// A wave runs 1 -> 2 -> 1 -> 3 -> 1, 4 or 6 (applied), or 7. Scheduling is
// blocked in 3, 6, 7 and 8; 6 and 7 survive entering the foreground; a new
// binding starts again from 0, 1 or 4. The statement epoch advances at each
// end of statement and binding, the background epoch at each binding,
// foreground entry, stop and failed resolution, so work of an ended
// statement or an interrupted wave is recognised as stale.
//
// Once closed, `begin_statement`, `observe_page`, `bind_generation`,
// `demand`, `seal_background_wave` and the two install applications fail
// with contract_violation; `end_statement` and `leave_foreground` succeed
// without effect; the other events do nothing; `complete` still reaches the
// scheduler. Selection-policy failures (errors and exceptions) never fail a
// call: they count in `policy_failures` and propose nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "runtime/branch/branch_access_operations.hpp"
#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/pinned_revision_read.hpp"
#include "runtime/prefetch/prefetch_install.hpp"
#include "runtime/prefetch/prefetch_options.hpp"
#include "runtime/prefetch/prefetch_scheduler.hpp"
#include "runtime/prefetch/selection_policy.hpp"
#include "runtime/prefetch/statement_hint.hpp"
#include "runtime/remote/prepared_piece_read.hpp"

namespace tessoradb::runtime {

// One remote read to perform, and the scheduler's request it answers.
struct PreparedPrefetchTransfer {
  PreparedPieceRead read;
  ScheduledTransfer transfer;
};
using PreparedTransfers = std::vector<PreparedPrefetchTransfer>;

enum class BackgroundState : std::uint8_t {
  NoPolicy = 0,
  Idle = 1,
  InFlight = 2,
  Sealed = 3,
  Paused = 4,
  NothingToFetch = 5,
  LeftOut = 6,
  Failed = 7,
  Closed = 8,
};

// What the session reports of its prefetch: the scheduler's first five
// values, the background cap in bytes, its sixteen counters and the state.
struct PrefetchStatus {
  std::uint64_t limit = 0;
  std::uint64_t active = 0;
  std::uint64_t queued = 0;
  std::uint64_t ready_pieces = 0;
  std::uint64_t ready_bytes = 0;
  // 2^64 - 1 when the cap exceeds 2^48 - 1 pages.
  std::uint64_t background_cap_bytes = 0;
  SchedulerCounters counters;
  BackgroundState state = BackgroundState::NoPolicy;

  bool operator==(const PrefetchStatus&) const = default;
};

struct DemandOutcome {
  struct Ready {
    Bytes bytes;
  };
  // No request can be made now: wait for a completion and ask again.
  struct Wait {};
  struct Dispatch {
    PreparedPieceRead read;
    RequestToken token = 0;
    DemandJoin join = DemandJoin::New;
    PreparedTransfers transfers;
  };
  std::variant<Ready, Wait, Dispatch> value;
};

struct CoordinatedCompletion {
  CompletedTransfer completed;
  PreparedTransfers transfers;
};

struct AppliedBackgroundInstall {
  bool applied = false;
  PreparedTransfers transfers;
};

class PrefetchCoordinator {
 public:
  // The scheduler's failure when the options' limits are refused.
  static Result<PrefetchCoordinator> create(PrefetchOptions options);

  PrefetchCoordinator(PrefetchCoordinator&&) noexcept = default;
  PrefetchCoordinator& operator=(PrefetchCoordinator&&) noexcept = default;

  Result<PreparedTransfers> begin_statement(const StatementHint& hint);
  // A page the running statement read; `demand` as the observation says.
  Result<PreparedTransfers> observe_page(std::uint64_t page_index, bool demand);
  // A page the running statement demanded and received, observed as by
  // `observe_page`, except that the read-ahead window the statement policy
  // proposes is submitted only once the statement shows that it reads on:
  // the page follows the statement's previous demanded page, or
  // `speculated` (the demand found the page already asked for by
  // prefetch). A lookup that descends a tree jumps between pages, and
  // fetching eight pages after each would multiply what it reads.
  Result<PreparedTransfers> observe_demanded_page(std::uint64_t page_index, bool speculated);
  // With the branch's residency when the caller has it, and the stamp the
  // branch gave that residency (0 for none).
  Result<void> end_statement(std::optional<ResidentBase> residency,
                             std::uint64_t residency_stamp = 0);
  // Binds the pinned revision of the branch's base; `local_budget` is the
  // branch's piece budget in bytes.
  Result<PreparedTransfers> bind_generation(PinnedRevisionRead pinned, std::set<Digest> resident,
                                            std::uint64_t local_budget);
  // Pinning the base's revision failed.
  void fail_resolution();
  void enter_foreground();
  Result<PreparedTransfers> leave_foreground();

  // A pinned read is bound and holds `digest` at `page_index`.
  bool pinned_holds(std::uint64_t page_index, const Digest& digest) const;
  Result<DemandOutcome> demand(std::uint64_t page_index, const Digest& digest);
  Result<CoordinatedCompletion> complete(const ScheduledTransfer& transfer, Result<Bytes> result,
                                         std::uint64_t elapsed_ns);

  // The finished wave as a sealed batch, now pending installation; nothing
  // when no wave is finished or one is already pending.
  Result<std::optional<SharedPrefetchInstallBatch>> seal_background_wave(std::uint64_t runtime_id);
  // Verdicts on the pending background install; whether it matched.
  bool accept_background_install(const PrefetchInstallGeneration& generation);
  bool reject_background_install(const PrefetchInstallGeneration& generation);
  bool fail_background_install(const PrefetchInstallGeneration& generation);
  Result<AppliedBackgroundInstall> apply_background_install(const PrefetchInstallReport& report);
  Result<PreparedTransfers> apply_demand_install(const PrefetchInstallReport& report,
                                                 bool leave_foreground);
  void fail_demand_install();

  PrefetchStatus status() const;
  // Once; later calls do nothing.
  void close();

  bool is_closed() const noexcept { return closed_; }
  const std::optional<PinnedRevisionRead>& pinned_read() const noexcept { return pinned_; }
  // The generation a background batch sealed now would carry; none while
  // no generation is bound.
  std::optional<PrefetchInstallGeneration> current_install_generation(
      std::uint64_t runtime_id) const;
  const PrefetchScheduler& scheduler() const noexcept { return scheduler_; }
  std::uint64_t background_page_cap() const noexcept { return background_cap_; }
  // The stamp of the residency the last `end_statement` brought, while
  // nothing has replaced the scheduler's resident set since; 0 otherwise. A
  // caller holding the same stamp need not read the residency again.
  std::uint64_t residency_stamp() const noexcept { return residency_stamp_; }

  // Moves the install sequence on, to reach its exhaustion in tests.
  void skip_install_sequence_for_testing(std::uint64_t sequence) { install_sequence_ = sequence; }

 private:
  struct PendingBackgroundInstall {
    PrefetchInstallGeneration generation;
    WeakPrefetchInstallBatch batch;
    std::uint64_t page_count = 0;
    bool accepted = false;
  };

  PrefetchCoordinator(PrefetchScheduler scheduler, PrefetchOptions::Parts parts);

  Result<PreparedTransfers> observe(std::uint64_t page_index, bool demand, bool read_ahead);
  Result<PreparedTransfers> submit_candidates(const std::vector<std::uint64_t>& candidates,
                                              FetchPriority priority, std::uint64_t epoch,
                                              bool deduplicate);
  Result<PreparedTransfers> drain_dispatches();
  Result<PreparedTransfers> schedule_background();
  void stop_background(BackgroundState state, bool count_as_failure);
  void cancel_queued_speculative();
  void forget_tokens(const std::vector<CancelledRequest>& cancelled);
  void forget_all_tokens(const std::vector<CancelledRequest>& cancelled);
  void drop_pending_install();
  void reset_policies();
  void count_policy_failure();

  PrefetchScheduler scheduler_;
  std::optional<StatementHint> current_statement_;
  // The page the current statement last demanded; none before its first.
  std::optional<std::uint64_t> last_demanded_;
  std::unique_ptr<StatementPrefetchPolicy> statement_policy_;
  std::unique_ptr<BackgroundFetchPolicy> background_policy_;
  std::uint64_t background_target_bytes_;
  std::uint64_t memory_budget_bytes_;
  std::optional<PinnedRevisionRead> pinned_;
  std::uint64_t background_cap_ = 0;  // pages; 0 while nothing is bound
  std::uint64_t residency_stamp_ = 0;
  // Invariants: prepared_ holds a read for every queued request this
  // coordinator created; the two epoch maps name requests submitted for a
  // statement or a wave; a non-empty background map is a wave in flight.
  std::map<RequestToken, PreparedPieceRead> prepared_;
  std::map<RequestToken, std::uint64_t> statement_requests_;
  std::map<RequestToken, std::uint64_t> background_requests_;
  std::uint64_t statement_epoch_ = 0;
  std::uint64_t background_epoch_ = 0;
  std::uint64_t install_sequence_ = 0;
  std::optional<PendingBackgroundInstall> pending_install_;
  bool background_failed_ = false;
  bool foreground_ = false;
  bool closed_ = false;
  BackgroundState state_ = BackgroundState::NoPolicy;
};

}  // namespace tessoradb::runtime
