// Construction, statements, demands, completions, status and closing.
#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "runtime/domain/page_size.hpp"
#include "runtime/prefetch/prefetch_errors.hpp"
#include "runtime/prefetch/prefetch_runtime.hpp"
#include "runtime/prefetch/prefetch_runtime/policy_calls.hpp"
#include "runtime/prefetch/saturating.hpp"

namespace tessoradb::runtime {

// Routes page requests between the running statement, the selection policies and the scheduler. A
// policy's proposal is filtered and submitted by submit_candidates, which records each token under
// the epoch it serves; drain_dispatches then pairs what the scheduler releases with the read
// prepared for it. When a transfer returns, complete compares the recorded epoch with the current
// one to decide whether its bytes still serve anyone. Demands take the same way out but are first
// answered from a pending install batch or from ready pieces. A caller must perform the returned
// transfers and report each through complete, which may release further ones.
Result<PrefetchCoordinator> PrefetchCoordinator::create(PrefetchOptions options) {
  PrefetchOptions::Parts parts = std::move(options).into_parts();
  auto scheduler =
      PrefetchScheduler::create(std::move(parts.concurrency_policy), parts.concurrency,
                                parts.pending_page_maximum, parts.memory_budget_bytes);
  if (!scheduler) return std::unexpected(std::move(scheduler.error()));
  return PrefetchCoordinator(std::move(*scheduler), std::move(parts));
}

// Only the concurrency policy has been moved out of the parts by create. The initial state tests
// the member, not the emptied parameter, which works because background_policy_ is declared before
// state_.
PrefetchCoordinator::PrefetchCoordinator(PrefetchScheduler scheduler,
                                         PrefetchOptions::Parts parts)
    : scheduler_(std::move(scheduler)),
      statement_policy_(std::move(parts.statement_policy)),
      background_policy_(std::move(parts.background_policy)),
      background_target_bytes_(parts.background_target_bytes),
      memory_budget_bytes_(parts.memory_budget_bytes),
      state_(background_policy_ ? BackgroundState::Idle : BackgroundState::NoPolicy) {}

void PrefetchCoordinator::count_policy_failure() {
  scheduler_.add_to_counter(&SchedulerCounters::policy_failures, 1);
}

// Each policy is reset on its own, so a failure of one is counted and the other is still reset.
void PrefetchCoordinator::reset_policies() {
  if (statement_policy_ &&
      !policy_calls::succeeded([&] { return statement_policy_->reset(); })) {
    count_policy_failure();
  }
  if (background_policy_ &&
      !policy_calls::succeeded([&] { return background_policy_->reset(); })) {
    count_policy_failure();
  }
}

// A token may be in several of the maps or in none; erasing an absent one does nothing.
void PrefetchCoordinator::forget_tokens(const std::vector<CancelledRequest>& cancelled) {
  for (const CancelledRequest& request : cancelled) {
    prepared_.erase(request.token);
    statement_requests_.erase(request.token);
    background_requests_.erase(request.token);
  }
}

// Goes beyond the cancelled list: transfers already dispatched are not in it, yet their entries
// must go as well when the generation ends.
void PrefetchCoordinator::forget_all_tokens(const std::vector<CancelledRequest>& cancelled) {
  forget_tokens(cancelled);
  prepared_.clear();
  statement_requests_.clear();
  background_requests_.clear();
}

void PrefetchCoordinator::cancel_queued_speculative() {
  forget_tokens(scheduler_.cancel_queued_speculative());
}

Result<PreparedTransfers> PrefetchCoordinator::drain_dispatches() {
  PreparedTransfers transfers;
  while (auto transfer = scheduler_.next_dispatch()) {
    auto prepared = prepared_.find(transfer->token);
    // A request released without its read could not be performed, so this breaks the invariant of
    // prepared_ and is an error.
    if (prepared == prepared_.end()) return fail(prefetch::dispatched_unprepared_read());
    transfers.push_back(PreparedPrefetchTransfer{std::move(prepared->second), std::move(*transfer)});
    // The read has been moved out, and prepared_ covers queued requests only.
    prepared_.erase(prepared);
  }
  return transfers;
}

// Filters page indices in the order given, prepares their reads, submits them and returns what may
// be dispatched. With 8 pages, limit 4, candidates 3, 3, 9, 5 and equal digests at 3 and 5, the
// repeat and page 9 drop out; a statement then asks for 3 and 5, a deduplicated wave for 3 alone.
Result<PreparedTransfers> PrefetchCoordinator::submit_candidates(
    const std::vector<std::uint64_t>& candidates, FetchPriority priority, std::uint64_t epoch,
    bool deduplicate) {
  const std::uint64_t limit = scheduler_.available_speculative_pages();
  if (limit == 0 || !pinned_) return PreparedTransfers{};
  const std::optional<CacheView> view = scheduler_.cache_view();
  if (!view) return fail(prefetch::cache_view_omitted());

  std::vector<std::pair<std::uint64_t, Digest>> selected;
  std::set<std::uint64_t> seen;
  std::set<Digest> selected_digests;
  for (std::uint64_t page : candidates) {
    // Only selected pages count towards the limit, so skipped candidates do not use it up.
    if (selected.size() >= limit) break;
    if (page >= view->page_count() || !seen.insert(page).second) continue;
    if (view->is_resident(page) || view->is_pending(page)) continue;
    const Digest& digest = view->pieces()[page];
    if (deduplicate && !selected_digests.insert(digest).second) continue;
    selected.emplace_back(page, digest);
  }
  if (selected.empty()) return PreparedTransfers{};

  // The reads are prepared together, so one failure gives up the whole selection.
  auto reads = prepare_piece_reads(*pinned_, selected);
  if (!reads) {
    // Only counted: the statement or wave goes on without these pages.
    scheduler_.add_to_counter(&SchedulerCounters::speculative_failures, 1);
    if (priority == FetchPriority::Background) background_failed_ = true;
    return PreparedTransfers{};
  }
  // The epochs are kept apart because statements and waves end independently. One token can be in
  // both maps when both want the same piece.
  auto& requests = priority == FetchPriority::Statement ? statement_requests_ : background_requests_;
  for (PreparedPieceRead& read : *reads) {
    auto submitted = scheduler_.submit_speculative(
        PrefetchPiece{read.revision, read.index, read.digest}, priority, epoch);
    if (!submitted) return std::unexpected(std::move(submitted.error()));
    if (const auto* queued = std::get_if<SpeculativeSubmission::Queued>(&submitted->value)) {
      // Only a newly queued request needs a read stored.
      prepared_.insert_or_assign(queued->token, std::move(read));
      requests[queued->token] = epoch;
    } else if (const auto* pending = std::get_if<SpeculativeSubmission::Pending>(&submitted->value)) {
      // The piece was already asked for. The request is recorded under this epoch so that its
      // result is not thrown away as stale.
      requests[pending->token] = epoch;
    } else if (const auto* promoted =
                   std::get_if<SpeculativeSubmission::Promoted>(&submitted->value)) {
      requests[promoted->token] = epoch;
    }
  }
  // Dispatching waits until the whole selection is submitted, so the scheduler chooses among all
  // of it.
  return drain_dispatches();
}

Result<PreparedTransfers> PrefetchCoordinator::begin_statement(const StatementHint& hint) {
  if (closed_) return fail(prefetch::coordinator_closed());
  // Set before the early returns: even without a statement policy, a running statement must keep
  // schedule_background from starting a wave.
  current_statement_ = hint;
  last_demanded_.reset();
  std::optional<CacheView> view = scheduler_.cache_view();
  if (!statement_policy_ || !view) return PreparedTransfers{};
  auto pages = policy_calls::proposal([&] { return statement_policy_->begin(hint, *view); });
  if (!pages) {
    count_policy_failure();
    return PreparedTransfers{};
  }
  // The epoch advances when a statement ends, not here, so requests of this statement carry the
  // value the last end or binding left.
  return submit_candidates(*pages, FetchPriority::Statement, statement_epoch_, false);
}

Result<PreparedTransfers> PrefetchCoordinator::observe_page(std::uint64_t page_index, bool demand) {
  return observe(page_index, demand, true);
}

Result<PreparedTransfers> PrefetchCoordinator::observe_demanded_page(std::uint64_t page_index,
                                                                     bool speculated) {
  if (closed_) return fail(prefetch::coordinator_closed());
  // After page 41, page 42 reads on while 50 or 41 again does not. Comparing before subtracting
  // avoids the underflow of a step backwards and the overflow of adding 1 to the largest index.
  const bool reads_on = speculated || (last_demanded_ && page_index > *last_demanded_ &&
                                       page_index - *last_demanded_ == 1);
  // Updated only after the comparison above, and only within a statement, so that a read between
  // statements cannot start a run.
  if (current_statement_) last_demanded_ = page_index;
  return observe(page_index, true, reads_on);
}

// Tells both policies about a page, then submits what the statement policy proposes if read_ahead
// is set. A page outside the bound revision, or any page while there is no cache view, is ignored
// without an error.
Result<PreparedTransfers> PrefetchCoordinator::observe(std::uint64_t page_index, bool demand,
                                                       bool read_ahead) {
  if (closed_) return fail(prefetch::coordinator_closed());
  std::optional<CacheView> view = scheduler_.cache_view();
  if (!view || page_index >= view->page_count()) return PreparedTransfers{};
  // The observation points into current_statement_ and is null outside a statement, so it is good
  // only for the duration of these calls.
  const PageObservation observation{view->revision(), page_index,
                                    current_statement_ ? &*current_statement_ : nullptr, demand};
  // The background policy learns from reads outside statements too, and its failure does not keep
  // the statement policy from being asked.
  if (background_policy_ &&
      !policy_calls::succeeded([&] { return background_policy_->observe(observation); })) {
    count_policy_failure();
  }
  if (!current_statement_ || !statement_policy_) return PreparedTransfers{};
  auto pages =
      policy_calls::proposal([&] { return statement_policy_->observe(observation, *view); });
  if (!pages) {
    count_policy_failure();
    return PreparedTransfers{};
  }
  // The policy has recorded the page in its trace; only the window waits.
  if (!read_ahead) return PreparedTransfers{};
  return submit_candidates(*pages, FetchPriority::Statement, statement_epoch_, false);
}

Result<void> PrefetchCoordinator::end_statement(std::optional<ResidentBase> residency,
                                                std::uint64_t residency_stamp) {
  if (closed_) return {};
  // Kept because the ready pages to discard below were fetched under the epoch that is about to be
  // left.
  const std::uint64_t ended_epoch = statement_epoch_;
  if (current_statement_ && statement_policy_ &&
      !policy_calls::succeeded([&] { return statement_policy_->end(); })) {
    count_policy_failure();
  }
  current_statement_.reset();
  last_demanded_.reset();
  // Advanced before anything is discarded, so a transfer of this statement that completes later is
  // found stale. It schedules no wave itself; that is left to the next binding, foreground exit or
  // applied install.
  add_saturating(statement_epoch_, 1);
  cancel_queued_speculative();
  scheduler_.discard_ready_selection(FetchPriority::Statement, ended_epoch);
  if (residency) {
    auto updated = scheduler_.update_resident(residency->revision,
                                              std::move(residency->resident_piece_digests));
    if (!updated) return std::unexpected(std::move(updated.error()));
    // Also when another revision's set was dropped: the same set would be
    // dropped again.
    residency_stamp_ = residency_stamp;
  }
  return {};
}

bool PrefetchCoordinator::pinned_holds(std::uint64_t page_index, const Digest& digest) const {
  if (!pinned_) return false;
  const auto pieces = pinned_->piece_digests();
  // The index is checked first, so an index past the end gives false.
  return page_index < pieces.size() && pieces[page_index] == digest;
}

Result<DemandOutcome> PrefetchCoordinator::demand(std::uint64_t page_index, const Digest& digest) {
  if (closed_) return fail(prefetch::coordinator_closed());
  if (!pinned_) return fail(prefetch::demand_without_pinned_generation());
  // Prepared before any lookup, so a read that cannot be prepared fails even when the bytes are at
  // hand.
  auto read = prepare_piece_read(*pinned_, page_index, digest);
  if (!read) return std::unexpected(std::move(read.error()));

  // Sealed pages have already left the scheduler. Without this look into the batch they would be
  // fetched a second time while their installation runs. If the batch has been released, the lock
  // fails and the demand goes to the scheduler.
  if (pending_install_) {
    if (SharedPrefetchInstallBatch batch = pending_install_->batch.lock()) {
      if (auto bytes = batch->page(page_index, digest)) {
        // The scheduler is not asked on this path, so the hit is counted here.
        scheduler_.add_to_counter(&SchedulerCounters::demand_ready_hits, 1);
        return DemandOutcome{DemandOutcome::Ready{std::move(*bytes)}};
      }
    }
  }

  auto submitted = scheduler_.submit_demand(PrefetchPiece{read->revision, page_index, digest});
  if (!submitted) return std::unexpected(std::move(submitted.error()));
  if (auto* ready = std::get_if<DemandSubmission::Ready>(&submitted->value)) {
    return DemandOutcome{DemandOutcome::Ready{std::move(ready->bytes)}};
  }
  if (std::holds_alternative<DemandSubmission::Saturated>(submitted->value)) {
    return DemandOutcome{DemandOutcome::Wait{}};
  }
  auto& queued = std::get<DemandSubmission::Queued>(submitted->value);
  // Submitting a demand can cancel queued requests, whose stored reads and epochs must go with
  // them.
  forget_tokens(queued.cancelled);
  // A demand that joined an existing request uses the read already prepared for it. The read is
  // copied because the outcome carries it as well.
  if (queued.join == DemandJoin::New) prepared_.insert_or_assign(queued.token, *read);
  // What is released now may include other requests, and may be empty, for example when the demand
  // joined a transfer already under way.
  auto transfers = drain_dispatches();
  if (!transfers) return std::unexpected(std::move(transfers.error()));
  return DemandOutcome{
      DemandOutcome::Dispatch{std::move(*read), queued.token, queued.join, std::move(*transfers)}};
}

// Works after closing too, so that transfers still running can be handed back. The scheduler
// settles the request first; the epochs then decide whether ready bytes are kept.
Result<CoordinatedCompletion> PrefetchCoordinator::complete(const ScheduledTransfer& transfer,
                                                            Result<Bytes> result,
                                                            std::uint64_t elapsed_ns) {
  auto completed = scheduler_.complete(transfer.token, std::move(result), elapsed_ns);
  if (!completed) return std::unexpected(std::move(completed.error()));

  bool current_statement = false;
  bool current_background = false;
  if (auto found = statement_requests_.find(transfer.token); found != statement_requests_.end()) {
    // A request made under epoch 3 is stale once the statement has ended and the epoch is 4. The
    // entry is erased in both cases because the token is finished.
    current_statement = found->second == statement_epoch_;
    statement_requests_.erase(found);
  }
  if (auto found = background_requests_.find(transfer.token);
      found != background_requests_.end()) {
    current_background = found->second == background_epoch_;
    background_requests_.erase(found);
  }
  const auto& disposition = completed->disposition.value;
  // Bytes are kept if either the running statement or the present wave wants them.
  if (std::holds_alternative<CompletionDisposition::Ready>(disposition) && !current_statement &&
      !current_background) {
    scheduler_.discard_ready(completed->piece);
  }
  // A failed transfer that belongs only to a statement, or to an interrupted wave, does not spoil
  // the wave now in flight.
  if (std::holds_alternative<CompletionDisposition::Failed>(disposition) && current_background) {
    background_failed_ = true;
  }
  if (background_requests_.empty() && state_ == BackgroundState::InFlight) {
    if (background_failed_) {
      // A wave succeeds or fails as a whole: if four of five pages arrived and one failed, the
      // four are discarded too.
      scheduler_.discard_ready_selection(FetchPriority::Background, background_epoch_);
      state_ = BackgroundState::Failed;
    } else {
      // Idle with ready pages waiting is what seal_background_wave looks for.
      state_ = BackgroundState::Idle;
    }
  }
  auto transfers = drain_dispatches();
  if (!transfers) return std::unexpected(std::move(transfers.error()));
  return CoordinatedCompletion{std::move(*completed), std::move(*transfers)};
}

PrefetchStatus PrefetchCoordinator::status() const {
  const SchedulerSnapshot snapshot = scheduler_.snapshot();
  // The largest page count whose size in bytes is still reported as a product; above it the result
  // is pinned to the maximum instead of wrapping.
  constexpr std::uint64_t kLargestCap = kPageCountLimit - 1;
  return PrefetchStatus{
      .limit = snapshot.limit,
      .active = snapshot.active,
      .queued = snapshot.queued,
      .ready_pieces = snapshot.ready_pieces,
      .ready_bytes = snapshot.ready_bytes,
      .background_cap_bytes = background_cap_ > kLargestCap
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : background_cap_ * kPageBytes,
      .counters = snapshot.counters,
      .state = closed_ ? BackgroundState::Closed : state_,
  };
}

void PrefetchCoordinator::close() {
  if (closed_) return;
  closed_ = true;
  residency_stamp_ = 0;
  drop_pending_install();
  std::vector<CancelledRequest> cancelled;
  // The scheduler may have been closed already, in which case there is no cancellation list to
  // take.
  if (!scheduler_.is_closed()) cancelled = scheduler_.close().cancelled;
  // With the maps empty, a transfer completing after this has no current owner, and ready bytes
  // from it are discarded.
  forget_all_tokens(cancelled);
  pinned_.reset();
  current_statement_.reset();
  last_demanded_.reset();
  reset_policies();
  state_ = BackgroundState::Closed;
}

std::optional<PrefetchInstallGeneration> PrefetchCoordinator::current_install_generation(
    std::uint64_t runtime_id) const {
  const std::optional<std::uint64_t> generation = scheduler_.generation_id();
  // Both are needed: the pinned read gives the revision, the scheduler its generation number. The
  // install sequence is read without being advanced.
  if (!pinned_ || !generation) return std::nullopt;
  return PrefetchInstallGeneration{pinned_->revision(), runtime_id, *generation,
                                   install_sequence_};
}

}  // namespace tessoradb::runtime
