/*
 * Drives an upload as a state machine that the host advances. `poll` refills the queue from the
 * source and moves its front object into the active map with its issue time; `complete` takes it
 * out again, reports the elapsed time to the shared policy and adopts the limit that follows. A
 * recorded failure empties the queue and stops further pulls, but active requests must still be
 * completed before `finish` resets the policy and gives the result.
 */
#include "runtime/sync/promise_upload_attempt.hpp"

#include <atomic>
#include <limits>

#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime {
namespace {

constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();

// Identities of attempts, unique in the process; the last value is never
// handed out.
std::atomic<std::uint64_t> next_attempt_identity{1};

// A compare-and-swap loop instead of a plain increment, so the counter can never wrap past the
// last value. If two threads both read 5, one takes 5; the other's failed exchange reloads 6,
// tests it for exhaustion and takes 6. Relaxed order is enough because only uniqueness matters.
Result<std::uint64_t> take_attempt_identity() {
  std::uint64_t current = next_attempt_identity.load(std::memory_order_relaxed);
  do {
    if (current == kExhausted) {
      return fail(ErrorKind::InternalFailure, "Promise upload attempt identity space is exhausted");
    }
  } while (!next_attempt_identity.compare_exchange_weak(current, current + 1,
                                                        std::memory_order_relaxed));
  return current;
}

}  // namespace

Result<PromiseUploadAttempt> UploadOptions::begin_promise_attempt() const {
  return PromiseUploadAttempt::begin(*this);
}

Result<PromiseUploadAttempt> PromiseUploadAttempt::begin(const UploadOptions& options) {
  // Taken before the policy starts, so running out of identities leaves the policy untouched.
  auto attempt = take_attempt_identity();
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  const std::shared_ptr<SharedConcurrencyPolicy>& policy = options.policy();
  std::uint64_t limit = 0;
  {
    auto guard = policy->mutex.lock();
    if (guard.poisoned()) return std::unexpected(sync::upload_policy_poisoned());
    limit = safe_policy_limit(policy->policy->start(), options.maximum_concurrency(),
                              options.maximum_pending());
  }
  return PromiseUploadAttempt(policy, options.clock(), *attempt, options.maximum_concurrency(),
                              options.maximum_pending(), limit);
}

PromiseUploadAttempt::PromiseUploadAttempt(std::shared_ptr<SharedConcurrencyPolicy> policy,
                                           std::shared_ptr<const MonotonicClock> clock,
                                           std::uint64_t attempt, std::uint64_t maximum_concurrency,
                                           std::uint64_t maximum_pending, std::uint64_t limit)
    : policy_(std::move(policy)),
      clock_(std::move(clock)),
      attempt_(attempt),
      maximum_concurrency_(maximum_concurrency),
      maximum_pending_(maximum_pending),
      limit_(limit) {}

PromiseUploadAttempt::PromiseUploadAttempt(PromiseUploadAttempt&& other) noexcept
    : policy_(std::move(other.policy_)),
      clock_(std::move(other.clock_)),
      attempt_(other.attempt_),
      maximum_concurrency_(other.maximum_concurrency_),
      maximum_pending_(other.maximum_pending_),
      limit_(other.limit_),
      queue_(std::move(other.queue_)),
      active_(std::move(other.active_)),
      failure_(std::move(other.failure_)),
      next_sequence_(other.next_sequence_),
      exhausted_(other.exhausted_),
      finished_(other.finished_) {
  // The source's `policy_` is now null; without this its destructor would try to reset the policy
  // through it.
  other.finished_ = true;
}

PromiseUploadAttempt::~PromiseUploadAttempt() {
  if (finished_) return;
  // A policy that throws here cannot reach anyone; its guard has poisoned
  // the lock, which every later user sees.
  try {
    reset_policy();
  } catch (...) {
  }
}

Result<void> PromiseUploadAttempt::refuse_finished() const {
  if (finished_) {
    return fail(ErrorKind::ContractViolation, "Promise upload attempt already is finished");
  }
  return {};
}

void PromiseUploadAttempt::record(std::uint64_t sequence, TessoraDbRuntimeError error) {
  // The strict comparison keeps the first failure recorded at a sequence. Failures at 7, 3 and 5,
  // in that order, leave the one at 3.
  if (!failure_ || sequence < failure_->sequence) failure_ = Failure{sequence, std::move(error)};
  queue_.clear();
}

void PromiseUploadAttempt::refill(ImmutableObjectSource& source) {
  // Active and queued objects count together against the pending bound: with a maximum of 4, one
  // active and two queued, a single object is pulled.
  while (!failure_ && !exhausted_ && active_.size() + queue_.size() < maximum_pending_) {
    auto next = source.next_object();
    // The host stores what it is handed: the object's work is done here.
    if (next && *next) {
      auto object = finished(std::move(**next));
      if (object) {
        **next = std::move(*object);
      } else {
        // Folded into the source's error, so an object that cannot be finished is recorded in the
        // same way as a failed pull.
        next = std::unexpected(std::move(object.error()));
      }
    }
    if (!next) {
      // Takes the sequence the object would have had, so a write of an earlier object that fails
      // later still wins.
      record(next_sequence_, std::move(next.error()));
    } else if (!*next) {
      exhausted_ = true;
    } else if (next_sequence_ == kExhausted) {
      record(kExhausted, TessoraDbRuntimeError(ErrorKind::InternalFailure,
                                               "Promise upload sequence space is exhausted"));
    } else {
      queue_.push_back({std::move(**next), next_sequence_++});
    }
  }
}

