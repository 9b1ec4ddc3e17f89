/*
 * Answers how many transfers may run at once, judging by the duration and outcome of those that
 * finished. The adaptive policy puts successes into a long baseline, which supplies the fastest
 * time, and a short window, which supplies the median. When the window is full, `evaluate_window`
 * compares the two and sets the new limit. The factories check the settings, so the arithmetic
 * relies on them being positive and ordered.
 */
#include "runtime/remote/concurrency_policy.hpp"

#include <algorithm>
#include <limits>

namespace tessoradb::runtime {
namespace {

// Holds the product of a limit and a duration, both 64 bits wide, without overflow.
__extension__ using Wide = unsigned __int128;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

// floor(sqrt(n)) by integer Newton iteration.
std::uint64_t integer_sqrt(std::uint64_t n) noexcept {
  // Zero must leave here, since `n / x` below would divide by zero.
  if (n < 2) return n;
  // Half of `n`, rounded up, is not below the root, so the values fall until they stop shrinking.
  // For 10: 5, then 3, then 3 again, which is the answer.
  std::uint64_t x = n - n / 2;
  for (;;) {
    const std::uint64_t y = (n / x + x) / 2;
    if (y >= x) return x;
    x = y;
  }
}

}  // namespace

Result<TransferObservation> TransferObservation::create(std::uint64_t service_ns, bool saturated,
                                                        TransferOutcome outcome) {
  // A zero could become the median, by which `evaluate_window` divides.
  if (service_ns == 0)
    return fail(ErrorKind::ContractViolation, "service duration must be positive");
  return TransferObservation(service_ns, saturated, outcome);
}

Result<FixedConcurrencyPolicy> FixedConcurrencyPolicy::create(std::uint64_t limit) {
  if (limit == 0) return fail(ErrorKind::ContractViolation, "concurrency limit must be positive");
  return FixedConcurrencyPolicy(limit);
}

Result<AdaptiveConcurrencyPolicy> AdaptiveConcurrencyPolicy::create(
    std::uint64_t minimum, std::uint64_t middle, std::uint64_t maximum, std::uint64_t window,
    bool has_start, std::uint64_t start) {
  if (minimum == 0 || middle == 0 || maximum == 0 || window == 0) {
    return fail(ErrorKind::ContractViolation, "adaptive concurrency settings must be positive");
  }
  if (minimum > middle || middle > maximum) {
    return fail(ErrorKind::ContractViolation, "adaptive concurrency bounds are not ordered");
  }
  if (has_start && (start < minimum || start > maximum)) {
    return fail(ErrorKind::ContractViolation,
                "adaptive concurrency starting limit is outside bounds");
  }
  // The baseline holds window * 8 entries, which must fit in 64 bits.
  if (window >= (std::uint64_t{1} << 61)) {
    return fail(ErrorKind::ContractViolation, "adaptive sample window is too large");
  }
  return AdaptiveConcurrencyPolicy(minimum, middle, maximum, window, has_start,
                                   has_start ? start : minimum);
}

AdaptiveConcurrencyPolicy::AdaptiveConcurrencyPolicy(std::uint64_t minimum, std::uint64_t middle,
                                                     std::uint64_t maximum, std::uint64_t window,
                                                     bool has_start, std::uint64_t initial)
    : minimum_(minimum),
      middle_(middle),
      maximum_(maximum),
      window_(window),
      initial_limit_(initial),
      limit_(initial),
      baseline_capacity_(window * 8),
      has_start_(has_start),
      started_(has_start) {}

Result<std::uint64_t> AdaptiveConcurrencyPolicy::observe(const TransferObservation& observation) {
  switch (observation.outcome()) {
    case TransferOutcome::Unavailable:
      // These samples were measured under the limit now given up; the baseline stays. With minimum
      // 4, a limit of 7 becomes max(3, 4) = 4.
      samples_.clear();
      saturated_count_ = 0;
      limit_ = std::max(limit_ / 2, minimum_);
      return limit_;
    case TransferOutcome::Failed: return limit_;
    case TransferOutcome::Completed: break;
  }
  if (baseline_.size() >= baseline_capacity_) baseline_.pop_front();
  baseline_.push_back(observation.service_ns());
  // The first success counts towards the baseline but not the window, and moves the limit whether
  // or not it was saturated.
  if (!started_) {
    started_ = true;
    limit_ = middle_;
    return limit_;
  }
  samples_.push_back(observation.service_ns());
  if (observation.saturated()) ++saturated_count_;
  if (samples_.size() < window_) return limit_;
  return evaluate_window();
}

Result<std::uint64_t> AdaptiveConcurrencyPolicy::evaluate_window() {
  if (baseline_.empty()) {
    return fail(ErrorKind::InternalFailure, "adaptive baseline unexpectedly is empty");
  }
  std::ranges::sort(samples_);
  const std::uint64_t n = samples_.size();
  // With an even count this is the upper middle value: index 2 of 4.
  const std::uint64_t median = samples_[n / 2];
  const std::uint64_t fastest = *std::ranges::min_element(baseline_);
  const std::uint64_t saturated = saturated_count_;
  // Clearing before the saturation test lets a window that changes nothing still make way for a
  // fresh one.
  samples_.clear();
  saturated_count_ = 0;
  // Doubling avoids rounding: of 5 samples, 2 saturated keep the limit (4 < 5), while 3 let it
  // move.
  if (2 * saturated < n) return limit_;

  // The slack is at least 1 ns, even when the fastest time is below 8 ns. A fastest time of 800
  // gives a target of 900.
  const std::uint64_t target = saturating_add(fastest, std::max<std::uint64_t>(fastest / 8, 1));
  const std::uint64_t step = std::max<std::uint64_t>(integer_sqrt(limit_), 1);
  // Durations are positive, so the median is too.
  const auto scaled = static_cast<Wide>(limit_) * target / median;
  const std::uint64_t q = scaled > kMax ? kMax : static_cast<std::uint64_t>(scaled);
  // With limit 16, target 900 and step 4, a median of 900 gives q = 16 and a limit of 20; 1200
  // gives 12 and 16; 3600 gives 4 and 8, provided the bounds allow these.
  const std::uint64_t low = std::max({minimum_, limit_ / 2, saturating_add(q, step)});
  const std::uint64_t high = std::min(saturating_add(limit_, step), maximum_);
  // `high` wins when the two cross, which caps growth at one step and at the maximum. It cannot
  // fall below the minimum, because `limit_` does not.
  limit_ = std::min(low, high);
  return limit_;
}

Result<std::uint64_t> AdaptiveConcurrencyPolicy::reset() {
  limit_ = initial_limit_;
  // Without a configured start, the next success jumps to `middle_` again.
  started_ = has_start_;
  samples_.clear();
  saturated_count_ = 0;
  baseline_.clear();
  return limit_;
}

// Readings count from this moment, so values from two clock objects cannot be compared.
PlatformMonotonicClock::PlatformMonotonicClock() : origin_(std::chrono::steady_clock::now()) {}

std::uint64_t PlatformMonotonicClock::now_ns() const {
  const auto elapsed = std::chrono::steady_clock::now() - origin_;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // A steady clock never runs backwards; the guard keeps a broken one at 0.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace tessoradb::runtime
