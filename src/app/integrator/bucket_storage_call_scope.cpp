/*
 * Counts how deeply client calls and callbacks are nested in one scope, and from that decides when
 * retained values may be dropped. Both begin functions go through `enter`, which raises one of two
 * depths and returns a guard; the guard lowers the same depth when it is destroyed or assigned
 * over. Depths and retained values are shared under the scope's mutex, while the callback error is
 * kept per thread and needs no lock.
 */
#include "app/integrator/bucket_storage_call_scope.hpp"

#include <limits>
#include <utility>

#include "app/integrator/storage_bridge_errors.hpp"

namespace tessoradb::app::integrator {

namespace {
thread_local std::shared_ptr<const Error> bucket_callback_error;
}  // namespace

void leave_bucket_callback_error(std::shared_ptr<const Error> error) noexcept {
  bucket_callback_error = std::move(error);
}

std::shared_ptr<const Error> take_bucket_callback_error() noexcept {
  // Taking the error also clears it, so it is handed out once and a second take returns null.
  return std::exchange(bucket_callback_error, nullptr);
}

BucketStorageCallGuard& BucketStorageCallGuard::operator=(BucketStorageCallGuard&& other) noexcept {
  if (this != &other) {
    // The scope held so far is left first; otherwise its depth would stay raised after this guard
    // forgets it.
    leave();
    scope_ = std::move(other.scope_);
    kind_ = other.kind_;
  }
  return *this;
}

BucketStorageCallGuard::~BucketStorageCallGuard() {
  leave();
}

void BucketStorageCallGuard::leave() noexcept {
  if (scope_ == nullptr) return;
  scope_->leave(kind_);
  // Reset only after the scope's `leave` has returned and unlocked, since this may be the last
  // reference to the scope and its mutex. The null pointer also turns a second leave into a no-op.
  scope_.reset();
}

std::shared_ptr<BucketStorageCallScope> BucketStorageCallScope::create() {
  return std::make_shared<BucketStorageCallScope>();
}

Result<BucketStorageCallGuard> BucketStorageCallScope::begin_call(
    const std::shared_ptr<BucketStorageCallScope>& scope) {
  (void)take_bucket_callback_error();
  return enter(scope, BucketStorageCallGuard::Kind::Call);
}

Result<BucketStorageCallGuard> BucketStorageCallScope::begin_callback(
    const std::shared_ptr<BucketStorageCallScope>& scope) {
  return enter(scope, BucketStorageCallGuard::Kind::Callback);
}

Result<BucketStorageCallGuard> BucketStorageCallScope::enter(
    const std::shared_ptr<BucketStorageCallScope>& scope, BucketStorageCallGuard::Kind kind) {
  // Declared before the lock, so dropped after it: a retained value may own
  // anything, even the last reference to something that takes this lock.
  std::vector<std::shared_ptr<const void>> released;
  std::lock_guard lock(scope->mutex_);
  const bool call = kind == BucketStorageCallGuard::Kind::Call;
  // A call made from inside a callback finds a callback depth of 1 and drops nothing, because the
  // outer call may still be using those values.
  if (call && scope->call_depth_ == 0 && scope->callback_depth_ == 0) {
    released.swap(scope->retained_);
  }
  auto& depth = call ? scope->call_depth_ : scope->callback_depth_;
  // Checked before the increment: wrapping to 0 would make an occupied scope look empty.
  if (depth == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(storage_bridge_errors::call_nesting_overflowed());
  }
  ++depth;
  return BucketStorageCallGuard(scope, kind);
}

void BucketStorageCallScope::leave(BucketStorageCallGuard::Kind kind) noexcept {
  std::lock_guard lock(mutex_);
  auto& depth = kind == BucketStorageCallGuard::Kind::Call ? call_depth_ : callback_depth_;
  if (depth > 0) --depth;
}

void BucketStorageCallScope::retain(std::shared_ptr<const void> value) {
  std::lock_guard lock(mutex_);
  retained_.push_back(std::move(value));
}

BucketStorageCallScope::Depths BucketStorageCallScope::depths() const {
  std::lock_guard lock(mutex_);
  return {call_depth_, callback_depth_, retained_.size()};
}

}  // namespace tessoradb::app::integrator
