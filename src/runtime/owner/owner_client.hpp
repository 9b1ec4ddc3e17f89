// How other threads reach an owner's state: an OwnerClient packs an
// operation into a job, queues it and hands back an OwnerTicket, on which the
// caller waits for the operation's result. Each job has its own one-slot
// reply channel; the owner never waits to reply.
//
// An operation is any callable taking `State&` and returning `Result<T>`. It
// owns what it captured: if the call is refused, or the owner drops the job
// unrun, the captures are released without being used.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/domain/error.hpp"
#include "runtime/owner/owner_errors.hpp"
#include "runtime/owner/owner_queue.hpp"
#include "runtime/owner/reply_channel.hpp"

namespace tessoradb::runtime {

namespace owner_client_detail {

template <class R>
struct ResultValue {
  static_assert(sizeof(R) == 0, "an owner operation must return Result<T>");
};
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};

}  // namespace owner_client_detail

// The value type T of an operation on `State` that returns Result<T>.
template <class Operation, class State>
using OperationValue = typename owner_client_detail::ResultValue<
    std::remove_cvref_t<std::invoke_result_t<Operation&, State&>>>::type;

// The pending reply of one submitted job. Dropping it unread is harmless: the
// reply, when it comes, is discarded.
template <class T>
class OwnerTicket {
 public:
  OwnerTicket(ReplyReceiver<T> receiver, std::shared_ptr<OwnerQueue> queue)
      : receiver_(std::move(receiver)), queue_(std::move(queue)) {}

  // Blocks, without a time limit, for the job's reply: the operation's own
  // value or error, or `owner::stopped_before_reply()` when the job was
  // dropped unrun or left by an exception before replying. Polls first
  // while the owner is running.
  Result<T> wait() && {
    OwnerQueue* queue = queue_.get();
    std::optional<Result<T>> reply = std::move(receiver_).wait_polling(
        queue->spin(), &queue->client_poll_gate(), [queue] { return queue->owner_running(); },
        [queue] { queue->count_client_park(); });
    if (!reply) return std::unexpected(owner::stopped_before_reply());
    return std::move(*reply);
  }

 private:
  ReplyReceiver<T> receiver_;
  std::shared_ptr<OwnerQueue> queue_;
};

// A cloneable handle on one owner's queue; it owns nothing else, and stays a
// valid value after the owner ended (every call then fails with
// `owner::closed()`).
template <class State>
class OwnerClient {
 public:
  explicit OwnerClient(std::shared_ptr<OwnerQueue> queue) : queue_(std::move(queue)) {}

  // True exactly on this owner's thread, from the moment it starts building
  // its state.
  bool is_owner() const noexcept { return queue_->is_owner(); }

  // Queues `operation` on `lane` as a self-guarding job: should the operation
  // throw, its caller gets `owner::operation_panicked()` and the owner stops.
  // Refused with `owner::recursive_entry()` on the owner's own thread (before
  // anything is built) and `owner::closed()` once the owner stopped
  // accepting.
  template <class Operation>
  Result<OwnerTicket<OperationValue<Operation, State>>> submit(
      Operation operation, OwnerLane lane = OwnerLane::Client) const {
    return submit_job<true>(std::move(operation), lane);
  }

  // As `submit`, for the few jobs that guard nothing: those that cannot fail
  // (a fence, a copy of a field) and the close jobs. Should such an operation
  // throw anyway, its caller sees `owner::stopped_before_reply()` and the
  // owner stops.
  template <class Operation>
  Result<OwnerTicket<OperationValue<Operation, State>>> submit_unguarded(
      Operation operation, OwnerLane lane = OwnerLane::Client) const {
    return submit_job<false>(std::move(operation), lane);
  }

  // `submit` followed by waiting for the reply.
  template <class Operation>
  Result<OperationValue<Operation, State>> call(Operation operation,
                                                OwnerLane lane = OwnerLane::Client) const {
    auto ticket = submit(std::move(operation), lane);
    if (!ticket) return std::unexpected(std::move(ticket.error()));
    return std::move(*ticket).wait();
  }

  // `submit_unguarded` followed by waiting for the reply.
  template <class Operation>
  Result<OperationValue<Operation, State>> call_unguarded(
      Operation operation, OwnerLane lane = OwnerLane::Client) const {
    auto ticket = submit_unguarded(std::move(operation), lane);
    if (!ticket) return std::unexpected(std::move(ticket.error()));
    return std::move(*ticket).wait();
  }

  // As `call`, but run on this thread when the owner is parked with no job
  // queued (OwnerQueue::try_lend_state): the same exclusive access in the
  // same queue order, without waking the owner and waiting to be woken.
  // Otherwise, or once the owner stopped accepting, exactly `call`. Should
  // the operation throw, its caller gets `owner::operation_panicked()` and
  // the owner stops, as for a job. The borrowing thread acts as the owner
  // meanwhile (OwnerQueue::ActingOwner), so only thread-local state other
  // than identity and gate can tell the two apart: operations that keep
  // such state must not come here.
  template <class Operation>
  Result<OperationValue<Operation, State>> call_here_when_idle(Operation operation) const {
    if (is_owner()) return std::unexpected(owner::recursive_entry());
    if (auto ran = try_here_when_idle(operation)) return std::move(*ran);
    return call(std::move(operation));
  }

