// How many bucket transfers a batch keeps in flight. After every completed
// transfer the batch reports what it saw and the policy answers with the
// limit to use from then on. Policies are plain values without locks: one
// batch drives its policy from its coordinating thread, and a caller that
// shares one between threads keeps it behind its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

enum class TransferOutcome : std::uint8_t {
  Completed = 0,
  // Failed with kind unavailable: the remote asks for less load.
  Unavailable = 1,
  // Failed with any other kind.
  Failed = 2,
};

// One completed transfer.
class TransferObservation {
 public:
  // contract_violation for a service duration of 0 ns.
  static Result<TransferObservation> create(std::uint64_t service_ns, bool saturated,
                                            TransferOutcome outcome);

  std::uint64_t service_ns() const noexcept { return service_ns_; }
  TransferOutcome outcome() const noexcept { return outcome_; }
  // More work was waiting when this transfer ended: a higher limit could
  // have been used.
  bool saturated() const noexcept { return saturated_; }

 private:
  TransferObservation(std::uint64_t service_ns, bool saturated, TransferOutcome outcome)
      : service_ns_(service_ns), outcome_(outcome), saturated_(saturated) {}

  std::uint64_t service_ns_;  // > 0
  TransferOutcome outcome_;
  bool saturated_;
};

// Each operation answers the number of transfers the caller may keep in
// flight from then on. The built-in policies never fail (bar the adaptive
// policy's consistency guard); a host-supplied one may.
class ConcurrencyPolicy {
 public:
  virtual ~ConcurrencyPolicy() = default;
  // The limit for a batch about to begin.
  virtual Result<std::uint64_t> start() = 0;
  // The limit after this completion.
  virtual Result<std::uint64_t> observe(const TransferObservation& observation) = 0;
  // Back to the constructed state; the initial limit.
  virtual Result<std::uint64_t> reset() = 0;
};

class FixedConcurrencyPolicy final : public ConcurrencyPolicy {
 public:
  // contract_violation for a limit of 0.
  static Result<FixedConcurrencyPolicy> create(std::uint64_t limit);

  Result<std::uint64_t> start() override { return limit_; }
  Result<std::uint64_t> observe(const TransferObservation&) override { return limit_; }
  Result<std::uint64_t> reset() override { return limit_; }

 private:
  explicit FixedConcurrencyPolicy(std::uint64_t limit) : limit_(limit) {}
  std::uint64_t limit_;
};

// Grows the limit while service times stay near the fastest recently seen,
// and shrinks it when they stretch or the remote reports unavailable. Every
// `window` successes are evaluated together; the ideal service time is the
// fastest success of the last `window * 8` plus an eighth, the limit is
// scaled by ideal / median and one square-root step is added, falling by at
// most half and rising by at most one square-root step per window. The limit
// moves only when at least half of a window was saturated.
class AdaptiveConcurrencyPolicy final : public ConcurrencyPolicy {
 public:
  // contract_violation, first failing check decides: a setting of 0, bounds
  // out of order, a start outside the bounds (only when `has_start`), a
  // window of 2^61 or more.
  // Without a start the policy begins at `minimum` and moves to `middle` at
  // its first success.
  static Result<AdaptiveConcurrencyPolicy> create(std::uint64_t minimum, std::uint64_t middle,
                                                  std::uint64_t maximum, std::uint64_t window,
                                                  bool has_start, std::uint64_t start);

  Result<std::uint64_t> start() override { return limit_; }
  // Unavailable halves the limit (not below the minimum) and discards the
  // window; another failure changes nothing. An internal_failure guards an
  // impossible state (a window without its baseline).
  Result<std::uint64_t> observe(const TransferObservation& observation) override;
  Result<std::uint64_t> reset() override;

 private:
  AdaptiveConcurrencyPolicy(std::uint64_t minimum, std::uint64_t middle, std::uint64_t maximum,
                            std::uint64_t window, bool has_start, std::uint64_t initial);
  Result<std::uint64_t> evaluate_window();

  // Invariants: minimum_ <= middle_ <= maximum_; minimum_ <= limit_ <=
  // maximum_; samples_.size() < window_ between calls; baseline_ holds at
  // most baseline_capacity_ entries.
  std::vector<std::uint64_t> samples_;
  std::deque<std::uint64_t> baseline_;
  std::uint64_t minimum_;
  std::uint64_t middle_;
  std::uint64_t maximum_;
  std::uint64_t window_;
  std::uint64_t initial_limit_;
  std::uint64_t limit_;
  std::uint64_t saturated_count_ = 0;
  std::uint64_t baseline_capacity_;
  bool has_start_;
  bool started_;
};

// The time source with which callers measure service durations.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::uint64_t now_ns() const = 0;
};

// Nanoseconds since the clock was made; never decreases, saturates instead
// of wrapping. Readable from any thread.
class PlatformMonotonicClock final : public MonotonicClock {
 public:
  PlatformMonotonicClock();
  std::uint64_t now_ns() const override;

 private:
  std::chrono::steady_clock::time_point origin_;
};

}  // namespace tessoradb::runtime
