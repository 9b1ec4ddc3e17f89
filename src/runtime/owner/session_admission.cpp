#include "runtime/owner/session_admission.hpp"

#include <cassert>
#include <limits>
#include <utility>

namespace tessoradb::runtime {
namespace {

TessoraDbRuntimeError session_closed() {
  return {ErrorKind::StorageUnavailable, "tessoradb session is closed"};
}

}  // namespace

std::shared_ptr<SessionAdmission> SessionAdmission::create() {
  return std::shared_ptr<SessionAdmission>(new SessionAdmission());
}

Result<SessionCallPermit> SessionAdmission::enter() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !state_.barrier || state_.closed; });
  if (state_.closed) return std::unexpected(session_closed());
  if (state_.active_calls == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorKind::InternalFailure, "session active-call count overflowed");
  }
  ++state_.active_calls;
  return SessionCallPermit(shared_from_this());
}

Result<SessionBarrier> SessionAdmission::begin_barrier() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !state_.barrier || state_.closed; });
  if (state_.closed) return std::unexpected(session_closed());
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

void SessionAdmission::release_permit() noexcept {
  const std::lock_guard lock(mutex_);
  assert(state_.active_calls > 0);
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
  }
  return *this;
}

void SessionCallPermit::release() noexcept {
  if (auto gate = std::exchange(gate_, nullptr)) gate->release_permit();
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
