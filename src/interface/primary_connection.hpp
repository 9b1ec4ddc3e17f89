// A call on a session's primary connection: the session's default SQLite
// connection, opened by the first call that needs it. The slot mutex is held
// from the lookup until the operation and the observation of the
// initializer's commit are done, so no lease or close comes between a call
// and that observation. Inside a storage callback the slot is only
// tried. A connection that failed to open for a lasting reason stays failed
// for the session's life; a transient failure lets the next call try again.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "interface/interface_errors.hpp"
#include "interface/session_slots.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/session/sqlite_session_runtime.hpp"

namespace tessoradb::interface {

// The slot's primary connection, opened when it has none yet. Called with
// the slot mutex held.
runtime::Result<const runtime::SqliteSessionRuntime*> obtain_primary_connection(SessionSlot& slot);

namespace testing_hooks {
// Runs in place of the primary connection's open when set: its failure is
// the open's failure, its success lets the open go ahead.
inline runtime::Result<void> (*primary_open)() = nullptr;
}  // namespace testing_hooks

// Whether a call waits for another thread's synchronisation step
// (`in_sync_step`) before it runs (Wait), or goes on beside it once the
// connection is open (Pass: a statement that reads as a query, which the
// runtime's bracket may let pass).
enum class SyncStepWait : std::uint8_t { Wait, Pass };

// The slot entered for one primary-connection call: looked up, locked,
// neither closed nor leased, and without another thread's synchronisation
// step under way unless `step_wait` lets it pass. Another thread's lease is
// waited for up to the primary connection's busy timeout, or
// `busy_timeout_ms` when longer (the timeout a call is about to set).
runtime::Result<std::pair<std::shared_ptr<AbiSession>, SlotGuard>> enter_primary_slot(
    std::uint64_t token, std::uint32_t busy_timeout_ms = 0,
    SyncStepWait step_wait = SyncStepWait::Wait);

// Runs `operation(connection)` (a Result) on the primary connection; on
// success also hands back the session entry, for the report of a commit
// after the slot is unlocked. The value is moved once, into the answer.
template <class Operation>
auto call_primary_connection(std::uint64_t token, Operation&& operation,
                             std::uint32_t busy_timeout_ms = 0,
                             SyncStepWait step_wait = SyncStepWait::Wait)
    -> runtime::Result<TargetCall<typename decltype(operation(
        std::declval<const runtime::SqliteSessionRuntime&>()))::value_type>> {
  using Value = typename decltype(operation(
      std::declval<const runtime::SqliteSessionRuntime&>()))::value_type;
  auto entered = enter_primary_slot(token, busy_timeout_ms, step_wait);
  if (!entered) return std::unexpected(std::move(entered.error()));
  auto& [session, held] = *entered;
  SessionSlot& slot = held.slot();
  runtime::Result<Value> result = [&]() -> runtime::Result<Value> {
    auto connection = obtain_primary_connection(slot);
    if (!connection) return std::unexpected(std::move(connection.error()));
    return std::forward<Operation>(operation)(**connection);
  }();
  if (!slot.runtime) return std::unexpected(no_session_runtime());
  auto observed = report_initialization_commit(*session, *slot.runtime);
  held.unlock();
  if (!result) return std::unexpected(std::move(result.error()));
  if (!observed) return std::unexpected(std::move(observed.error()));
  return runtime::Result<TargetCall<Value>>(std::in_place, std::move(*result), std::move(session));
}

}  // namespace tessoradb::interface
