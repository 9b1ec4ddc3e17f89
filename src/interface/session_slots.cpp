#include "interface/session_slots.hpp"

#include <algorithm>
#include <limits>

#include "interface/duckdb_analytics.hpp"
#include "interface/interface_errors.hpp"
#include "interface/lib/storage_callback.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/session/session_errors.hpp"

namespace tessoradb::interface {

using runtime::ErrorKind;
using runtime::Result;
using runtime::TessoraDbRuntimeError;
using runtime::platform::current_thread_identity;
using runtime::platform::ThreadIdentity;

namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();
// SQLite's busy code, primary and extended alike.
constexpr int kSqliteBusy = 5;

TessoraDbRuntimeError internal(std::string_view message) {
  return {ErrorKind::InternalFailure, std::string(message)};
}

// Blocking outside a storage callback; only tried inside one, since the
// holder may be waiting for the very owner thread the callback runs on.
// `in_callback` is `storage_callback_active()`, which the caller asks once.
// The guard is made where the result holds it: every call locks a slot.
Result<SlotGuard> acquire_slot(AbiSession& session, bool in_callback) {
  if (in_callback) {
    auto tried = session.slot_mutex.try_lock();
    if (!tried) return std::unexpected(recursive_observation_from_callback());
    if (tried->poisoned()) return std::unexpected(slot_poisoned());
    return Result<SlotGuard>(std::in_place, session, std::move(*tried));
  }
  Result<SlotGuard> held(std::in_place, session, session.slot_mutex.lock());
  if (held->guard().poisoned()) return std::unexpected(slot_poisoned());
  return held;
}

// Waits on the slot's condition until `ready` or the mutex is poisoned; the
// caller rechecks everything afterwards.
template <class Ready>
Result<void> wait_on_slot(SlotGuard& held, Ready ready) {
  AbiSession& session = held.session();
  ++session.slot.waiters;
  held.guard().wait(session.slot_changed,
                    [&] { return session.slot_mutex.is_poisoned() || ready(); });
  --session.slot.waiters;
  if (session.slot_mutex.is_poisoned()) return std::unexpected(slot_poisoned());
  return {};
}

bool has_calls_on(const SessionSlot& slot, ThreadIdentity thread) {
  return std::ranges::any_of(slot.connection_calls,
                             [thread](const auto& entry) { return entry.first == thread; });
}

void clear_lease(AbiSession& session) {
  session.slot.leased = false;
  session.slot.lease_holder = 0;
  session.slot_changed.notify_all();
}

}  // namespace

AbiSession::AbiSession(std::shared_ptr<runtime::SqliteSession> runtime,
                       DefaultConnectionSettings settings,
                       std::optional<ExchangeAttachment> attachment)
    : database_owner(runtime->branch_client()) {
  slot.exact_revision = runtime->exact_revision();
  slot.runtime = std::move(runtime);
  slot.default_settings = std::move(settings);
  slot.attachment = std::move(attachment);
  scheduler.set_bound(slot.attachment.has_value() && !slot.exact_revision);
  // Due at once when bound, Unbound otherwise.
  scheduler.set_policy(runtime::SyncPolicy{});
}

Registry<AbiSession>& sessions() {
  static auto* registry = new Registry<AbiSession>(registry_kinds::kSessions);
  return *registry;
}

Registry<AbiConnection>& connections() {
  static auto* registry = new Registry<AbiConnection>(registry_kinds::kConnections);
  return *registry;
}

Result<std::shared_ptr<AbiSession>> lookup_session(std::uint64_t token) {
  // A host thread works on one session call after call (an application
  // statement crosses here several times), so its last session is kept.
  thread_local Registry<AbiSession>::Remembered last;
  return sessions().lookup_remembered(token, last);
}


