#include "interface/sessions.hpp"

#include <utility>

#include "interface/duckdb_analytics.hpp"
#include "interface/interface_errors.hpp"
#include "interface/lib/storage_callback.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::interface {

using runtime::Result;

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

Result<void> ensure_session_open(std::uint64_t token) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto held = lock_for_observation(**entry);
  if (!held) return std::unexpected(std::move(held.error()));
  if (held->slot().closed) return std::unexpected(session_closed());
  return {};
}

Result<std::optional<ConnectionCallAdmission>> try_admit_connection_call(
    std::uint64_t token, bool tolerate_closed, SlotWait wait, std::chrono::milliseconds patience) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return admit_connection_call(std::move(*entry), tolerate_closed, wait, patience);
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
  // Counted as a connection's call is, beside another thread's step rather
  // than behind it: the runtime's gate decides whether the opening waits
  // for the step, and a connection opened during a rebase's replay need not.
  return run_counted_in_slot(
      std::move(*entry), SlotWait::WaitBesideSteps,
      [&](runtime::SqliteSession& runtime) -> Result<std::uint64_t> {
        auto connection = runtime::connect_with_prefetch_options(
            runtime, wal_validation_mode(settings.wal_validation), settings.checkpoint, nullptr,
            std::move(prefetch));
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto handle = connections().insert(std::make_shared<AbiConnection>(*connection, token));
        if (!handle) (void)connection->close();
        return handle;
      });
}

Result<std::uint64_t> session_connection_count(std::uint64_t token) {
  // Read under the registry's own lock: nothing of a step to wait for.
  return observe_idle_session(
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
  // Whatever is taken out is dropped on return, which closes it.
  std::shared_ptr<runtime::SqliteSession> runtime = std::move(slot.runtime);
  std::optional<ExchangeAttachment> attachment = std::exchange(slot.attachment, std::nullopt);
  slot.closed = true;
  session.gate.shut(CallGate::kClosed);
  // A call on the primary connection in flight uses the runtime and the
  // connection until it ends; nothing new is admitted from here on. Waited
  // for on a poisoned mutex too: its end lowers the count whatever failed.
  ++slot.waiters;
  held->guard().wait(session.slot_changed, [&] { return slot.primary_calls == 0; });
  --slot.waiters;
  std::optional<runtime::SqliteSessionRuntime> default_connection =
      std::exchange(slot.default_connection, std::nullopt);
  held->unlock();

  {
    auto state = session.auto_sync_mutex.lock();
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
  auto admission =
      try_admit_connection_call(connection.session, true, SlotWait::BusyTimeout, patience);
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
  return {(*entry)->gate.calls(), slot.waiters, slot.leased, slot.closed};
}

}  // namespace testing_hooks

}  // namespace tessoradb::interface
