#include "interface/slot.hpp"

#include <cassert>
#include <string>

#include "interface/call_admission.hpp"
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
// SQLite's busy code, primary and extended alike.
constexpr int kSqliteBusy = 5;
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

#ifndef NDEBUG
void AbiSession::assert_slot() const noexcept {
  // The gate's bits mirror the flags, and counts every primary call.
  assert(gate.is_shut(CallGate::kLeased) == slot.leased);
  assert(gate.is_shut(CallGate::kClosed) == slot.closed);
  assert(slot.primary_calls <= gate.calls());
  // A lease has its holder; once granted, nothing is admitted beside it.
  assert(slot.leased == (slot.lease_holder != 0));
  assert(!slot.leased || slot.runtime || gate.calls() == 0);
  // The runtime is in the slot but while leased out or once closed.
  assert(slot.leased || slot.closed || slot.runtime);
  // Closed: the runtime and the attachment taken out at once (the primary
  // connection once its calls have ended).
  assert(!slot.closed || (!slot.runtime && !slot.attachment));
  // A step runs on the runtime in the slot; a preparation ends before the
  // close.
  assert(slot.sync_step_holder == 0 || (!slot.leased && !slot.closed && slot.runtime));
  assert(slot.preparation_holder == 0 || !slot.closed);
}
#endif

TessoraDbRuntimeError active_local_operation_of(ThreadIdentity holder) {
  if (holder != current_thread_identity() && !storage_callback_active()) {
    return TessoraDbRuntimeError(
        ErrorKind::Sqlite, std::string(kActiveLocalOperation),
        runtime::ErrorDetail{runtime::ErrorDetail::Sqlite{kSqliteBusy, kSqliteBusy}});
  }
  return contract(std::string(kActiveLocalOperation));
}

TessoraDbRuntimeError active_local_operation(const SessionSlot& slot) {
  return active_local_operation_of(slot.lease_holder);
}

// Blocking outside a storage callback; only tried inside one, since the
// holder may be waiting for the very owner thread the callback runs on. The
// guard is made where the result holds it: every call locks a slot.
Result<SlotGuard> acquire_slot(AbiSession& session) {
  if (storage_callback_active()) {
    auto tried = session.slot_mutex.try_lock();
    if (!tried) return std::unexpected(recursive_observation_from_callback());
    if (tried->poisoned()) return std::unexpected(slot_poisoned());
    return Result<SlotGuard>(std::in_place, session, std::move(*tried));
  }
  Result<SlotGuard> held(std::in_place, session, session.slot_mutex.lock());
  if (held->guard().poisoned()) return std::unexpected(slot_poisoned());
  return held;
}

bool foreign_sync_step(const SessionSlot& slot) {
  return slot.sync_step_holder != 0 && slot.sync_step_holder != current_thread_identity();
}

Result<SlotGuard> lock_beside_sync_step(AbiSession& session) {
  auto held = acquire_slot(session);
  if (held && storage_callback_active() && foreign_sync_step(held->slot())) {
    return std::unexpected(recursive_observation_from_callback());
  }
  return held;
}

Result<SlotGuard> lock_for_observation(AbiSession& session) {
  auto held = acquire_slot(session);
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
  // The holder may be waiting for this thread's own calls to end, or for
  // the owner thread a storage callback runs on; a lease still requested
  // would wait for them too.
  if (slot.lease_holder == current_thread_identity() || storage_callback_active() ||
      holds_admitted_calls(session)) {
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

Result<SlotGuard> enter_slot(AbiSession& session, SlotWait wait) {
  // Inside a storage callback a step beside is refused here; no wait below
  // happens there, so the loop need not look again.
  const bool beside = wait == SlotWait::WaitBesideSteps;
  auto held = beside ? lock_beside_sync_step(session) : lock_for_observation(session);
  if (!held) return held;
  SessionSlot& slot = session.slot;
  const bool in_callback = storage_callback_active();
  const bool timed = wait == SlotWait::BusyTimeout;
  for (;;) {
    // Waiting for a lease lets the mutex go, and a step may begin meanwhile.
    if (auto stepped = beside ? Result<void>() : outwait_sync_step(*held); !stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    if (slot.closed) return std::unexpected(session_closed());
    // A lease only requested is let go first by a call that would wait for
    // it anyway.
    const bool yields = wait != SlotWait::Refuse && !in_callback &&
                        session.lease_requests.load(std::memory_order_acquire) != 0;
    if (!slot.leased && !yields) {
      if (wait != SlotWait::Refuse && !timed && in_callback && session.gate.calls() != 0) {
        return std::unexpected(recursive_observation_from_callback());
      }
      break;
    }
    if (wait == SlotWait::Refuse) return std::unexpected(active_local_operation(slot));
    if (timed) {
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
    if (!slot.leased && holds_admitted_calls(session)) break;
    if (auto woke = wait_on_slot(*held, [&] { return slot.closed || !lease_in_the_way(session); });
        !woke) {
      return std::unexpected(std::move(woke.error()));
    }
  }
  if (!slot.runtime) return std::unexpected(no_session_runtime());
  return held;
}

Result<void> refuse_during_preparation(const SessionSlot& slot) {
  if (slot.preparation_holder == 0 || slot.preparation_holder == current_thread_identity()) {
    return {};
  }
  return std::unexpected(active_local_operation_of(slot.preparation_holder));
}

}  // namespace tessoradb::interface
