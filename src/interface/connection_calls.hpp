// One call on an extra connection of a session, as every connection export
// runs it: the connection resolved, the call admitted on its session
// (call_admission.hpp: without the slot mutex unless a lease stands in the
// way, which is waited for at most the connection's busy timeout), the
// connection's lifecycle lock held around the body alone, the SQL
// initializer's commit observed, then everything let go before the caller
// reports a commit of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "interface/flush_left_to_caller.hpp"
#include "interface/interface_errors.hpp"
#include "interface/lib/storage_callback.hpp"
#include "interface/sessions.hpp"
#include "interface/slot.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/session/sqlite_session_runtime.hpp"

namespace tessoradb::interface {

// The connection's entry and the entry of the session it belongs to, held
// for the whole export so that a commit is reported to that session even
// when another thread closes and releases both meanwhile.
struct ConnectionTarget {
  std::shared_ptr<AbiConnection> connection;
  std::shared_ptr<AbiSession> session;
};

runtime::Result<ConnectionTarget> resolve_connection(std::uint64_t handle);

// Tells the session of a local commit (durable, or its flush left to a
// caller that waits for it once it let its own locks go). Never fails
// the call: a poisoned scheduler lock skips the report (the drive and status
// exports report that lock themselves).
void report_local_commit(AbiSession& session) noexcept;

// Runs `body(runtime)` under the frame described above; `body` returns a
// Result. The body's failure wins over the observation's. `wait` is
// `BusyTimeout` (another thread's lease waited for as long as the
// connection's busy timeout allows) or `Wait`.
template <class Body>
auto call_connection(const ConnectionTarget& target, SlotWait wait, Body&& body)
    -> decltype(body(std::declval<const runtime::SqliteSessionRuntime&>())) {
  // A commit the body made answers once durable, waited for once the call
  // is no longer counted and the connection's lock is let go; a caller
  // that holds a lock of its own around the call takes the wait over.
  FlushLeftToCaller left_to_caller;
  runtime::DeferredFlushWait flushes;
  auto result = [&]() -> decltype(body(std::declval<const runtime::SqliteSessionRuntime&>())) {
    const std::chrono::milliseconds patience(
        target.connection->busy_timeout_ms.load(std::memory_order_acquire));
    auto admission = admit_connection_call(target.session, false, wait, patience);
    if (!admission) return std::unexpected(std::move(admission.error()));
    if (!*admission) {
      return std::unexpected(
          runtime::TessoraDbRuntimeError(runtime::ErrorKind::InternalFailure,
                                         "open connection call unexpectedly observed a closed "
                                         "session handle"));
    }
    AbiConnection& connection = *target.connection;
    // A storage callback may run under this very lock on the owner thread it
    // waits for: there the lock is only tried.
    std::optional<runtime::PoisonableMutex::Guard> guard =
        storage_callback_active()
            ? connection.lifecycle.try_lock()
            : std::optional<runtime::PoisonableMutex::Guard>(connection.lifecycle.lock());
    if (!guard) return std::unexpected(recursive_entry_from_callback());
    if (guard->poisoned()) return std::unexpected(connection_lock_poisoned());
    if (connection.closed) return std::unexpected(connection_closed());
    if (!connection.connection) return std::unexpected(no_connection_runtime());
    const runtime::SqliteSessionRuntime& runtime = *connection.connection;
    auto ran = std::forward<Body>(body)(runtime);
    AbiSession& session = *target.session;
    auto observed = runtime.observe_initialization_commit(
        [&session]() -> runtime::Result<void> { return notify_auto_sync_commit(session); });
    if (!ran) return ran;
    if (!observed) return std::unexpected(std::move(observed.error()));
    return ran;
  }();
  if (auto durable = left_to_caller.finish(flushes); !durable) {
    return std::unexpected(std::move(durable.error()));
  }
  return result;
}

namespace testing_hooks {
// Runs between a statement's end (its connection let go) and the report of
// its commit; null by default.
inline void (*before_commit_report)() = nullptr;
}  // namespace testing_hooks

}  // namespace tessoradb::interface