namespace {
// The refusal `active_local_operation` makes, for the thread `holder`.
TessoraDbRuntimeError active_local_operation_of(ThreadIdentity holder) {
  if (holder != current_thread_identity() && !storage_callback_active()) {
    return TessoraDbRuntimeError(
        ErrorKind::Sqlite, std::string(kActiveLocalOperation),
        runtime::ErrorDetail{runtime::ErrorDetail::Sqlite{kSqliteBusy, kSqliteBusy}});
  }
  return contract(std::string(kActiveLocalOperation));
}
}  // namespace

TessoraDbRuntimeError active_local_operation(const SessionSlot& slot) {
  return active_local_operation_of(slot.lease_holder);
}

bool foreign_sync_step(const SessionSlot& slot) {
  return slot.sync_step_holder != 0 && slot.sync_step_holder != current_thread_identity();
}

Result<SlotGuard> lock_beside_sync_step(AbiSession& session) {
  const bool in_callback = storage_callback_active();
  auto held = acquire_slot(session, in_callback);
  if (held && in_callback && foreign_sync_step(held->slot())) {
    return std::unexpected(recursive_observation_from_callback());
  }
  return held;
}

Result<SlotGuard> lock_for_observation(AbiSession& session) {
  auto held = acquire_slot(session, storage_callback_active());
  if (!held) return held;
  if (auto waited = outwait_sync_step(*held); !waited) return std::unexpected(waited.error());
  return held;
}

Result<void> outwait_sync_step(SlotGuard& held) {
  const SessionSlot& slot = held.slot();
  if (!foreign_sync_step(slot)) return {};
  if (storage_callback_active()) return std::unexpected(recursive_observation_from_callback());
  return wait_on_slot(held, [&] { return !foreign_sync_step(slot); });
}

bool lease_in_the_way(const AbiSession& session) {
  return session.slot.leased || session.lease_requests.load(std::memory_order_acquire) != 0;
}

