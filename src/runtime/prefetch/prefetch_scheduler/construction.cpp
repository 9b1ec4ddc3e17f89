// Construction, the concurrency limit and what the scheduler reports.
#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "runtime/domain/page_size.hpp"
#include "runtime/prefetch/prefetch_errors.hpp"
#include "runtime/prefetch/prefetch_scheduler.hpp"
#include "runtime/prefetch/saturating.hpp"

namespace tessoradb::runtime {
namespace scheduler_construction {

// Builds a scheduler from checked bounds, keeps its transfer limit in step with the policy, and
// reports its state. create turns the memory budget into whole pages and asks the policy for a
// first limit before handing the scheduler out. Starting, observing and resetting all pass through
// contained and then adopt_limit, so a policy that fails slows dispatch to one transfer instead of
// stopping it. The remaining methods derive the page bound and the status figures from the shared
// state.
constexpr std::size_t kMaximumConcurrency = 256;
constexpr std::size_t kMaximumPendingPages = 65'536;

// A policy may be supplied by the host; whatever escapes it (an allocation
// failure included) must not unwind through the scheduler's owner.
template <class Call>
Result<std::uint64_t> contained(Call&& call) {
  // An error the policy returns passes through unchanged and an exception becomes one, so
  // adopt_limit has a single failure case.
  try {
    return call();
  } catch (...) {
    return fail(prefetch::concurrency_policy_panicked());
  }
}

}  // namespace scheduler_construction

Result<PrefetchScheduler> PrefetchScheduler::create(std::unique_ptr<ConcurrencyPolicy> policy,
                                                    std::size_t concurrency,
                                                    std::size_t pending_page_maximum,
                                                    std::uint64_t memory_budget_bytes) {
  using namespace scheduler_construction;
  if (concurrency < 1 || concurrency > kMaximumConcurrency) {
    return fail(prefetch::scheduler_concurrency_out_of_bounds());
  }
  if (pending_page_maximum < 1 || pending_page_maximum > kMaximumPendingPages) {
    return fail(prefetch::scheduler_pending_maximum_out_of_bounds());
  }
  if (memory_budget_bytes < kPageBytes) return fail(prefetch::scheduler_memory_below_one_page());
  if (!policy) return fail(prefetch::concurrency_policy_absent());
  // The division rounds down, so a budget of two and a half pages gives 2. The check above
  // guarantees at least 1, which keeps the pending limit above zero.
  PrefetchScheduler scheduler(std::move(policy), concurrency, pending_page_maximum,
                              memory_budget_bytes / kPageBytes);
  scheduler.start_policy();
  scheduler.assert_invariants();
  return scheduler;
}

PrefetchScheduler::PrefetchScheduler(std::unique_ptr<ConcurrencyPolicy> policy,
                                     std::size_t concurrency, std::size_t pending_page_maximum,
                                     std::uint64_t memory_pages)
    : policy_(std::move(policy)),
      concurrency_(concurrency),
      pending_page_maximum_(pending_page_maximum),
      memory_pages_(memory_pages) {}

void PrefetchScheduler::start_policy() {
  // Not counted as a change: moving from the initial limit of 1 to the policy's own start is no
  // adaptation.
  adopt_limit(scheduler_construction::contained([&] { return policy_->start(); }), false);
}

void PrefetchScheduler::observe_policy(const TransferObservation& observation) {
  adopt_limit(scheduler_construction::contained([&] { return policy_->observe(observation); }),
              true);
}

void PrefetchScheduler::reset_policy() {
  adopt_limit(scheduler_construction::contained([&] { return policy_->reset(); }), true);
}

// Clamps the answer to 1..concurrency_. With concurrency 8 and limit 4, an answer of 20 gives 8
// and one increase, while 0 or an error gives 1, one decrease and one policy failure.
void PrefetchScheduler::adopt_limit(const Result<std::uint64_t>& answer, bool count_change) {
  std::uint64_t next = 1;
  if (answer && *answer > 0) {
    next = std::min<std::uint64_t>(concurrency_, *answer);
  } else {
    add_saturating(counters_.policy_failures, 1);
  }
  // The clamped value is compared, so an answer of 20 when the limit is already 8 of 8 counts
  // nothing.
  if (count_change && next > limit_) add_saturating(counters_.limit_increases, 1);
  if (count_change && next < limit_) add_saturating(counters_.limit_decreases, 1);
  limit_ = next;
}

std::uint64_t PrefetchScheduler::pending_limit() const noexcept {
  // With a maximum of 64 pages and memory for 16, L is 16.
  return std::min<std::uint64_t>(pending_page_maximum_, memory_pages_);
}

std::uint64_t PrefetchScheduler::pending_pages() const noexcept {
  return generation_ ? generation_->pending.size() : 0;
}

std::uint64_t PrefetchScheduler::available_speculative_pages() const {
  const std::uint64_t limit = pending_limit();
  const std::uint64_t pending = pending_pages();
  // The comparison keeps the unsigned subtraction from wrapping.
  return pending >= limit ? 0 : limit - pending;
}

void PrefetchScheduler::add_to_counter(std::uint64_t SchedulerCounters::*counter,
                                       std::uint64_t amount) noexcept {
  // The caller picks the field by member pointer, for example &SchedulerCounters::policy_failures.
  add_saturating(counters_.*counter, amount);
}

SchedulerSnapshot PrefetchScheduler::snapshot() const {
  std::uint64_t ready_bytes = 0;
  // The builtin returns true when the product does not fit, and the wrapped value is then replaced
  // by the maximum.
  if (__builtin_mul_overflow(std::uint64_t{ready_.size()}, kPageBytes, &ready_bytes)) {
    ready_bytes = std::numeric_limits<std::uint64_t>::max();
  }
  return SchedulerSnapshot{
      .limit = limit_,
      .active = active_,
      .queued = queue_.size(),
      .ready_pieces = ready_.size(),
      .ready_bytes = ready_bytes,
      .pending_pages = pending_pages(),
      .counters = counters_,
      .closed = closed_,
  };
}

std::array<std::uint64_t, 22> SchedulerSnapshot::values() const {
  const SchedulerCounters& c = counters;
  // Six gauges and then sixteen counters make the 22 values; closed is left out. Readers go by
  // position, so an insertion shifts what follows, and an entry left out would silently become a
  // trailing zero.
  return {limit,
          active,
          queued,
          ready_pieces,
          ready_bytes,
          pending_pages,
          c.demand_requests,
          c.demand_joins,
          c.demand_ready_hits,
          c.statement_requests,
          c.background_requests,
          c.speculative_cancellations,
          c.speculative_ready,
          c.ready_discards,
          c.speculative_failures,
          c.background_pages_installed,
          c.background_pages_not_kept,
          c.background_batches_accepted,
          c.background_batches_rejected,
          c.policy_failures,
          c.limit_increases,
          c.limit_decreases};
}

// Both values are set as given, with no check against tokens in use. A generation counter at the
// 64-bit maximum makes the next bind_generation fail after it has cleared.
void PrefetchScheduler::skip_sequences_for_testing(std::uint64_t next_token,
                                                   std::uint64_t generation_counter) {
  next_token_ = next_token;
  generation_counter_ = generation_counter;
}

}  // namespace tessoradb::runtime
