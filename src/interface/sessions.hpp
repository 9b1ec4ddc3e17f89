// Sessions and their extra connections as the runtime interface registers
// them: the registries, the entries every call on a session goes through
// (slot.hpp draws the slot they enter, call_admission.hpp counts the calls
// on connections, slot_lease.hpp lends the runtime out), and the opening,
// close and release of both.
//   - `with_session`: one operation under the slot mutex, refused at once
//     while a lease is out;
//   - `with_idle_session`: the same, but waiting for another thread's lease
//     to end, or to be granted once requested (a waiting lease goes before
//     the calls that arrive after it, so a stream of short calls cannot
//     starve it);
//   - `observe_idle_session`: `with_idle_session` counted as a call and run
//     with the slot mutex let go, beside another thread's step;
//   - `lease_session`: the runtime taken out of the slot for a multi-step
//     local operation, once every admitted call has ended;
//   - `try_admit_connection_call`: a counted call on an extra connection,
//     run without the slot mutex (primary_connection.hpp counts the
//     primary connection's calls the same way).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "interface/call_admission.hpp"
#include "interface/lib/registry.hpp"
#include "interface/slot.hpp"
#include "interface/slot_lease.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/session/session_connect.hpp"
#include "runtime/session/sqlite_session_runtime.hpp"

namespace tessoradb::interface {

// An extra connection of a session.
class AbiConnection {
 public:
  AbiConnection(runtime::SqliteSessionRuntime opened, std::uint64_t session_token)
      : connection(std::move(opened)), session(session_token) {}

  // Held across one call's work on the connection (slot.hpp: lock order).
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

template <class Operation>
auto with_session(std::uint64_t token, Operation&& operation)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return run_in_slot(**entry, SlotWait::Refuse, std::forward<Operation>(operation));
}

template <class Operation>
auto with_idle_session(std::uint64_t token, Operation&& operation)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return run_in_slot(**entry, SlotWait::Wait, std::forward<Operation>(operation));
}

// `with_idle_session` for an operation that only reads what the database
// owner keeps (the branch's status): it may wait behind a long job there (a
// store compaction), so it runs counted as a call, with the slot mutex let
// go (`run_counted_in_slot`), and the session's other entries are not held
// up at the mutex meanwhile. It goes on beside another thread's
// synchronisation step, whose changes to the branch the owner orders with
// it, rather than waiting for all that step waits for (flushes, the
// bracket): a host polling the status sees the branch as the owner holds it.
template <class Operation>
auto observe_idle_session(std::uint64_t token, Operation&& operation)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return run_counted_in_slot(std::move(*entry), SlotWait::WaitBesideSteps,
                             std::forward<Operation>(operation));
}

// Fails when the session is closed; leases are not looked at.
runtime::Result<void> ensure_session_open(std::uint64_t token);

// `admit_connection_call` on the session the token names.
runtime::Result<std::optional<ConnectionCallAdmission>> try_admit_connection_call(
    std::uint64_t token, bool tolerate_closed, SlotWait wait,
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
// fails afterwards. A call on the primary connection in flight ends first.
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
  std::uint64_t waiters = 0;
  bool leased = false;
  bool closed = false;
};
SlotCounters slot_counters(std::uint64_t token);
}  // namespace testing_hooks

}  // namespace tessoradb::interface