Result<void> outwait_lease(SlotGuard& held, std::chrono::milliseconds patience) {
  AbiSession& session = held.session();
  SessionSlot& slot = session.slot;
  if (!lease_in_the_way(session) || slot.closed) return {};
  const ThreadIdentity me = current_thread_identity();
  // The holder may be waiting for this thread's own calls to end, or for
  // the owner thread a storage callback runs on; a lease still requested
  // would wait for them too.
  if (slot.lease_holder == me || storage_callback_active() || has_calls_on(slot, me)) {
    if (!slot.leased) return {};
    return std::unexpected(active_local_operation(slot));
  }
  if (patience <= std::chrono::milliseconds::zero()) {
    return std::unexpected(active_local_operation(slot));
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  ++slot.waiters;
  const bool ended = held.guard().wait_until(session.slot_changed, deadline, [&] {
    return session.slot_mutex.is_poisoned() || slot.closed || !lease_in_the_way(session);
  });
  --slot.waiters;
  if (session.slot_mutex.is_poisoned()) return std::unexpected(slot_poisoned());
  if (!ended) return std::unexpected(active_local_operation(slot));
  return {};
}

Result<void> notify_auto_sync_commit(AbiSession& session) {
  auto guard = session.auto_sync_mutex.lock();
  if (guard.poisoned()) return std::unexpected(auto_sync_state_poisoned());
  session.scheduler.notify_local_commit();
  return {};
}

void resolve_auto_sync_conflict(AbiSession& session) noexcept {
  auto guard = session.auto_sync_mutex.lock();
  if (guard.poisoned()) return;
  session.scheduler.conflict_resolved();
}

Result<void> report_initialization_commit(AbiSession& session,
                                          const runtime::SqliteSession& runtime) {
  const auto& observation = runtime.initialization_commit();
  if (!observation || observation->nothing_to_report()) return {};
  auto guard = observation->mutex.lock();
  if (guard.poisoned()) {
    return std::unexpected(runtime::session::initialization_observation_poisoned());
  }
  if (!observation->committed.load(std::memory_order_relaxed)) return {};
  if (auto notified = notify_auto_sync_commit(session); !notified) return notified;
  observation->committed.store(false, std::memory_order_release);
  return {};
}

Result<SlotGuard> enter_slot(AbiSession& session, LeaseWait wait) {
  auto held = lock_for_observation(session);
  if (!held) return held;
  SessionSlot& slot = session.slot;
  const bool in_callback = storage_callback_active();
  for (;;) {
    // Waiting for a lease lets the mutex go, and a step may begin meanwhile.
    if (auto stepped = outwait_sync_step(*held); !stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    if (slot.closed) return std::unexpected(session_closed());
    // A lease only requested is let go first by a call that would wait for
    // it anyway.
    const bool yields = wait != LeaseWait::Refuse && !in_callback &&
                        session.lease_requests.load(std::memory_order_acquire) != 0;
    if (!slot.leased && !yields) {
      if (wait == LeaseWait::Wait && in_callback && slot.total_calls != 0) {
        return std::unexpected(recursive_observation_from_callback());
      }
      break;
    }
    if (wait == LeaseWait::Refuse) return std::unexpected(active_local_operation(slot));
    if (wait == LeaseWait::BusyTimeout) {
      const std::chrono::milliseconds patience(
          session.primary_busy_timeout_ms.load(std::memory_order_acquire));
      if (auto waited = outwait_lease(*held, patience); !waited) {
        return std::unexpected(std::move(waited.error()));
      }
      continue;
    }
    if (in_callback) return std::unexpected(recursive_observation_from_callback());
    if (slot.lease_holder == current_thread_identity()) {
      return std::unexpected(contract(std::string(kActiveLocalOperation)));
    }
    if (!slot.leased && has_calls_on(slot, current_thread_identity())) break;
    if (auto woke = wait_on_slot(*held, [&] { return slot.closed || !lease_in_the_way(session); });
        !woke) {
      return std::unexpected(std::move(woke.error()));
    }
  }
  if (!slot.runtime) return std::unexpected(no_session_runtime());
  return held;
}

Result<void> ensure_session_open(std::uint64_t token) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto held = lock_for_observation(**entry);
  if (!held) return std::unexpected(std::move(held.error()));
  if (held->slot().closed) return std::unexpected(session_closed());
  return {};
}

SessionLease::~SessionLease() {
  if (!session_) return;
  // Proceeds on a poisoned mutex: the runtime must go back whatever failed.
  auto guard = session_->slot_mutex.lock();
  session_->slot.runtime = std::move(runtime_);
  clear_lease(*session_);
}

Result<runtime::SqliteSession*> SessionLease::runtime_mut() {
  if (!runtime_) return std::unexpected(internal("session-runtime lease is empty"));
  return runtime_.get();
}

namespace {
// A lease request counted from before the slot mutex is waited for until
// the lease is granted or refused; uncounted under the mutex, so a call
// waiting for it never misses the end.
class LeaseRequest {
 public:
  explicit LeaseRequest(AbiSession& session) : session_(session) {
    session_.lease_requests.fetch_add(1, std::memory_order_acq_rel);
  }
  LeaseRequest(const LeaseRequest&) = delete;
  LeaseRequest& operator=(const LeaseRequest&) = delete;
  ~LeaseRequest() {
    if (!held_) {
      // Proceeds on a poisoned mutex: the count must fall whatever failed.
      auto guard = session_.slot_mutex.lock();
      withdraw();
    }
  }
  // With the slot mutex held.
  void withdraw() noexcept {
    session_.lease_requests.fetch_sub(1, std::memory_order_acq_rel);
    session_.slot_changed.notify_all();
    held_ = true;
  }

 private:
  AbiSession& session_;
  bool held_ = false;
};
}  // namespace

Result<SessionLease> lease_session(std::uint64_t token, LeaseWait wait) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  AbiSession& session = **entry;
  // Inside a storage callback only tried, and refused below anyway.
  std::optional<LeaseRequest> request;
  if (!storage_callback_active()) request.emplace(session);
  auto held = lock_for_observation(session);
  if (!held) return std::unexpected(std::move(held.error()));
  // Whatever follows, the request ends under this hold of the mutex.
  struct Withdraw {
    std::optional<LeaseRequest>& request;
    ~Withdraw() {
      if (request) request->withdraw();
    }
  } withdraw_on_exit{request};
  SessionSlot& slot = session.slot;
  const ThreadIdentity me = current_thread_identity();
  for (;;) {
    if (auto stepped = outwait_sync_step(*held); !stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    if (slot.closed) return std::unexpected(session_closed());
    if (!slot.leased) break;
    // The holder itself, or a wait inside a storage callback, would never
    // see the lease end.
    if (wait != LeaseWait::Wait || slot.lease_holder == me || storage_callback_active()) {
      return std::unexpected(active_local_operation(slot));
    }
    if (auto woke = wait_on_slot(*held, [&] { return slot.closed || !slot.leased; }); !woke) {
      return std::unexpected(std::move(woke.error()));
    }
  }
  if (has_calls_on(slot, me)) {
    return std::unexpected(contract("recursive Runtime Interface entry is refused"));
  }
  // Never granted inside a storage callback, idle slot or not: the callback
  // runs on an owner thread, which the leased runtime's own jobs would then
  // wait for.
  if (storage_callback_active()) {
    return std::unexpected(contract(std::string(kActiveLocalOperation)));
  }
  slot.leased = true;
  slot.lease_holder = me;
  session.slot_changed.notify_all();
  // New admissions are refused or wait from here on, so the count only falls.
  if (auto drained = wait_on_slot(*held, [&] { return slot.total_calls == 0; }); !drained) {
    clear_lease(session);
    return std::unexpected(std::move(drained.error()));
  }
  if (!slot.runtime) {
    clear_lease(session);
    return std::unexpected(no_session_runtime());
  }
  return SessionLease(std::move(*entry), std::move(slot.runtime));
}

RebasePreparation::~RebasePreparation() {
  if (!session_) return;
  // Proceeds on a poisoned mutex: the preparation ends whatever failed.
  auto guard = session_->slot_mutex.lock();
  session_->slot.preparation_holder = 0;
}

Result<RebasePreparation> begin_rebase_preparation(std::uint64_t token) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  AbiSession& session = **entry;
  auto held = lock_for_observation(session);
  if (!held) return std::unexpected(std::move(held.error()));
  SessionSlot& slot = session.slot;
  const ThreadIdentity me = current_thread_identity();
  if (slot.closed) return std::unexpected(session_closed());
  // Two preparations would stage into the one rebase inbox of the branch.
  if (slot.preparation_holder != 0) {
    return std::unexpected(active_local_operation_of(slot.preparation_holder));
  }
  // Refused, as a lease is, while another lease is out; its steps wait for
  // the short leases of local steps that begin later.
  if (slot.leased) return std::unexpected(active_local_operation(slot));
  if (has_calls_on(slot, me)) {
    return std::unexpected(contract("recursive Runtime Interface entry is refused"));
  }
  if (storage_callback_active()) {
    return std::unexpected(contract(std::string(kActiveLocalOperation)));
  }
  slot.preparation_holder = me;
  return RebasePreparation(std::move(*entry));
}

