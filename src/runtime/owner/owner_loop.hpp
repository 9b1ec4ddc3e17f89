// The owning side of one owner thread: OwnerLoop starts the thread, waits
// until it has built its state, and at the end stops and joins it; run_owner
// is the thread's body. Everything here is generic over the owned state.
//
// Lifecycle of an owner:
//   constructing  the thread has recorded itself as owner and builds its
//                 state; the constructor may queue maintenance for later.
//   serving       jobs run one at a time: client lane first, maintenance
//                 only while no client job waits.
//   stopping      a shutdown stopped intake, dropped the maintenance lane and
//                 queued the close job behind the client jobs waiting.
//   contained     an exception escaped a job: intake stopped, both lanes
//                 dropped, the state dropped without its close job.
//   ended         the loop was left and the state dropped, on the owner
//                 thread, before the thread ends.
// An owner thread is joined only by its OwnerLoop's shutdown (or end), or by
// the starter when construction failed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/domain/error.hpp"
#include "runtime/owner/owner_client.hpp"
#include "runtime/owner/owner_errors.hpp"
#include "runtime/owner/owner_queue.hpp"
#include "runtime/owner/reply_channel.hpp"
#include "runtime/platform/named_thread.hpp"

namespace tessoradb::runtime {

namespace owner_loop_detail {

// Runs the queue's jobs on `state` until the queue says stop. An exception
// escaping a job, or the loop itself, is contained: the queue stops and
// drops its lanes, and the loop is left.
void serve_jobs(OwnerQueue& queue, void* state) noexcept;

// The rest of a shutdown, once the caller was found not to be the owner and
// the thread not yet joined: stop the queue (queuing `close_job`, whose reply
// comes on `close_reply`), wait for the close, take the thread out of
// `thread_slot` and join it.
Result<void> finish_shutdown(OwnerQueue& queue, std::thread& thread_slot,
                             std::optional<OwnerJob> close_job,
                             std::optional<ReplyReceiver<void>> close_reply);

// For an OwnerLoop that ends on its own thread, which cannot join itself:
// stop intake so that the thread ends once the jobs waiting have run, and
// let it go.
void stop_and_detach(OwnerQueue& queue, std::thread& thread) noexcept;

template <class R>
struct BuiltState {
  static_assert(sizeof(R) == 0,
                "an owner's constructor returns Result<State> or Result<std::unique_ptr<State>>");
};
template <class State>
struct BuiltState<Result<State>> {
  static std::unique_ptr<State> own(State&& state) {
    return std::make_unique<State>(std::move(state));
  }
};
template <class State>
struct BuiltState<Result<std::unique_ptr<State>>> {
  static std::unique_ptr<State> own(std::unique_ptr<State>&& state) { return std::move(state); }
};

}  // namespace owner_loop_detail

// The body of every owner thread. `construct` is called once, on this
// thread, with a client of the owner's own queue, and returns the owned state
// as Result<State> or Result<std::unique_ptr<State>>. Its error is reported
// to the starter unchanged; should it throw, the starter learns that the
// owner stopped during construction. The state is dropped on this thread,
// after the last job.
template <class State, class Construct>
void run_owner(std::shared_ptr<OwnerQueue> queue, Construct construct,
               ReplySender<void> constructed) noexcept {
  using Built = std::remove_cvref_t<std::invoke_result_t<Construct&, const OwnerClient<State>&>>;
  // From here on everything this thread runs, the constructor included, is
  // owner code: its client calls to this owner are refused.
  queue->record_owner_thread();
  std::unique_ptr<State> state;
  try {
    // The constructor's input is released on this thread as soon as the
    // state is built.
    Built built = [&] {
      Construct consumed = std::move(construct);
      return consumed(OwnerClient<State>(queue));
    }();
    if (!built) {
      queue->refuse_after_failed_construction();
      std::move(constructed).send(std::unexpected(std::move(built.error())));
      return;
    }
    state = owner_loop_detail::BuiltState<Built>::own(std::move(*built));
  } catch (...) {
    // Whatever was built is gone with the unwinding; the construction sender
    // ends unsent when this thread does.
    queue->refuse_after_failed_construction();
    return;
  }
  // A starter that is no longer waiting does not stop the owner.
  std::move(constructed).send({});
  owner_loop_detail::serve_jobs(*queue, state.get());
  state.reset();
}

template <class State>
class OwnerLoop {
 public:
  // The close job of a shutdown: runs last, on the owner thread, and its
  // result is the shutdown's.
  using CloseJob = std::move_only_function<Result<void>(State&)>;

