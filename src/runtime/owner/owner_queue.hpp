// The queue of one owner thread: two FIFO lanes of jobs under one mutex, and
// the flags that say whether the owner still takes work. Clients append, the
// owner takes; the queue is shared by the owner thread and every client and
// lives as long as the last of them, so a client that outlives its owner
// still holds a queue, one that refuses everything.
//
// Jobs here have their owned state erased to a pointer; the typed client
// (owner_client.hpp) builds them and casts the pointer back. No job ever runs
// and no job is ever destroyed while the queue mutex is held: a job's
// destructor may itself submit to this queue.
//
// Waiting on either side polls before it parks (handoff_spin.hpp): the owner
// polls for its next job right after answering a client that takes the
// answer (so runs on, and often submits again soon), or after a client
// roused it ahead of a job; a client polls for its reply while the owner is
// running, which includes an owner that a submission has just woken. Every
// wait parks on the condition variable after its budget, so an idle owner
// sleeps.
//
// The owner thread's states, as this queue sees them (the lifecycle around
// them is drawn in owner_loop.hpp):
//   running   outside `next_job`: building the state or running a job.
//   waiting   inside `next_job`, awake, the mutex held: taking the next job,
//             or deciding whether to poll or park.
//   polling   inside `next_job`, the mutex let go, watching `changes_` for
//             a job, within the poll budget, once per wait.
//   parked    asleep on `work_`.
//   lent      a caller's thread runs one operation on the state
//             (`try_lend_state`) while the owner is parked, or is waiting
//             or polling on its way to park.
//
//                 job taken                     no job, budget left
//   running ◀──────────────── waiting ─────────────────────────▶ polling
//      │                        ▲  │  ◀────────── change seen, or budget spent
//      └── job done ────────────┘  │ nothing to poll for          │
//                                  ▼                              │ try_lend_state:
//          push, rouse, shutdown  parked ──try_lend_state──▶ lent ◀┘ the poll ends,
//          wake it to waiting ◀──        ◀──end_loan (nothing queued)── the owner parks
//                                          end_loan with work queued: waiting
//
// A loan is granted only from parked or polling with both lanes empty; while
// lent the owner takes no job (a poll under way is ended, and the owner
// parks), so the borrower has the exclusive access a job has. `assert_state`
// checks these in debug builds.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "runtime/domain/error.hpp"
#include "runtime/owner/handoff_spin.hpp"
#include "runtime/platform/thread_identity.hpp"

namespace tessoradb::runtime {

enum class OwnerLane : std::uint8_t {
  // Jobs of other threads, taken first.
  Client = 0,
  // Jobs that run only while the client lane is empty: the owner's own
  // maintenance, background installs queued by other threads, fences.
  Maintenance = 1,
};

// One job: a one-shot function given exclusive access to the owned state.
// Running consumes it; dropping it unrun drops whatever reply sender it
// holds, which its waiter sees as a disconnected channel.
using OwnerJob = std::move_only_function<void(void* state)>;

// The state under the queue mutex.
struct QueueState {
  std::array<std::deque<OwnerJob>, 2> lanes;
  // Once false, never true again; every submission is refused.
  bool accepting = true;
  // The owner leaves its loop once both lanes are empty.
  bool stopping = false;
  // An exception escaped a job (or the loop) and ended the owner.
  bool faulted = false;

  bool has_jobs() const noexcept {
    return !lanes[0].empty() || !lanes[1].empty();
  }
};

// How often waits ended in a park, for benchmarks and tests.
struct HandoffParks {
  // The owner found no job within its polling and slept.
  std::uint64_t owner = 0;
  // A client found no reply within its polling and slept.
  std::uint64_t clients = 0;
};

class OwnerQueue {
 public:
  explicit OwnerQueue(HandoffSpin spin = HandoffSpin::standard()) noexcept : spin_(spin) {}
  OwnerQueue(const OwnerQueue&) = delete;
  OwnerQueue& operator=(const OwnerQueue&) = delete;

  // True exactly on the owner thread, once it has recorded itself; false on
  // every other thread, also after the owner ended.
  // A thread holding a loan of the state (`try_lend_state`) acts as the
  // owner thread for as long as it holds it (ActingOwner): it may not wait
  // for the owner either.
  bool is_owner() const noexcept {
    return owner_thread_.load(std::memory_order_acquire) == platform::current_thread_identity();
  }

