#include "interface/auto_sync/driver.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "interface/error_codes.hpp"
#include "interface/interface_errors.hpp"
#include "interface/lib/buffers.hpp"
#include "interface/lib/call_boundary.hpp"
#include "interface/sessions.hpp"
#include "runtime/domain/message_format.hpp"
#include "runtime/domain/utf8.hpp"
#include "runtime/platform/named_thread.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/platform/thread_identity.hpp"

namespace tessoradb::interface {

using runtime::ErrorKind;
using runtime::PoisonableMutex;
using runtime::Result;
using runtime::TessoraDbRuntimeError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// The status record's state of a closed session (the scheduler's Closed
// reported as its number + 1).
constexpr std::uint32_t kClosedState = 9;
// Longer delays are waited for in turns of this length: a year, beyond any
// delay a policy can arm (its intervals stop at a day) and far inside what
// the steady clock's time points can add without overflowing.
constexpr std::uint64_t kLongestWaitMs = 365ULL * 24 * 60 * 60 * 1000;

TessoraDbRuntimeError driver_fault(std::string message) {
  return {ErrorKind::InternalFailure, std::move(message)};
}
TessoraDbRuntimeError driver_registry_poisoned() {
  return driver_fault("automatic-sync driver registry lock is poisoned");
}
TessoraDbRuntimeError driver_control_poisoned() {
  return driver_fault("automatic-sync driver control lock is poisoned");
}
TessoraDbRuntimeError driver_worker_slot_poisoned() {
  return driver_fault("automatic-sync driver worker lock is poisoned");
}
TessoraDbRuntimeError not_stopped_for_release() {
  return contract("automatic-sync driver must be stopped before release");
}
TessoraDbRuntimeError release_failed(std::int32_t code) {
  return driver_fault(runtime::format_message("Runtime Interface buffer release failed with code {}",
                                          code));
}

// Guarded by the driver's control lock.
struct DriverControl {
  std::optional<TessoraDbRuntimeError> failure;
  std::uint64_t wakes = 0;
  std::uint64_t steps = 0;
  bool paused = false;
  bool stop_requested = false;
  bool stopped = false;
  bool in_step = false;
  // A step is wanted at once.
  bool wake_pending = false;
  // The scheduler may want its cycle sooner than `deadline` says: the worker
  // reads its status again, without a step.
  bool refresh_pending = false;
  // When the last step returned: the scheduler's delay counts from there.
  Clock::time_point base{};
  // When the worker steps next unless woken; none: only when woken.
  std::optional<Clock::time_point> deadline;
  // Bumped when a wake moves `deadline` closer.
  std::uint64_t deadline_moves = 0;
};

// What the worker keeps of the last status record.
struct DriverTiming {
  bool has_delay = false;
  std::uint64_t delay_ms = 0;
  std::uint64_t cycles_started = 0;
  std::uint32_t mode = 0;
  std::uint32_t state = 0;
};

struct AutoSyncDriver {
  AutoSyncDriver(std::uint64_t driven, TessoraDbAutoSyncObserverV1 observe, void* context)
      : session(driven), observer(observe), observer_context(context) {}

  const std::uint64_t session;
  const TessoraDbAutoSyncObserverV1 observer;
  void* const observer_context;

