#include "runtime/owner/session_admission.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <limits>
#include <utility>

#include "runtime/owner/owner_errors.hpp"

namespace tessoradb::runtime {
namespace {

std::atomic<std::uint64_t> next_gate_identity{1};
// The gate whose session this owner thread serves; 0 for other threads.
thread_local std::uint64_t served_gate = 0;

}  // namespace

SessionAdmission::SessionAdmission()
    : identity_(next_gate_identity.fetch_add(1, std::memory_order_relaxed)) {}

std::shared_ptr<SessionAdmission> SessionAdmission::create() {
  return std::shared_ptr<SessionAdmission>(new SessionAdmission());
}

void SessionAdmission::serve_on_this_thread(const SessionAdmission* gate) noexcept {
  served_gate = gate ? gate->identity_ : 0;
}

std::uint64_t SessionAdmission::served_on_this_thread() noexcept {
  return served_gate;
}

std::uint64_t SessionAdmission::serve_for_now(std::uint64_t served) noexcept {
  return std::exchange(served_gate, served);
}

Result<void> SessionAdmission::refuse_own_owner() const {
  if (served_gate == identity_) return std::unexpected(owner::recursive_entry());
  return {};
}

Result<SessionCallPermit> SessionAdmission::enter() {
  if (auto refused = refuse_own_owner(); !refused) return std::unexpected(refused.error());
  const platform::ThreadIdentity caller = platform::current_thread_identity();
  std::unique_lock lock(mutex_);
  // Checked before any wait: a pending barrier waits for the permit this
  // thread already holds, so waiting here would never end.
  if (std::ranges::find(holders_, caller) != holders_.end()) {
    return std::unexpected(owner::recursive_entry());
  }
  changed_.wait(lock, [&] { return !state_.barrier || state_.closed; });
  if (state_.closed) return std::unexpected(owner::session_closed());
  if (state_.active_calls == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorKind::InternalFailure, "session active-call count overflowed");
  }
  // First, as the one step that can fail (no memory): nothing counted yet.
  holders_.push_back(caller);
  ++state_.active_calls;
  return SessionCallPermit(shared_from_this(), caller);
}

Result<SessionBarrier> SessionAdmission::begin_barrier() {
  if (auto refused = refuse_own_owner(); !refused) return std::unexpected(refused.error());
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !state_.barrier || state_.closed; });
  if (state_.closed) return std::unexpected(owner::session_closed());
  state_.barrier = true;
  // Only the barrier's holder can close the session, and this one holds no
  // barrier yet: the count alone decides.
  changed_.wait(lock, [&] { return state_.active_calls == 0; });
  return SessionBarrier(shared_from_this());
}

SessionAdmissionState SessionAdmission::snapshot() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

void SessionAdmission::release_permit(platform::ThreadIdentity holder) noexcept {
  const std::lock_guard lock(mutex_);
  assert(state_.active_calls > 0);
  const auto entry = std::ranges::find(holders_, holder);
  assert(entry != holders_.end());
  if (entry != holders_.end()) {
    *entry = holders_.back();
    holders_.pop_back();
  }
  --state_.active_calls;
  if (state_.active_calls == 0) changed_.notify_all();
}

void SessionAdmission::release_barrier() noexcept {
  const std::lock_guard lock(mutex_);
  assert(state_.barrier);
  if (!state_.closed) state_.barrier = false;
  changed_.notify_all();
}

void SessionAdmission::mark_closed() noexcept {
  const std::lock_guard lock(mutex_);
  assert(state_.barrier);
  state_.closed = true;
  changed_.notify_all();
}

SessionCallPermit& SessionCallPermit::operator=(SessionCallPermit&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    holder_ = other.holder_;
  }
  return *this;
}

void SessionCallPermit::release() noexcept {
  if (auto gate = std::exchange(gate_, nullptr)) gate->release_permit(holder_);
}

SessionBarrier& SessionBarrier::operator=(SessionBarrier&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

void SessionBarrier::mark_session_closed() noexcept {
  if (gate_) gate_->mark_closed();
}

void SessionBarrier::release() noexcept {
  if (auto gate = std::exchange(gate_, nullptr)) gate->release_barrier();
}

}  // namespace tessoradb::runtime
