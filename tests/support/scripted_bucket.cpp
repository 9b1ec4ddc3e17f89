/*
 * Wraps an inner bucket store so that tests can count, delay or fail its calls. Each operation
 * defined here builds a BucketCall and hands it with a lambda to scripted, which calls enter, runs
 * the lambda unless a failure forbids it, and then calls leave. Counts, failure rules and hooks
 * share one mutex, which is released before a hook or the inner store runs, so a waiting hook does
 * not block other threads.
 */
#include "support/scripted_bucket.hpp"

#include <numeric>
#include <utility>

namespace tessoradb::test {

using runtime::BucketKey;
using runtime::Bytes;
using runtime::Result;

ScriptedBucket::ScriptedBucket(std::shared_ptr<runtime::BucketStorage> inner, bool pair_reads)
    : inner_(std::move(inner)), pair_reads_(pair_reads) {}

std::uint64_t ScriptedBucket::calls(BucketOperation operation) const {
  const std::lock_guard lock(mutex_);
  const auto found = by_operation_.find(operation);
  return found == by_operation_.end() ? 0 : found->second;
}

// Only calls that carry a key reach this map, so a List or Close count asked for here stays 0.
std::uint64_t ScriptedBucket::calls(BucketOperation operation, std::string_view key) const {
  const std::lock_guard lock(mutex_);
  const auto found = by_key_.find({operation, std::string(key)});
  return found == by_key_.end() ? 0 : found->second;
}

std::uint64_t ScriptedBucket::total_calls() const {
  const std::lock_guard lock(mutex_);
  return std::accumulate(by_operation_.begin(), by_operation_.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const auto& entry) { return sum + entry.second; });
}

// Failure rules keep their remaining counts, so a rule set for the third call still fires on that
// call after a reset.
void ScriptedBucket::reset_counts() {
  const std::lock_guard lock(mutex_);
  by_operation_.clear();
  by_key_.clear();
}

void ScriptedBucket::fail_call(BucketOperation operation, std::uint64_t nth,
                               runtime::TessoraDbRuntimeError error, std::optional<BucketKey> key) {
  const std::lock_guard lock(mutex_);
  std::optional<std::string> text;
  if (key) text = key->str();
  rules_.push_back({operation, std::move(text), nth, std::move(error)});
}

void ScriptedBucket::fail_call_after_forwarding(BucketOperation operation, std::uint64_t nth,
                                                runtime::TessoraDbRuntimeError error,
                                                std::optional<BucketKey> key) {
  const std::lock_guard lock(mutex_);
  std::optional<std::string> text;
  if (key) text = key->str();
  rules_.push_back({operation, std::move(text), nth, std::move(error), true});
}

void ScriptedBucket::before_each(Hook hook) {
  const std::lock_guard lock(mutex_);
  // An empty function is stored as null, which switches the hook off.
  before_ = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
}

void ScriptedBucket::after_each(Hook hook) {
  const std::lock_guard lock(mutex_);
  after_ = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
}

std::optional<ScriptedBucket::DueFailure> ScriptedBucket::enter(const BucketCall& call) {
  std::optional<DueFailure> failure;
  std::shared_ptr<const Hook> hook;
  {
    const std::lock_guard lock(mutex_);
    ++by_operation_[call.operation];
    if (call.key) ++by_key_[{call.operation, call.key->str()}];
    // The first matching rule takes the call and the loop stops, so later rules do not count it.
    // With rules for the 2nd Get and then the 1st Get, call 1 lowers the first rule to 1, call 2
    // fires and erases it, and call 3 fires the second rule.
    for (auto rule = rules_.begin(); rule != rules_.end(); ++rule) {
      if (rule->operation != call.operation) continue;
      // A rule with a key never matches a call without one, such as List; a rule without a key
      // matches both kinds.
      if (rule->key && (!call.key || call.key->text() != *rule->key)) continue;
      if (--rule->remaining == 0) {
        failure = DueFailure{std::move(rule->error), rule->after_forwarding};
        rules_.erase(rule);
      }
      break;
    }
    // The shared pointer keeps the hook alive if another thread, or the hook itself, replaces it
    // during the run. Running it outside this block lets it call methods of this bucket that take
    // the non-recursive mutex.
    hook = before_;
  }
  if (hook) (*hook)(call);
  return failure;
}

