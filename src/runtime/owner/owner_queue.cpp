#include "runtime/owner/owner_queue.hpp"

#include <cassert>
#include <utility>

#include "runtime/owner/owner_errors.hpp"
#include "runtime/owner/owner_handoffs.hpp"
#include "runtime/owner/session_admission.hpp"

namespace tessoradb::runtime {
namespace {

std::size_t index_of(OwnerLane lane) {
  return static_cast<std::size_t>(lane);
}

}  // namespace

Result<void> OwnerQueue::push(OwnerJob job, OwnerLane lane) {
  {
    const std::lock_guard lock(mutex_);
    if (!state_.accepting) {
      // `job` is dropped after the lock is released.
      return std::unexpected(owner::closed());
    }
    state_.lanes[index_of(lane)].push_back(std::move(job));
    note_client_lane_locked();
    announce_change_locked();
    if (!is_owner()) owner_handoffs_detail::count_handoff();
  }
  // The owner is the only waiter. Woken outside the mutex, it does not
  // block on the mutex at once.
  work_.notify_one();
  return {};
}

void OwnerQueue::record_owner_thread() noexcept {
  assert(owner_thread_.load() == 0);
  owner_thread_.store(platform::current_thread_identity(), std::memory_order_release);
}

std::optional<OwnerJob> OwnerQueue::next_job() {
  // Owners are the long-lived threads of every hand-off: whether they wait
  // for CPUs tells whether polling for them pays.
  if (spin_.yields_to_busy_machine) platform::report_own_cpu_wait();
  bool poll = std::exchange(poll_for_next_job_, false);
  std::unique_lock lock(mutex_);
  enter_phase_locked(OwnerPhase::Waiting);
  for (;;) {
    assert_state();
    // While the state is lent its borrower runs the one job there is; the
    // owner waits for the loan to end.
    if (!lent_) {
      for (auto& lane : state_.lanes) {
        if (!lane.empty()) {
          if (&lane == &state_.lanes[index_of(OwnerLane::Client)]) count_client_call_locked();
          OwnerJob job = std::move(lane.front());
          lane.pop_front();
          note_client_lane_locked();
          enter_phase_locked(OwnerPhase::Running);
          return job;
        }
      }
      if (state_.stopping) {
        enter_phase_locked(OwnerPhase::Running);
        return std::nullopt;
      }
    }
    poll = std::exchange(roused_, false) || poll;
    if (!lent_ && poll && spin_.polls() && owner_poll_gate_.open()) {
      // Once per wait: a poll that found nothing, or found no moment to
      // poll, parks next.
      poll = false;
      const std::uint64_t seen = changes_.load(std::memory_order_relaxed);
      owner_polling_.store(true, std::memory_order_relaxed);
      enter_phase_locked(OwnerPhase::Polling);
      lock.unlock();
      if (std::optional<platform::PollingTurn> turn = spin_.poll_now()) {
        // Whoever is expected to submit was running, or woken, when the
        // poll began; the budget bounds the guess.
        owner_poll_gate_.record(poll_for(
            spin_, [&] { return changes_.load(std::memory_order_acquire) != seen; },
            [] { return true; }));
      }
      relock_after_poll(lock);
      owner_polling_.store(false, std::memory_order_relaxed);
      enter_phase_locked(OwnerPhase::Waiting);
      continue;
    }
    owner_parked_.store(true, std::memory_order_relaxed);
    owner_parks_.fetch_add(1, std::memory_order_relaxed);
    enter_phase_locked(OwnerPhase::Parked);
    work_.wait(lock);
    owner_parked_.store(false, std::memory_order_relaxed);
    enter_phase_locked(OwnerPhase::Waiting);
  }
}

void OwnerQueue::rouse() {
  if (!owner_parked_.load(std::memory_order_relaxed) || !spin_.may_poll_now()) return;
  {
    const std::lock_guard lock(mutex_);
    if (!owner_parked_.load(std::memory_order_relaxed) || !state_.accepting) return;
    roused_ = true;
    owner_parked_.store(false, std::memory_order_relaxed);
  }
  work_.notify_one();
}

void* OwnerQueue::try_lend_state() noexcept {
  // Lent only while the owner sleeps or polls: it then runs no job, and
  // nothing it does afterwards starts before the loan ends. A polling owner
  // is told of the loan so that it stops polling and parks: otherwise,
  // once one call was handed off, the owner would poll after each answer,
  // every next call would find it awake and be handed off too, and each
  // call would keep two threads busy.
  if (!owner_parked_.load(std::memory_order_relaxed) &&
      !owner_polling_.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  const std::lock_guard lock(mutex_);
  const bool polling = owner_polling_.load(std::memory_order_relaxed);
  if ((!owner_parked_.load(std::memory_order_relaxed) && !polling) || lent_ ||
      lendable_ == nullptr || !state_.accepting || state_.stopping) {
    return nullptr;
  }
  if (state_.has_jobs()) return nullptr;
  lent_ = true;
  count_client_call_locked();
  // Ends the owner's poll; it then finds the state lent and parks.
  if (polling) announce_change_locked();
  assert_state();
  owner_handoffs_detail::count_loan();
  return lendable_;
}

void OwnerQueue::end_loan() noexcept {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    assert(lent_);
    assert_state();
    lent_ = false;
    // Work queued during the loan found the owner waiting for it to end;
    // an owner that nothing woke sleeps on.
    wake = state_.stopping || lendable_ == nullptr || state_.has_jobs();
    if (wake) owner_parked_.store(false, std::memory_order_relaxed);
  }
  if (wake) work_.notify_all();
}

OwnerQueue::ActingOwner::ActingOwner(const OwnerQueue& queue) noexcept
    : identity_(queue.owner_thread_.load(std::memory_order_acquire)),
      previous_gate_(SessionAdmission::serve_for_now(queue.owner_gate_)) {}

OwnerQueue::ActingOwner::~ActingOwner() {
  SessionAdmission::serve_for_now(previous_gate_);
}

void OwnerQueue::publish_state(void* state) noexcept {
  const std::lock_guard lock(mutex_);
  lendable_ = state;
  // On the owner thread, which has named its gate while building the state.
  owner_gate_ = SessionAdmission::served_on_this_thread();
}

void OwnerQueue::withdraw_state() noexcept {
  std::unique_lock lock(mutex_);
  lendable_ = nullptr;
  enter_phase_locked(OwnerPhase::Waiting);
  work_.wait(lock, [this] { return !lent_; });
  enter_phase_locked(OwnerPhase::Running);
}

#ifndef NDEBUG
void OwnerQueue::enter_phase_locked(OwnerPhase phase) noexcept {
  phase_ = phase;
  assert_state();
}

void OwnerQueue::assert_state() const noexcept {
  // Lent: the owner runs no job until the loan ends, and a poll under way
  // ends at once (it was told of the loan).
  assert(!lent_ || phase_ != OwnerPhase::Running);
  assert(owner_polling_.load(std::memory_order_relaxed) == (phase_ == OwnerPhase::Polling));
  // Marked parked only by the owner itself, right before it sleeps; whoever
  // wakes it clears the mark first.
  assert(!owner_parked_.load(std::memory_order_relaxed) || phase_ == OwnerPhase::Parked ||
         owner_thread_.load(std::memory_order_relaxed) == 0);
}
#endif

void OwnerQueue::relock_after_poll(std::unique_lock<std::mutex>& lock) {
  // A submitter that announced its job still holds the mutex for a few
  // instructions; blocking on it now would put this thread to sleep for what
  // the poll saved.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (lock.try_lock()) return;
    platform::cpu_relax();
  }
  lock.lock();
}