Result<void> refuse_during_preparation(const SessionSlot& slot) {
  if (slot.preparation_holder == 0 || slot.preparation_holder == current_thread_identity()) {
    return {};
  }
  return std::unexpected(active_local_operation_of(slot.preparation_holder));
}

ConnectionCallAdmission::~ConnectionCallAdmission() {
  if (!session_) return;
  // Proceeds on a poisoned mutex: the count must fall whatever failed.
  auto guard = session_->slot_mutex.lock();
  SessionSlot& slot = session_->slot;
  // Invariant: this admission is counted in the total and in its thread's
  // entry with a positive depth.
  if (slot.total_calls > 0) --slot.total_calls;
  auto found = std::ranges::find_if(
      slot.connection_calls, [this](const auto& entry) { return entry.first == thread_; });
  if (found != slot.connection_calls.end() && --found->second == 0) {
    slot.connection_calls.erase(found);
  }
  if (slot.total_calls == 0) session_->slot_changed.notify_all();
}

Result<std::optional<ConnectionCallAdmission>> try_admit_connection_call(
    std::uint64_t token, bool tolerate_closed, bool wait_for_lease,
    std::chrono::milliseconds patience) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  AbiSession& session = **entry;
  const ThreadIdentity me = current_thread_identity();
  // Admitted while a synchronisation step runs, but for a storage callback,
  // which may run on an owner thread the step waits for.
  auto held = lock_beside_sync_step(session);
  if (!held) return std::unexpected(std::move(held.error()));
  SessionSlot& slot = session.slot;
  for (;;) {
    if (slot.closed) {
      if (tolerate_closed) return std::optional<ConnectionCallAdmission>();
      return std::unexpected(session_closed());
    }
    if (!lease_in_the_way(session)) break;
    // Waiting would deadlock when the holder waits for this thread's calls,
    // or for the owner thread a storage callback runs on; a lease only
    // requested is then not waited for.
    const bool deadlocks =
        slot.lease_holder == me || storage_callback_active() || has_calls_on(slot, me);
    if (!slot.leased && deadlocks) break;
    if (!wait_for_lease) {
      if (auto waited = outwait_lease(*held, patience); !waited) {
        return std::unexpected(std::move(waited.error()));
      }
      continue;
    }
    if (deadlocks) return std::unexpected(active_local_operation(slot));
    if (auto woke = wait_on_slot(*held, [&] { return slot.closed || !lease_in_the_way(session); });
        !woke) {
      return std::unexpected(std::move(woke.error()));
    }
  }
  if (slot.total_calls == kMaxCount) {
    return std::unexpected(internal("active connection-call counter overflowed"));
  }
  auto found = std::ranges::find_if(slot.connection_calls,
                                    [me](const auto& call) { return call.first == me; });
  if (found != slot.connection_calls.end() && found->second == kMaxCount) {
    return std::unexpected(internal("caller connection-call counter overflowed"));
  }
  ++slot.total_calls;
  if (found != slot.connection_calls.end()) {
    ++found->second;
  } else {
    slot.connection_calls.emplace_back(me, 1);
  }
  return std::optional<ConnectionCallAdmission>(ConnectionCallAdmission(std::move(*entry), me));
}

