/*
 * Writes the immutable objects of a source to a bucket in parallel, with a policy setting how many
 * puts may be in flight. Both `write` methods lead to `execute_policy_attempt`, which fills a
 * bounded queue and runs a `Coordinator` on the calling thread. The coordinator alone uses the
 * source, the policy and the queue; workers take objects from one channel and answer on another.
 * After a failure no more objects are handed out, those in flight are awaited, and the failure
 * with the lowest sequence among the answers is reported.
 */
#include "runtime/sync/batched_uploads.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/platform/named_thread.hpp"
#include "runtime/platform/worker_pool.hpp"
#include "runtime/platform/worker_channels.hpp"
#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime {
namespace {

struct WriteCompletion {
  std::uint64_t sequence;
  Result<void> result;
  std::uint64_t service_duration_ns;  // >= 1
};

using ObjectChannel = platform::WorkChannel<SequencedImmutableObject>;
using CompletionChannel = platform::CompletionChannel<WriteCompletion>;

void run_worker(BucketStorage& bucket, const MonotonicClock& clock, ObjectChannel& objects,
                CompletionChannel& completions) {
  // Nothing may leave a thread body. A put that throws answers its object;
  // should the worker's own machinery fail, it stops sending, and the
  // coordinator learns of it when the last sender has gone.
  try {
    while (auto next = objects.receive()) {
      // Read before the object is finished, so the measured time covers finishing and verifying as
      // well as the put.
      const std::uint64_t started = clock.now_ns();
      // Set in advance as the answer for a throw: the inner catch leaves it as it is.
      Result<void> result = fail(ErrorKind::InternalFailure, "bucket immutable put panicked");
      try {
        auto object = finished_for_put(std::move(next->object));
        if (!object) {
          result = std::unexpected(std::move(object.error()));
        } else if (object->verify) {
          result = bucket.put_verified(object->key, stored_bytes(*object), object->verify);
        } else {
          result = bucket.put(object->key, stored_bytes(*object));
        }
      } catch (...) {
      }
      const std::uint64_t ended = clock.now_ns();
      // A clock that stood still or went back still gives 1, the least duration a completion may
      // carry: 100 to 90 counts as 1.
      const std::uint64_t duration =
          std::max<std::uint64_t>(ended > started ? ended - started : 0, 1);
      // Taken out first, because `next` is emptied before the completion is sent.
      const std::uint64_t sequence = next->sequence;
      next.reset();  // the object is not needed past its put
      // A refused send means nobody is listening any more, so the worker ends.
      if (!completions.send({sequence, std::move(result), duration})) break;
    }
  } catch (...) {
    // Closing the objects channel lets the coordinator's `closed` check notice the broken worker
    // before it hands out more.
    objects.close();
    completions.break_channel();
  }
  completions.drop_sender();
}

constexpr const char* kWorkerNamePrefix = "tessoradb_runtime-immutable-write-";
constexpr const char* kWorkerAliasPrefix = "tdb-write-";

std::string worker_name(std::size_t n) {
  return kWorkerNamePrefix + std::to_string(n);
}

std::string worker_alias(std::size_t n) {
  return kWorkerAliasPrefix + std::to_string(n);
}

// Tells a policy that throws from one that answers with an error. Only the throw sets `panicked`
// and ends the attempt; an error answer becomes a limit of 1 in `safe_policy_limit`.
template <class Call>
Result<std::uint64_t> contained_policy_call(Call call, bool& panicked) {
  try {
    return call();
  } catch (...) {
    panicked = true;
    return fail(ErrorKind::InternalFailure, "upload concurrency policy panicked");
  }
}

// The sequence is kept so that an earlier object's failure can replace this one.
struct Failure {
  std::uint64_t sequence;
  TessoraDbRuntimeError error;
};

// The state of one write attempt; lives on the calling thread.
class Coordinator {
 public:
  // The queue, the sequence counter and the exhausted flag belong to the caller and are changed in
  // place, so they must outlive the coordinator.
  Coordinator(BucketStorage& bucket, ImmutableObjectSource& source, ConcurrencyPolicy& policy,
              const MonotonicClock& clock, std::uint64_t maximum_concurrency,
              std::uint64_t maximum_pending, std::uint64_t limit,
              std::deque<SequencedImmutableObject>& queue, std::uint64_t& next_sequence,
              bool& exhausted, platform::WorkerPool* pool)
      : bucket_(bucket),
        source_(source),
        policy_(policy),
        clock_(clock),
        maximum_concurrency_(maximum_concurrency),
        maximum_pending_(maximum_pending),
        limit_(limit),
        queue_(queue),
        next_sequence_(next_sequence),
        exhausted_(exhausted),
        worker_cap_(std::min<std::uint64_t>({maximum_concurrency, maximum_pending, queue.size()})),
        pool_(pool) {}