  PoisonableMutex stop_mutex;
  PoisonableMutex control_mutex;
  DriverControl control;
  std::condition_variable control_changed;
  PoisonableMutex worker_mutex;
  std::optional<std::thread> worker;
  // The worker's identity once it runs; zero before.
  std::atomic<runtime::platform::ThreadIdentity> worker_identity{0};
};

struct DriverRegistry {
  PoisonableMutex mutex;
  std::map<std::uint64_t, std::shared_ptr<AutoSyncDriver>> entries;
};

DriverRegistry& drivers() {
  static auto* registry = new DriverRegistry();
  return *registry;
}

std::atomic<std::uint64_t> next_driver{1};

Result<std::shared_ptr<AutoSyncDriver>> lookup_driver(std::uint64_t handle) {
  if (handle == 0) return std::unexpected(contract("automatic-sync driver handle must be nonzero"));
  auto guard = drivers().mutex.lock();
  if (guard.poisoned()) return std::unexpected(driver_registry_poisoned());
  auto found = drivers().entries.find(handle);
  if (found == drivers().entries.end()) {
    return std::unexpected(contract("automatic-sync driver handle is invalid or released"));
  }
  return found->second;
}

Result<std::uint64_t> allocate_driver_handle() {
  std::uint64_t value = next_driver.load();
  do {
    if (value == kMaxU64) {
      return std::unexpected(driver_fault("automatic-sync driver handle space is exhausted"));
    }
  } while (!next_driver.compare_exchange_weak(value, value + 1));
  return value;
}

Result<void> refuse_own_worker(const AutoSyncDriver& driver) {
  if (driver.worker_identity.load() == runtime::platform::current_thread_identity()) {
    return std::unexpected(
        contract("automatic-sync driver cannot be controlled from its own worker thread"));
  }
  return {};
}

// A failed runtime-interface call of the driver as an error of the kind its
// code stands for, with the record's message (released here).
TessoraDbRuntimeError call_error(std::int32_t code, TessoraDbRuntimeErrorV1& record,
                                 std::string_view label) {
  std::optional<std::string> fault;
  std::string message;
  const TessoraDbRuntimeBufferV1& buffer = record.message;
  if (buffer.length != 0 && (buffer.token == 0 || buffer.data == nullptr)) {
    fault = "Runtime Interface returned a malformed owned buffer";
  } else if (buffer.length == 0 && (buffer.token != 0 || buffer.data != nullptr)) {
    fault = "Runtime Interface returned a malformed empty buffer";
  } else {
    if (buffer.length != 0) {
      message.assign(reinterpret_cast<const char*>(buffer.data), buffer.length);
      const std::int32_t released = tessoradb_runtime_buffer_release_v1(buffer.token, nullptr);
      if (released != 0) {
        fault = runtime::format_message("Runtime Interface buffer release failed with code {}",
                                        released);
      } else if (!runtime::is_valid_utf8(message)) {
        fault = "Runtime Interface returned a non-UTF-8 error message";
      }
    }
  }
  const ErrorKind kind = platform_error_kind(code).value_or(ErrorKind::InternalFailure);
  if (fault) {
    return {kind, runtime::format_message("{} failed and its error message was invalid: {}", label,
                                          *fault)};
  }
  if (!message.empty()) return {kind, std::move(message)};
  return {kind, runtime::format_message("{} failed with code {}", label, code)};
}

// Releases the record's three buffers; every release is tried.
Result<void> release_auto_sync_status(const TessoraDbRuntimeAutoSyncStatusV1& status) {
  std::int32_t first_failure = 0;
  for (const auto* buffer : {&status.error, &status.conflict_reason, &status.pull_details}) {
    if (buffer->token == 0) continue;
    const std::int32_t released = tessoradb_runtime_buffer_release_v1(buffer->token, nullptr);
    if (released != 0 && first_failure == 0) first_failure = released;
  }
  if (first_failure != 0) return std::unexpected(release_failed(first_failure));
  return {};
}

Result<DriverTiming> timing_from_status(const TessoraDbRuntimeAutoSyncStatusV1& status) {
  if (status.has_delay > 1) {
    return std::unexpected(driver_fault("Runtime Interface returned an invalid automatic-sync delay flag"));
  }
  if (status.state < 1 || status.state > kClosedState) {
    return std::unexpected(driver_fault("Runtime Interface returned an invalid automatic-sync state"));
  }
  return DriverTiming{status.has_delay == 1, status.delay_ms, status.cycles_started, status.mode,
                      status.state};
}

TessoraDbRuntimeAutoSyncStatusV1 fresh_status() {
  TessoraDbRuntimeAutoSyncStatusV1 status;
  tessoradb_runtime_auto_sync_status_init_v1(&status);
  return status;
}

TessoraDbRuntimeErrorV1 fresh_error() {
  TessoraDbRuntimeErrorV1 error;
  tessoradb_runtime_error_init_v1(&error);
  return error;
}

Result<DriverTiming> read_auto_sync_status(std::uint64_t session) {
  auto status = fresh_status();
  auto error = fresh_error();
  const std::int32_t code =
      tessoradb_runtime_session_auto_sync_status_v1(session, &status, sizeof(status), &error);
  if (code != 0) {
    static_cast<void>(release_auto_sync_status(status));
    return std::unexpected(call_error(code, error, "automatic-sync status"));
  }
  auto timing = timing_from_status(status);
  auto released = release_auto_sync_status(status);
  if (!timing) return timing;
  if (!released) return std::unexpected(std::move(released.error()));
  return timing;
}

// Ends the worker: `failure` replaces any stored one. Proceeds on a
// poisoned control lock, so waiters always learn that the worker ended.
void end_worker(AutoSyncDriver& driver, std::optional<TessoraDbRuntimeError> failure) {
  auto guard = driver.control_mutex.lock();
  if (failure) driver.control.failure = std::move(failure);
  driver.control.stopped = true;
  driver.control.in_step = false;
  driver.control_changed.notify_all();
}

std::uint64_t whole_milliseconds(Clock::duration elapsed) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return milliseconds < 0 ? 0 : static_cast<std::uint64_t>(milliseconds);
}

