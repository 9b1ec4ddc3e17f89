// Sessions and connections as the runtime interface holds them. A session's
// runtime lives in a slot behind the slot mutex and one condition variable;
// every call on the session enters the slot one of four ways:
//   - `with_session`: one operation under the slot mutex, refused at once
//     while a lease is out;
//   - `with_idle_session`: the same, but waiting for another thread's lease
//     to end, or to be granted once requested (a waiting lease goes before
//     the calls that arrive after it, so a stream of short calls cannot
//     starve it);
//   - `lease_session`: the runtime taken out of the slot for a multi-step
//     local operation, once every admitted connection call has ended;
//     a rebase or resync preparation runs each local step as a step of
//     synchronisation instead and reads the bucket with nothing held
//     (`begin_rebase_preparation` keeps two preparations of a session apart
//     meanwhile);
//   - `try_admit_connection_call`: a count of calls on the session's extra
//     connections, which run without the slot mutex, so they overlap each
//     other but never a lease. They are admitted during a synchronisation
//     step too (`in_sync_step`) and a branch status read
//     (`observe_idle_session`), and so are the queries on the session's
//     primary connection once it is open; every other entry waits for the
//     step.
//
// Lock order: a registry lock is never held while a slot mutex is taken;
// then the slot mutex, the runtime's initialization-observation lock, the
// automatic-sync state lock. The slot mutex may be held while the runtime
// waits for an owner thread, and owner threads run host storage callbacks:
// a thread inside such a callback therefore never waits for a slot mutex.
// Every acquisition there only tries the mutex, and a held one is refused
// (`recursive_observation_from_callback`).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "interface/auto_sync/outcome.hpp"
#include "interface/auto_sync/scheduler.hpp"
#include "interface/exchange_handles.hpp"
#include "interface/lib/registry.hpp"
#include "interface/option_records.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/platform/thread_identity.hpp"
#include "runtime/session/session_connect.hpp"
#include "runtime/session/sqlite_session_runtime.hpp"
#include "tessoradb/tessoradb_runtime.h"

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

// Guarded by the slot mutex.
struct SessionSlot {
  std::optional<DefaultConnectionSettings> default_settings;
  // Threads with admitted connection calls in flight and their depths, in
  // order of first admission. `total_calls` is the sum of the depths.
  std::vector<std::pair<runtime::platform::ThreadIdentity, std::uint64_t>> connection_calls;
  std::uint64_t total_calls = 0;
  // Absent while leased out and once closed.
  std::shared_ptr<runtime::SqliteSession> runtime;
  std::optional<runtime::SqliteSessionRuntime> default_connection;
  // The exchange a sparse session reads from, kept open until close.
  std::optional<ExchangeAttachment> attachment;
  // Zero: no holder.
  runtime::platform::ThreadIdentity lease_holder = 0;
  // The thread running a local step of automatic synchronisation, or a
  // branch status read, with the slot mutex let go (`run_with_slot_let_go`);
  // zero: none. Every use of the slot but the admission of connection calls
  // waits for it, as for the mutex.
  runtime::platform::ThreadIdentity sync_step_holder = 0;
  // The thread preparing a rebase or resync, from its first local step to
  // its registration or applied rebase; zero: none.
  runtime::platform::ThreadIdentity preparation_holder = 0;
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
  // Notified (to all) when a lease begins or ends and when the last
  // admitted connection call ends.
  std::condition_variable slot_changed;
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
};

// What a call on a session's connection answers: the operation's value and
// the session entry held since the lookup, which a commit is reported to.
template <class Value>
struct TargetCall {
  Value value;
  std::shared_ptr<AbiSession> session;
};

// The slot mutex held for one use of the slot.
class SlotGuard {
 public:
  SlotGuard(AbiSession& session, runtime::PoisonableMutex::Guard guard)
      : session_(&session), guard_(std::move(guard)) {}
  SessionSlot& slot() const noexcept { return session_->slot; }
  AbiSession& session() const noexcept { return *session_; }
  runtime::PoisonableMutex::Guard& guard() noexcept { return guard_; }
  void unlock() noexcept { guard_.unlock(); }

 private:
  AbiSession* session_;
  runtime::PoisonableMutex::Guard guard_;
};

// An extra connection of a session.
class AbiConnection {
 public:
  AbiConnection(runtime::SqliteSessionRuntime opened, std::uint64_t session_token)
      : connection(std::move(opened)), session(session_token) {}

  runtime::PoisonableMutex lifecycle;
  // Guarded by `lifecycle`; absent once closed.
  std::optional<runtime::SqliteSessionRuntime> connection;
  bool closed = false;
  const std::uint64_t session;
  // As `AbiSession::primary_busy_timeout_ms`, for this connection's calls.
  std::atomic<std::uint32_t> busy_timeout_ms{0};
};

Registry<AbiSession>& sessions();
Registry<AbiConnection>& connections();