  // Starts an owner thread named `name` whose state `construct` builds (see
  // run_owner), and blocks until it reports; both sides of its hand-offs
  // poll for `spin`'s budget before parking. Fails with
  // `owner::could_not_start` when no thread can be made, with the
  // constructor's own error (the thread joined), or with
  // `owner::stopped_during_construction()` when the constructor threw.
  template <class Construct>
  static Result<OwnerLoop> spawn_with_client(platform::ThreadName name, Construct construct,
                                             HandoffSpin spin = HandoffSpin::standard());

  // The moved-from loop keeps a client of the same queue but no thread.
  OwnerLoop(OwnerLoop&& other) noexcept
      : client_(other.client_), thread_(std::move(other.thread_)) {}
  OwnerLoop& operator=(OwnerLoop&&) = delete;
  OwnerLoop(const OwnerLoop&) = delete;
  OwnerLoop& operator=(const OwnerLoop&) = delete;

  // Performs `shutdown()` and drops its result. On the owner's own thread,
  // where no join is possible, it stops intake and detaches instead: the
  // thread ends by itself once the jobs waiting have run.
  ~OwnerLoop() {
    if (!thread_.joinable()) return;
    if (client_.is_owner()) {
      owner_loop_detail::stop_and_detach(*client_.queue(), thread_);
      return;
    }
    (void)shutdown();
  }

  const OwnerClient<State>& client() const noexcept { return client_; }

  // Stops the owner and joins its thread. Client jobs already queued still
  // run, queued maintenance is dropped, later submissions get
  // `owner::closed()`. The first shutdown does this; later ones return at
  // once with unit. Refused on the owner's own thread with
  // `owner::cannot_join_itself()`, before anything else. After the owner
  // contained an escaped exception: `owner::terminated_after_panic()`, and
  // no close job runs.
  Result<void> shutdown() { return shutdown_with(std::nullopt); }

  // As `shutdown()`, with `close` queued after the client jobs already
  // waiting; its result is returned (`owner::stopped_before_reply()` should
  // it throw, which also ends the owner).
  Result<void> shutdown(CloseJob close) { return shutdown_with(std::move(close)); }

 private:
  OwnerLoop(OwnerClient<State> client, std::thread thread)
      : client_(std::move(client)), thread_(std::move(thread)) {}

  Result<void> shutdown_with(std::optional<CloseJob> close) {
    if (client_.is_owner()) return std::unexpected(owner::cannot_join_itself());
    if (!thread_.joinable()) return {};
    // Built before the thread is touched: should this throw, the loop is
    // unchanged.
    std::optional<OwnerJob> close_job;
    std::optional<ReplyReceiver<void>> close_reply;
    if (close) {
      auto [reply, receiver] = make_reply_channel<void>();
      close_job.emplace(
          [close = std::move(*close), sender = std::move(reply)](void* state) mutable {
            std::move(sender).send(close(*static_cast<State*>(state)));
          });
      close_reply.emplace(std::move(receiver));
    }
    return owner_loop_detail::finish_shutdown(*client_.queue(), thread_, std::move(close_job),
                                              std::move(close_reply));
  }

  OwnerClient<State> client_;
  // Joinable from the start until the first shutdown takes it.
  std::thread thread_;
};

template <class State>
template <class Construct>
Result<OwnerLoop<State>> OwnerLoop<State>::spawn_with_client(platform::ThreadName name,
                                                             Construct construct,
                                                             HandoffSpin spin) {
  auto queue = std::make_shared<OwnerQueue>(spin);
  auto [reply, receiver] = make_reply_channel<void>();
  auto thread = platform::start_named_thread(
      name, [queue, construct = std::move(construct), sender = std::move(reply)]() mutable {
        run_owner<State>(std::move(queue), std::move(construct), std::move(sender));
      });
  if (!thread) return std::unexpected(owner::could_not_start(thread.error().message()));
  std::optional<Result<void>> report = std::move(receiver).wait();
  if (!report || !*report) {
    thread->join();
    if (!report) return std::unexpected(owner::stopped_during_construction());
    return std::unexpected(std::move(report->error()));
  }
  return OwnerLoop(OwnerClient<State>(std::move(queue)), std::move(*thread));
}

}  // namespace tessoradb::runtime