// One drive call and what follows it: the new timing, or the step's failure.
Result<DriverTiming> drive_step(AutoSyncDriver& driver, Clock::time_point& base,
                                std::uint64_t& seen_cycles) {
  const Clock::duration elapsed = Clock::now() - base;
  auto status = fresh_status();
  auto error = fresh_error();
  const std::int32_t code = tessoradb_runtime_session_drive_auto_sync_v1(
      driver.session, whole_milliseconds(elapsed), &status, sizeof(status), &error);
  // The next elapsed time counts from this call's return, keeping the part
  // of a millisecond this one did not pass on.
  base = Clock::now() - (elapsed % std::chrono::milliseconds(1));
  if (code != 0) {
    static_cast<void>(release_auto_sync_status(status));
    return std::unexpected(call_error(code, error, "automatic-sync drive"));
  }
  auto timing = timing_from_status(status);
  if (!timing) {
    static_cast<void>(release_auto_sync_status(status));
    return timing;
  }
  if (timing->cycles_started != seen_cycles) {
    seen_cycles = timing->cycles_started;
    // The status record's last outcome of a cycle a busy session put off:
    // the observer hears only of cycles that ran.
    constexpr std::uint32_t kDeferred = 6;
    if (status.last_outcome != kDeferred && driver.observer != nullptr) {
      // The buffers are the observer's from here on.
      driver.observer(driver.observer_context, &status);
      return timing;
    }
  }
  auto released = release_auto_sync_status(status);
  if (!released) return std::unexpected(std::move(released.error()));
  return timing;
}

std::optional<Clock::time_point> deadline_after(const DriverTiming& timing,
                                                Clock::time_point base) {
  if (!timing.has_delay) return std::nullopt;
  return base + std::chrono::milliseconds(std::min(timing.delay_ms, kLongestWaitMs));
}

enum class WorkerMove : std::uint8_t { Step, Refresh };

// Waits, under the control lock, for what the worker does next: a step when
// the deadline passes or a wake asks for one, a refresh when a wake saw the
// scheduler want its cycle at a time the worker cannot compute alone. None:
// stopped.
Result<std::optional<WorkerMove>> await_next_move(AutoSyncDriver& driver,
                                                  PoisonableMutex::Guard& guard) {
  DriverControl& control = driver.control;
  for (;;) {
    guard.wait(driver.control_changed, [&] { return !control.paused || control.stop_requested; });
    if (driver.control_mutex.is_poisoned()) return std::unexpected(driver_control_poisoned());
    if (control.stop_requested) return std::nullopt;
    if (control.wake_pending) return WorkerMove::Step;
    if (control.refresh_pending) return WorkerMove::Refresh;
    const std::uint64_t moves = control.deadline_moves;
    auto interrupted = [&] {
      return control.stop_requested || control.paused || control.wake_pending ||
             control.refresh_pending || control.deadline_moves != moves;
    };
    if (!control.deadline) {
      guard.wait(driver.control_changed, interrupted);
    } else if (!guard.wait_until(driver.control_changed, *control.deadline, interrupted)) {
      return WorkerMove::Step;  // time up
    }
    if (driver.control_mutex.is_poisoned()) return std::unexpected(driver_control_poisoned());
  }
}

