// A session's slot: where the session's runtime lives, and how every call on
// the session gets at it. The slot mutex and one condition variable guard
// the slot's record; the calls on the session's connections are counted in
// a gate word beside it, so that most of them pass without the mutex.
//
// Its states. They overlap: calls may be admitted during a step or a
// preparation, and a lease may be requested while calls run.
//   free         no lease, no call admitted, no step, no preparation.
//   calls        calls on the session's connections admitted (the gate's
//                count; per thread, its depth): on an extra connection
//                without the mutex, on the primary connection with it held
//                only to look and to count. None holds the mutex while it runs.
//   requested    a thread asks for a lease (`lease_requests`); calls that
//                would wait for a granted lease let it go first.
//   draining     `leased`, the runtime still in the slot: the lease waits
//                for the admitted calls to end; new ones are refused or wait.
//   leased       the runtime out of the slot, with the lease's holder.
//   step         a local step of synchronisation runs with the mutex let
//                go (`sync_step_holder`). Calls on the open connections, the
//                primary one's included, and status reads are admitted
//                meanwhile (the runtime's own bracket decides which calls
//                pass); every other entry waits for it.
//   preparation  a rebase or resync preparation of one thread
//                (`preparation_holder`), from its first step to its end;
//                other preparations and the close are refused meanwhile.
//   closing      `closed`: nothing new is admitted; the close waits for the
//                primary connection's calls to end.
//   closed       the runtime, the primary connection and the attachment
//                taken out of the slot.
//
//          admit                 last call ends
//   free ─────────▶ calls ───────────────────────────────▶ free
//    │ ▲             │ lease_session
//    │ │             ▼
//    │ │         requested ── mutex taken ──▶ draining ── count at zero ──▶ leased
//    │ │                                                                     │
//    │ └───────────────────── lease dropped: the runtime back ◀──────────────┘
//    │ in_sync_step                                  begin_rebase_preparation
//    ├──────────────▶ step ── step ends ──▶ free     ├──────▶ preparation ── dropped ──▶ free
//    │ close_session (no lease, no preparation, no step)
//    └──────────────▶ closing ── primary calls ended ──▶ closed
//
// `AbiSession::assert_slot` checks these under the mutex in debug builds.
//
// Lock order, first to last; a lock is taken only while none below it is
// held:
//   1. the registry locks (sessions, connections, exchanges): a lookup hands
//      back a shared entry and lets its registry lock go; likewise a sync
//      operation's lifecycle lock (sync_operations.hpp) is let go before
//      the operation's steps take any lock below;
//   2. an exchange's lifecycle lock: an explicit rebase preparation holds it
//      for its whole length while each of its steps takes the slot mutex;
//   3. the slot mutex. It may be held while the runtime waits for an owner
//      thread, and owner threads run host storage callbacks: a thread inside
//      such a callback therefore never waits for a slot mutex (it only tries
//      it, and a held one is refused, `recursive_observation_from_callback`);
//   4. an extra connection's lifecycle lock, or the primary connection's
//      call lock: each held across one statement of its connection, always
//      with the slot mutex let go, so that a statement waiting for SQLite's
//      write lock or its busy timeout holds nothing another connection's
//      call needs;
//   5. the runtime's initialization-observation lock;
//   6. `auto_sync_mutex`; `outcome_mutex` is never held together with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "interface/auto_sync/outcome.hpp"
#include "interface/auto_sync/scheduler.hpp"
#include "interface/exchange_handles.hpp"
#include "interface/interface_errors.hpp"
#include "interface/option_records.hpp"
#include "interface/slot_step_hook.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/platform/thread_identity.hpp"
#include "runtime/session/session_connect.hpp"
#include "runtime/session/sqlite_session_runtime.hpp"

