#include "interface/slot_lease.hpp"

#include <optional>
#include <string>

#include "interface/call_admission.hpp"
#include "interface/interface_errors.hpp"
#include "interface/lib/storage_callback.hpp"
#include "interface/sessions.hpp"

namespace tessoradb::interface {

using runtime::ErrorKind;
using runtime::Result;
using runtime::platform::current_thread_identity;
using runtime::platform::ThreadIdentity;

namespace {

void clear_lease(AbiSession& session) {
  session.slot.leased = false;
  session.slot.lease_holder = 0;
  session.gate.open(CallGate::kLeased);
  session.slot_changed.notify_all();
}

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

SessionLease::~SessionLease() {
  if (!session_) return;
  // Proceeds on a poisoned mutex: the runtime must go back whatever failed.
  SlotGuard held(*session_, session_->slot_mutex.lock());
  session_->slot.runtime = std::move(runtime_);
  clear_lease(*session_);
}

Result<runtime::SqliteSession*> SessionLease::runtime_mut() {
  if (!runtime_) {
    return std::unexpected(
        runtime::TessoraDbRuntimeError(ErrorKind::InternalFailure, "session-runtime lease is empty"));
  }
  return runtime_.get();
}

Result<SessionLease> lease_session(std::uint64_t token, SlotWait wait) {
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
    if (wait != SlotWait::Wait || slot.lease_holder == me || storage_callback_active()) {
      return std::unexpected(active_local_operation(slot));
    }
    if (auto woke = wait_on_slot(*held, [&] { return slot.closed || !slot.leased; }); !woke) {
      return std::unexpected(std::move(woke.error()));
    }
  }
  if (holds_admitted_calls(session)) {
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
  session.gate.shut(CallGate::kLeased);
  session.slot_changed.notify_all();
  // New admissions are refused or wait from here on, so the count only falls.
  if (auto drained = wait_on_slot(*held, [&] { return session.gate.calls() == 0; }); !drained) {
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
  SlotGuard held(*session_, session_->slot_mutex.lock());
  session_->slot.preparation_holder = 0;
}

Result<RebasePreparation> begin_rebase_preparation(std::uint64_t token) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  AbiSession& session = **entry;
  auto held = lock_for_observation(session);
  if (!held) return std::unexpected(std::move(held.error()));
  SessionSlot& slot = session.slot;
  if (slot.closed) return std::unexpected(session_closed());
  // Two preparations would stage into the one rebase inbox of the branch.
  if (slot.preparation_holder != 0) {
    return std::unexpected(active_local_operation_of(slot.preparation_holder));
  }
  // Refused, as a lease is, while another lease is out; each of its steps
  // waits for a lease taken later.
  if (slot.leased) return std::unexpected(active_local_operation(slot));
  if (holds_admitted_calls(session)) {
    return std::unexpected(contract("recursive Runtime Interface entry is refused"));
  }
  if (storage_callback_active()) {
    return std::unexpected(contract(std::string(kActiveLocalOperation)));
  }
  slot.preparation_holder = current_thread_identity();
  return RebasePreparation(std::move(*entry));
}

}  // namespace tessoradb::interface
