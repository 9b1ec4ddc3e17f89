#include "runtime/owner/owner_loop.hpp"

namespace tessoradb::runtime::owner_loop_detail {

void serve_jobs(OwnerQueue& queue, void* state) noexcept {
  queue.publish_state(state);
  try {
    // Each job is freed at the end of its turn, before the queue is locked
    // again.
    while (std::optional<OwnerJob> job = queue.next_job()) {
      try {
        (*job)(state);
      } catch (...) {
        // Stop the queue before the failed job lets go of its reply sender,
        // so that its caller, once woken, finds the owner closed.
        queue.contain_failure();
        break;
      }
    }
  } catch (...) {
    queue.contain_failure();
  }
  // The state is dropped once this returns: no loan may outlive the loop.
  queue.withdraw_state();
}

Result<void> finish_shutdown(OwnerQueue& queue, std::thread& thread_slot,
                             std::optional<OwnerJob> close_job,
                             std::optional<ReplyReceiver<void>> close_reply) {
  const bool close_given = close_job.has_value();
  const bool stopped_here = queue.begin_shutdown(std::move(close_job));
  std::thread thread = std::move(thread_slot);
  Result<void> outcome;
  if (stopped_here && close_given) {
    std::optional<Result<void>> reply = std::move(*close_reply).wait();
    if (reply) {
      outcome = std::move(*reply);
    } else {
      outcome = std::unexpected(owner::stopped_before_reply());
    }
  }
  thread.join();
  if (queue.faulted()) return std::unexpected(owner::terminated_after_panic());
  return outcome;
}

void stop_and_detach(OwnerQueue& queue, std::thread& thread) noexcept {
  (void)queue.begin_shutdown(std::nullopt);
  thread.detach();
}

}  // namespace tessoradb::runtime::owner_loop_detail