namespace tessoradb::interface {

// What the session's own SQL calls open its default connection with.
struct DefaultConnectionSettings {
  // Thresholds only for a WAL session not pinned to an exact revision.
  ConnectionSettings connections;
  // The host's record as given, parsed again at each opening.
  std::optional<TessoraDbRuntimePrefetchOptionsV1> prefetch;
  // Set once opening the default connection failed.
  bool open_failed = false;
};

// How an entry meets another thread's lease or synchronisation step.
enum class SlotWait : std::uint8_t {
  // A lease out refuses at once (one only requested does not).
  Refuse,
  // A lease, out or requested, is waited for up to the caller's busy timeout
  // and refused after it, as a SQL call waits for another connection's lock.
  BusyTimeout,
  // A lease, out or requested, is waited for however long it lasts.
  Wait,
  // As `Wait`, but another thread's step is not waited for: for a counted
  // entry that reaches what a step changes through the database owner alone.
  WaitBesideSteps,
};

// The count of admitted calls and the two states that shut admissions
// without the mutex, in one word: a call takes its place with one
// compare-and-swap unless a lease or the close has shut the way, and the
// lease or close, which shuts it under the mutex, then sees every call that
// got in. The bits mirror `SessionSlot::leased` and `closed`.
class CallGate {
 public:
  static constexpr std::uint64_t kLeased = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 62;
  static constexpr std::uint64_t kMaxCalls = kClosed - 1;