Result<PromiseUploadPoll> PromiseUploadAttempt::poll(ImmutableObjectSource& source) {
  if (auto open = refuse_finished(); !open) return std::unexpected(std::move(open.error()));
  // Runs before the failure test, so a source error met in this call already stops the next
  // request.
  refill(source);
  if (failure_) {
    if (!active_.empty()) return PromiseUploadWaiting{};
    return PromiseUploadDrained{};
  }
  // The limit can fall below the number of active requests. If it drops to 2 with 3 active and
  // stays there, two completions are needed before another object goes out.
  if (active_.size() < limit_ && !queue_.empty()) {
    SequencedImmutableObject next = std::move(queue_.front());
    queue_.pop_front();
    const std::uint64_t now = clock_->now_ns();
    const auto [slot, inserted] = active_.insert_or_assign(next.sequence, now);
    if (!inserted) {
      return fail(ErrorKind::InternalFailure, "Promise upload sequence was issued twice");
    }
    // Key and bytes move to the host; the attempt keeps just the sequence and issue time.
    return PromiseUploadRequest{std::move(next.object.key), std::move(next.object.bytes), attempt_,
                                next.sequence};
  }
  if (active_.empty() && exhausted_ && queue_.empty()) return PromiseUploadDrained{};
  return PromiseUploadWaiting{};
}

Result<void> PromiseUploadAttempt::complete(const PromiseUploadRequest& request,
                                            Result<void> outcome) {
  if (auto open = refuse_finished(); !open) return std::unexpected(std::move(open.error()));
  // Sequences start at 0 in each attempt, so a sequence alone could match a request of this one by
  // accident.
  if (request.attempt != attempt_) {
    return fail(ErrorKind::ContractViolation, "Promise upload request belongs to another attempt");
  }
  const auto issued = active_.find(request.sequence);
  if (issued == active_.end()) {
    return fail(ErrorKind::ContractViolation, "Promise upload request is not active");
  }
  // Copied out before the erase, which invalidates the iterator.
  const std::uint64_t issue_time = issued->second;
  active_.erase(issued);
  const std::uint64_t now = clock_->now_ns();

  // After a failure no more requests are issued, so the limit no longer matters and the policy is
  // not told.
  if (!failure_) {
    // A clock that reads earlier than the issue time counts as 0, which is raised to 1 below:
    // issued at 500 and completed at 480 gives 1.
    const std::uint64_t elapsed = now >= issue_time ? now - issue_time : 0;
    // True while more work is queued or may still come from the source, so the transfer did not
    // run merely for lack of objects.
    const bool saturated = !queue_.empty() || !exhausted_;
    auto observation = TransferObservation::create(elapsed == 0 ? 1 : elapsed, saturated,
                                                   transfer_outcome_of(outcome));
    Result<std::uint64_t> answer = std::unexpected(sync::upload_policy_poisoned());
    {
      auto guard = policy_->mutex.lock();
      if (!observation) {
        answer = std::unexpected(std::move(observation.error()));
      } else if (!guard.poisoned()) {
        answer = policy_->policy->observe(*observation);
      }
    }
    // A policy error goes into the limit calculation instead of back to the host, so it does not
    // fail this completion.
    limit_ = safe_policy_limit(answer, maximum_concurrency_, maximum_pending_);
  }
  // Comes last because the observation above still reads `outcome`, whose error is moved away
  // here.
  if (!outcome) record(request.sequence, std::move(outcome.error()));
  return {};
}

Result<void> PromiseUploadAttempt::abort(TessoraDbRuntimeError reason) {
  if (auto open = refuse_finished(); !open) return std::unexpected(std::move(open.error()));
  // No pulled object has this sequence yet, so their failures rank lower and win. A source error
  // already recorded at it is kept too.
  record(next_sequence_, std::move(reason));
  return {};
}

Result<void> PromiseUploadAttempt::finish() {
  if (auto open = refuse_finished(); !open) return std::unexpected(std::move(open.error()));
  if (!active_.empty()) {
    return fail(ErrorKind::ContractViolation,
                "Promise upload attempt cannot finish with active requests");
  }
  // An attempt without a failure must have seen the source's end and issued everything queued.
  if (!failure_ && !(exhausted_ && queue_.empty())) {
    return fail(ErrorKind::ContractViolation, "Promise upload attempt is not complete");
  }
  // Runs for success and failure alike, before the result is returned.
  reset_policy();
  if (failure_) {
    TessoraDbRuntimeError error = std::move(failure_->error);
    failure_.reset();
    return std::unexpected(std::move(error));
  }
  return {};
}

void PromiseUploadAttempt::reset_policy() {
  {
    auto guard = policy_->mutex.lock();
    // The reset's own result is dropped, since the outcome of the uploads is already settled.
    if (!guard.poisoned()) (void)policy_->policy->reset();
  }
  // Set last: if the policy throws, the attempt stays unfinished, and the destructor then finds
  // the lock poisoned and skips the policy.
  finished_ = true;
}

}  // namespace tessoradb::runtime