  // Closes the channels and joins every worker, whatever way the
  // coordinator was left.
  ~Coordinator() {
    // Both channels must be shut before joining: the first wakes workers waiting for an object,
    // the second stops those trying to answer. The workers use members of this object, so none may
    // still run when it is destroyed.
    objects_.close();
    completions_.drop_receiver();
    for (auto& worker : workers_) worker.join();
    pool_jobs_.wait();
  }

  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // The executor's own failure; the recorded failure is `failure()`.
  Result<void> run() {
    // Each turn starts the workers the limit now allows, hands out objects up to that limit and
    // waits for one completion, which may change the limit or refill the queue.
    for (;;) {
      start_workers();
      if (!failure_) {
        // A lowered limit recalls nothing. With 8 in flight and the limit cut to 4 and staying
        // there, nothing goes out until the fifth completion leaves 3.
        while (in_flight_ < limit_ && !queue_.empty()) {
          if (objects_.closed()) {
            return fail(ErrorKind::InternalFailure, "immutable write executor closed early");
          }
          if (!objects_.send(std::move(queue_.front()))) {
            return fail(ErrorKind::InternalFailure, "immutable write executor stopped early");
          }
          queue_.pop_front();
          ++in_flight_;
        }
      }
      // Nothing can be added any more, so idle workers may leave their receive loop.
      if (exhausted_ && queue_.empty()) objects_.close();
      // The limit is at least 1 and `complete` refills the queue, so nothing in flight means that
      // all is written or a failure has emptied the queue.
      if (in_flight_ == 0) return {};
      auto completion = completions_.receive();
      // No answer although some are owed: the workers went away without completing their objects.
      if (!completion) {
        return fail(ErrorKind::InternalFailure, "immutable write executor omitted a completion");
      }
      --in_flight_;
      complete(std::move(*completion));
    }
  }

  std::optional<Failure>& failure() noexcept { return failure_; }

 private:
  // Workers are added as the limit grows and are not taken away when it falls; spare ones wait on
  // the channel.
  void start_workers() {
    while (!start_failed_ && started_ < std::min(limit_, worker_cap_)) {
      // Registered before the thread starts, since the worker drops its sender on leaving, perhaps
      // at once. A failed start has no worker to do so, and the drop is made below.
      completions_.add_sender();
      auto started = start_worker();
      if (!started) {
        completions_.drop_sender();
        start_failed_ = true;
        if (!failure_) {
          // `next_sequence_` lies above all sequences handed out, so the failure of an actual put
          // still replaces this one in `complete`.
          record(next_sequence_,
                 TessoraDbRuntimeError(ErrorKind::Unavailable,
                                       format_message("immutable write worker could not start: {}",
                                                      started.error().message())));
        }
        return;
      }
      ++started_;
    }
  }

  // A thread of this write's own, or a job on the pool's threads.
  std::expected<void, std::error_code> start_worker() {
    // Captures `this`, which holds because the destructor waits for both kinds of worker.
    auto body = [this] { run_worker(bucket_, clock_, objects_, completions_); };
    if (pool_ != nullptr) return pool_->run(pool_jobs_, body);
    const std::size_t n = workers_.size();
    auto started = platform::start_named_thread({worker_name(n), worker_alias(n)}, body);
    if (!started) return std::unexpected(started.error());
    workers_.push_back(std::move(*started));
    return {};
  }