void OwnerQueue::count_client_call_locked() noexcept {
  client_calls_taken_.store(client_calls_taken_.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
}

void OwnerQueue::note_client_lane_locked() noexcept {
  client_waiting_.store(!state_.lanes[index_of(OwnerLane::Client)].empty(),
                        std::memory_order_relaxed);
}

void OwnerQueue::announce_change_locked() noexcept {
  changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  // Woken by the notification that follows.
  owner_parked_.store(false, std::memory_order_relaxed);
}

void OwnerQueue::contain_failure() noexcept {
  std::array<std::deque<OwnerJob>, 2> dropped;
  {
    const std::lock_guard lock(mutex_);
    stop_accepting_locked();
    dropped.swap(state_.lanes);
    note_client_lane_locked();
    state_.stopping = true;
    state_.faulted = true;
  }
  // `dropped` goes here, unlocked: the jobs' destructors may submit again,
  // and are refused.
}

void OwnerQueue::refuse_after_failed_construction() noexcept {
  std::array<std::deque<OwnerJob>, 2> dropped;
  {
    const std::lock_guard lock(mutex_);
    stop_accepting_locked();
    dropped.swap(state_.lanes);
    note_client_lane_locked();
    state_.stopping = true;
  }
}

bool OwnerQueue::begin_shutdown(std::optional<OwnerJob> close_job) {
  std::deque<OwnerJob> dropped_maintenance;
  {
    const std::lock_guard lock(mutex_);
    if (!state_.accepting) return false;  // `close_job` is dropped unlocked.
    // Queued first: if it cannot be (no memory), nothing has changed yet.
    if (close_job) state_.lanes[index_of(OwnerLane::Client)].push_back(std::move(*close_job));
    note_client_lane_locked();
    stop_accepting_locked();
    dropped_maintenance.swap(state_.lanes[index_of(OwnerLane::Maintenance)]);
    state_.stopping = true;
    announce_change_locked();
  }
  work_.notify_all();
  return true;
}

bool OwnerQueue::faulted() const {
  const std::lock_guard lock(mutex_);
  return state_.faulted;
}

bool OwnerQueue::jobs_queued() const {
  const std::lock_guard lock(mutex_);
  return state_.has_jobs();
}

bool OwnerQueue::accepting() const {
  return accepting_.load(std::memory_order_acquire);
}

void OwnerQueue::stop_accepting_locked() noexcept {
  state_.accepting = false;
  accepting_.store(false, std::memory_order_release);
}

}  // namespace tessoradb::runtime
