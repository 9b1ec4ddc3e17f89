// The call scope of storage that the client implements itself and hands to
// the runtime as a callback table. Every client call made over such storage
// enters the scope, and so does every callback the runtime makes into it;
// values a callback hands back are retained in the scope until the next
// outermost call begins, so that they outlive the callback that made them.
//
// The exchanges and sessions the SDK opens pass the host's own tables to the
// runtime and have no scope; for them entering it does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "app/integrator/client_error.hpp"

namespace tessoradb::app::integrator {

class BucketStorageCallScope;

// Inside the scope while it lives; leaving never fails. A moved-from guard
// leaves nothing.
class BucketStorageCallGuard {
 public:
  enum class Kind : std::uint8_t { Call, Callback };

  BucketStorageCallGuard(BucketStorageCallGuard&& other) noexcept = default;
  BucketStorageCallGuard& operator=(BucketStorageCallGuard&& other) noexcept;
  BucketStorageCallGuard(const BucketStorageCallGuard&) = delete;
  BucketStorageCallGuard& operator=(const BucketStorageCallGuard&) = delete;
  ~BucketStorageCallGuard();

 private:
  friend class BucketStorageCallScope;
  BucketStorageCallGuard(std::shared_ptr<BucketStorageCallScope> scope, Kind kind) noexcept
      : scope_(std::move(scope)), kind_(kind) {}

  void leave() noexcept;

  std::shared_ptr<BucketStorageCallScope> scope_;
  Kind kind_;
};

class BucketStorageCallScope {
 public:
  struct Depths {
    std::uint64_t calls = 0;
    std::uint64_t callbacks = 0;
    std::size_t retained = 0;
  };

  static std::shared_ptr<BucketStorageCallScope> create();

  // Enters for a client call. Clears this thread's leftover callback error
  // first, and drops the retained values when nothing is inside the scope.
  // Fails (internal_failure) only when the call depth cannot grow.
  static Result<BucketStorageCallGuard> begin_call(
      const std::shared_ptr<BucketStorageCallScope>& scope);

  // Enters for a callback; the retained values are left alone. Fails like
  // `begin_call`.
  static Result<BucketStorageCallGuard> begin_callback(
      const std::shared_ptr<BucketStorageCallScope>& scope);

  // Keeps `value` alive until the next outermost call begins.
  void retain(std::shared_ptr<const void> value);

  Depths depths() const;

 private:
  friend class BucketStorageCallGuard;
  static Result<BucketStorageCallGuard> enter(const std::shared_ptr<BucketStorageCallScope>& scope,
                                              BucketStorageCallGuard::Kind kind);
  void leave(BucketStorageCallGuard::Kind kind) noexcept;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const void>> retained_;  // guarded by mutex_
  std::uint64_t call_depth_ = 0;                       // guarded by mutex_
  std::uint64_t callback_depth_ = 0;                   // guarded by mutex_
};

// Keeps an adapter the client implements alive, with its scope, for as long as
// an exchange or session over it may call the runtime.
struct BucketStorageAdapterOwner {
  std::shared_ptr<const void> adapter;
  std::shared_ptr<BucketStorageCallScope> scope;

  void release() noexcept {
    adapter.reset();
    scope.reset();
  }
};

// The error a bucket callback left for the client call running on the same
// thread; `begin_call` discards a stale one.
void leave_bucket_callback_error(std::shared_ptr<const Error> error) noexcept;
std::shared_ptr<const Error> take_bucket_callback_error() noexcept;

}  // namespace tessoradb::app::integrator