  // The first half of `call_here_when_idle`: the operation's answer when it
  // ran on this thread, nothing (and the operation not run) when the owner
  // was not parked idle. An idle owner has no maintenance queued either, so
  // an operation run here also comes after all the owner's queued work, as
  // one behind a fence would. Not on the owner's own thread.
  template <class Operation>
  std::optional<Result<OperationValue<Operation, State>>> try_here_when_idle(
      Operation& operation) const {
    void* state = queue_->try_lend_state();
    if (state == nullptr) return std::nullopt;
    const StateLoan loan(*queue_);
    try {
      return Result<OperationValue<Operation, State>>(operation(*static_cast<State*>(state)));
    } catch (...) {
      queue_->contain_failure();
      return Result<OperationValue<Operation, State>>(std::unexpect, owner::operation_panicked());
    }
  }

  // An empty job on the maintenance lane, for another thread to wait on: its
  // reply means every client job queued before it, and every one queued
  // while it waited, has finished.
  Result<OwnerTicket<void>> submit_fence() const {
    return submit_unguarded([](State&) -> Result<void> { return {}; }, OwnerLane::Maintenance);
  }

  // Work the owner schedules for itself, with no reply: it runs after the
  // current job and after every client job waiting by then. Only the owner's
  // own thread may call it (`owner::maintenance_off_owner()` elsewhere);
  // `owner::closed()` once the owner stopped accepting.
  template <class Job>
  Result<void> submit_maintenance(Job job) const {
    static_assert(std::is_invocable_r_v<void, Job&, State&>,
                  "a maintenance job takes the owned state and returns nothing");
    if (!is_owner()) return std::unexpected(owner::maintenance_off_owner());
    return queue_->push(
        [job = std::move(job)](void* state) mutable { job(*static_cast<State*>(state)); },
        OwnerLane::Maintenance);
  }

  // Hands `value` to the owner thread to be destroyed there once no client
  // job waits: for a caller left with the last reference to something large
  // the owner built, whose freeing is no part of the caller's work. Destroyed
  // at once on this thread instead when the owner takes no jobs, or when
  // this is the owner's thread; a shutdown drops it with the maintenance
  // lane.
  template <class Value>
  void retire(Value value) const {
    if (is_owner()) return;
    std::optional<Value> held(std::move(value));
    static_cast<void>(queue_->push([held = std::move(held)](void*) mutable { held.reset(); },
                                   OwnerLane::Maintenance));
  }

  // Wakes a parked owner ahead of a job this thread is about to submit
  // (OwnerQueue::rouse).
  void rouse() const { queue_->rouse(); }

  const std::shared_ptr<OwnerQueue>& queue() const noexcept { return queue_; }

 private:
  // Acts as the owner for the borrowed run and ends the loan however the
  // run ends.
  class StateLoan {
   public:
    explicit StateLoan(OwnerQueue& queue) noexcept : queue_(queue), acting_(std::in_place, queue) {}
    ~StateLoan() {
      acting_.reset();
      queue_.end_loan();
    }
    StateLoan(const StateLoan&) = delete;
    StateLoan& operator=(const StateLoan&) = delete;

   private:
    OwnerQueue& queue_;
    std::optional<OwnerQueue::ActingOwner> acting_;
  };

  template <bool kSelfGuarding, class Operation>
  Result<OwnerTicket<OperationValue<Operation, State>>> submit_job(Operation operation,
                                                                   OwnerLane lane) const {
    using Value = OperationValue<Operation, State>;
    if (is_owner()) return std::unexpected(owner::recursive_entry());
    auto [reply, receiver] = make_reply_channel<Value>();
    // The owner thread holds the queue for as long as it runs jobs, so the
    // job can keep a plain pointer to it.
    OwnerQueue* queue = queue_.get();
    OwnerJob job = [operation = std::move(operation), sender = std::move(reply),
                    queue](void* state) mutable {
      if constexpr (kSelfGuarding) {
        try {
          answer(sender, operation(*static_cast<State*>(state)), *queue);
        } catch (...) {
          // Stop the owner before replying, so that a caller who reacts to
          // this reply finds it closed; the owner's own trap then sees the
          // same exception and ends the loop.
          queue->contain_failure();
          std::move(sender).send(std::unexpected(owner::operation_panicked()));
          throw;
        }
      } else {
        answer(sender, operation(*static_cast<State*>(state)), *queue);
      }
    };
    if (auto pushed = queue_->push(std::move(job), lane); !pushed) {
      return std::unexpected(std::move(pushed.error()));
    }
    return OwnerTicket<Value>(std::move(receiver), queue_);
  }

  // Sends a job's reply on the owner thread. The client that takes it runs
  // on and often comes back soon, so the owner polls for its next job
  // before parking.
  template <class Value>
  static void answer(ReplySender<Value>& sender, std::type_identity_t<Result<Value>> reply,
                     OwnerQueue& queue) {
    const bool client_present = sender.receiver_present();
    std::move(sender).send(std::move(reply));
    if (client_present) queue.expect_running_client();
  }

  std::shared_ptr<OwnerQueue> queue_;
};

}  // namespace tessoradb::runtime
