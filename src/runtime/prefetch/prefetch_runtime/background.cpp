// Binding generations, background waves, the foreground and installations.
#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "runtime/domain/page_size.hpp"
#include "runtime/prefetch/prefetch_errors.hpp"
#include "runtime/prefetch/prefetch_runtime.hpp"
#include "runtime/prefetch/prefetch_runtime/policy_calls.hpp"
#include "runtime/prefetch/saturating.hpp"

namespace tessoradb::runtime {
namespace coordinator_background {

// Turns bindings, foreground changes and install reports into background waves. A wave is
// submitted by schedule_background under the current background epoch, collected by
// seal_background_wave once its requests are gone and the state is Idle, and settled by a verdict
// or report carrying the same install generation. A report that left no page out leads straight on
// to the next wave unless the foreground is held. Interrupting a wave advances the epoch first and
// then discards the ready pages of the epoch before it, so that transfers still running are
// recognised as stale when they complete.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The epoch a wave interrupted just now was running under.
std::uint64_t previous(std::uint64_t epoch) { return epoch == 0 ? 0 : epoch - 1; }

}  // namespace coordinator_background

// Gives up the coordinator's claim on a sealed batch and counts its pages as discarded. Whoever
// holds the batch keeps it; a verdict or report that arrives later no longer matches and changes
// nothing.
void PrefetchCoordinator::drop_pending_install() {
  if (!pending_install_) return;
  scheduler_.add_to_counter(&SchedulerCounters::ready_discards, pending_install_->page_count);
  pending_install_.reset();
}

Result<PreparedTransfers> PrefetchCoordinator::bind_generation(PinnedRevisionRead pinned,
                                                               std::set<Digest> resident,
                                                               std::uint64_t local_budget) {
  if (closed_) return fail(prefetch::coordinator_closed());
  // The resident set is about to be replaced, so a caller must not skip reading the residency on
  // the strength of the old stamp.
  residency_stamp_ = 0;
  drop_pending_install();
  // On a first binding, or after a failed resolution, there is no pinned read here and the
  // policies are left as they are.
  if (pinned_) reset_policies();
  const auto pieces = pinned.piece_digests();
  const auto hot = pinned.hot_pieces();
  auto invalidation = scheduler_.bind_generation(
      pinned.revision(), std::make_shared<const std::vector<Digest>>(pieces.begin(), pieces.end()),
      std::move(resident),
      std::make_shared<const std::vector<std::uint64_t>>(hot.begin(), hot.end()));
  if (!invalidation) return std::unexpected(std::move(invalidation.error()));
  // Transfers already dispatched lose their entries too. When one completes it belongs to no
  // current statement or wave, so ready bytes from it are discarded.
  forget_all_tokens(invalidation->cancelled);
  current_statement_.reset();
  last_demanded_.reset();
  add_saturating(statement_epoch_, 1);
  add_saturating(background_epoch_, 1);
  background_failed_ = false;

  const std::uint64_t distinct = scheduler_.distinct_digest_count();
  // The cap is in whole pages, rounded down, and a target of 0 means no target. With a budget of
  // 100 pages, 80 distinct digests and a target of 50 pages, the cap is 50; without the target it
  // is 80.
  std::uint64_t cap = std::min(local_budget / kPageBytes, distinct);
  if (background_target_bytes_ != 0) cap = std::min(cap, background_target_bytes_ / kPageBytes);
  background_cap_ = cap;
  pinned_ = std::move(pinned);
  if (!background_policy_) {
    state_ = BackgroundState::NoPolicy;
  } else {
    // The foreground outlives a binding, so a wave for the new revision has to wait for
    // leave_foreground.
    state_ = foreground_ ? BackgroundState::Paused : BackgroundState::Idle;
  }
  return schedule_background();
}

void PrefetchCoordinator::fail_resolution() {
  if (closed_) return;
  // A repeated report is counted once. The flag is tested as well because fail_demand_install can
  // leave the state Failed with nothing pinned; the first failed resolution after that must still
  // do its work.
  if (!pinned_ && state_ == BackgroundState::Failed && background_failed_) return;
  add_saturating(background_epoch_, 1);
  residency_stamp_ = 0;
  drop_pending_install();
  forget_all_tokens(scheduler_.invalidate_generation().cancelled);
  pinned_.reset();
  background_cap_ = 0;
  state_ = BackgroundState::Failed;
  background_failed_ = true;
  scheduler_.add_to_counter(&SchedulerCounters::speculative_failures, 1);
  reset_policies();
}

// Starts a wave if nothing stands in its way, and otherwise returns no transfers. It is called
// after a binding, on leaving the foreground and after an install is applied, so each early return
// must leave the state fit for a later call.
Result<PreparedTransfers> PrefetchCoordinator::schedule_background() {
  using coordinator_background::saturating_sub;
  if (closed_ || foreground_ || current_statement_) return PreparedTransfers{};
  if (!background_policy_) {
    state_ = BackgroundState::NoPolicy;
    return PreparedTransfers{};
  }
  if (!pinned_) return PreparedTransfers{};
  // NothingToFetch is not among the blocking states: room may have appeared since, so the limits
  // are computed afresh on each call.
  switch (state_) {
    case BackgroundState::Sealed:
    case BackgroundState::LeftOut:
    case BackgroundState::Failed:
    case BackgroundState::Closed:
      return PreparedTransfers{};
    default:
      break;
  }
  // A sealed batch can still be pending when the state is Idle, because entering and leaving the
  // foreground turns Sealed into Paused and then Idle. The state alone would let a second wave
  // start.
  if (!background_requests_.empty() || pending_install_) return PreparedTransfers{};

  const SchedulerSnapshot snapshot = scheduler_.snapshot();
  const std::uint64_t room_in_memory =
      saturating_sub(memory_budget_bytes_ / kPageBytes, snapshot.ready_pieces);
  const std::uint64_t room_under_cap =
      saturating_sub(background_cap_, scheduler_.covered_unique_pages());
  // The tightest of three limits wins. With 10 speculative pages available, memory for 8 of which
  // 3 are taken by ready pieces, and a cap of 50 with 48 covered, the limits are 10, 5 and 2, so
  // the policy is asked for 2 pages.
  const std::uint64_t limit = std::min(
      {scheduler_.available_speculative_pages(), room_in_memory, room_under_cap});
  if (limit == 0) {
    state_ = BackgroundState::NothingToFetch;
    return PreparedTransfers{};
  }
  const std::optional<CacheView> view = scheduler_.cache_view();
  if (!view) return fail(prefetch::cache_view_omitted());
  auto pages = policy_calls::proposal([&] { return background_policy_->propose(*view, limit); });
  if (!pages) {
    count_policy_failure();
    state_ = BackgroundState::Failed;
    return PreparedTransfers{};
  }
  // Cleared before submitting, because submit_candidates sets it again when the reads cannot be
  // prepared.
  background_failed_ = false;
  // Pages with equal digests are asked for once, in keeping with a cap that is bounded by distinct
  // digests.
  auto transfers = submit_candidates(*pages, FetchPriority::Background, background_epoch_, true);
  if (!transfers) return transfers;
  // The policy may propose nothing usable. Without a recorded request no completion would ever end
  // the wave, so the state stays Idle.
  state_ = background_requests_.empty() ? BackgroundState::Idle : BackgroundState::InFlight;
  return transfers;
}

void PrefetchCoordinator::enter_foreground() {
  if (closed_ || foreground_) return;
  foreground_ = true;
  add_saturating(background_epoch_, 1);
  // A sealed batch also becomes Paused here, but it stays pending and can still be accepted and
  // applied.
  switch (state_) {
    case BackgroundState::NoPolicy:
    case BackgroundState::LeftOut:
    case BackgroundState::Failed:
      break;
    default:
      state_ = BackgroundState::Paused;
  }
  cancel_queued_speculative();
  // A wave submitted under epoch 4 is discarded as 4 after the epoch has moved to 5. Its
  // dispatched transfers keep their entry of 4, which complete then finds to be out of date.
  scheduler_.discard_ready_selection(FetchPriority::Background,
                                     coordinator_background::previous(background_epoch_));
}

Result<PreparedTransfers> PrefetchCoordinator::leave_foreground() {
  if (closed_) return PreparedTransfers{};
  foreground_ = false;
  // LeftOut and Failed are kept, and they go on blocking schedule_background.
  if (state_ == BackgroundState::Paused) state_ = BackgroundState::Idle;
  return schedule_background();
}

// Ends background work after a demand install left pages out or failed. It also clears the
// foreground flag, and the state it sets keeps new waves from starting.
void PrefetchCoordinator::stop_background(BackgroundState state, bool count_as_failure) {
  foreground_ = false;
  add_saturating(background_epoch_, 1);
  drop_pending_install();
  cancel_queued_speculative();
  scheduler_.discard_ready_selection(FetchPriority::Background,
                                     coordinator_background::previous(background_epoch_));
  if (count_as_failure) {
    scheduler_.add_to_counter(&SchedulerCounters::background_batches_rejected, 1);
  }
  state_ = state;
}

Result<std::optional<SharedPrefetchInstallBatch>> PrefetchCoordinator::seal_background_wave(
    std::uint64_t runtime_id) {
  using Sealed = std::optional<SharedPrefetchInstallBatch>;
  if (closed_) return fail(prefetch::coordinator_closed());
  // Idle with no request left is how complete leaves a wave that succeeded.
  if (pending_install_ || state_ != BackgroundState::Idle || !background_requests_.empty()) {
    return Sealed{};
  }
  // The pieces leave the scheduler here. From now on a demand finds them only through the pending
  // batch.
  auto pieces = scheduler_.take_ready_selection(FetchPriority::Background, background_epoch_);
  if (pieces.empty()) return Sealed{};
  if (install_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(prefetch::install_sequence_exhausted());
  }
  ++install_sequence_;
  const std::optional<std::uint64_t> generation = scheduler_.generation_id();
  if (!generation || !pinned_) return fail(prefetch::background_install_without_generation());
  PrefetchInstallGeneration stamp{pinned_->revision(), runtime_id, *generation, install_sequence_};
  // Taken before the pieces are moved into the batch.
  const std::uint64_t page_count = pieces.size();
  auto batch = PrefetchInstallBatch::seal(stamp, std::move(pieces));
  if (!batch) return std::unexpected(std::move(batch.error()));
  // Only a weak reference is kept, so the caller's pointer decides how long the bytes live. The
  // page count is stored beside it because the counters need it even when the batch is gone.
  pending_install_ = PendingBackgroundInstall{std::move(stamp), *batch, page_count, false};
  state_ = BackgroundState::Sealed;
  return Sealed{std::move(*batch)};
}

// Counts a batch as accepted once; a second acceptance or another generation returns false. The
// batch stays pending until its report or failure arrives.
bool PrefetchCoordinator::accept_background_install(const PrefetchInstallGeneration& generation) {
  if (!pending_install_ || pending_install_->generation != generation ||
      pending_install_->accepted) {
    return false;
  }
  pending_install_->accepted = true;
  scheduler_.add_to_counter(&SchedulerCounters::background_batches_accepted, 1);
  return true;
}

// A refusal is possible only before acceptance; after that, fail_background_install is the way to
// report trouble.
bool PrefetchCoordinator::reject_background_install(const PrefetchInstallGeneration& generation) {
  if (closed_ || !pending_install_ || pending_install_->generation != generation ||
      pending_install_->accepted) {
    return false;
  }
  pending_install_.reset();
  scheduler_.add_to_counter(&SchedulerCounters::background_batches_rejected, 1);
  state_ = BackgroundState::Failed;
  return true;
}

bool PrefetchCoordinator::fail_background_install(const PrefetchInstallGeneration& generation) {
  if (closed_ || !pending_install_ || pending_install_->generation != generation) return false;
  // A batch that fails before its acceptance was reported is counted as accepted and then as
  // rejected, so the counters agree with those of a batch accepted first.
  if (!pending_install_->accepted) {
    scheduler_.add_to_counter(&SchedulerCounters::background_batches_accepted, 1);
  }
  pending_install_.reset();
  scheduler_.add_to_counter(&SchedulerCounters::background_batches_rejected, 1);
  state_ = BackgroundState::Failed;
  return true;
}

Result<AppliedBackgroundInstall> PrefetchCoordinator::apply_background_install(
    const PrefetchInstallReport& report) {
  if (closed_) return fail(prefetch::coordinator_closed());
  // Not an error: the batch may have been dropped by a binding or a stop while its installation
  // was running.
  if (!pending_install_ || pending_install_->generation != report.generation) {
    return AppliedBackgroundInstall{};
  }
  const PendingBackgroundInstall pending = std::move(*pending_install_);
  // Moving the value out leaves the optional engaged, so it must be reset for the batch to stop
  // being pending.
  pending_install_.reset();
  if (!pending.accepted) {
    scheduler_.add_to_counter(&SchedulerCounters::background_batches_accepted, 1);
  }
  if (report.outcome == PrefetchInstallOutcome::Stale) {
    scheduler_.add_to_counter(&SchedulerCounters::ready_discards, pending.page_count);
    state_ = BackgroundState::Failed;
    return AppliedBackgroundInstall{true, {}};
  }
  std::uint64_t reported = report.cached_pages.size();
  add_saturating(reported, report.left_out_pages.size());
  // The report must account for each sealed page. For 12 pages, 9 cached and 3 left out pass; 8
  // and 3 do not. The saturating sum cannot wrap round to a matching count.
  if (reported != pending.page_count) {
    state_ = BackgroundState::Failed;
    return fail(prefetch::background_report_omitted_pages());
  }
  if (!report.residency) return fail(prefetch::background_report_without_residency());
  residency_stamp_ = 0;
  auto updated = scheduler_.update_resident(report.generation.revision, *report.residency);
  if (!updated) return std::unexpected(std::move(updated.error()));
  scheduler_.add_to_counter(&SchedulerCounters::background_pages_installed,
                            report.cached_pages.size());
  scheduler_.add_to_counter(&SchedulerCounters::background_pages_not_kept,
                            report.left_out_pages.size());
  // Tested before the foreground, so that leaving the foreground later does not resume waves after
  // pages were left out.
  if (!report.left_out_pages.empty()) {
    state_ = BackgroundState::LeftOut;
    return AppliedBackgroundInstall{true, {}};
  }
  if (foreground_) {
    state_ = BackgroundState::Paused;
    return AppliedBackgroundInstall{true, {}};
  }
  // Must come first, since schedule_background returns at once while the state is Sealed.
  state_ = BackgroundState::Idle;
  auto transfers = schedule_background();
  if (!transfers) return std::unexpected(std::move(transfers.error()));
  return AppliedBackgroundInstall{true, std::move(*transfers)};
}

Result<PreparedTransfers> PrefetchCoordinator::apply_demand_install(
    const PrefetchInstallReport& report, bool leave_foreground) {
  if (closed_) return fail(prefetch::coordinator_closed());
  if (report.outcome != PrefetchInstallOutcome::Stale) {
    if (!report.residency) return fail(prefetch::demand_report_without_residency());
    residency_stamp_ = 0;
    auto updated = scheduler_.update_resident(report.generation.revision, *report.residency);
    if (!updated) return std::unexpected(std::move(updated.error()));
    // The residency is taken over before the stop: pages that were kept count as resident even
    // though background work ends.
    if (!report.left_out_pages.empty()) stop_background(BackgroundState::LeftOut, false);
  }
  // The parameter hides the method of the same name, hence the explicit this.
  if (leave_foreground) return this->leave_foreground();
  if (state_ == BackgroundState::LeftOut) return PreparedTransfers{};
  return schedule_background();
}

void PrefetchCoordinator::fail_demand_install() {
  // A failure already recorded is not counted again.
  if (closed_ || state_ == BackgroundState::Failed) return;
  stop_background(BackgroundState::Failed, true);
}

}  // namespace tessoradb::runtime
