#include "runtime/owner/session_admission.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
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

bool SessionAdmission::holds_permit(platform::ThreadIdentity caller) const {
  for (std::uint32_t used = used_slots_.load(std::memory_order_acquire); used != 0;
       used &= used - 1) {
    if (holder_slots_[std::countr_zero(used)].load(std::memory_order_relaxed) == caller) {
      return true;
    }
  }
  if (overflow_count_.load(std::memory_order_acquire) == 0) return false;
  const std::lock_guard lock(mutex_);
  return std::ranges::find(overflow_holders_, caller) != overflow_holders_.end();
}

std::size_t SessionAdmission::note_holder(platform::ThreadIdentity caller) {
  constexpr std::uint32_t kAllSlots = (std::uint32_t{1} << kHolderSlots) - 1;
  std::uint32_t used = used_slots_.load(std::memory_order_relaxed);
  while (used != kAllSlots) {
    const auto slot = static_cast<std::size_t>(std::countr_one(used));
    if (used_slots_.compare_exchange_weak(used, used | (std::uint32_t{1} << slot),
                                          std::memory_order_acq_rel, std::memory_order_relaxed)) {
      holder_slots_[slot].store(caller, std::memory_order_relaxed);
      return slot;
    }
  }
  const std::lock_guard lock(mutex_);
  overflow_holders_.push_back(caller);
  overflow_count_.fetch_add(1, std::memory_order_release);
  return kOverflowHolder;
}

void SessionAdmission::forget_holder(platform::ThreadIdentity holder, std::size_t slot) noexcept {
  if (slot < kHolderSlots) {
    assert(holder_slots_[slot].load(std::memory_order_relaxed) == holder);
    holder_slots_[slot].store(0, std::memory_order_relaxed);
    used_slots_.fetch_and(~(std::uint32_t{1} << slot), std::memory_order_release);
    return;
  }
  const std::lock_guard lock(mutex_);
  const auto entry = std::ranges::find(overflow_holders_, holder);
  assert(entry != overflow_holders_.end());
  if (entry != overflow_holders_.end()) {
    *entry = overflow_holders_.back();
    overflow_holders_.pop_back();
    overflow_count_.fetch_sub(1, std::memory_order_release);
  }
}

Result<SessionCallPermit> SessionAdmission::enter() {
  if (auto refused = refuse_own_owner(); !refused) return std::unexpected(refused.error());
  const platform::ThreadIdentity caller = platform::current_thread_identity();
  // Checked before any wait: a pending barrier waits for the permit this
  // thread already holds, so waiting here would never end.
  if (holds_permit(caller)) return std::unexpected(owner::recursive_entry());
  // First, as the one step that can fail (no memory): nothing counted yet.
  const std::size_t slot = note_holder(caller);
  std::uint64_t word = word_.load(std::memory_order_acquire);
  for (;;) {
    if ((word & (kBarrierBit | kClosedBit)) == kBarrierBit) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        word = word_.load(std::memory_order_acquire);
        return (word & kBarrierBit) == 0 || (word & kClosedBit) != 0;
      });
      continue;
    }
    if ((word & kClosedBit) != 0) {
      forget_holder(caller, slot);
      return std::unexpected(owner::session_closed());
    }
    auto counted = count_call(word);
    if (!counted) {
      forget_holder(caller, slot);
      return std::unexpected(std::move(counted.error()));
    }
    if (*counted) return SessionCallPermit(shared_from_this(), caller, slot);
  }
}

Result<bool> SessionAdmission::count_call(std::uint64_t& word) {
  if (word >> kCountShift == std::numeric_limits<std::uint64_t>::max() >> kCountShift) {
    return fail(ErrorKind::InternalFailure, "session active-call count overflowed");
  }
  return word_.compare_exchange_weak(word, word + kOneCall, std::memory_order_acq_rel,
                                     std::memory_order_acquire);
}

Result<std::unique_lock<std::mutex>> SessionAdmission::wait_for_barrier_turn() {
  if (auto refused = refuse_own_owner(); !refused) return std::unexpected(refused.error());
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    const std::uint64_t word = word_.load(std::memory_order_acquire);
    return (word & kBarrierBit) == 0 || (word & kClosedBit) != 0;
  });
  if ((word_.load(std::memory_order_acquire) & kClosedBit) != 0) {
    return std::unexpected(owner::session_closed());
  }
  return lock;
}

Result<SessionBarrier> SessionAdmission::begin_barrier() {
  auto lock = wait_for_barrier_turn();
  if (!lock) return std::unexpected(std::move(lock.error()));
  word_.fetch_or(kBarrierBit, std::memory_order_seq_cst);
  // Only the barrier's holder can close the session, and this one holds no
  // barrier yet: the count alone decides.
  changed_.wait(*lock, [&] {
    return word_.load(std::memory_order_acquire) >> kCountShift == 0 &&
           readers_.load(std::memory_order_seq_cst) == 0 &&
           finishers_.load(std::memory_order_seq_cst) == 0;
  });
  return SessionBarrier(shared_from_this());
}

