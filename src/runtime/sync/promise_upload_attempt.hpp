// One upload attempt driven step by step by a host that performs every
// bucket write itself and cannot let the library start threads or block.
// The attempt pulls objects from a source, hands them out one request at a
// time within the shared upload policy's limit, takes back each write's
// outcome, feeds the policy, and reports success or the failure of the
// earliest object. It does no bucket I/O.
//
// The caller's protocol: `poll` with the same source every time; on a
// request, write its bytes under its key and, when that write ends, call
// `complete` with the request and the outcome; on waiting, complete an
// active request first; on drained, call `finish`. To give up early, `abort`,
// complete the active requests as their writes end, then `finish`. An
// attempt whose active requests are never completed cannot finish: drop it.
//
// The policy's `start` runs when the attempt is made and its `reset`
// exactly once, at `finish` or when the attempt is dropped. An attempt is
// used by one thread at a time; it holds the policy's mutex only while it
// talks to the policy, so attempts and threaded writes sharing one
// `UploadOptions` interleave their observations.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/sync/batched_uploads.hpp"

namespace tessoradb::runtime {

// One object to write, handed to the caller.
struct PromiseUploadRequest {
  BucketKey key;
  Bytes bytes;
  // The attempt that issued it, and the object's position in the stream.
  std::uint64_t attempt = 0;
  std::uint64_t sequence = 0;
};

// Nothing can be handed out now: complete an active request first.
struct PromiseUploadWaiting {
  bool operator==(const PromiseUploadWaiting&) const = default;
};
// No request is active and nothing remains: call `finish`.
struct PromiseUploadDrained {
  bool operator==(const PromiseUploadDrained&) const = default;
};

using PromiseUploadPoll =
    std::variant<PromiseUploadRequest, PromiseUploadWaiting, PromiseUploadDrained>;

class PromiseUploadAttempt {
 public:
  // Takes a process-wide attempt identity (from 1) and starts the
  // options' policy. internal_failure once the attempt identities are used
  // up; `sync::upload_policy_poisoned`.
  static Result<PromiseUploadAttempt> begin(const UploadOptions& options);

  PromiseUploadAttempt(PromiseUploadAttempt&& other) noexcept;
  PromiseUploadAttempt& operator=(PromiseUploadAttempt&&) = delete;
  PromiseUploadAttempt(const PromiseUploadAttempt&) = delete;
  PromiseUploadAttempt& operator=(const PromiseUploadAttempt&) = delete;
  // Resets the policy unless `finish` did.
  ~PromiseUploadAttempt();

  std::uint64_t attempt() const noexcept { return attempt_; }

  // The next request, waiting or drained. A source error is not returned
  // here: it is recorded for `finish`, and no further request is handed out.
  // Every operation of a finished attempt fails with contract_violation.
  Result<PromiseUploadPoll> poll(ImmutableObjectSource& source);
  // Takes back a request's outcome; a failed write is recorded for
  // `finish`. A request of another attempt, or one no longer active, is a
  // contract_violation that changes nothing.
  Result<void> complete(const PromiseUploadRequest& request, Result<void> outcome);
  // Records `reason` behind every object already pulled: a failed write of
  // one of them wins over it.
  Result<void> abort(TessoraDbRuntimeError reason);
  // Success, or the recorded failure of the lowest sequence. Refused, with
  // the attempt still usable (contract_violation), while requests are active
  // or before the source is drained without a failure.
  Result<void> finish();

 private:
  struct Failure {
    std::uint64_t sequence;
    TessoraDbRuntimeError error;
  };

  PromiseUploadAttempt(std::shared_ptr<SharedConcurrencyPolicy> policy,
                       std::shared_ptr<const MonotonicClock> clock, std::uint64_t attempt,
                       std::uint64_t maximum_concurrency, std::uint64_t maximum_pending,
                       std::uint64_t limit);

  Result<void> refuse_finished() const;
  void refill(ImmutableObjectSource& source);
  // Keeps the failure of the lowest sequence; either way nothing queued is
  // handed out any more.
  void record(std::uint64_t sequence, TessoraDbRuntimeError error);
  // May throw what the policy throws (the lock is then poisoned).
  void reset_policy();

  // Null only in a moved-from attempt, which counts as finished.
  std::shared_ptr<SharedConcurrencyPolicy> policy_;
  std::shared_ptr<const MonotonicClock> clock_;
  std::uint64_t attempt_;
  std::uint64_t maximum_concurrency_;
  std::uint64_t maximum_pending_;
  std::uint64_t limit_;
  // Invariant: active_.size() + queue_.size() <= maximum_pending_ after a
  // refill; the queue is empty while a failure is recorded.
  std::deque<SequencedImmutableObject> queue_;
  std::map<std::uint64_t, std::uint64_t> active_;  // sequence -> issue time (ns)
  std::optional<Failure> failure_;
  std::uint64_t next_sequence_ = 0;
  bool exhausted_ = false;
  bool finished_ = false;
};

}  // namespace tessoradb::runtime