  void complete(WriteCompletion completion) {
    // Once a failure is recorded the policy and the source are left alone; completions only serve
    // to find an earlier failure. If 7 failed first, a failed 5 replaces it and a failed 9 is
    // ignored.
    if (failure_) {
      if (!completion.result && completion.sequence < failure_->sequence) {
        failure_ = Failure{completion.sequence, std::move(completion.result.error())};
      }
      return;
    }
    // True while objects wait or the source may give more. Taken before the refill below, which
    // changes both.
    const bool saturated = !queue_.empty() || !exhausted_;
    auto observation = TransferObservation::create(completion.service_duration_ns, saturated,
                                                   transfer_outcome_of(completion.result));
    bool panicked = false;
    auto answer = contained_policy_call(
        [&]() -> Result<std::uint64_t> {
          // A refused observation passes as an error answer, so it lowers the limit to 1 without
          // failing the write.
          if (!observation) return std::unexpected(observation.error());
          return policy_.observe(*observation);
        },
        panicked);
    if (panicked) {
      // The put's own error goes before the policy's, which is reported only if the put succeeded.
      record(completion.sequence,
             completion.result ? answer.error() : std::move(completion.result.error()));
      return;
    }
    limit_ = safe_policy_limit(answer, maximum_concurrency_, maximum_pending_);
    // Checked after the policy was told, so the policy also learns of the failed transfer that
    // ends the attempt.
    if (!completion.result) {
      record(completion.sequence, std::move(completion.result.error()));
      return;
    }
    auto refilled = fill_prepared_objects(source_, queue_, in_flight_, maximum_pending_,
                                          next_sequence_, exhausted_);
    // The objects before this point were given out in order, so the source's error takes the next
    // free sequence and gives way to a failed put.
    if (!refilled) record(next_sequence_, std::move(refilled.error()));
  }

  // No further object is handed out once a failure is recorded.
  void record(std::uint64_t sequence, TessoraDbRuntimeError error) {
    // Emptying the queue leaves `run` only the objects in flight to wait for.
    failure_ = Failure{sequence, std::move(error)};
    queue_.clear();
    objects_.close();
  }

  BucketStorage& bucket_;
  ImmutableObjectSource& source_;
  ConcurrencyPolicy& policy_;
  const MonotonicClock& clock_;
  std::uint64_t maximum_concurrency_;
  std::uint64_t maximum_pending_;
  std::uint64_t limit_;
  std::deque<SequencedImmutableObject>& queue_;
  std::uint64_t& next_sequence_;
  bool& exhausted_;
  // The first fill stops short of `maximum_pending` only when the source has ended, so a small
  // batch gets no more workers than it has objects.
  std::uint64_t worker_cap_;
  platform::WorkerPool* pool_;
  std::uint64_t in_flight_ = 0;
  std::uint64_t started_ = 0;
  bool start_failed_ = false;
  std::optional<Failure> failure_;
  ObjectChannel objects_;
  CompletionChannel completions_;
  std::vector<std::thread> workers_;
  platform::WorkerPool::Group pool_jobs_;
};

// `pattern` must hold one placeholder, which receives the upper bound.
Result<void> check_bound(std::uint64_t value, std::string_view pattern) {
  if (value == 0 || value > kMaxUploadConcurrency) {
    return fail(ErrorKind::ContractViolation, pattern, kMaxUploadConcurrency);
  }
  return {};
}

}  // namespace

// Applies the pending `finish` step but does not run `verify`, which is passed on for the caller
// to use. An object without `finish` comes back unchanged.
Result<ImmutableObject> finished_for_put(ImmutableObject object) {
  if (!object.finish) return object;
  auto bytes = object.finish(std::move(object.bytes));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // With `held` set, the bytes `finish` returned are dropped and `held` is passed on; an error
  // from `finish` has already ended the call.
  if (object.held) {
    return ImmutableObject{
        std::move(object.key), {}, {}, std::move(object.held), std::move(object.verify)};
  }
  return ImmutableObject{
      std::move(object.key), std::move(*bytes), {}, {}, std::move(object.verify)};
}

