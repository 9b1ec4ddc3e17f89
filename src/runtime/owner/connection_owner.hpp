// One connection owner, the thread that alone touches one SQLite connection
// of a session, as the session holds it: its client, its owner thread until
// the first close, and the session's admission gate when the session opened
// it. Shared by the connection handle and the session's connection
// registry; whichever lets go last closes the owner if nobody did.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/domain/error.hpp"
#include "runtime/owner/owned_state.hpp"
#include "runtime/owner/owner_client.hpp"
#include "runtime/owner/owner_errors.hpp"
#include "runtime/owner/owner_loop.hpp"
#include "runtime/owner/session_admission.hpp"
#include "runtime/platform/named_thread.hpp"

namespace tessoradb::runtime {

inline constexpr platform::ThreadName kConnectionOwnerThreadName{
    "tessoradb_runtime-connection-owner", "tdb-conn-owner"};

template <ClosableOwnedState Connection>
class ConnectionOwnerInner {
 public:
  // Starts a connection owner ("tessoradb_runtime-connection-owner") whose
  // state `construct` builds on that thread (see run_owner), and blocks until
  // it reports. `admission` is the gate of the session that opens the
  // connection, or null for a connection used outside a session's gate.
  template <class Construct>
  static Result<std::shared_ptr<ConnectionOwnerInner>> spawn(
      Construct construct, std::shared_ptr<SessionAdmission> admission) {
    auto loop =
        OwnerLoop<Connection>::spawn_with_client(kConnectionOwnerThreadName, std::move(construct));
    if (!loop) return std::unexpected(std::move(loop.error()));
    return std::make_shared<ConnectionOwnerInner>(std::move(*loop), std::move(admission));
  }

  ConnectionOwnerInner(OwnerLoop<Connection> loop, std::shared_ptr<SessionAdmission> admission)
      : client_(loop.client()), loop_(std::move(loop)), admission_(std::move(admission)) {}
  ConnectionOwnerInner(const ConnectionOwnerInner&) = delete;
  ConnectionOwnerInner& operator=(const ConnectionOwnerInner&) = delete;

  // Closes what was not closed explicitly; the result is dropped. On the
  // owner's own thread the close is refused and the owner loop's own end
  // lets the thread finish by itself.
  ~ConnectionOwnerInner() { (void)close_unchecked(); }

  const OwnerClient<Connection>& client() const noexcept { return client_; }
  const std::shared_ptr<SessionAdmission>& admission() const noexcept { return admission_; }

  // An ordinary call: refused on this connection's own owner thread
  // (`owner::recursive_entry()`) before
  // the gate, then holds a permit of the session's gate (when there is one)
  // from before the job is queued until after its reply, and behaves as
  // OwnerClient::call. On the client lane it runs on the calling thread
  // when the owner is parked with nothing queued
  // (OwnerClient::call_here_when_idle): a statement then costs no hand-off.
  //
  // A connection left inside a transaction by its last call is admitted
  // with `SessionAdmission::enter_ending_transaction`: a synchronisation
  // step that waits for its transaction to end lets it through.
  template <class Operation>
  Result<OperationValue<Operation, Connection>> call(Operation operation,
                                                     OwnerLane lane = OwnerLane::Client) const {
    if (client_.is_owner()) return std::unexpected(owner::recursive_entry());
    std::optional<SessionCallPermit> permit;
    if (admission_) {
      auto entered = admit();
      if (!entered) return std::unexpected(std::move(entered.error()));
      permit.emplace(std::move(*entered));
    }
    if (lane == OwnerLane::Client) {
      return client_.call_here_when_idle(noting_transaction(std::move(operation)));
    }
    return client_.call(noting_transaction(std::move(operation)), lane);
  }

  // `call(operation)` for a call that may be only a read: admitted with
  // `SessionAdmission::enter_passing_barrier`, and when that let it past a
  // barrier, `read` (returning a Result of an optional value) runs in its
  // place. A read that declines (nothing) gives its permit back and the
  // call waits for an ordinary one, as `call` does.
  template <class Read, class Operation>
  Result<OperationValue<Operation, Connection>> call_as_read(Read read,
                                                             Operation operation) const {
    if (client_.is_owner()) return std::unexpected(owner::recursive_entry());
    if (!admission_) {
      return client_.call_here_when_idle(noting_transaction(std::move(operation)));
    }
    auto entered = admit_as_read();
    if (!entered) return std::unexpected(std::move(entered.error()));
    if (entered->passed_barrier()) {
      auto read_value = client_.call_here_when_idle(
          [this, read = std::move(read)](Connection& connection) mutable {
            const ReadingMark reading(passing_reads_);
            return read(connection);
          });
      if (!read_value) return std::unexpected(std::move(read_value.error()));
      if (*read_value) return std::move(**read_value);
      entered->release();
      auto ordinary = admit();
      if (!ordinary) return std::unexpected(std::move(ordinary.error()));
      *entered = std::move(*ordinary);
    }
    return client_.call_here_when_idle(noting_transaction(std::move(operation)));
  }

  // The session gate's permit for a call of this connection that does not
  // go through `call` (one answered from what the owner published): like
  // every call of a connection inside a transaction, it passes a step that
  // waits for that transaction to end, since the step waits for this very
  // call's caller. Requires a gate.
  Result<SessionCallPermit> admit() const {
    if (transaction_open_.load(std::memory_order_acquire)) {
      return admission_->enter_ending_transaction();
    }
    return admission_->enter();
  }