  // Without the mutex: one more call, unless shut or full.
  bool try_enter() noexcept {
    std::uint64_t word = word_.load(std::memory_order_relaxed);
    while ((word & (kLeased | kClosed)) == 0 && (word & kMaxCalls) != kMaxCalls) {
      if (word_.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  // With the mutex, once the slot let the call in: one more, unless full.
  bool enter_counted() noexcept {
    std::uint64_t word = word_.load(std::memory_order_relaxed);
    while ((word & kMaxCalls) != kMaxCalls) {
      if (word_.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  // One call fewer; true when it was the last one a lease waits for.
  bool leave() noexcept {
    const std::uint64_t before = word_.fetch_sub(1, std::memory_order_acq_rel);
    return (before & kMaxCalls) == 1 && (before & kLeased) != 0;
  }
  // With the mutex.
  void shut(std::uint64_t bit) noexcept { word_.fetch_or(bit, std::memory_order_acq_rel); }
  void open(std::uint64_t bit) noexcept { word_.fetch_and(~bit, std::memory_order_acq_rel); }
  std::uint64_t calls() const noexcept {
    return word_.load(std::memory_order_acquire) & kMaxCalls;
  }
  bool is_shut(std::uint64_t bit) const noexcept {
    return (word_.load(std::memory_order_acquire) & bit) != 0;
  }

 private:
  std::atomic<std::uint64_t> word_{0};
};

// Guarded by the slot mutex.
struct SessionSlot {
  std::optional<DefaultConnectionSettings> default_settings;
  // Absent while leased out and once closed.
  std::shared_ptr<runtime::SqliteSession> runtime;
  // The primary connection: opened once under the mutex; used by admitted
  // primary calls under `AbiSession::primary_call_lock` alone, and taken
  // out by the close only once no primary call is admitted.
  std::optional<runtime::SqliteSessionRuntime> default_connection;
  // The exchange a sparse session reads from, kept open until close.
  std::optional<ExchangeAttachment> attachment;
  // Zero: no holder.
  runtime::platform::ThreadIdentity lease_holder = 0;
  // The thread running a local step of automatic synchronisation with the
  // slot mutex let go (`run_with_slot_let_go`); zero: none.
  runtime::platform::ThreadIdentity sync_step_holder = 0;
  // The thread preparing a rebase or resync, from its first local step to
  // its registration or applied rebase; zero: none.
  runtime::platform::ThreadIdentity preparation_holder = 0;
  // Admitted calls on the primary connection, also counted in the gate.
  std::uint64_t primary_calls = 0;
  // Threads waiting on the slot's condition variable.
  std::uint64_t waiters = 0;
  bool exact_revision = false;
  bool leased = false;
  bool closed = false;
};

class AbiSession {
 public:
  AbiSession(std::shared_ptr<runtime::SqliteSession> runtime, DefaultConnectionSettings settings,
             std::optional<ExchangeAttachment> attachment);
  AbiSession(const AbiSession&) = delete;
  AbiSession& operator=(const AbiSession&) = delete;

  // Guarded by `auto_sync_mutex`.
  runtime::AutoSyncScheduler scheduler;
  runtime::PoisonableMutex auto_sync_mutex;
  // Guarded by `outcome_mutex`, which is never held together with
  // `auto_sync_mutex`.
  LastAutoSyncOutcome last_outcome;
  runtime::PoisonableMutex outcome_mutex;

  // The session's database owner, reachable without the slot: what a host
  // lets go of that the owner built is freed there (`retire`).
  const runtime::BranchOwnerClient<runtime::LocalBranch> database_owner;

  runtime::PoisonableMutex slot_mutex;
  SessionSlot slot;
  CallGate gate;
  // Notified (to all) when a lease begins or ends, when a step ends, when
  // the last call a lease waits for ends and when the last primary call
  // ends.
  std::condition_variable slot_changed;
  // Held across one call's work on the primary connection, so that its
  // calls run one at a time as an extra connection's do.
  runtime::PoisonableMutex primary_call_lock;
  // The SQLite busy timeout the primary connection owns (milliseconds, 0
  // while none is set): how long its calls wait for another thread's lease
  // to end, as SQLite waits for another connection's lock. Set once the
  // timeout is in place; it never changes afterwards.
  std::atomic<std::uint32_t> primary_busy_timeout_ms{0};
  // Threads about to take a lease, counted before they wait for the slot
  // mutex and uncounted under it once the lease is theirs or refused. A
  // call that would wait for a lease waits for these too (within its busy
  // timeout): otherwise a thread entering the slot call after call takes
  // the mutex back before a waiting lease is ever granted.
  std::atomic<std::uint32_t> lease_requests{0};

  // Under the slot mutex: the states drawn above hold. Nothing in release
  // builds.
#ifdef NDEBUG
  void assert_slot() const noexcept {}
#else
  void assert_slot() const noexcept;
#endif
};

// What a call on a session's connection answers: the operation's value and
// the session entry held since the lookup, which a commit is reported to.
template <class Value>
struct TargetCall {
  Value value;
  std::shared_ptr<AbiSession> session;
};

// The slot mutex held for one use of the slot; the slot is checked as it is
// let go.
class SlotGuard {
 public:
  SlotGuard(AbiSession& session, runtime::PoisonableMutex::Guard guard)
      : session_(&session), guard_(std::move(guard)) {}
  SlotGuard(SlotGuard&&) noexcept = default;
  SlotGuard& operator=(SlotGuard&&) = delete;
  ~SlotGuard() { check(); }
  SessionSlot& slot() const noexcept { return session_->slot; }
  AbiSession& session() const noexcept { return *session_; }
  runtime::PoisonableMutex::Guard& guard() noexcept { return guard_; }
  void unlock() noexcept {
    check();
    guard_.unlock();
  }

 private:
  void check() const noexcept {
    if (guard_.owns_lock() && !session_->slot_mutex.is_poisoned()) session_->assert_slot();
  }

  AbiSession* session_;
  runtime::PoisonableMutex::Guard guard_;
};

// What a call that meets a lease receives: the busy sqlite_error (SQLite 5/5)
// when another thread holds it and the caller is outside a storage
// callback, contract_violation otherwise; both with `kActiveLocalOperation`.
runtime::TessoraDbRuntimeError active_local_operation(const SessionSlot& slot);
// The same for the thread `holder` (a preparation's).
runtime::TessoraDbRuntimeError active_local_operation_of(runtime::platform::ThreadIdentity holder);

// The slot mutex: waits outside a storage callback, only tries inside one.
runtime::Result<SlotGuard> acquire_slot(AbiSession& session);

// The slot mutex for observation: waits outside a storage callback, only
// tries inside one. Another thread's synchronisation step is waited for
// (refused inside a storage callback) as the mutex is.
runtime::Result<SlotGuard> lock_for_observation(AbiSession& session);

// With the slot held: waits while another thread's synchronisation step
// (`in_sync_step`) is under way; inside a storage callback refused, as the
// mutex the step once held throughout would be.
runtime::Result<void> outwait_sync_step(SlotGuard& held);

// The slot mutex for a call that goes on beside another thread's
// synchronisation step rather than waiting for it: waits for the mutex
// alone outside a storage callback. Inside one it only tries, and a step
// under way is refused as `lock_for_observation` refuses it: the step may
// be waiting for the owner thread the callback runs on.
runtime::Result<SlotGuard> lock_beside_sync_step(AbiSession& session);

// Whether a thread other than the caller runs a synchronisation step.
bool foreign_sync_step(const SessionSlot& slot);

// True while another thread's lease is out or about to be granted: what a
// call that waits for leases waits for.
bool lease_in_the_way(const AbiSession& session);

// Whether the calling thread holds admitted calls on the session.
bool holds_admitted_calls(const AbiSession& session) noexcept;

// Waits on the slot's condition until `ready` or the mutex is poisoned
// (counted in `waiters` meanwhile); the caller rechecks everything after.
template <class Ready>
runtime::Result<void> wait_on_slot(SlotGuard& held, Ready ready);

// With the slot held: while another thread's lease is out, or about to be
// granted, waits for it to end, for at most `patience` (the caller's busy
// timeout). Returns once the slot is closed or neither is so. Refuses with
// `active_local_operation`, without waiting, when the patience is zero or
// waiting could deadlock (the caller holds the lease or admitted calls of
// its own, or runs inside a storage callback), and once the patience has
// run out. A lease only requested refuses the same way a zero patience
// does; a caller that could deadlock waiting goes on as if there were none.
runtime::Result<void> outwait_lease(SlotGuard& held, std::chrono::milliseconds patience);

// Tells the session's scheduler of one local commit. Takes the entry the
// caller holds, never a handle, so it runs under the slot mutex without a
// registry lookup.
runtime::Result<void> notify_auto_sync_commit(AbiSession& session);

// Tells the session's scheduler that a conflict it waits on was resolved by
// a durable apply. Takes the entry the caller holds, so a session released
// meanwhile still gets it; a poisoned scheduler lock skips it, since the
// apply's result must still reach the host (drive and status report that
// lock themselves). Call it after the slot is let go.
void resolve_auto_sync_conflict(AbiSession& session) noexcept;

// A runtime the caller holds in the slot or under a lease, lent to a port
// for one call: the pointer owns nothing, and the ports never keep it
// beyond that call.
inline std::shared_ptr<runtime::SqliteSession> borrow_runtime(runtime::SqliteSession& held) {
  return std::shared_ptr<runtime::SqliteSession>(std::shared_ptr<void>(), &held);
}

// Reports a commit the session's SQL initializer made, once, under the
// runtime's observation lock.
runtime::Result<void> report_initialization_commit(AbiSession& session,
                                                   const runtime::SqliteSession& runtime);

// The slot held with the runtime present: not closed, another thread's
// synchronisation step waited for (but by `WaitBesideSteps`), and another
// thread's lease met as `wait` says (`BusyTimeout` waiting up to the
// primary connection's timeout).
runtime::Result<SlotGuard> enter_slot(AbiSession& session, SlotWait wait);

// Runs `operation(runtime)` under the slot, then reports a pending
// initialization commit; the operation's failure first, else the report's.
template <class Operation>
auto run_in_slot(AbiSession& session, SlotWait wait, Operation&& operation)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  auto held = enter_slot(session, wait);
  if (!held) return std::unexpected(std::move(held.error()));
  auto result = std::forward<Operation>(operation)(*held->slot().runtime);
  auto reported = report_initialization_commit(session, *held->slot().runtime);
  if (!result) return result;
  if (!reported) return std::unexpected(std::move(reported.error()));
  return result;
}

// With the slot held: refused with `active_local_operation` while another
// thread prepares a rebase or resync of the session, as every call was
// while a preparation held the lease throughout. For the steps that move
// what a preparation stages against (freezing a prefix, applying an
// outcome or a rebase, recovering a staged rebase); a preparation's own
// thread passes.
runtime::Result<void> refuse_during_preparation(const SessionSlot& slot);

// `run_in_slot` refusing another thread's lease, and its preparation too.
template <class Operation>
auto apart_from_preparation(AbiSession& session, Operation&& operation)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  return run_in_slot(session, SlotWait::Refuse,
                     [&](runtime::SqliteSession& held) -> decltype(operation(held)) {
                       if (auto apart = refuse_during_preparation(session.slot); !apart) {
                         return std::unexpected(std::move(apart.error()));
                       }
                       return std::forward<Operation>(operation)(held);
                     });
}

// Runs `operation(runtime)` on the slot `held` entered, with the slot mutex
// let go while it runs and the slot marked as the thread's step; then
// reports a pending initialization commit, as `run_in_slot` does, handing
// that report back in `reported`. Calls on the session's open connections
// go on meanwhile (the runtime's bracket decides which of them pass and
// holds a write back only while the step needs the session quiescent);
// every other use of the slot waits for the step as it waited for the
// mutex.
template <class Operation>
auto run_with_slot_let_go_reporting(AbiSession& session, SlotGuard held,
                                    runtime::Result<void>& reported, Operation&& operation)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  std::shared_ptr<runtime::SqliteSession> runtime = session.slot.runtime;
  // A step of this thread's own, should it call in again, keeps its mark.
  const runtime::platform::ThreadIdentity outer = session.slot.sync_step_holder;
  session.slot.sync_step_holder = runtime::platform::current_thread_identity();
  held.unlock();
  const auto step_hook = testing_hooks::slot_let_go_step.load(std::memory_order_acquire);
  if (step_hook != nullptr) step_hook(testing_hooks::LetGoStep::BeforeOperation);
  auto result = std::forward<Operation>(operation)(*runtime);
  if (step_hook != nullptr) step_hook(testing_hooks::LetGoStep::AfterOperation);
  // Proceeds on a poisoned mutex: the mark must go whatever failed.
  SlotGuard again(session, session.slot_mutex.lock());
  session.slot.sync_step_holder = outer;
  session.slot_changed.notify_all();
  reported = report_initialization_commit(session, *runtime);
  return result;
}

// `run_with_slot_let_go_reporting`; the operation's failure first, else the
// report's.
template <class Operation>
auto run_with_slot_let_go(AbiSession& session, SlotGuard held, Operation&& operation)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  runtime::Result<void> reported;
  auto result = run_with_slot_let_go_reporting(session, std::move(held), reported,
                                               std::forward<Operation>(operation));
  if (!result) return result;
  if (!reported) return std::unexpected(std::move(reported.error()));
  return result;
}

// `apart_from_preparation` for a local step of synchronisation (freezing a
// prefix, applying a publication or a pulled rebase) whose wait and work
// belong to the runtime's own bracket: entered and checked the same way,
// but run with the slot mutex let go (`run_with_slot_let_go_reporting`).
// `wait` says what meeting another thread's lease or step does.
template <class Operation>
auto in_sync_step_reporting(AbiSession& session, runtime::Result<void>& reported,
                            Operation&& operation, SlotWait wait = SlotWait::Refuse)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  auto held = enter_slot(session, wait);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto apart = refuse_during_preparation(session.slot); !apart) {
    return std::unexpected(std::move(apart.error()));
  }
  return run_with_slot_let_go_reporting(session, std::move(*held), reported,
                                        std::forward<Operation>(operation));
}

// `in_sync_step_reporting`; the step's failure first, else the report's.
template <class Operation>
auto in_sync_step(AbiSession& session, Operation&& operation, SlotWait wait = SlotWait::Refuse)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  runtime::Result<void> reported;
  auto result =
      in_sync_step_reporting(session, reported, std::forward<Operation>(operation), wait);
  if (!result) return result;
  if (!reported) return std::unexpected(std::move(reported.error()));
  return result;
}

template <class Ready>
runtime::Result<void> wait_on_slot(SlotGuard& held, Ready ready) {
  AbiSession& session = held.session();
  ++session.slot.waiters;
  held.guard().wait(session.slot_changed,
                    [&] { return session.slot_mutex.is_poisoned() || ready(); });
  --session.slot.waiters;
  if (session.slot_mutex.is_poisoned()) return std::unexpected(slot_poisoned());
  return {};
}

}  // namespace tessoradb::interface
