#include "app/integrator/auto_sync_control.hpp"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <string_view>
#include <utility>

#include "app/integrator/call_discipline.hpp"
#include "app/integrator/sync_errors.hpp"
#include "runtime/platform/poisonable_mutex.hpp"

namespace tessoradb::app::integrator {

namespace auto_sync_control_file {

// What the driver thread's callback reaches through its context pointer.
// Lives as long as a driver that may call it.
struct ObserverBox {
  const RuntimeApi* api;
  AutoSyncObserver observer;
  std::atomic<std::uint64_t> session{0};
};

namespace {

// The runtime's answer to a control call on a driver whose worker ended.
constexpr std::string_view kDriverStopped = "automatic-sync driver is stopped";

thread_local std::optional<std::uint64_t> observed_session;

// Marks this thread as reporting for `session` while the observer runs.
class ObservedSessionScope {
 public:
  explicit ObservedSessionScope(std::uint64_t session)
      : previous_(std::exchange(observed_session, session)) {}
  ~ObservedSessionScope() { observed_session = previous_; }
  ObservedSessionScope(const ObservedSessionScope&) = delete;
  ObservedSessionScope& operator=(const ObservedSessionScope&) = delete;

 private:
  std::optional<std::uint64_t> previous_;
};

// Called on the driver thread with a status whose three buffers it owns.
// A status that cannot be decoded is dropped (its buffers released by the
// decoding); nothing escapes back into the runtime's thread.
void auto_sync_observer_trampoline(void* context,
                                   TessoraDbRuntimeAutoSyncStatusV1* status) noexcept {
  if (context == nullptr || status == nullptr) return;
  auto& box = *static_cast<ObserverBox*>(context);
  try {
    TessoraDbRuntimeAutoSyncStatusV1 copy;
    std::memcpy(&copy, status, sizeof(copy));
    auto decoded = decode_auto_sync_status(*box.api, copy);
    if (!decoded) return;
    ObservedSessionScope scope(box.session.load());
    box.observer(*decoded);
  } catch (...) {
    // The observer's own failure is its own; the driver carries on.
  }
}

bool driver_stopped(const Error& error) {
  return error.code == kContractViolationCode && error.message == kDriverStopped;
}

}  // namespace
}  // namespace auto_sync_control_file

std::optional<std::uint64_t> observed_session_on_this_thread() noexcept {
  return auto_sync_control_file::observed_session;
}

Result<SyncStatus> decode_auto_sync_status(const RuntimeApi& api,
                                           const TessoraDbRuntimeAutoSyncStatusV1& record) {
  auto error_text = take_buffer(api, record.error);
  auto conflict_reason = take_buffer(api, record.conflict_reason);
  auto pull_details = take_buffer(api, record.pull_details);
  if (!error_text) return std::unexpected(std::move(error_text.error()));
  if (!conflict_reason) return std::unexpected(std::move(conflict_reason.error()));
  if (!pull_details) return std::unexpected(std::move(pull_details.error()));
  return decode_auto_sync_status_parts(record, *error_text, *conflict_reason, *pull_details);
}

bool wants_auto_sync_driver(const SyncStatus& status) noexcept {
  return status.policy.mode == SyncMode::Automatic && status.state != SyncState::Manual &&
         status.state != SyncState::Unbound && status.state != SyncState::Closed;
}

// Invariant: `refill` is set only while `driver` is empty.
struct AutoSyncDriverSlot::State {
  const RuntimeApi* api;
  runtime::PoisonableMutex mutex;
  std::optional<std::uint64_t> driver;
  // An earlier failure emptied the slot; the next wake or resume starts a
  // driver again when the session should have one.
  bool refill = false;
  // Closes and policy stops under way (`stop_for_close` not yet undone,
  // `begin_stop` not yet finished): no driver starts.
  std::uint64_t holds = 0;
  // A driver taken out of the slot is being stopped with the lock let go;
  // the next stop waits for it, so a failed stop's handle is back first.
  bool stopping = false;
  std::condition_variable stop_done;
  // Pauses under way (`pause` not yet undone by `resume`): no driver
  // starts, and only the last resume lets the driver run again.
  std::uint64_t pauses = 0;
  // A pause is asking the runtime with the lock let go, since that waits
  // for the driver's cycle, observer included; other pauses wait for it.
  bool pausing = false;
  std::condition_variable pause_done;
  // The recorded driver the runtime has paused for the pauses under way.
  std::optional<std::uint64_t> paused_driver;
  std::unique_ptr<auto_sync_control_file::ObserverBox> observer;
  // Unset only while a wake has nothing to do (no driver, no refill): set
  // under the lock wherever either is recorded, and unset under the lock by
  // a wake that found neither. A write's wake (which ignores the outcome)
  // that reads it unset skips the lock: it is ordered before the start or
  // refill that sets it next, as a wake taking the lock first would be, and
  // finds the same nothing to do.
  std::atomic<bool> armed{false};