Result<SessionBarrier> SessionAdmission::begin_barrier_letting_reads_pass() {
  auto lock = wait_for_barrier_turn();
  if (!lock) return std::unexpected(std::move(lock.error()));
  word_.fetch_or(kBarrierBit | kReadsPassBit, std::memory_order_seq_cst);
  // Readers waiting for an earlier barrier may come in now.
  changed_.notify_all();
  changed_.wait(*lock, [&] { return word_.load(std::memory_order_acquire) >> kCountShift == 0; });
  return SessionBarrier(shared_from_this());
}

void SessionAdmission::stop_reads_passing() noexcept {
  std::unique_lock lock(mutex_);
  assert((word_.load(std::memory_order_relaxed) & kBarrierBit) != 0);
  word_.fetch_and(~kReadsPassBit, std::memory_order_seq_cst);
  changed_.wait(lock, [&] { return readers_.load(std::memory_order_seq_cst) == 0; });
}

Result<SessionCallPermit> SessionAdmission::enter_passing_barrier() {
  if (auto refused = refuse_own_owner(); !refused) return std::unexpected(refused.error());
  const platform::ThreadIdentity caller = platform::current_thread_identity();
  if (holds_permit(caller)) return std::unexpected(owner::recursive_entry());
  const std::uint64_t seen = word_.load(std::memory_order_acquire);
  // Without a barrier letting reads pass the call is an ordinary one, as
  // `enter` admits it.
  if ((seen & (kBarrierBit | kReadsPassBit | kClosedBit)) != (kBarrierBit | kReadsPassBit)) {
    return enter();
  }
  const std::size_t slot = note_holder(caller);
  // Counted first, then the barrier looked at again: a barrier that stops
  // reads passing clears its bit first and then waits for the count, so
  // one of the two sees the other (both sequentially consistent).
  readers_.fetch_add(1, std::memory_order_seq_cst);
  const std::uint64_t word = word_.load(std::memory_order_seq_cst);
  if ((word & (kBarrierBit | kReadsPassBit | kClosedBit)) == (kBarrierBit | kReadsPassBit)) {
    return SessionCallPermit(shared_from_this(), caller, slot, true);
  }
  release_reader(caller, slot);
  return enter();
}

Result<SessionCallPermit> SessionAdmission::enter_ending_transaction() {
  if (auto refused = refuse_own_owner(); !refused) return std::unexpected(refused.error());
  const platform::ThreadIdentity caller = platform::current_thread_identity();
  if (holds_permit(caller)) return std::unexpected(owner::recursive_entry());
  const std::size_t slot = note_holder(caller);
  constexpr std::uint64_t kPassing = kBarrierBit | kTransactionsEndBit;
  for (;;) {
    std::uint64_t word = word_.load(std::memory_order_acquire);
    if ((word & kClosedBit) != 0) {
      forget_holder(caller, slot);
      return std::unexpected(owner::session_closed());
    }
    if ((word & kBarrierBit) == 0) {
      // Counted as an ordinary call here rather than through `enter`: a
      // barrier raised between the look and `enter`'s wait would hold this
      // call back until the barrier ends, while the barrier's step waits
      // for this very call to end its transaction.
      auto counted = count_call(word);
      if (!counted) {
        forget_holder(caller, slot);
        return std::unexpected(std::move(counted.error()));
      }
      if (*counted) return SessionCallPermit(shared_from_this(), caller, slot);
      continue;
    }
    if ((word & kTransactionsEndBit) == 0) {
      // Waits for the barrier to end or to start letting transactions end,
      // whichever comes first; both change the word under the mutex.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        word = word_.load(std::memory_order_acquire);
        return (word & (kBarrierBit | kClosedBit)) != kBarrierBit ||
               (word & kTransactionsEndBit) != 0;
      });
      continue;
    }
    // Counted first, then the barrier looked at again, as a read passing
    // a barrier is (`enter_passing_barrier`).
    finishers_.fetch_add(1, std::memory_order_seq_cst);
    word = word_.load(std::memory_order_seq_cst);
    if ((word & (kPassing | kClosedBit)) == kPassing) {
      return SessionCallPermit(shared_from_this(), caller, slot, false, true);
    }
    finishers_.fetch_sub(1, std::memory_order_seq_cst);
    const std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
}

void SessionAdmission::let_transactions_end() noexcept {
  const std::lock_guard lock(mutex_);
  assert((word_.load(std::memory_order_relaxed) & kBarrierBit) != 0);
  word_.fetch_or(kTransactionsEndBit, std::memory_order_seq_cst);
  changed_.notify_all();
}