Result<std::uint64_t> insert_session_with_attachment(
    std::shared_ptr<runtime::SqliteSession> runtime, DefaultConnectionSettings settings,
    std::optional<ExchangeAttachment> attachment) {
  auto entry =
      std::make_shared<AbiSession>(std::move(runtime), std::move(settings), std::move(attachment));
  return sessions().insert(std::move(entry));
}

Result<std::uint64_t> connect_session(std::uint64_t token, ConnectionSettings settings,
                                      std::optional<runtime::PrefetchOptions> prefetch) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return run_in_slot(**entry, LeaseWait::Wait,
                     [&](runtime::SqliteSession& runtime) -> Result<std::uint64_t> {
                       auto connection = runtime::connect_with_prefetch_options(
                           runtime, wal_validation_mode(settings.wal_validation),
                           settings.checkpoint, nullptr, std::move(prefetch));
                       if (!connection) return std::unexpected(std::move(connection.error()));
                       auto handle = connections().insert(
                           std::make_shared<AbiConnection>(*connection, token));
                       if (!handle) (void)connection->close();
                       return handle;
                     });
}

Result<std::uint64_t> session_connection_count(std::uint64_t token) {
  return with_idle_session(
      token, [](runtime::SqliteSession& runtime) { return runtime.connection_count(); });
}