  void arm() noexcept { armed.store(true, std::memory_order_release); }
  void disarm_when_idle_locked() noexcept {
    if (!driver && !refill) armed.store(false, std::memory_order_release);
  }
  void assert_invariants() const { assert(!refill || !driver); }

  // Whether this thread is the driver's own, inside a report to this
  // slot's observer. A stop that joins under the slot's lock (`stop`, the
  // destructor) waits for that report to end, so the lock must not be
  // waited for here.
  bool on_own_driver_thread() const noexcept {
    return observer && auto_sync_control_file::observed_session &&
           *auto_sync_control_file::observed_session == observer->session.load();
  }

  Result<void> start_locked(std::uint64_t session) {
    if (driver || holds != 0) return {};
    // No cycle may run while a pause is under way: the last resume starts it.
    if (pauses != 0) {
      arm();
      refill = true;
      return {};
    }
    if (auto open = require_open(session, "session"); !open) return open;
    TessoraDbAutoSyncObserverV1 callback = nullptr;
    void* context = nullptr;
    if (observer) {
      observer->session.store(session);
      callback = &auto_sync_control_file::auto_sync_observer_trampoline;
      context = observer.get();
    }
    std::uint64_t handle = 0;
    auto started = checked_call(*api, api->auto_sync_driver_start_observed, session, callback,
                                context, &handle);
    if (!started) return started;
    if (handle == 0) return std::unexpected(sync_errors::zero_driver_handle());
    arm();
    driver = handle;
    paused_driver.reset();
    refill = false;
    assert_invariants();
    return {};
  }

  Result<void> stop_locked() {
    if (!driver) {
      refill = false;
      return {};
    }
    if (auto stopped = checked_call(*api, api->auto_sync_driver_stop, *driver); !stopped) {
      return stopped;
    }
    if (auto released = checked_call(*api, api->auto_sync_driver_release, *driver); !released) {
      return released;
    }
    driver.reset();
    refill = false;
    assert_invariants();
    return {};
  }

  // Starts a driver again after a failure emptied the slot, when the
  // session's status says it should have one.
  Result<void> refill_locked(std::uint64_t session) {
    if (holds != 0 || pauses != 0) return {};
    auto status = sync_status(*api, session);
    if (!status) return std::unexpected(std::move(status.error()));
    if (!wants_auto_sync_driver(*status)) {
      refill = false;
      return {};
    }
    return start_locked(session);
  }

  // The first half of a stop under a hold: waits for a stop under way,
  // then takes the driver out of the slot for `stop_taken`. While it is out
  // a wake finds no driver and the hold keeps any from starting.
  std::optional<std::uint64_t> take_driver_locked(runtime::PoisonableMutex::Guard& guard) {
    assert(holds != 0);
    guard.wait(stop_done, [this] { return !stopping; });
    if (!driver) {
      refill = false;
      return std::nullopt;
    }
    stopping = true;
    refill = false;
    return std::exchange(driver, std::nullopt);
  }

  // The second half, with the slot's lock not held: the join waits for the
  // observer, whose hook may wait for locks held by a caller waiting for
  // this slot's lock. A handle that cannot be stopped and released goes
  // back, so the next stop calls both again.
  Result<void> stop_taken(std::optional<std::uint64_t> taken) {
    if (!taken) return {};
    Result<void> result = checked_call(*api, api->auto_sync_driver_stop, *taken);
    if (result) result = checked_call(*api, api->auto_sync_driver_release, *taken);
    auto guard = mutex.lock();
    // The hold taken before kept the slot empty.
    assert(!driver);
    if (!result) {
      arm();
      driver = taken;
    }
    stopping = false;
    assert_invariants();
    guard.unlock();
    stop_done.notify_all();
    return result;
  }

