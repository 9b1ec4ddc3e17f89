#include "interface/primary_connection.hpp"

#include <algorithm>
#include <chrono>

#include "interface/interface_errors.hpp"
#include "interface/lib/storage_callback.hpp"
#include "interface/option_records.hpp"
#include "interface/sessions.hpp"
#include "runtime/session/session_connect.hpp"

namespace tessoradb::interface {

using runtime::ErrorKind;
using runtime::Result;

namespace {

// Failures that a later attempt may not meet again.
bool transient(ErrorKind kind) {
  return kind == ErrorKind::StorageUnavailable || kind == ErrorKind::Unavailable ||
         kind == ErrorKind::HistoryRetired || kind == ErrorKind::WriteCapacityExceeded;
}

runtime::TessoraDbRuntimeError primary_internal(const char* message) {
  return runtime::TessoraDbRuntimeError(ErrorKind::InternalFailure, message);
}

}  // namespace

Result<PrimaryCall> admit_primary_call(std::uint64_t token, std::uint32_t busy_timeout_ms) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  AbiSession& session = **entry;
  // Every call on an open connection goes on beside another thread's
  // synchronisation step to the runtime, whose bracket excludes it only
  // while the step needs the session quiescent: a read passes, a write
  // waits there for that part alone, and a call that ends a transaction
  // the step waits for is let through. The call waits with the slot mutex
  // let go, so it keeps nothing another connection's call needs. Only a
  // connection still to open waits for the step here: opening it would add
  // to what the step has proved quiescent.
  auto held = lock_beside_sync_step(session);
  if (!held) return std::unexpected(std::move(held.error()));
  SessionSlot& slot = held->slot();
  const auto waits_for_step = [&] { return foreign_sync_step(slot) && !slot.default_connection; };
  for (;;) {
    if (slot.closed) return std::unexpected(session_closed());
    if (waits_for_step()) {
      if (auto outwaited = outwait_sync_step(*held); !outwaited) {
        return std::unexpected(std::move(outwaited.error()));
      }
      // Waiting let the mutex go: the lease is looked at again.
      continue;
    }
    if (!lease_in_the_way(session)) break;
    const std::uint32_t owned = session.primary_busy_timeout_ms.load(std::memory_order_acquire);
    const std::chrono::milliseconds patience(std::max(owned, busy_timeout_ms));
    if (auto waited = outwait_lease(*held, patience); !waited) {
      return std::unexpected(std::move(waited.error()));
    }
    if (slot.closed) return std::unexpected(session_closed());
    // Waiting let the mutex go: a step begun meanwhile is looked at again.
    if (!waits_for_step()) break;
  }
  if (!slot.runtime) return std::unexpected(no_session_runtime());
  runtime::SqliteSession* const runtime = slot.runtime.get();
  auto connection = obtain_primary_connection(slot);
  if (!connection) {
    // The open's failure is the call's; a commit made meanwhile is still
    // reported.
    static_cast<void>(report_initialization_commit(session, *runtime));
    return std::unexpected(std::move(connection.error()));
  }
  auto admission = count_primary_call(*held, *entry);
  if (!admission) return std::unexpected(std::move(admission.error()));
  return PrimaryCall{std::move(*entry), std::move(*admission), *connection, runtime};
}

Result<runtime::PoisonableMutex::Guard> lock_primary_calls(AbiSession& session) {
  if (storage_callback_active()) {
    auto tried = session.primary_call_lock.try_lock();
    if (!tried) return std::unexpected(recursive_observation_from_callback());
    if (tried->poisoned()) return std::unexpected(slot_poisoned());
    return std::move(*tried);
  }
  auto guard = session.primary_call_lock.lock();
  if (guard.poisoned()) return std::unexpected(slot_poisoned());
  return guard;
}

Result<const runtime::SqliteSessionRuntime*> obtain_primary_connection(SessionSlot& slot) {
  if (slot.default_connection) return &*slot.default_connection;
  if (!slot.default_settings) return std::unexpected(primary_internal("open engine has no default connection"));
  DefaultConnectionSettings& settings = *slot.default_settings;
  if (settings.open_failed) {
    return std::unexpected(contract("database could not open its connection; open it again"));
  }
  settings.open_failed = true;
  if (!slot.runtime) return std::unexpected(primary_internal("open engine has no runtime"));
  std::optional<runtime::PrefetchOptions> prefetch;
  if (settings.prefetch) {
    // Parsed again at each opening (the options own their policies, so no
    // parsed copy is kept); a refused record fails for good.
    auto parsed = parse_prefetch_options(*settings.prefetch);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    prefetch = std::move(*parsed);
  }
  auto opened = [&]() -> Result<runtime::SqliteSessionRuntime> {
    if (testing_hooks::primary_open != nullptr) {
      if (auto injected = testing_hooks::primary_open(); !injected) {
        return std::unexpected(std::move(injected.error()));
      }
    }
    return runtime::connect_with_prefetch_options(
        *slot.runtime, wal_validation_mode(settings.connections.wal_validation),
        settings.connections.checkpoint, nullptr, std::move(prefetch));
  }();
  if (!opened) {
    if (transient(opened.error().kind())) settings.open_failed = false;
    return std::unexpected(std::move(opened.error()));
  }
  slot.default_connection = std::move(*opened);
  return &*slot.default_connection;
}

}  // namespace tessoradb::interface
