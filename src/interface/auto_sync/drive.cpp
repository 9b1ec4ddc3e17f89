#include "interface/auto_sync/drive.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "interface/auto_sync/cycle.hpp"
#include "interface/auto_sync/outcome.hpp"
#include "interface/auto_sync/status.hpp"
#include "interface/interface_errors.hpp"
#include "interface/sessions.hpp"
#include "runtime/platform/wait_left_to_caller.hpp"

namespace tessoradb::interface {

using runtime::Result;

namespace {

// The cycle with every failure turned into its outcome; whatever escapes it
// is a failed cycle, never a failed drive.
AutoSyncCycleOutcome contained_cycle(std::uint64_t session) noexcept {
  try {
    auto outcome = run_auto_sync_cycle(session);
    if (outcome) return std::move(*outcome);
    return failed_cycle(outcome.error());
  } catch (...) {
  }
  return AutoSyncCycleOutcome{
      {},
      {},
      runtime::auto_sync::Failed{"automatic synchronization panicked",
                                 runtime::ErrorKind::InternalFailure},
      std::nullopt};
}

}  // namespace

void pace_local_commit(AbiSession& session) noexcept {
  std::uint64_t pause_ms = 0;
  {
    auto guard = session.auto_sync_mutex.lock();
    if (guard.poisoned()) return;
    pause_ms = session.scheduler.commit_pace_ms();
  }
  if (pause_ms == 0) return;
  // A caller that holds a lock of its own around this call (an SDK owner's
  // share of its operation lock, which a sync step waits for) makes the
  // pause once it let that lock go; held under it, the pause would delay
  // the very catch-up it makes room for.
  const std::chrono::milliseconds pause(pause_ms);
  if (runtime::platform::WaitLeftToCaller* scope = runtime::platform::WaitLeftToCaller::claim()) {
    scope->leave_pause(pause);
    scope->unclaim();
    return;
  }
  runtime::platform::make_pause(pause);
}

Result<runtime::SyncPolicy> parse_sync_policy(const TessoraDbRuntimeSyncPolicyV1* record) {
  if (record == nullptr) return std::unexpected(contract("sync policy is null"));
  if (record->size != sizeof(TessoraDbRuntimeSyncPolicyV1)) {
    return std::unexpected(contract("sync policy has the wrong structure size"));
  }
  if (record->version != 1) {
    return std::unexpected(contract("sync policy has an unsupported ABI version"));
  }
  if (record->reserved != 0) {
    return std::unexpected(contract("sync policy reserved field must be zero"));
  }
  if (record->mode != 1 && record->mode != 2) {
    return std::unexpected(contract("sync policy mode is unknown"));
  }
  return runtime::SyncPolicy::configured(record->mode == 2, record->outbound_debounce_ms,
                                         record->active_pull_interval_ms,
                                         record->idle_pull_interval_ms, record->retry_initial_ms,
                                         record->retry_max_ms);
}

Result<void> set_sync_policy(std::uint64_t token, const runtime::SyncPolicy& policy) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  AbiSession& session = **entry;
  {
    auto held = lock_for_observation(session);
    if (!held) return std::unexpected(std::move(held.error()));
    if (held->slot().closed) return std::unexpected(session_closed());
  }
  auto guard = session.auto_sync_mutex.lock();
  if (guard.poisoned()) return std::unexpected(auto_sync_state_poisoned());
  session.scheduler.set_policy(policy);
  return {};
}

Result<TessoraDbRuntimeAutoSyncStatusV1> drive_auto_sync(std::uint64_t token,
                                                         std::uint64_t elapsed_ms) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  AbiSession& session = **entry;
  bool began = false;
  {
    auto guard = session.auto_sync_mutex.lock();
    if (guard.poisoned()) return std::unexpected(auto_sync_state_poisoned());
    session.scheduler.advance(elapsed_ms);
    began = session.scheduler.begin_cycle();
  }
  if (began) {
    const auto cycle_began = std::chrono::steady_clock::now();
    AutoSyncCycleOutcome outcome = contained_cycle(token);
    LastAutoSyncOutcome last = outcome.last();
    const auto cycle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - cycle_began);
    {
      auto guard = session.auto_sync_mutex.lock();
      if (guard.poisoned()) return std::unexpected(auto_sync_state_poisoned());
      // The driver's next elapsed time counts from this call's return: the
      // cycle's own time would otherwise be missing from a catch-up.
      session.scheduler.advance(static_cast<std::uint64_t>(cycle_ms.count()));
      session.scheduler.finish(std::move(outcome.completion));
    }
    auto guard = session.outcome_mutex.lock();
    if (guard.poisoned()) return std::unexpected(auto_sync_outcome_poisoned());
    session.last_outcome = std::move(last);
  }
  return read_auto_sync_status(session);
}

Result<TessoraDbRuntimeAutoSyncStatusV1> auto_sync_status(std::uint64_t token) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return read_auto_sync_status(**entry);
}

}  // namespace tessoradb::interface