  // The driver a pause must ask the runtime to pause, once no other pause
  // is asking: none when no driver is recorded or it is paused already.
  std::optional<std::uint64_t> driver_to_pause_locked(runtime::PoisonableMutex::Guard& guard) {
    auto asked_already = [this] { return !driver || paused_driver == driver; };
    guard.wait(pause_done, [&] { return asked_already() || !pausing; });
    if (asked_already()) return std::nullopt;
    pausing = true;
    return driver;
  }

  // The runtime's answer to pausing `asked`, the lock held again; none when
  // the driver was taken out meanwhile, so that the pause looks again. A
  // failed pause is no longer counted.
  std::optional<Result<void>> settle_pause_locked(std::uint64_t asked, Result<void> answer) {
    pausing = false;
    pause_done.notify_all();
    if (driver != asked) return std::nullopt;
    if (answer) {
      paused_driver = asked;
      return answer;
    }
    // A stopped driver runs nothing: paused as asked; the last resume starts anew.
    if (auto_sync_control_file::driver_stopped(answer.error())) {
      answer = abandon_driver_locked(answer.error());
    }
    if (!answer) --pauses;
    return answer;
  }

  // After a control call found the driver stopped: the dead driver stopped
  // and released, the slot left to be refilled. Its worker has ended, so
  // the join under the lock waits for no hook. The failure stands when the
  // old driver cannot be let go.
  Result<void> abandon_driver_locked(const Error& failure) {
    if (auto gone = stop_locked(); !gone) return std::unexpected(failure);
    arm();
    refill = true;
    return {};
  }
};

AutoSyncDriverSlot::AutoSyncDriverSlot(const RuntimeApi& api,
                                       std::optional<AutoSyncObserver> observer)
    : state_(std::make_unique<State>()) {
  state_->api = &api;
  if (observer) {
    state_->observer =
        std::make_unique<auto_sync_control_file::ObserverBox>(&api, std::move(*observer));
  }
}

AutoSyncDriverSlot::AutoSyncDriverSlot(AutoSyncDriverSlot&&) noexcept = default;
AutoSyncDriverSlot& AutoSyncDriverSlot::operator=(AutoSyncDriverSlot&& other) noexcept {
  if (this != &other) {
    // The driver this slot held is stopped as the old slot ends.
    AutoSyncDriverSlot old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

AutoSyncDriverSlot::~AutoSyncDriverSlot() {
  if (!state_) return;
  try {
    auto guard = state_->mutex.lock();
    if (state_->driver && !state_->stop_locked()) {
      // A driver thread may still call the observer: it stays alive.
      static_cast<void>(state_->observer.release());
    }
  } catch (...) {
    static_cast<void>(state_->observer.release());
  }
}

Result<void> AutoSyncDriverSlot::wake(std::uint64_t session) {
  if (!state_) return {};  // moved from: no driver
  State& state = *state_;
  // The driver is awake: it is running this very report.
  if (state.on_own_driver_thread()) return {};
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return std::unexpected(sync_errors::driver_lock_poisoned());
  if (!state.driver) {
    Result<void> refilled = state.refill ? state.refill_locked(session) : Result<void>{};
    state.disarm_when_idle_locked();
    return refilled;
  }
  auto woken = checked_call(*state.api, state.api->auto_sync_driver_wake, *state.driver);
  // Any other failure leaves the driver to the next stop (see the header).
  if (woken || !auto_sync_control_file::driver_stopped(woken.error())) return woken;
  if (auto abandoned = state.abandon_driver_locked(woken.error()); !abandoned) return abandoned;
  return state.refill_locked(session);
}

void AutoSyncDriverSlot::wake_after_write(std::uint64_t session) noexcept {
  if (!state_ || !state_->armed.load(std::memory_order_acquire)) return;
  static_cast<void>(wake(session));
}

Result<void> AutoSyncDriverSlot::pause(std::uint64_t) {
  if (!state_) return {};  // moved from: no driver
  State& state = *state_;
  if (state.on_own_driver_thread()) return std::unexpected(sync_errors::driver_own_thread());
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return std::unexpected(sync_errors::driver_lock_poisoned());
  ++state.pauses;
  auto asked = state.driver_to_pause_locked(guard);
  guard.unlock();
  // The runtime's pause waits for the cycle under way, observer included,
  // whose hook may be waiting for a caller of this slot's lock (a write's
  // wake): it is asked with the lock let go.
  while (asked) {
    auto answer = checked_call(*state.api, state.api->auto_sync_driver_pause, *asked);
    auto relocked = state.mutex.lock();
    if (auto settled = state.settle_pause_locked(*asked, std::move(answer))) return *settled;
    asked = state.driver_to_pause_locked(relocked);
  }
  return {};
}

Result<void> AutoSyncDriverSlot::resume(std::uint64_t session) {
  if (!state_) return {};  // moved from: no driver
  State& state = *state_;
  if (state.on_own_driver_thread()) return std::unexpected(sync_errors::driver_own_thread());
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return std::unexpected(sync_errors::driver_lock_poisoned());
  // Another pause is still under way: the driver stays paused for it.
  if (state.pauses > 1) {
    --state.pauses;
    return {};
  }
  state.pauses = 0;
  state.paused_driver.reset();
  if (!state.driver) return state.refill ? state.refill_locked(session) : Result<void>{};
  auto resumed = checked_call(*state.api, state.api->auto_sync_driver_resume, *state.driver);
  // Any other failure leaves the driver to the next stop (see the header).
  if (resumed || !auto_sync_control_file::driver_stopped(resumed.error())) return resumed;
  if (auto abandoned = state.abandon_driver_locked(resumed.error()); !abandoned) return abandoned;
  return state.refill_locked(session);
}

Result<void> AutoSyncDriverSlot::start(std::uint64_t session) {
  if (!state_) return require_open(0, "session");
  State& state = *state_;
  if (state.on_own_driver_thread()) return std::unexpected(sync_errors::driver_own_thread());
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return std::unexpected(sync_errors::driver_lock_poisoned());
  return state.start_locked(session);
}

Result<void> AutoSyncDriverSlot::stop() {
  if (!state_) return {};  // moved from: no driver
  State& state = *state_;
  if (state.on_own_driver_thread()) return std::unexpected(sync_errors::driver_own_thread());
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return std::unexpected(sync_errors::driver_lock_poisoned());
  // A driver being stopped elsewhere is stopped (or back) before this says so.
  guard.wait(state.stop_done, [&state] { return !state.stopping; });
  return state.stop_locked();
}

Result<void> AutoSyncDriverSlot::stop_for_close() {
  if (!state_) return {};  // moved from: no driver
  State& state = *state_;
  if (state.on_own_driver_thread()) return std::unexpected(sync_errors::driver_own_thread());
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return std::unexpected(sync_errors::driver_lock_poisoned());
  ++state.holds;
  auto taken = state.take_driver_locked(guard);
  guard.unlock();
  return state.stop_taken(taken);
}

Result<void> AutoSyncDriverSlot::reopen(std::uint64_t session) {
  if (!state_) return {};  // moved from: no driver
  State& state = *state_;
  if (state.on_own_driver_thread()) return std::unexpected(sync_errors::driver_own_thread());
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return std::unexpected(sync_errors::driver_lock_poisoned());
  if (state.holds != 0) --state.holds;
  // Until a driver runs again, the next wake or resume tries once more.
  if (!state.driver) {
    state.arm();
    state.refill = true;
  }
  return state.refill_locked(session);
}

Result<void> AutoSyncDriverSlot::begin_stop() {
  if (!state_) return {};  // moved from: no driver
  State& state = *state_;
  if (state.on_own_driver_thread()) return std::unexpected(sync_errors::driver_own_thread());
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return std::unexpected(sync_errors::driver_lock_poisoned());
  ++state.holds;
  return {};
}

Result<void> AutoSyncDriverSlot::finish_stop(std::uint64_t session) {
  if (!state_) return {};  // moved from: no driver
  State& state = *state_;
  if (state.on_own_driver_thread()) return std::unexpected(sync_errors::driver_own_thread());
  std::optional<std::uint64_t> taken;
  {
    auto guard = state.mutex.lock();
    if (guard.poisoned()) return std::unexpected(sync_errors::driver_lock_poisoned());
    taken = state.take_driver_locked(guard);
  }
  auto stopped = state.stop_taken(taken);
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return std::unexpected(sync_errors::driver_lock_poisoned());
  if (state.holds != 0) --state.holds;
  if (!stopped || state.holds != 0) return stopped;
  // A policy installed since may want a driver that the hold kept from
  // starting. Left to the next wake when it cannot start now.
  if (!state.driver) {
    state.arm();
    state.refill = true;
  }
  static_cast<void>(state.refill_locked(session));
  return {};
}

Result<std::optional<std::uint64_t>> AutoSyncDriverSlot::driver() const {
  if (!state_) return std::optional<std::uint64_t>{};
  State& state = *state_;
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return std::unexpected(sync_errors::driver_lock_poisoned());
  return state.driver;
}

Result<InstalledSyncPolicy> install_sync_policy(const RuntimeApi& api, std::uint64_t session,
                                               AutoSyncDriverSlot& driver,
                                               const SyncPolicy& policy) {
  auto valid = SyncPolicy::validate(policy);
  if (!valid) return std::unexpected(std::move(valid.error()));
  const TessoraDbRuntimeSyncPolicyV1 record = sync_policy_record(*valid);
  if (auto open = require_open(session, "session"); !open) return std::unexpected(open.error());
  if (auto set = checked_call(api, api.session_set_sync_policy, session, &record); !set) {
    return std::unexpected(std::move(set.error()));
  }
  auto status = sync_status(api, session);
  if (!status) return std::unexpected(std::move(status.error()));
  if (!wants_auto_sync_driver(*status)) {
    if (auto begun = driver.begin_stop(); !begun) return std::unexpected(std::move(begun.error()));
    return InstalledSyncPolicy{std::move(*status), true};
  }
  auto current = driver.driver();
  if (!current) return std::unexpected(std::move(current.error()));
  auto aligned = *current ? driver.wake(session) : driver.start(session);
  if (!aligned) return std::unexpected(std::move(aligned.error()));
  return InstalledSyncPolicy{std::move(*status), false};
}

Result<SyncStatus> set_sync_policy(const RuntimeApi& api, std::uint64_t session,
                                   AutoSyncDriverSlot& driver, const SyncPolicy& policy) {
  auto installed = install_sync_policy(api, session, driver, policy);
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (installed->stop_pending) {
    if (auto stopped = driver.finish_stop(session); !stopped) {
      return std::unexpected(std::move(stopped.error()));
    }
  }
  return std::move(installed->status);
}

namespace auto_sync_control_file {
namespace {
TessoraDbRuntimeAutoSyncStatusV1 fresh_status_record() {
  TessoraDbRuntimeAutoSyncStatusV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  return record;
}
}  // namespace
}  // namespace auto_sync_control_file

Result<SyncStatus> sync_status(const RuntimeApi& api, std::uint64_t session) {
  if (auto open = require_open(session, "session"); !open) return std::unexpected(open.error());
  auto record = auto_sync_control_file::fresh_status_record();
  if (auto read = checked_call(api, api.session_auto_sync_status, session, &record,
                               static_cast<std::uint32_t>(sizeof(record)));
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  return decode_auto_sync_status(api, record);
}

Result<SyncStatus> drive_sync(const RuntimeApi& api, std::uint64_t session,
                              std::uint64_t elapsed_ms) {
  if (auto open = require_open(session, "session"); !open) return std::unexpected(open.error());
  auto record = auto_sync_control_file::fresh_status_record();
  if (auto driven = checked_call(api, api.session_drive_auto_sync, session, elapsed_ms, &record,
                                 static_cast<std::uint32_t>(sizeof(record)));
      !driven) {
    return std::unexpected(std::move(driven.error()));
  }
  return decode_auto_sync_status(api, record);
}

}  // namespace tessoradb::app::integrator