runtime::Result<std::shared_ptr<AbiSession>> lookup_session(std::uint64_t token);


// What a call that meets a lease receives: the busy sqlite_error (SQLite 5/5)
// when another thread holds it and the caller is outside a storage
// callback, contract_violation otherwise; both with `kActiveLocalOperation`.
runtime::TessoraDbRuntimeError active_local_operation(const SessionSlot& slot);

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

// Refuse: another thread's lease out refuses at once (one only requested
// does not). Wait: it is waited for, and so is one requested. BusyTimeout:
// both are waited for up to the primary connection's busy timeout, as a SQL
// call on the session would.
enum class LeaseWait : std::uint8_t { Refuse, Wait, BusyTimeout };

// The slot held with the runtime present, after the checks of `with_session`
// (Refuse) or `with_idle_session` (Wait).
runtime::Result<SlotGuard> enter_slot(AbiSession& session, LeaseWait wait);

// Runs `operation(runtime)` under the slot, then reports a pending
// initialization commit; the operation's failure first, else the report's.
template <class Operation>
auto run_in_slot(AbiSession& session, LeaseWait wait, Operation&& operation)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  auto held = enter_slot(session, wait);
  if (!held) return std::unexpected(std::move(held.error()));
  auto result = std::forward<Operation>(operation)(*held->slot().runtime);
  auto reported = report_initialization_commit(session, *held->slot().runtime);
  if (!result) return result;
  if (!reported) return std::unexpected(std::move(reported.error()));
  return result;
}

template <class Operation>
auto with_session(std::uint64_t token, Operation&& operation)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return run_in_slot(**entry, LeaseWait::Refuse, std::forward<Operation>(operation));
}

template <class Operation>
auto with_idle_session(std::uint64_t token, Operation&& operation)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return run_in_slot(**entry, LeaseWait::Wait, std::forward<Operation>(operation));
}

// Fails when the session is closed; leases are not looked at.
runtime::Result<void> ensure_session_open(std::uint64_t token);

// Exclusive use of a session's runtime; dropping it puts the runtime back.
class SessionLease {
 public:
  SessionLease(SessionLease&& other) noexcept = default;
  SessionLease& operator=(SessionLease&&) = delete;
  ~SessionLease();

  // internal_failure when the lease holds no runtime.
  runtime::Result<runtime::SqliteSession*> runtime_mut();

 private:
  friend runtime::Result<SessionLease> lease_session(std::uint64_t token, LeaseWait wait);
  SessionLease(std::shared_ptr<AbiSession> session, std::shared_ptr<runtime::SqliteSession> runtime)
      : session_(std::move(session)), runtime_(std::move(runtime)) {}

  std::shared_ptr<AbiSession> session_;  // null once moved from
  std::shared_ptr<runtime::SqliteSession> runtime_;
};

// Waits until every admitted connection call has ended, refusing new ones
// meanwhile. Another thread's lease refuses at once (`LeaseWait::Refuse`) or
// is waited for (`LeaseWait::Wait`, for the short local steps of a
// preparation, never inside a storage callback nor by the holder itself). A
// refused lease leaves the slot as it was.
runtime::Result<SessionLease> lease_session(std::uint64_t token,
                                            LeaseWait wait = LeaseWait::Refuse);

// One rebase or resync preparation of a session in progress; dropping it
// ends it. While it lasts, another preparation and the session's close are
// refused with `active_local_operation`, as a lease is; ordinary calls are
// not: the preparation leases the session only for each local step.
class RebasePreparation {
 public:
  RebasePreparation(RebasePreparation&& other) noexcept = default;
  RebasePreparation& operator=(RebasePreparation&&) = delete;
  ~RebasePreparation();

 private:
  friend runtime::Result<RebasePreparation> begin_rebase_preparation(std::uint64_t token);
  explicit RebasePreparation(std::shared_ptr<AbiSession> session) : session_(std::move(session)) {}

  std::shared_ptr<AbiSession> session_;  // null once moved from
};

// Refused as `lease_session` refuses (a closed session, a lease out,
// another thread's preparation, calls of the caller's own admitted, inside a
// storage callback), without waiting for anything.
runtime::Result<RebasePreparation> begin_rebase_preparation(std::uint64_t token);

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
  return run_in_slot(session, LeaseWait::Refuse,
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
// that report back in `reported`. Connection calls, and queries on the
// primary connection once it is open, go on meanwhile (the runtime's
// bracket decides which of them pass); every other use of the slot waits
// for the step as it waited for the mutex.
template <class Operation>
auto run_with_slot_let_go_reporting(AbiSession& session, SlotGuard held,
                                    runtime::Result<void>& reported, Operation&& operation)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  std::shared_ptr<runtime::SqliteSession> runtime = session.slot.runtime;
  // A step of this thread's own, should it call in again, keeps its mark.
  const runtime::platform::ThreadIdentity outer = session.slot.sync_step_holder;
  session.slot.sync_step_holder = runtime::platform::current_thread_identity();
  held.unlock();
  auto result = std::forward<Operation>(operation)(*runtime);
  // Proceeds on a poisoned mutex: the mark must go whatever failed.
  auto guard = session.slot_mutex.lock();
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
// prefix, applying a publication) whose wait and work belong to the
// runtime's own bracket: entered and checked the same way, but run with the
// slot mutex let go (`run_with_slot_let_go_reporting`).
template <class Operation>
auto in_sync_step_reporting(AbiSession& session, runtime::Result<void>& reported,
                            Operation&& operation)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  auto held = enter_slot(session, LeaseWait::Refuse);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto apart = refuse_during_preparation(session.slot); !apart) {
    return std::unexpected(std::move(apart.error()));
  }
  return run_with_slot_let_go_reporting(session, std::move(*held), reported,
                                        std::forward<Operation>(operation));
}