void ScriptedBucket::leave(const BucketCall& call) {
  std::shared_ptr<const Hook> hook;
  {
    const std::lock_guard lock(mutex_);
    hook = after_;
  }
  if (hook) (*hook)(call);
}

template <class T, class Forward>
Result<T> ScriptedBucket::scripted(BucketCall call, Forward forward) {
  auto failure = enter(call);
  // A plain failure leaves the inner store untouched; one marked after_forwarding does the work
  // first, and the next line then replaces its outcome, even if the inner call failed by itself.
  Result<T> result = !failure || failure->after_forwarding ? forward() : Result<T>();
  if (failure) result = std::unexpected(std::move(failure->error));
  // Runs for failed calls too, so a test sees the after hook whatever the result.
  leave(call);
  return result;
}

Result<Bytes> ScriptedBucket::get(const BucketKey& key) {
  return scripted<Bytes>({BucketOperation::Get, key}, [&] { return inner_->get(key); });
}

Result<void> ScriptedBucket::put(const BucketKey& key, std::span<const std::uint8_t> bytes) {
  return scripted<void>({BucketOperation::Put, key}, [&] { return inner_->put(key, bytes); });
}

Result<bool> ScriptedBucket::exists(const BucketKey& key) {
  return scripted<bool>({BucketOperation::Exists, key}, [&] { return inner_->exists(key); });
}

Result<std::vector<BucketKey>> ScriptedBucket::list(const runtime::BucketPrefix& prefix) {
  return scripted<std::vector<BucketKey>>({BucketOperation::List, std::nullopt},
                                          [&] { return inner_->list(prefix); });
}

Result<void> ScriptedBucket::remove(const BucketKey& key) {
  return scripted<void>({BucketOperation::Remove, key}, [&] { return inner_->remove(key); });
}

Result<Bytes> ScriptedBucket::cell_get(runtime::BucketCell cell) {
  const bool head = cell == runtime::BucketCell::Head;
  return scripted<Bytes>(
      {head ? BucketOperation::HeadGet : BucketOperation::FloorGet, std::nullopt},
      [&] { return head ? inner_->head_get() : inner_->floor_get(); });
}

Result<bool> ScriptedBucket::cell_swap(runtime::BucketCell cell,
                                       const runtime::CellExpectation& expected,
                                       std::span<const std::uint8_t> replacement) {
  const bool head = cell == runtime::BucketCell::Head;
  return scripted<bool>(
      {head ? BucketOperation::HeadSwap : BucketOperation::FloorSwap, std::nullopt}, [&] {
        return head ? inner_->head_swap(expected, replacement)
                    : inner_->floor_swap(expected, replacement);
      });
}

Result<runtime::CellPairReading> ScriptedBucket::cell_pair_get() {
  return scripted<runtime::CellPairReading>(
      {BucketOperation::CellPairGet, std::nullopt}, [&]() -> Result<runtime::CellPairReading> {
        if (!pair_reads_) return runtime::CellPairUnsupported{};
        runtime::CellPair pair;
        for (auto [cell, read] : {std::pair{&pair.head, &runtime::BucketStorage::head_get},
                                  std::pair{&pair.floor, &runtime::BucketStorage::floor_get}}) {
          // These reads go straight to the inner store, so they count as one CellPairGet and no
          // HeadGet or FloorGet, and rules for those two do not apply.
          auto bytes = ((*inner_).*read)();
          // A missing cell is no error here: its half of the pair keeps its initial state. Any
          // other error ends the pair read.
          if (bytes) {
            *cell = std::move(*bytes);
          } else if (bytes.error().kind() != runtime::ErrorKind::Missing) {
            return std::unexpected(std::move(bytes.error()));
          }
        }
        return pair;
      });
}

Result<runtime::LivenessLockAttempt> ScriptedBucket::try_lock_collector_liveness() {
  return scripted<runtime::LivenessLockAttempt>({BucketOperation::LivenessLock, std::nullopt}, [&] {
    return inner_->try_lock_collector_liveness();
  });
}

Result<void> ScriptedBucket::close() {
  return scripted<void>({BucketOperation::Close, std::nullopt}, [&] { return inner_->close(); });
}

}  // namespace tessoradb::test