  // The owner thread's identity once it has recorded itself; none before.
  std::optional<platform::ThreadIdentity> owner_thread() const noexcept {
    const platform::ThreadIdentity owner = owner_thread_.load(std::memory_order_acquire);
    if (owner == 0) return std::nullopt;
    return owner;
  }

  // Appends `job` to `lane` and wakes the owner; `owner::closed()` (the job
  // dropped unrun) once the owner stopped accepting. Takes no position on who may call: the client checks that.
  Result<void> push(OwnerJob job, OwnerLane lane);

  // How long a client polls for its reply, and the owner for its next job.
  HandoffSpin spin() const noexcept { return spin_; }

  // Whether the owner thread is awake (building its state, running a job or
  // polling for one, or woken for one) rather than parked: a polling
  // client's hint, which may be stale by the time it is read.
  bool owner_running() const noexcept { return !owner_parked_.load(std::memory_order_relaxed); }
  // Whether the owner polls for its next job, a hint as stale as the last.
  bool owner_polling() const noexcept { return owner_polling_.load(std::memory_order_relaxed); }

  // Wakes a parked owner without a job, so that it polls for the job the
  // caller is about to submit instead of sleeping through it; the wake-up
  // then overlaps the caller's own work. Changes nothing when the owner is
  // awake or does not poll.
  void rouse();

  // Whether a client job waits on its lane, read without the lock: for a
  // maintenance job that works in steps, so that it ends its turn after the
  // step under way and the waiting call goes first. A hint: a job queued
  // during one step may be seen only after the next.
  bool client_job_waiting() const noexcept {
    return client_waiting_.load(std::memory_order_relaxed);
  }

  // Whether a job waits on either lane, under the lock: for a caller that
  // would otherwise queue a fence behind them. Stale as soon as read.
  bool jobs_queued() const;

  // How many client jobs the owner has taken and loans it has granted:
  // whether callers came during a span of time, for background work that
  // waits until they stop. Without a lock.
  std::uint64_t client_calls_taken() const noexcept {
    return client_calls_taken_.load(std::memory_order_relaxed);
  }

  // Whether clients' polls for replies pay; see PollGate.
  PollGate& client_poll_gate() noexcept { return client_poll_gate_; }

  // Called by a client that parked waiting for its reply.
  void count_client_park() noexcept { client_parks_.fetch_add(1, std::memory_order_relaxed); }
  HandoffParks parks() const noexcept {
    return {owner_parks_.load(std::memory_order_relaxed),
            client_parks_.load(std::memory_order_relaxed)};
  }

  // --- A job run on the caller's thread.

  // Lends the owned state to the calling thread when the owner is parked,
  // or polling for its next job, with no job queued: until `end_loan` the
  // owner takes no job and leaves its loop for nothing, so the borrower has
  // the exclusive access a job has, in the same queue order, without the
  // two wake-ups of a hand-off. A polling owner stops polling and parks.
  // Null, lending nothing, in every other case: the owner is running or
  // woken, has work queued, has not built its state yet, or has stopped
  // accepting.
  void* try_lend_state() noexcept;
  // Ends the calling thread's loan, and wakes the owner when work arrived
  // or a shutdown began meanwhile.
  void end_loan() noexcept;

  // Taken on by a borrower for the length of its loan: the thread then
  // answers to the owner thread's identity and serves the owner's session
  // gate, so every check that asks "is this the owner" (this queue's, the
  // gate's, the owned objects' own) treats it exactly as the owner.
  class ActingOwner {
   public:
    explicit ActingOwner(const OwnerQueue& queue) noexcept;
    ~ActingOwner();
    ActingOwner(const ActingOwner&) = delete;
    ActingOwner& operator=(const ActingOwner&) = delete;

   private:
    platform::ActingIdentity identity_;
    std::uint64_t previous_gate_;
  };

  // --- The owner thread's side.

  // The state jobs run on, from before the first job until the loop ends;
  // `withdraw_state` waits for a loan in progress.
  void publish_state(void* state) noexcept;
  void withdraw_state() noexcept;

