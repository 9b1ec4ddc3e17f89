// The admission of one call on a session's connection: counted in the
// slot's gate (slot.hpp) for as long as it runs, so that a lease waits for
// it to end and a close for the primary connection's calls, while the slot
// mutex is never held across the call itself. A call on an extra connection
// is admitted without the mutex unless a lease is out or requested, the
// session is closed or the caller runs inside a storage callback; a call on
// the primary connection is counted under the mutex, taken only to look at
// the lease and the step and to count.
//
// Each thread keeps its own depth per session, which no other thread reads:
// a thread that holds admissions may not take a lease on the session, nor
// wait for one (the lease would wait for its calls).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "interface/slot.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/platform/thread_identity.hpp"

namespace tessoradb::interface {

// One admitted call; counted until dropped, on the thread that was admitted.
class ConnectionCallAdmission {
 public:
  ConnectionCallAdmission(ConnectionCallAdmission&& other) noexcept = default;
  ConnectionCallAdmission& operator=(ConnectionCallAdmission&&) = delete;
  ~ConnectionCallAdmission();

 private:
  friend runtime::Result<std::optional<ConnectionCallAdmission>> admit_connection_call(
      std::shared_ptr<AbiSession>, bool, SlotWait, std::chrono::milliseconds);
  friend runtime::Result<ConnectionCallAdmission> count_primary_call(
      SlotGuard&, std::shared_ptr<AbiSession>);
  ConnectionCallAdmission(std::shared_ptr<AbiSession> session,
                          runtime::platform::ThreadIdentity thread, bool primary)
      : session_(std::move(session)), thread_(thread), primary_(primary) {}

  std::shared_ptr<AbiSession> session_;  // null once moved from
  runtime::platform::ThreadIdentity thread_;
  bool primary_;
};

// A call on an extra connection. No admission (and success) for a closed
// session when `tolerate_closed`. Another thread's lease is met as `wait`
// says: `Wait` waits for it unless waiting could deadlock (the caller holds
// the lease or admissions of its own, or is inside a storage callback);
// `BusyTimeout` waits for at most `patience` (see `outwait_lease`);
// `Refuse` refuses it at once. Admitted beside a synchronisation step, but
// for a storage callback, which may run on an owner thread the step waits
// for. A refused admission changes no counter.
runtime::Result<std::optional<ConnectionCallAdmission>> admit_connection_call(
    std::shared_ptr<AbiSession> session, bool tolerate_closed, SlotWait wait,
    std::chrono::milliseconds patience = std::chrono::milliseconds::zero());

// With the slot held, once the slot let a call on the primary connection
// in: counts it.
runtime::Result<ConnectionCallAdmission> count_primary_call(SlotGuard& held,
                                                            std::shared_ptr<AbiSession> session);

// Whether the calling thread holds admitted calls on the session.
bool holds_admitted_calls(const AbiSession& session) noexcept;

// `run_in_slot` for an operation that may wait for the session's database
// owner (a branch status, say): the slot entered as `enter_slot(session,
// wait)` enters it, the operation counted as a primary-connection call is
// (a lease and the close wait for it) and run with the slot mutex let go,
// so that every admission of the session's calls goes on while the owner
// is busy. Then reports a pending initialization commit, as `run_in_slot`
// does; the operation's failure first, else the report's.
template <class Operation>
auto run_counted_in_slot(std::shared_ptr<AbiSession> entry, SlotWait wait, Operation&& operation)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  AbiSession& session = *entry;
  std::optional<ConnectionCallAdmission> admission;
  runtime::SqliteSession* held_runtime = nullptr;
  {
    auto held = enter_slot(session, wait);
    if (!held) return std::unexpected(std::move(held.error()));
    // Stays in place while the call is counted: a lease or the close takes
    // it only once every counted call has ended.
    held_runtime = held->slot().runtime.get();
    auto counted = count_primary_call(*held, std::move(entry));
    if (!counted) return std::unexpected(std::move(counted.error()));
    admission.emplace(std::move(*counted));
  }
  auto result = std::forward<Operation>(operation)(*held_runtime);
  auto reported = report_initialization_commit(session, *held_runtime);
  if (!result) return result;
  if (!reported) return std::unexpected(std::move(reported.error()));
  return result;
}

namespace testing_hooks {
// The calling thread's depth of admitted calls on the session.
std::uint64_t admitted_calls_of_this_thread(const AbiSession& session) noexcept;
}  // namespace testing_hooks

}  // namespace tessoradb::interface