// Goes further than `finished_for_put`: it runs `verify` here and clears it, and copies held
// bytes, so the result owns plain bytes with no step left to do.
Result<ImmutableObject> finished(ImmutableObject object) {
  auto done = finished_for_put(std::move(object));
  if (!done) return done;
  if (done->verify) {
    if (auto verified = done->verify(); !verified) return std::unexpected(verified.error());
    done->verify = {};
  }
  if (!done->held) return done;
  return ImmutableObject{std::move(done->key), Bytes(*done->held)};
}

TransferOutcome transfer_outcome_of(const Result<void>& result) noexcept {
  if (result) return TransferOutcome::Completed;
  // Only Unavailable is told apart; the other error kinds all count as Failed.
  return result.error().kind() == ErrorKind::Unavailable ? TransferOutcome::Unavailable
                                                         : TransferOutcome::Failed;
}

// An error or an answer of 0 becomes 1, so the write can still move forward. Both maximums must be
// at least 1. An answer of 40 with maximums 16 and 8 gives 8.
std::uint64_t safe_policy_limit(const Result<std::uint64_t>& answer,
                                std::uint64_t maximum_concurrency, std::uint64_t maximum_pending) {
  const std::uint64_t limit = answer && *answer > 0 ? *answer : 1;
  return std::min({limit, maximum_concurrency, maximum_pending});
}

// Keeps queued and in-flight objects together within `maximum_pending`: with a maximum of 8, 5 in
// flight and 1 queued, it takes up to 2 more. On an error the objects already queued stay there.
Result<void> fill_prepared_objects(ImmutableObjectSource& source,
                                   std::deque<SequencedImmutableObject>& queue,
                                   std::uint64_t in_flight, std::uint64_t maximum_pending,
                                   std::uint64_t& next_sequence, bool& exhausted) {
  while (!exhausted && in_flight + queue.size() < maximum_pending) {
    auto next = source.next_object();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) {
      // Remembered so that a source that has ended is not asked again.
      exhausted = true;
      break;
    }
    queue.push_back({std::move(**next), next_sequence++});
  }
  return {};
}

Result<void> execute_policy_attempt(BucketStorage& bucket, ImmutableObjectSource& source,
                                    ConcurrencyPolicy& policy, std::uint64_t maximum_concurrency,
                                    std::uint64_t maximum_pending, const MonotonicClock& clock,
                                    platform::WorkerPool* pool) {
  bool panicked = false;
  auto started = contained_policy_call([&] { return policy.start(); }, panicked);
  Result<void> result;
  if (panicked) {
    result = std::unexpected(std::move(started.error()));
  } else {
    const std::uint64_t limit = safe_policy_limit(started, maximum_concurrency, maximum_pending);
    std::deque<SequencedImmutableObject> queue;
    std::uint64_t next_sequence = 0;
    bool exhausted = false;
    result = fill_prepared_objects(source, queue, 0, maximum_pending, next_sequence, exhausted);
    // An error in the first fill ends the attempt before anything is written, even if some objects
    // were already queued. An empty source starts no workers.
    if (result && !queue.empty()) {
      Coordinator coordinator(bucket, source, policy, clock, maximum_concurrency, maximum_pending,
                              limit, queue, next_sequence, exhausted, pool);
      auto executed = coordinator.run();
      // A failure of the executor itself goes before one recorded for an object.
      if (!executed) {
        result = std::move(executed);
      } else if (coordinator.failure()) {
        result = std::unexpected(std::move(coordinator.failure()->error));
      }
    }
  }
  // Also done after a failed attempt or a throwing `start`. Neither the answer nor an exception of
  // `reset` changes the result.
  try {
    (void)policy.reset();
  } catch (...) {
  }
  return result;
}

UploadOptions::UploadOptions(std::shared_ptr<SharedConcurrencyPolicy> policy,
                             std::shared_ptr<const MonotonicClock> clock,
                             std::uint64_t maximum_concurrency, std::uint64_t maximum_pending)
    : policy_(std::move(policy)),
      clock_(std::move(clock)),
      maximum_concurrency_(maximum_concurrency),
      maximum_pending_(maximum_pending) {}

