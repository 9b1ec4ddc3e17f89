#include "runtime/owner/owner_queue.hpp"

#include <cassert>
#include <utility>

#include "runtime/owner/owner_errors.hpp"
#include "runtime/owner/owner_handoffs.hpp"

namespace tessoradb::runtime {
namespace {

std::size_t index_of(OwnerLane lane) {
  return static_cast<std::size_t>(lane);
}

}  // namespace

Result<void> OwnerQueue::push(OwnerJob job, OwnerLane lane) {
  {
    const std::lock_guard lock(mutex_);
    if (state_.accepting) {
      state_.lanes[index_of(lane)].push_back(std::move(job));
      // The owner is the only waiter.
      work_.notify_one();
      if (!is_owner()) owner_handoffs_detail::count_handoff();
      return {};
    }
  }
  // `job` is dropped here, after the lock is released.
  return std::unexpected(owner::closed());
}

void OwnerQueue::record_owner_thread() noexcept {
  assert(owner_thread_.load() == 0);
  owner_thread_.store(platform::current_thread_identity(), std::memory_order_release);
}

std::optional<OwnerJob> OwnerQueue::next_job() {
  std::unique_lock lock(mutex_);
  for (;;) {
    for (auto& lane : state_.lanes) {
      if (!lane.empty()) {
        OwnerJob job = std::move(lane.front());
        lane.pop_front();
        return job;
      }
    }
    if (state_.stopping) return std::nullopt;
    work_.wait(lock);
  }
}

void OwnerQueue::contain_failure() noexcept {
  std::array<std::deque<OwnerJob>, 2> dropped;
  {
    const std::lock_guard lock(mutex_);
    state_.accepting = false;
    dropped.swap(state_.lanes);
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
    state_.accepting = false;
    dropped.swap(state_.lanes);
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
    state_.accepting = false;
    dropped_maintenance.swap(state_.lanes[index_of(OwnerLane::Maintenance)]);
    state_.stopping = true;
  }
  work_.notify_all();
  return true;
}

bool OwnerQueue::faulted() const {
  const std::lock_guard lock(mutex_);
  return state_.faulted;
}

bool OwnerQueue::accepting() const {
  const std::lock_guard lock(mutex_);
  return state_.accepting;
}

}  // namespace tessoradb::runtime
