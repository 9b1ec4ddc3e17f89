/*
 * Builds the prefetch settings, either from checked caller values or from fixed defaults, and
 * later gives them up in one piece. Both ways end in the same private constructor, which checks
 * nothing itself, so the limits hold because `create` refuses bad values first and `defaults`
 * passes known ones. The three policies are owned throughout and move out together with copies of
 * the numbers.
 */
#include "runtime/prefetch/prefetch_options.hpp"

#include <utility>

#include "runtime/domain/page_size.hpp"
#include "runtime/prefetch/prefetch_errors.hpp"
#include "runtime/prefetch/sequential_background_policy.hpp"
#include "runtime/prefetch/trace_statement_policy.hpp"

namespace tessoradb::runtime {

PrefetchOptions::PrefetchOptions(std::unique_ptr<StatementPrefetchPolicy> statement_policy,
                                 std::unique_ptr<BackgroundFetchPolicy> background_policy,
                                 std::unique_ptr<ConcurrencyPolicy> concurrency_policy,
                                 std::uint64_t background_target_bytes,
                                 std::uint64_t memory_budget_bytes, std::size_t concurrency,
                                 std::size_t pending_page_maximum)
    : statement_policy_(std::move(statement_policy)),
      background_policy_(std::move(background_policy)),
      concurrency_policy_(std::move(concurrency_policy)),
      background_target_bytes_(background_target_bytes),
      memory_budget_bytes_(memory_budget_bytes),
      concurrency_(concurrency),
      pending_page_maximum_(pending_page_maximum) {}

Result<PrefetchOptions> PrefetchOptions::create(
    std::unique_ptr<StatementPrefetchPolicy> statement_policy,
    std::unique_ptr<BackgroundFetchPolicy> background_policy,
    std::unique_ptr<ConcurrencyPolicy> concurrency_policy, std::uint64_t background_target_bytes,
    std::uint64_t memory_budget_bytes, std::size_t concurrency,
    std::size_t pending_page_maximum) {
  // Keeps `memory_pages` at 1 or more: 65,535 bytes would divide down to 0 pages, while 65,536
  // gives 1.
  if (memory_budget_bytes < kPageBytes) return fail(prefetch::memory_budget_below_one_page());
  // Both ends are allowed, so 1 and 256 pass while 0 and 257 are refused.
  if (concurrency < 1 || concurrency > kMaximumConcurrency) {
    return fail(prefetch::concurrency_out_of_bounds());
  }
  if (pending_page_maximum < 1 || pending_page_maximum > kMaximumPendingPages) {
    return fail(prefetch::pending_maximum_out_of_bounds());
  }
  // Only this policy is required; the other two may be null, which the `has_` accessors report.
  if (!concurrency_policy) return fail(prefetch::concurrency_policy_absent());
  return PrefetchOptions(std::move(statement_policy), std::move(background_policy),
                         std::move(concurrency_policy), background_target_bytes,
                         memory_budget_bytes, concurrency, pending_page_maximum);
}

PrefetchOptions PrefetchOptions::defaults() {
  // Valid parameters: building the adaptive policy cannot fail.
  auto adaptive = AdaptiveConcurrencyPolicy::create(1, 16, 128, 8, true, 16);
  // Calls the constructor directly, so these values skip the checks in `create` and must keep
  // within its bounds when changed.
  return PrefetchOptions(
      std::make_unique<TraceStatementPrefetchPolicy>(TraceStatementPrefetchPolicy::defaults()),
      std::make_unique<SequentialBackgroundFetchPolicy>(),
      std::make_unique<AdaptiveConcurrencyPolicy>(std::move(adaptive).value()), 0,
      kDefaultMemoryBudgetBytes, kDefaultConcurrency, kDefaultPendingPageMaximum);
}

std::uint64_t PrefetchOptions::memory_pages() const noexcept {
  // Rounds down: 64 MiB gives 1,024 pages, and 100,000 bytes give 1.
  return memory_budget_bytes_ / kPageBytes;
}

// Callable only on an rvalue, because it empties the object: the policy pointers are null
// afterwards.
PrefetchOptions::Parts PrefetchOptions::into_parts() && {
  return Parts{std::move(statement_policy_),  std::move(background_policy_),
               std::move(concurrency_policy_), background_target_bytes_,
               memory_budget_bytes_,           concurrency_,
               pending_page_maximum_};
}

}  // namespace tessoradb::runtime