  // The first thing the owner thread does; recorded once, never cleared.
  void record_owner_thread() noexcept;
  // The next job: the client lane's first, else the maintenance lane's
  // first; waits while both are empty; none once stopping and both empty.
  std::optional<OwnerJob> next_job();
  // From the job just run: it answered a client that takes the answer, so
  // the owner polls for the next job before parking.
  void expect_running_client() noexcept { poll_for_next_job_ = true; }
  // After an exception escaped a job: stop accepting, drop both lanes (their
  // waiters see disconnected channels), mark stopping and faulted. Repeating
  // it changes nothing more.
  void contain_failure() noexcept;
  // After construction failed: stop accepting and drop whatever the
  // constructor queued, which never runs.
  void refuse_after_failed_construction() noexcept;

  // --- The shutting-down thread's side.

  // On an owner still accepting: stop accepting, drop the maintenance lane,
  // put `close_job` (if any) last on the client lane so that the client jobs
  // already waiting run first, mark stopping and wake the owner; returns
  // true. On an owner that already stopped accepting (it contained a
  // failure), changes nothing, drops `close_job` unrun and returns false.
  bool begin_shutdown(std::optional<OwnerJob> close_job);
  bool faulted() const;

  // Whether submissions are still taken: a hint for callers that answer
  // without the owner when it is still there, and for tests. Without a lock.
  bool accepting() const;

 private:
  // Where the owner thread stands, for `assert_state` only.
  enum class OwnerPhase : std::uint8_t { Running, Waiting, Polling, Parked };
#ifdef NDEBUG
  void enter_phase_locked(OwnerPhase) noexcept {}
  void assert_state() const noexcept {}
#else
  void enter_phase_locked(OwnerPhase phase) noexcept;
  // The drawing's rules, checked with the mutex held: never lent while the
  // owner runs a job; an owner marked parked is asleep, one marked polling
  // polls.
  void assert_state() const noexcept;
#endif

  void announce_change_locked() noexcept;
  // Keeps `client_waiting_` equal to whether the client lane holds a job.
  void note_client_lane_locked() noexcept;
  void count_client_call_locked() noexcept;
  void stop_accepting_locked() noexcept;
  void relock_after_poll(std::unique_lock<std::mutex>& lock);

  // Guards QueueState only, for a few field updates at a time. A plain mutex:
  // nothing that can throw halfway through an update runs under it, so it can
  // never be left with the state half changed.
  mutable std::mutex mutex_;
  std::condition_variable work_;
  QueueState state_;
  // Set by `rouse` while the owner is parked; under the mutex.
  bool roused_ = false;
  // Whether the client lane holds a job, readable without the mutex;
  // written with it.
  std::atomic<bool> client_waiting_{false};
  // Written under the mutex, read anywhere.
  std::atomic<std::uint64_t> client_calls_taken_{0};
  // `state_.accepting`, readable without the mutex; written with it.
  std::atomic<bool> accepting_{true};
  // Under the mutex: the published state, and whether it is lent.
  void* lendable_ = nullptr;
  bool lent_ = false;
  // The session gate the owner thread serves, as it stood when the state
  // was published; under the mutex, and read by borrowers after a loan
  // was granted under it.
  std::uint64_t owner_gate_ = 0;
  const HandoffSpin spin_;
  // Written under the mutex, read anywhere: whether the owner sleeps on
  // `work_` with nobody having woken it.
  std::atomic<bool> owner_parked_{false};
  // Written under the mutex, read anywhere: whether the owner polls for its
  // next job with the mutex let go.
  std::atomic<bool> owner_polling_{false};
  // Steps with every change a polling owner must see (a job queued, a
  // shutdown begun); written under the mutex.
  std::atomic<std::uint64_t> changes_{0};
  // The owner thread's alone.
  bool poll_for_next_job_ = false;
  PollGate owner_poll_gate_;
  PollGate client_poll_gate_;
  std::atomic<std::uint64_t> owner_parks_{0};
  std::atomic<std::uint64_t> client_parks_{0};
  // Written once by the owner thread before it builds its state; zero (no
  // thread) until then. Outside the mutex so that the re-entry check of every
  // call costs no lock. Never cleared: the identity is never handed to
  // another thread, not even after this one ended, so an ended owner can
  // never take a newer thread for itself.
  std::atomic<platform::ThreadIdentity> owner_thread_{0};
#ifndef NDEBUG
  // Under the mutex; debug builds only.
  OwnerPhase phase_ = OwnerPhase::Running;
#endif
};

}  // namespace tessoradb::runtime