// The worker's body: wait for the delay, a wake, a pause or a stop; drive;
// repeat until stopped, the session closes, or a step fails.
//
// Wakes are folded: one while a step is wanted already adds nothing; one
// while a step runs, or that finds the scheduler wanting its cycle sooner
// than the worker waits for, costs a read of the status but no step, since a
// step before the scheduler's delay runs down would only count time. A
// commit made while a step runs is seen by that step's cycle or by the
// status read after it: its wake comes after the scheduler heard of it.
std::optional<TessoraDbRuntimeError> run_worker(AutoSyncDriver& driver, DriverTiming timing) {
  std::uint64_t seen_cycles = timing.cycles_started;
  {
    auto guard = driver.control_mutex.lock();
    if (guard.poisoned()) return driver_control_poisoned();
    driver.control.base = Clock::now();
    driver.control.deadline = deadline_after(timing, driver.control.base);
  }
  while (timing.state != kClosedState) {
    WorkerMove move = WorkerMove::Step;
    Clock::time_point base;
    {
      auto guard = driver.control_mutex.lock();
      if (guard.poisoned()) return driver_control_poisoned();
      auto next = await_next_move(driver, guard);
      if (!next) return std::move(next.error());
      if (!*next) return std::nullopt;
      move = **next;
      DriverControl& control = driver.control;
      control.refresh_pending = false;
      if (move == WorkerMove::Step) {
        control.in_step = true;
        control.wake_pending = false;
      }
      base = control.base;
    }
    if (move == WorkerMove::Refresh) {
      auto refreshed = read_auto_sync_status(driver.session);
      if (!refreshed) return std::move(refreshed.error());
      timing = *refreshed;
      auto guard = driver.control_mutex.lock();
      if (guard.poisoned()) return driver_control_poisoned();
      // The scheduler's delay still counts from the last step's return.
      driver.control.deadline = deadline_after(timing, driver.control.base);
      continue;
    }
    auto next = drive_step(driver, base, seen_cycles);
    {
      auto guard = driver.control_mutex.lock();
      if (guard.poisoned()) return driver_control_poisoned();
      DriverControl& control = driver.control;
      control.in_step = false;
      if (control.steps != kMaxU64) ++control.steps;
      control.base = base;
      if (next) control.deadline = deadline_after(*next, base);
      driver.control_changed.notify_all();
    }
    if (!next) return std::move(next.error());
    timing = *next;
  }
  return std::nullopt;
}

void worker_entry(const std::shared_ptr<AutoSyncDriver>& driver, DriverTiming timing) noexcept {
  driver->worker_identity.store(runtime::platform::current_thread_identity());
  std::optional<TessoraDbRuntimeError> failure;
  try {
    failure = run_worker(*driver, timing);
  } catch (...) {
    failure = driver_fault("automatic-sync driver worker panicked");
  }
  try {
    end_worker(*driver, std::move(failure));
  } catch (...) {
    end_worker(*driver, std::nullopt);
  }
}

// The delay the session's scheduler armed for a cycle that is not yet due;
// none when it armed none, armed one already due, or cannot be asked (the
// worker's step then finds out).
std::optional<std::uint64_t> armed_cycle_delay(std::uint64_t token) {
  auto session = lookup_session(token);
  if (!session) return std::nullopt;
  auto guard = (*session)->auto_sync_mutex.lock();
  if (guard.poisoned()) return std::nullopt;
  const runtime::AutoSyncScheduler& scheduler = (*session)->scheduler;
  auto delay = scheduler.armed_delay_ms();
  if (!delay || *delay == 0 || scheduler.cycle_due()) return std::nullopt;
  return std::min(*delay, kLongestWaitMs);
}

// Looks the driver up, takes its control lock and refuses a stopped one;
// `change` then runs under the lock.
template <class Change>
Result<void> control_running(std::uint64_t handle, bool refuse_from_worker, Change&& change) {
  auto driver = lookup_driver(handle);
  if (!driver) return std::unexpected(std::move(driver.error()));
  if (refuse_from_worker) {
    if (auto own = refuse_own_worker(**driver); !own) return own;
  }
  auto guard = (*driver)->control_mutex.lock();
  if (guard.poisoned()) return std::unexpected(driver_control_poisoned());
  DriverControl& control = (*driver)->control;
  if (control.stop_requested || control.stopped) {
    return std::unexpected(contract("automatic-sync driver is stopped"));
  }
  std::forward<Change>(change)(**driver, guard);
  return {};
}

}  // namespace