Result<void> close_session(std::uint64_t token) {
  if (storage_callback_active()) return std::unexpected(recursive_close_from_callback());
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  AbiSession& session = **entry;
  auto held = lock_for_observation(session);
  if (!held) return std::unexpected(std::move(held.error()));
  SessionSlot& slot = session.slot;
  if (slot.leased) return std::unexpected(active_local_operation(slot));
  if (slot.preparation_holder != 0 && !slot.closed) {
    return std::unexpected(active_local_operation_of(slot.preparation_holder));
  }
  if (slot.closed) return {};
  // The session's DuckDB handles close first, waiting for a running query;
  // a handle that refuses keeps the session open.
  if (auto handles = close_for_session(token); !handles) return handles;
  if (!slot.runtime) return std::unexpected(no_session_runtime());
  std::shared_ptr<runtime::SqliteSession> runtime = std::move(slot.runtime);
  std::optional<runtime::SqliteSessionRuntime> default_connection =
      std::exchange(slot.default_connection, std::nullopt);
  std::optional<ExchangeAttachment> attachment = std::exchange(slot.attachment, std::nullopt);
  slot.closed = true;
  held->unlock();

  {
    auto state = session.auto_sync_mutex.lock();
    // Whatever was taken out is dropped on return, which closes it.
    if (state.poisoned()) return std::unexpected(auto_sync_state_poisoned());
    session.scheduler.close();
  }
  auto runtime_closed = runtime->close();
  Result<void> connection_closed;
  if (default_connection) connection_closed = default_connection->close();
  attachment.reset();
  if (!runtime_closed) return runtime_closed;
  return connection_closed;
}

Result<void> release_session(std::uint64_t token) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  {
    auto held = lock_for_observation(**entry);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!held->slot().closed) {
      return std::unexpected(contract("session handle must be closed before release"));
    }
    // A closed session opens no connection, so none appears after this check.
    auto registered =
        connections().any_of([token](const AbiConnection& c) { return c.session == token; });
    if (!registered) return std::unexpected(std::move(registered.error()));
    if (*registered) {
      return std::unexpected(contract("connection handles must be released before session handle"));
    }
  }
  // Removed under the registry lock alone, never with the slot held: a
  // release gone meanwhile leaves the token unregistered.
  auto removed = sessions().remove(token);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

Result<void> close_connection(std::uint64_t token) {
  if (storage_callback_active()) return std::unexpected(recursive_close_from_callback());
  auto entry = connections().lookup(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  AbiConnection& connection = **entry;
  {
    auto guard = connection.lifecycle.lock();
    if (guard.poisoned()) return std::unexpected(connection_lock_poisoned());
    if (connection.closed) return {};
  }
  // Held through the close: no lease begins while the connection closes.
  // Another thread's lease is waited for as the connection's calls wait.
  const std::chrono::milliseconds patience(
      connection.busy_timeout_ms.load(std::memory_order_acquire));
  auto admission = try_admit_connection_call(connection.session, true, false, patience);
  if (!admission) return std::unexpected(std::move(admission.error()));
  std::optional<runtime::SqliteSessionRuntime> taken;
  {
    auto guard = connection.lifecycle.lock();
    if (guard.poisoned()) return std::unexpected(connection_lock_poisoned());
    if (connection.closed) return {};
    taken = std::exchange(connection.connection, std::nullopt);
    if (!taken) return std::unexpected(no_connection_runtime());
    connection.closed = true;
  }
  return taken->close();
}

Result<void> release_connection(std::uint64_t token) {
  auto entry = connections().lookup(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  {
    auto guard = (*entry)->lifecycle.lock();
    if (guard.poisoned()) {
      return std::unexpected(connection_lock_poisoned());
    }
    if (!(*entry)->closed || (*entry)->connection) {
      return std::unexpected(contract("connection handle must be closed before release"));
    }
  }
  auto removed = connections().remove(token);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

namespace testing_hooks {

SlotCounters slot_counters(std::uint64_t token) {
  auto entry = lookup_session(token);
  if (!entry) return {};
  auto guard = (*entry)->slot_mutex.lock();
  const SessionSlot& slot = (*entry)->slot;
  return {slot.total_calls, slot.connection_calls.size(), slot.waiters, slot.leased, slot.closed};
}

}  // namespace testing_hooks

}  // namespace tessoradb::interface