void SessionAdmission::stop_transactions_ending() noexcept {
  std::unique_lock lock(mutex_);
  word_.fetch_and(~kTransactionsEndBit, std::memory_order_seq_cst);
  changed_.wait(lock, [&] { return finishers_.load(std::memory_order_seq_cst) == 0; });
}

SessionAdmissionState SessionAdmission::snapshot() const {
  const std::uint64_t word = word_.load(std::memory_order_acquire);
  return SessionAdmissionState{.active_calls = (word >> kCountShift) +
                                               readers_.load(std::memory_order_acquire) +
                                               finishers_.load(std::memory_order_acquire),
                               .barrier = (word & kBarrierBit) != 0,
                               .closed = (word & kClosedBit) != 0};
}

void SessionAdmission::release_permit(platform::ThreadIdentity holder,
                                      std::size_t slot) noexcept {
  forget_holder(holder, slot);
  const std::uint64_t before = word_.fetch_sub(kOneCall, std::memory_order_acq_rel);
  assert(before >> kCountShift > 0);
  // Only a barrier waits for the count to reach zero, and its bit is set
  // (under the mutex) before it waits; a call waiting to enter waits for the
  // barrier's end, which notifies of its own.
  if (before >> kCountShift == 1 && (before & kBarrierBit) != 0) {
    const std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
}

void SessionAdmission::release_reader(platform::ThreadIdentity holder, std::size_t slot) noexcept {
  forget_holder(holder, slot);
  const std::uint64_t before = readers_.fetch_sub(1, std::memory_order_seq_cst);
  assert(before > 0);
  // A barrier that stopped reads passing waits for the last reader.
  if (before == 1 &&
      (word_.load(std::memory_order_seq_cst) & (kBarrierBit | kReadsPassBit)) == kBarrierBit) {
    const std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
}

void SessionAdmission::release_finisher(platform::ThreadIdentity holder,
                                        std::size_t slot) noexcept {
  forget_holder(holder, slot);
  const std::uint64_t before = finishers_.fetch_sub(1, std::memory_order_seq_cst);
  assert(before > 0);
  // A barrier that stopped letting transactions end waits for the last one.
  if (before == 1 && (word_.load(std::memory_order_seq_cst) &
                      (kBarrierBit | kTransactionsEndBit)) == kBarrierBit) {
    const std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
}

void SessionAdmission::release_barrier() noexcept {
  const std::lock_guard lock(mutex_);
  assert((word_.load(std::memory_order_relaxed) & kBarrierBit) != 0);
  if ((word_.load(std::memory_order_relaxed) & kClosedBit) == 0) {
    word_.fetch_and(~(kBarrierBit | kReadsPassBit | kTransactionsEndBit),
                    std::memory_order_seq_cst);
  } else {
    word_.fetch_and(~(kReadsPassBit | kTransactionsEndBit), std::memory_order_seq_cst);
  }
  changed_.notify_all();
}

void SessionAdmission::mark_closed() noexcept {
  std::unique_lock lock(mutex_);
  assert((word_.load(std::memory_order_relaxed) & kBarrierBit) != 0);
  word_.fetch_or(kClosedBit, std::memory_order_acq_rel);
  changed_.notify_all();
  // A closing barrier lets no reader pass from here on.
  word_.fetch_and(~(kReadsPassBit | kTransactionsEndBit), std::memory_order_seq_cst);
  changed_.wait(lock, [&] {
    return readers_.load(std::memory_order_seq_cst) == 0 &&
           finishers_.load(std::memory_order_seq_cst) == 0;
  });
}

SessionCallPermit& SessionCallPermit::operator=(SessionCallPermit&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    holder_ = other.holder_;
    slot_ = other.slot_;
    reader_ = other.reader_;
    finisher_ = other.finisher_;
  }
  return *this;
}

void SessionCallPermit::release() noexcept {
  auto gate = std::exchange(gate_, nullptr);
  if (!gate) return;
  if (finisher_) {
    gate->release_finisher(holder_, slot_);
  } else if (reader_) {
    gate->release_reader(holder_, slot_);
  } else {
    gate->release_permit(holder_, slot_);
  }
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

void SessionBarrier::stop_reads_passing() noexcept {
  if (gate_) gate_->stop_reads_passing();
}

void SessionBarrier::let_transactions_end() noexcept {
  if (gate_) gate_->let_transactions_end();
}

void SessionBarrier::stop_transactions_ending() noexcept {
  if (gate_) gate_->stop_transactions_ending();
}

void SessionBarrier::release() noexcept {
  if (auto gate = std::exchange(gate_, nullptr)) gate->release_barrier();
}

}  // namespace tessoradb::runtime
