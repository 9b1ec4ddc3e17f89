// A call on a session's primary connection: the session's default SQLite
// connection, opened by the first call that needs it. The call is admitted
// as a call on an extra connection is (call_admission.hpp): the slot mutex
// taken only to look at the lease and the step, to open the connection the
// first time and to count the call, then let go. The call's work runs under
// the primary connection's call lock alone, so a statement that waits for
// SQLite's write lock holds nothing another connection's call needs; being
// counted, it still keeps a lease and the close waiting until it and the
// observation of the initializer's commit are done. Inside a storage
// callback the slot and the call lock are only tried. A connection that
// failed to open for a lasting reason stays failed for the session's life;
// a transient failure lets the next call try again.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "interface/call_admission.hpp"
#include "interface/flush_left_to_caller.hpp"
#include "interface/interface_errors.hpp"
#include "interface/slot.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/session/sqlite_session_runtime.hpp"
#include "runtime/storage/flush_tickets.hpp"

namespace tessoradb::interface {

// The slot's primary connection, opened when it has none yet. Called with
// the slot mutex held.
runtime::Result<const runtime::SqliteSessionRuntime*> obtain_primary_connection(SessionSlot& slot);

namespace testing_hooks {
// Runs in place of the primary connection's open when set: its failure is
// the open's failure, its success lets the open go ahead.
inline runtime::Result<void> (*primary_open)() = nullptr;
}  // namespace testing_hooks

// One admitted call on the primary connection, with what it works on: both
// stay in place while the admission is counted.
struct PrimaryCall {
  std::shared_ptr<AbiSession> session;
  ConnectionCallAdmission admission;
  const runtime::SqliteSessionRuntime* connection;
  runtime::SqliteSession* runtime;
};

// Admits one primary-connection call: the session looked up, neither closed
// nor leased, the connection open. Another thread's synchronisation step is
// waited for only while the connection is still to open (opening one adds
// to what the step has proved quiescent); a call on an open connection
// goes on, as an extra connection's does, and the runtime's bracket holds
// it back for as long as the step needs the session quiescent. Another
// thread's lease is waited for up to the primary connection's busy
// timeout, or `busy_timeout_ms` when longer (the timeout a call is about to
// set).
runtime::Result<PrimaryCall> admit_primary_call(std::uint64_t token,
                                                std::uint32_t busy_timeout_ms = 0);

// The primary connection's call lock: waited for outside a storage
// callback, only tried inside one.
runtime::Result<runtime::PoisonableMutex::Guard> lock_primary_calls(AbiSession& session);

// Runs `operation(connection)` (a Result) on the primary connection; on
// success also hands back the session entry, for the report of a commit
// once the call is no longer counted. The value is moved once, into the
// answer.
template <class Operation>
auto call_primary_connection(std::uint64_t token, Operation&& operation,
                             std::uint32_t busy_timeout_ms = 0)
    -> runtime::Result<TargetCall<typename decltype(operation(
        std::declval<const runtime::SqliteSessionRuntime&>()))::value_type>> {
  using Value = typename decltype(operation(
      std::declval<const runtime::SqliteSessionRuntime&>()))::value_type;
  auto call = admit_primary_call(token, busy_timeout_ms);
  if (!call) return std::unexpected(std::move(call.error()));
  // A commit the call made answers once durable, waited for once the call
  // lock is let go: the next call on the connection runs meanwhile and
  // shares the flush. A caller that holds a lock of its own around the call
  // takes the wait over, to wait once it let that go too.
  FlushLeftToCaller left_to_caller;
  runtime::DeferredFlushWait flushes;
  runtime::Result<Value> result = [&]() -> runtime::Result<Value> {
    auto locked = lock_primary_calls(*call->session);
    if (!locked) return std::unexpected(std::move(locked.error()));
    return std::forward<Operation>(operation)(*call->connection);
  }();
  if (auto durable = left_to_caller.finish(flushes); !durable) {
    return std::unexpected(std::move(durable.error()));
  }
  auto observed = report_initialization_commit(*call->session, *call->runtime);
  if (!result) return std::unexpected(std::move(result.error()));
  if (!observed) return std::unexpected(std::move(observed.error()));
  return runtime::Result<TargetCall<Value>>(std::in_place, std::move(*result),
                                            std::move(call->session));
}

}  // namespace tessoradb::interface