Result<std::uint64_t> start_auto_sync_driver(std::uint64_t session,
                                             TessoraDbAutoSyncObserverV1 observer,
                                             void* observer_context) {
  auto timing = read_auto_sync_status(session);
  if (!timing) return std::unexpected(std::move(timing.error()));
  if (timing->mode != 1) {
    return std::unexpected(contract("automatic-sync driver requires automatic sync policy"));
  }
  if (timing->state == 2) {
    return std::unexpected(contract("automatic-sync driver requires a remote-bound session"));
  }
  if (timing->state == kClosedState) {
    return std::unexpected(contract("automatic-sync driver requires an open session"));
  }

  auto registry = drivers().mutex.lock();
  if (registry.poisoned()) return std::unexpected(driver_registry_poisoned());
  for (const auto& [handle, driver] : drivers().entries) {
    if (driver->session == session) {
      return std::unexpected(contract("session already has an automatic-sync driver"));
    }
  }
  auto handle = allocate_driver_handle();
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto driver = std::make_shared<AutoSyncDriver>(session, observer, observer_context);
  drivers().entries.emplace(*handle, driver);

  const std::string full_name = runtime::format_message("tessoradb_runtime-auto-sync-{}", *handle);
  const std::string alias = runtime::format_message("tdb-autosync-{}", *handle);
  auto thread = runtime::platform::start_named_thread(
      {full_name, alias}, [driver, timing = *timing]() { worker_entry(driver, timing); });
  if (!thread) {
    drivers().entries.erase(*handle);
    return runtime::fail(ErrorKind::Unavailable, "automatic-sync driver worker could not start: {}",
                         thread.error().message());
  }
  auto slot = driver->worker_mutex.lock();
  if (slot.poisoned()) {
    // The worker runs on; a stop still ends it once the slot holds it.
    driver->worker = std::move(*thread);
    return std::unexpected(driver_worker_slot_poisoned());
  }
  driver->worker = std::move(*thread);
  return *handle;
}

Result<void> pause_auto_sync_driver(std::uint64_t handle) {
  return control_running(handle, true,
                         [](AutoSyncDriver& driver, PoisonableMutex::Guard& guard) {
                           driver.control.paused = true;
                           driver.control_changed.notify_all();
                           guard.wait(driver.control_changed,
                                      [&] { return !driver.control.in_step; });
                         });
}

Result<void> resume_auto_sync_driver(std::uint64_t handle) {
  return control_running(handle, false, [](AutoSyncDriver& driver, PoisonableMutex::Guard&) {
    driver.control.paused = false;
    driver.control.wake_pending = true;
    driver.control_changed.notify_all();
  });
}

Result<void> wake_auto_sync_driver(std::uint64_t handle) {
  auto found = lookup_driver(handle);
  if (!found) return std::unexpected(std::move(found.error()));
  AutoSyncDriver& driver = **found;
  auto running = [&](PoisonableMutex::Guard& guard) -> Result<void> {
    if (guard.poisoned()) return std::unexpected(driver_control_poisoned());
    if (driver.control.stop_requested || driver.control.stopped) {
      return std::unexpected(contract("automatic-sync driver is stopped"));
    }
    return {};
  };
  // The scheduler is asked with no lock of the driver held. The delay it
  // armed counts from the last step's return only if no step began since
  // `steps_seen` was read.
  std::uint64_t steps_seen = 0;
  bool stepping = false;
  {
    auto guard = driver.control_mutex.lock();
    if (auto live = running(guard); !live) return live;
    steps_seen = driver.control.steps;
    stepping = driver.control.in_step || driver.control.wake_pending;
  }
  const std::optional<std::uint64_t> armed =
      stepping ? std::nullopt : armed_cycle_delay(driver.session);
  auto guard = driver.control_mutex.lock();
  if (auto live = running(guard); !live) return live;
  DriverControl& control = driver.control;
  if (control.wakes != kMaxU64) ++control.wakes;
  if (control.wake_pending) return {};
  if (control.in_step || control.steps != steps_seen) {
    // Whatever that step saw, the status read after it sees this wake's cause.
    control.refresh_pending = true;
  } else if (!armed) {
    control.wake_pending = true;
  } else {
    const Clock::time_point wanted = control.base + std::chrono::milliseconds(*armed);
    if (control.deadline && *control.deadline <= wanted) return {};
    control.deadline = wanted;
    ++control.deadline_moves;
  }
  driver.control_changed.notify_all();
  return {};
}

