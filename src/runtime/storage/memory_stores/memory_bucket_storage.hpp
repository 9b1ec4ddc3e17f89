// A bucket kept entirely in process memory, with the same immutability of
// objects, compare-and-swap of cells and counters as the directory bucket.
// One mutex covers the whole state, so its operations run strictly one after
// another; an operation that ends abnormally while holding it poisons it, and
// every later operation but `counters` fails with unavailable.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::runtime {

class MemoryBucketStorage final : public BucketStorage {
 public:
  MemoryBucketStorage() = default;

  Result<Bytes> get(const BucketKey& key) override;
  Result<void> put(const BucketKey& key, std::span<const std::uint8_t> bytes) override;
  Result<bool> exists(const BucketKey& key) override;
  Result<std::vector<BucketKey>> list(const BucketPrefix& prefix) override;
  Result<void> remove(const BucketKey& key) override;
  // An in-process flag: one holder at a time among the users of this
  // instance.
  Result<LivenessLockAttempt> try_lock_collector_liveness() override;
  Result<void> close() override;
  BucketCounterSnapshot counters() const override;

 private:
  struct KeyOrder {
    using is_transparent = void;
    static std::string_view text_of(const BucketKey& key) noexcept { return key.text(); }
    static std::string_view text_of(std::string_view text) noexcept { return text; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return text_of(a) < text_of(b);
    }
  };

  // Takes the state mutex and refuses a poisoned lock and, unless
  // `allow_closed`, a closed store.
  Result<void> admit(const PoisonableMutex::Guard& guard, bool allow_closed = false) const;
  Result<Bytes> cell_get(BucketCell cell) override;
  Result<bool> cell_swap(BucketCell cell, const CellExpectation& expected,
                         std::span<const std::uint8_t> replacement) override;
  std::optional<Bytes>& cell_state(BucketCell cell) noexcept {
    return cell == BucketCell::Head ? head_ : floor_;
  }

  mutable PoisonableMutex mutex_;
  // All guarded by mutex_.
  std::optional<Bytes> head_;
  std::optional<Bytes> floor_;
  std::map<BucketKey, Bytes, KeyOrder> objects_;
  BucketCounterSnapshot counters_;
  bool closed_ = false;
  // Shared with the lock it gives, which may outlive the store.
  std::shared_ptr<std::atomic<bool>> collector_live_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tessoradb::runtime
