#include "interface/call_admission.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <string>
#include <vector>

#include "interface/interface_errors.hpp"
#include "interface/lib/storage_callback.hpp"

namespace tessoradb::interface {

using runtime::ErrorKind;
using runtime::Result;
using runtime::TessoraDbRuntimeError;
using runtime::platform::current_thread_identity;
using runtime::platform::ThreadIdentity;

namespace {

TessoraDbRuntimeError internal(std::string_view message) {
  return {ErrorKind::InternalFailure, std::string(message)};
}

// The calling thread's admitted calls: one entry per session and identity
// (a thread acting for another counts apart), removed at depth zero. An
// entry's session outlives it, since every admission it counts holds that
// session.
struct ThreadCalls {
  const AbiSession* session;
  ThreadIdentity thread;
  std::uint64_t depth;
};
thread_local std::vector<ThreadCalls> this_thread_calls;

ThreadCalls* calls_of(const AbiSession& session, ThreadIdentity thread) noexcept {
  auto found = std::ranges::find_if(this_thread_calls, [&](const ThreadCalls& calls) {
    return calls.session == &session && calls.thread == thread;
  });
  return found == this_thread_calls.end() ? nullptr : &*found;
}

Result<void> note_call_entered(const AbiSession& session, ThreadIdentity thread) {
  ThreadCalls* calls = calls_of(session, thread);
  if (calls == nullptr) {
    this_thread_calls.push_back({&session, thread, 1});
    return {};
  }
  if (calls->depth == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(internal("caller connection-call counter overflowed"));
  }
  ++calls->depth;
  return {};
}

void note_call_left(const AbiSession& session, ThreadIdentity thread) noexcept {
  ThreadCalls* calls = calls_of(session, thread);
  // Invariant: an admission ends on the thread it was admitted on, where
  // its depth was counted.
  assert(calls != nullptr && calls->depth > 0);
  if (calls == nullptr) return;
  if (--calls->depth == 0) {
    *calls = this_thread_calls.back();
    this_thread_calls.pop_back();
  }
}

// A call the gate counted that must not go on: uncounted again, waking a
// lease that waited for it.
void withdraw_from_gate(AbiSession& session) noexcept {
  if (session.gate.leave()) {
    auto guard = session.slot_mutex.lock();
    session.slot_changed.notify_all();
  }
}

}  // namespace

bool holds_admitted_calls(const AbiSession& session) noexcept {
  return calls_of(session, current_thread_identity()) != nullptr;
}

ConnectionCallAdmission::~ConnectionCallAdmission() {
  if (!session_) return;
  AbiSession& session = *session_;
  note_call_left(session, thread_);
  if (!primary_) {
    withdraw_from_gate(session);
    return;
  }
  // Proceeds on a poisoned mutex: the counts must fall whatever failed.
  SlotGuard held(session, session.slot_mutex.lock());
  SessionSlot& slot = session.slot;
  assert(slot.primary_calls > 0);
  if (slot.primary_calls > 0) --slot.primary_calls;
  const bool lease_waits = session.gate.leave();
  if (lease_waits || (slot.primary_calls == 0 && slot.closed)) session.slot_changed.notify_all();
}

Result<std::optional<ConnectionCallAdmission>> admit_connection_call(
    std::shared_ptr<AbiSession> entry, bool tolerate_closed, SlotWait wait,
    std::chrono::milliseconds patience) {
  AbiSession& session = *entry;
  const ThreadIdentity me = current_thread_identity();
  const bool in_callback = storage_callback_active();
  // Without the mutex while nothing stands in the way: the gate shuts
  // before a lease or the close looks at the count, so either sees this
  // call or this call sees it shut.
  if (!in_callback && session.lease_requests.load(std::memory_order_acquire) == 0 &&
      session.gate.try_enter()) {
    if (auto noted = note_call_entered(session, me); !noted) {
      withdraw_from_gate(session);
      return std::unexpected(std::move(noted.error()));
    }
    return std::optional<ConnectionCallAdmission>(
        ConnectionCallAdmission(std::move(entry), me, false));
  }
  auto held = lock_beside_sync_step(session);
  if (!held) return std::unexpected(std::move(held.error()));
  SessionSlot& slot = session.slot;
  if (wait == SlotWait::Refuse) patience = std::chrono::milliseconds::zero();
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
        slot.lease_holder == me || in_callback || holds_admitted_calls(session);
    if (!slot.leased && deadlocks) break;
    if (wait != SlotWait::Wait) {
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
  if (!session.gate.enter_counted()) {
    return std::unexpected(internal("active connection-call counter overflowed"));
  }
  if (auto noted = note_call_entered(session, me); !noted) {
    if (session.gate.leave()) session.slot_changed.notify_all();
    return std::unexpected(std::move(noted.error()));
  }
  return std::optional<ConnectionCallAdmission>(
      ConnectionCallAdmission(std::move(entry), me, false));
}

Result<ConnectionCallAdmission> count_primary_call(SlotGuard& held,
                                                   std::shared_ptr<AbiSession> entry) {
  AbiSession& session = held.session();
  const ThreadIdentity me = current_thread_identity();
  if (!session.gate.enter_counted()) {
    return std::unexpected(internal("active connection-call counter overflowed"));
  }
  if (auto noted = note_call_entered(session, me); !noted) {
    if (session.gate.leave()) session.slot_changed.notify_all();
    return std::unexpected(std::move(noted.error()));
  }
  ++held.slot().primary_calls;
  return ConnectionCallAdmission(std::move(entry), me, true);
}

namespace testing_hooks {
std::uint64_t admitted_calls_of_this_thread(const AbiSession& session) noexcept {
  const ThreadCalls* calls = calls_of(session, current_thread_identity());
  return calls == nullptr ? 0 : calls->depth;
}
}  // namespace testing_hooks

}  // namespace tessoradb::interface