Result<void> stop_auto_sync_driver(std::uint64_t handle) {
  auto found = lookup_driver(handle);
  if (!found) return std::unexpected(std::move(found.error()));
  AutoSyncDriver& driver = **found;
  if (auto own = refuse_own_worker(driver); !own) return own;
  auto stopping = driver.stop_mutex.lock();
  if (stopping.poisoned()) {
    return std::unexpected(driver_fault("automatic-sync driver stop lock is poisoned"));
  }
  {
    auto guard = driver.control_mutex.lock();
    if (guard.poisoned()) return std::unexpected(driver_control_poisoned());
    driver.control.stop_requested = true;
    driver.control_changed.notify_all();
  }
  std::optional<std::thread> worker;
  {
    auto slot = driver.worker_mutex.lock();
    if (slot.poisoned()) return std::unexpected(driver_worker_slot_poisoned());
    worker = std::exchange(driver.worker, std::nullopt);
  }
  if (worker && worker->joinable()) worker->join();
  auto guard = driver.control_mutex.lock();
  if (guard.poisoned()) return std::unexpected(driver_control_poisoned());
  driver.control.stopped = true;
  driver.control_changed.notify_all();
  return {};
}

Result<void> release_auto_sync_driver(std::uint64_t handle) {
  auto found = lookup_driver(handle);
  if (!found) return std::unexpected(std::move(found.error()));
  AutoSyncDriver& driver = **found;
  {
    // A stop holds this lock across its join: releasing meanwhile is
    // refused rather than waited for.
    auto stopping = driver.stop_mutex.try_lock();
    if (!stopping) return std::unexpected(not_stopped_for_release());
    if (stopping->poisoned()) {
      return std::unexpected(driver_fault("automatic-sync driver stop lock is poisoned"));
    }
    auto guard = driver.control_mutex.lock();
    if (guard.poisoned()) return std::unexpected(driver_control_poisoned());
    if (!driver.control.stopped || driver.control.in_step) {
      return std::unexpected(not_stopped_for_release());
    }
    auto slot = driver.worker_mutex.lock();
    if (slot.poisoned()) return std::unexpected(driver_worker_slot_poisoned());
    if (driver.worker) return std::unexpected(not_stopped_for_release());
  }
  auto registry = drivers().mutex.lock();
  if (registry.poisoned()) return std::unexpected(driver_registry_poisoned());
  auto entry = drivers().entries.find(handle);
  if (entry == drivers().entries.end() || entry->second != *found) {
    return std::unexpected(contract("automatic-sync driver handle is invalid or released"));
  }
  drivers().entries.erase(entry);
  return {};
}

Result<TessoraDbAutoSyncDriverStatusV1> auto_sync_driver_status(std::uint64_t handle) {
  auto found = lookup_driver(handle);
  if (!found) return std::unexpected(std::move(found.error()));
  AutoSyncDriver& driver = **found;
  TessoraDbAutoSyncDriverStatusV1 record;
  tessoradb_auto_sync_driver_status_init_v1(&record);
  record.session = driver.session;
  std::optional<TessoraDbRuntimeError> failure;
  {
    auto guard = driver.control_mutex.lock();
    if (guard.poisoned()) return std::unexpected(driver_control_poisoned());
    const DriverControl& control = driver.control;
    failure = control.failure;
    record.state = control.failure                                 ? 4
                   : control.stopped || control.stop_requested     ? 3
                   : control.paused                                ? 2
                                                                   : 1;
    record.wakes = control.wakes;
    record.steps = control.steps;
  }
  if (failure) {
    auto message = allocate_text_buffer(failure->message());
    if (!message) return std::unexpected(std::move(message.error()));
    record.failure_message = *message;
    record.failure_code = runtime_interface_code(failure->kind());
  }
  return record;
}

}  // namespace tessoradb::interface