// `in_sync_step_reporting`; the step's failure first, else the report's.
template <class Operation>
auto in_sync_step(AbiSession& session, Operation&& operation)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  runtime::Result<void> reported;
  auto result = in_sync_step_reporting(session, reported, std::forward<Operation>(operation));
  if (!result) return result;
  if (!reported) return std::unexpected(std::move(reported.error()));
  return result;
}

// `with_idle_session` for an operation that only reads what the database
// owner keeps (the branch's status): it may wait behind a long job there (a
// store compaction), so it runs with the slot mutex let go
// (`run_with_slot_let_go`), and the session's connection calls are not held
// up at the mutex meanwhile.
template <class Operation>
auto observe_idle_session(std::uint64_t token, Operation&& operation)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto held = enter_slot(**entry, LeaseWait::Wait);
  if (!held) return std::unexpected(std::move(held.error()));
  return run_with_slot_let_go(**entry, std::move(*held), std::forward<Operation>(operation));
}

// One admitted connection call; counted for its thread until dropped.
class ConnectionCallAdmission {
 public:
  ConnectionCallAdmission(ConnectionCallAdmission&& other) noexcept = default;
  ConnectionCallAdmission& operator=(ConnectionCallAdmission&&) = delete;
  ~ConnectionCallAdmission();

 private:
  friend runtime::Result<std::optional<ConnectionCallAdmission>> try_admit_connection_call(
      std::uint64_t, bool, bool, std::chrono::milliseconds);
  ConnectionCallAdmission(std::shared_ptr<AbiSession> session,
                          runtime::platform::ThreadIdentity thread)
      : session_(std::move(session)), thread_(thread) {}

  std::shared_ptr<AbiSession> session_;  // null once moved from
  runtime::platform::ThreadIdentity thread_;
};

// No admission (and success) for a closed session when `tolerate_closed`.
// With `wait_for_lease` another thread's lease is waited for, unless waiting
// could deadlock (the caller holds the lease or admissions of its own, or is
// inside a storage callback); without it, for at most `patience` (see
// `outwait_lease`). A refused admission changes no counter.
runtime::Result<std::optional<ConnectionCallAdmission>> try_admit_connection_call(
    std::uint64_t token, bool tolerate_closed, bool wait_for_lease,
    std::chrono::milliseconds patience = std::chrono::milliseconds::zero());

// Registers a new session; its automatic sync is bound when it has an
// attachment and is not pinned to an exact revision. On failure the runtime
// and the attachment are dropped (closing the one, giving back the other).
runtime::Result<std::uint64_t> insert_session_with_attachment(
    std::shared_ptr<runtime::SqliteSession> runtime, DefaultConnectionSettings settings,
    std::optional<ExchangeAttachment> attachment);

// Opens an extra connection under the idle slot and registers it; prefetch
// options need a sparse session.
runtime::Result<std::uint64_t> connect_session(
    std::uint64_t token, ConnectionSettings settings,
    std::optional<runtime::PrefetchOptions> prefetch = std::nullopt);
// The session's open connections, its default connection included once open.
runtime::Result<std::uint64_t> session_connection_count(std::uint64_t token);
// Closes the session: refused inside a storage callback and while leased;
// closed at once when it was; from the slot's close on, closed whatever
// fails afterwards.
runtime::Result<void> close_session(std::uint64_t token);
// Forgets a closed session without registered connections.
runtime::Result<void> release_session(std::uint64_t token);

// Closes an extra connection (a closed session tolerated; twice succeeds).
runtime::Result<void> close_connection(std::uint64_t token);
// Forgets a closed connection.
runtime::Result<void> release_connection(std::uint64_t token);

namespace testing_hooks {
// The slot as the entry holds it, copied under the slot mutex.
struct SlotCounters {
  std::uint64_t total_calls = 0;
  std::size_t calling_threads = 0;
  std::uint64_t waiters = 0;
  bool leased = false;
  bool closed = false;
};
SlotCounters slot_counters(std::uint64_t token);
}  // namespace testing_hooks

}  // namespace tessoradb::interface
