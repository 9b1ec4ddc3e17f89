// A bucket decorator for tests of everything that reads or writes a bucket:
// it forwards every call to an inner store and, on the way, counts calls per
// operation and per key, fails a chosen call with a chosen error, and runs
// hooks before and after each call ("swap the head now", "delete this
// object", "wait until that read is done"). Safe to call from several
// threads at once; hooks run outside its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::test {

enum class BucketOperation : std::uint8_t {
  Get,
  Put,
  Exists,
  List,
  Remove,
  HeadGet,
  HeadSwap,
  FloorGet,
  FloorSwap,
  CellPairGet,
  Close,
  LivenessLock,
};

struct BucketCall {
  BucketOperation operation;
  // The object key of get, put, exists and remove.
  std::optional<runtime::BucketKey> key;
};

class ScriptedBucket final : public runtime::BucketStorage {
 public:
  using Hook = std::function<void(const BucketCall&)>;

  // `pair_reads`: whether cell_pair_get reads both cells (head, then floor,
  // from the inner store) instead of answering unsupported.
  explicit ScriptedBucket(std::shared_ptr<runtime::BucketStorage> inner, bool pair_reads = false);

  runtime::BucketStorage& inner() noexcept { return *inner_; }

  // Calls made since creation or the last `reset_counts`.
  std::uint64_t calls(BucketOperation operation) const;
  std::uint64_t calls(BucketOperation operation, std::string_view key) const;
  std::uint64_t total_calls() const;
  void reset_counts();

  // Fails the `nth` (1 = the next) matching call of `operation`, on `key`
  // when one is given, with `error` instead of forwarding it.
  void fail_call(BucketOperation operation, std::uint64_t nth, runtime::TessoraDbRuntimeError error,
                 std::optional<runtime::BucketKey> key = std::nullopt);
  // As `fail_call`, but the call is forwarded first and its effect stays:
  // a store that did the work and then failed (say, at a last flush).
  void fail_call_after_forwarding(BucketOperation operation, std::uint64_t nth,
                                  runtime::TessoraDbRuntimeError error,
                                  std::optional<runtime::BucketKey> key = std::nullopt);
  // Run before a call is forwarded (after it is counted), and after it
  // returned.
  void before_each(Hook hook);
  void after_each(Hook hook);

  runtime::Result<runtime::Bytes> get(const runtime::BucketKey& key) override;
  runtime::Result<void> put(const runtime::BucketKey& key,
                            std::span<const std::uint8_t> bytes) override;
  runtime::Result<bool> exists(const runtime::BucketKey& key) override;
  runtime::Result<std::vector<runtime::BucketKey>> list(
      const runtime::BucketPrefix& prefix) override;
  runtime::Result<void> remove(const runtime::BucketKey& key) override;
  runtime::Result<runtime::CellPairReading> cell_pair_get() override;
  runtime::Result<runtime::LivenessLockAttempt> try_lock_collector_liveness() override;
  runtime::Result<void> close() override;
  runtime::BucketCounterSnapshot counters() const override { return inner_->counters(); }

 protected:
  // Head and floor reads and swaps, counted as their own operations.
  runtime::Result<runtime::Bytes> cell_get(runtime::BucketCell cell) override;
  runtime::Result<bool> cell_swap(runtime::BucketCell cell,
                                  const runtime::CellExpectation& expected,
                                  std::span<const std::uint8_t> replacement) override;

 private:
  struct FailureRule {
    BucketOperation operation;
    std::optional<std::string> key;
    std::uint64_t remaining;
    runtime::TessoraDbRuntimeError error;
    bool after_forwarding = false;
  };
  struct DueFailure {
    runtime::TessoraDbRuntimeError error;
    bool after_forwarding;
  };

  // Counts the call and takes a failure due now, if any; then runs the
  // before hook. The caller forwards only when no failure is returned, or
  // when the failure comes after forwarding.
  std::optional<DueFailure> enter(const BucketCall& call);
  void leave(const BucketCall& call);

  template <class T, class Forward>
  runtime::Result<T> scripted(BucketCall call, Forward forward);

  std::shared_ptr<runtime::BucketStorage> inner_;
  const bool pair_reads_;
  mutable std::mutex mutex_;
  std::map<BucketOperation, std::uint64_t> by_operation_;                    // guarded by mutex_
  std::map<std::pair<BucketOperation, std::string>, std::uint64_t> by_key_;  // guarded by mutex_
  std::vector<FailureRule> rules_;                                           // guarded by mutex_
  std::shared_ptr<const Hook> before_;                                       // guarded by mutex_
  std::shared_ptr<const Hook> after_;                                        // guarded by mutex_
};

}  // namespace tessoradb::test