  // `admit` for a call that only reads (what the owner published, or a
  // read as `call_as_read` runs it): past a barrier letting reads pass.
  // Inside a transaction a read is no read that may pass a step: it ends
  // its transaction's wait or waits as an ordinary call. Requires a gate.
  Result<SessionCallPermit> admit_as_read() const {
    return transaction_open_.load(std::memory_order_acquire)
               ? admission_->enter_ending_transaction()
               : admission_->enter_passing_barrier();
  }

  // Whether the connection's last admitted call left it inside a
  // transaction, as that call saw it; a hint for admission alone.
  bool transaction_open_hint() const noexcept {
    return transaction_open_.load(std::memory_order_acquire);
  }

  // Whether the owner is running a read admitted past a synchronisation
  // step's barrier at this moment, on a connection that the last call of
  // an admitted caller left quiescent. Under a step's barrier, with no
  // ordinary permit left, that answer holds for as long as the step: no
  // ordinary call can run before the barrier ends, the last one ended
  // before the read began (the owner runs one job at a time, and a call
  // queued behind the read would still hold its permit), and such a read
  // either runs on a quiescent connection and leaves it so, or declines
  // and runs nothing. Work of the barrier's holder through `call_unchecked`
  // forgets the note until the next admitted call; the rebase switch, which
  // closes and reopens the connection on its owner directly while reads
  // are held back, leaves it quiescent or the session suspended. False for
  // states that cannot tell whether they are quiescent.
  bool quiescent_while_reading() const noexcept {
    return passing_reads_.load(std::memory_order_acquire) != 0 &&
           left_quiescent_.load(std::memory_order_acquire);
  }

  // OwnerClient::call without the gate: for work that runs while the
  // session's barrier is held (closing, reopening and replaying on the
  // session's connections during a rebase), which could not pass the gate.
  template <class Operation>
  Result<OperationValue<Operation, Connection>> call_unchecked(Operation operation) const {
    left_quiescent_.store(false, std::memory_order_release);
    return client_.call(std::move(operation));
  }

  // Stops the owner once, with the connection's close as its close job: the
  // client jobs already queued run first. Returns that close's result, or the
  // owner's shutdown errors; unit once the owner was taken out by an earlier
  // close, even one still running on another thread. Refused on this
  // connection's own owner thread with `owner::cannot_join_itself()`,
  // leaving the owner in place.
  Result<void> close_unchecked() {
    if (client_.is_owner()) return std::unexpected(owner::cannot_join_itself());
    std::optional<OwnerLoop<Connection>> taken;
    {
      const std::lock_guard lock(mutex_);
      if (!loop_) return {};
      taken.emplace(std::move(*loop_));
      loop_.reset();
      open_.store(false, std::memory_order_release);
    }
    return taken->shutdown([](Connection& connection) { return connection.close(); });
  }

  // Whether no close has taken the owner out yet; without a lock, as a hint
  // a close may overtake as soon as it is read.
  bool is_open() const { return open_.load(std::memory_order_acquire); }

 private:

  // `operation`, followed on the owner thread by a note of whether it left
  // the connection inside a transaction (for states that can tell).
  template <class Operation>
  auto noting_transaction(Operation operation) const {
    return [this, operation = std::move(operation)](Connection& connection) mutable {
      auto result = operation(connection);
      bool open = false;
      if constexpr (requires { connection.transaction_open(); }) {
        open = connection.transaction_open();
        transaction_open_.store(open, std::memory_order_release);
      }
      if constexpr (requires { connection.require_quiescent(); }) {
        left_quiescent_.store(!open && connection.require_quiescent().has_value(),
                              std::memory_order_release);
      }
      static_cast<void>(this);  // captured for the states that can tell
      return result;
    };
  }

  OwnerClient<Connection> client_;
  // Guards only the presence of the loop; never held while joining.
  mutable std::mutex mutex_;
  std::optional<OwnerLoop<Connection>> loop_;
  // Whether `loop_` is still there; written under `mutex_`.
  std::atomic<bool> open_{true};
  std::shared_ptr<SessionAdmission> admission_;
  // Raised and lowered around a read admitted past a barrier, while it
  // runs.
  class ReadingMark {
   public:
    explicit ReadingMark(std::atomic<std::uint32_t>& count) noexcept : count_(count) {
      count_.fetch_add(1, std::memory_order_acq_rel);
    }
    ~ReadingMark() { count_.fetch_sub(1, std::memory_order_acq_rel); }
    ReadingMark(const ReadingMark&) = delete;
    ReadingMark& operator=(const ReadingMark&) = delete;

   private:
    std::atomic<std::uint32_t>& count_;
  };

  // Written by the owner thread after each admitted call; mutable as a
  // note of what a const call did.
  mutable std::atomic<bool> transaction_open_{false};
  // Whether the last admitted call left the connection quiescent (its
  // `require_quiescent` held); written after each admitted call, cleared
  // before the barrier holder's own work, false until the first call.
  mutable std::atomic<bool> left_quiescent_{false};
  // Reads admitted past a barrier that are running now.
  mutable std::atomic<std::uint32_t> passing_reads_{0};
};

// Closes a connection that may not exist (the temporary connection of a
// rebase): its close's result, or unit when there is none.
template <class Connection>
Result<void> close_optional_connection(
    const std::shared_ptr<ConnectionOwnerInner<Connection>>& connection) {
  if (!connection) return {};
  return connection->close_unchecked();
}

}  // namespace tessoradb::runtime