UploadOptions::UploadOptions()
    : UploadOptions(std::make_shared<SharedConcurrencyPolicy>(),
                    std::make_shared<PlatformMonotonicClock>(), kMaxUploadConcurrency,
                    kMaxUploadConcurrency) {
  // Made with 16, but `safe_policy_limit` still holds its answers to both maximums.
  policy_->policy =
      std::make_unique<FixedConcurrencyPolicy>(FixedConcurrencyPolicy::create(16).value());
}

Result<UploadOptions> UploadOptions::create(std::unique_ptr<ConcurrencyPolicy> policy,
                                            std::uint64_t maximum_concurrency,
                                            std::uint64_t maximum_pending) {
  return with_clock(std::move(policy), maximum_concurrency, maximum_pending,
                    std::make_shared<PlatformMonotonicClock>());
}

// The maximums are checked before the policy. `clock` must not be null, since `write` dereferences
// it.
Result<UploadOptions> UploadOptions::with_clock(std::unique_ptr<ConcurrencyPolicy> policy,
                                                std::uint64_t maximum_concurrency,
                                                std::uint64_t maximum_pending,
                                                std::shared_ptr<const MonotonicClock> clock) {
  if (auto checked =
          check_bound(maximum_concurrency, "upload concurrency maximum must be between 1 and {}");
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked =
          check_bound(maximum_pending, "upload pending-object maximum must be between 1 and {}");
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (!policy) return fail(ErrorKind::ContractViolation, "upload concurrency policy is missing");
  auto shared = std::make_shared<SharedConcurrencyPolicy>();
  shared->policy = std::move(policy);
  return UploadOptions(std::move(shared), std::move(clock), maximum_concurrency, maximum_pending);
}

Result<void> UploadOptions::write(BucketStorage& bucket, ImmutableObjectSource& source) {
  // An exception leaving the attempt unwinds through the guard and poisons
  // the lock: the policy may be half updated, so later writes refuse it.
  try {
    // Held for the whole attempt, so writes that share this policy run one after another.
    auto guard = policy_->mutex.lock();
    if (guard.poisoned()) return std::unexpected(sync::upload_policy_poisoned());
    return execute_policy_attempt(bucket, source, *policy_->policy, maximum_concurrency_,
                                  maximum_pending_, *clock_);
  } catch (...) {
    return fail(ErrorKind::InternalFailure, "immutable upload failed unexpectedly");
  }
}

// Without a pool, each write starts threads of its own and joins them before it returns.
Result<PlatformImmutableBatchWriter> PlatformImmutableBatchWriter::create(
    std::uint64_t concurrency, std::uint64_t maximum_pending) {
  if (concurrency == 0 || concurrency > kMaxUploadConcurrency) {
    return std::unexpected(sync::write_concurrency_out_of_range(kMaxUploadConcurrency));
  }
  if (auto checked =
          check_bound(maximum_pending, "maximum pending immutable writes must be between 1 and {}");
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return PlatformImmutableBatchWriter(concurrency, maximum_pending, nullptr);
}

Result<PlatformImmutableBatchWriter> PlatformImmutableBatchWriter::with_kept_workers(
    std::uint64_t concurrency, std::uint64_t maximum_pending) {
  auto writer = create(concurrency, maximum_pending);
  if (!writer) return writer;
  // The smaller of the two bounds is enough: a coordinator starts no more workers than that for
  // one write.
  writer->workers_ = std::make_shared<platform::WorkerPool>(
      std::min(concurrency, maximum_pending), kWorkerNamePrefix, kWorkerAliasPrefix);
  return writer;
}

Result<void> PlatformImmutableBatchWriter::write(BucketStorage& bucket,
                                                 ImmutableObjectSource& source) {
  try {
    // A new policy for each write, so no state passes from one write to the next and no lock is
    // needed for it.
    auto policy = FixedConcurrencyPolicy::create(concurrency_);
    if (!policy) return fail(ErrorKind::InternalFailure, "immutable write concurrency is zero");
    // May live on the stack: the workers that refer to it are done before the attempt returns.
    const PlatformMonotonicClock clock;
    return execute_policy_attempt(bucket, source, *policy, concurrency_, maximum_pending_, clock,
                                  workers_.get());
  } catch (...) {
    return fail(ErrorKind::InternalFailure, "immutable upload failed unexpectedly");
  }
}

}  // namespace tessoradb::runtime
