// The automatic-sync side of a session: its policy, its scheduler's status,
// driving it by hand, and the slot of its one driver thread (started,
// woken, paused, resumed and stopped through the runtime interface).
//
// A driver whose worker has ended on its own refuses every control call as
// stopped. That is not a failure of the caller's work: the slot stops and
// releases the dead driver (its thread is past its last report, so the join
// waits for nothing), and starts a new one when the session's policy is
// automatic and it is bound to a remote (at once for wake and resume; at
// the next wake or the last resume after a pause).
//
// Any other failure of a wake, pause or resume is returned and leaves the
// driver recorded, untouched, for the next stop (the session's close): the
// caller may hold locks the driver's observer waits for, so a control call
// never joins a driver that may be running. The runtime gives such a
// failure only for a driver it can no longer control (its handle released
// behind the slot, a lock of its own poisoned by an earlier fault), and
// refuses that driver's stop the same way, so nothing better can be done
// for it here; a driver a resume failed on may stay paused.
//
// The observer runs on the driver's thread. From there a wake of the same
// session succeeds without a call (the driver is awake), and every other
// control of it is refused: stopping the driver waits for that very thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "app/integrator/auto_sync_observer.hpp"
#include "app/integrator/client_error.hpp"
#include "app/integrator/runtime_api.hpp"
#include "app/integrator/sync_policy.hpp"
#include "app/integrator/sync_status.hpp"

namespace tessoradb::app::integrator {

// The status from a record filled by the runtime: its three buffers are
// taken (and so released) first, whatever the record holds, then the
// record is decoded strictly.
Result<SyncStatus> decode_auto_sync_status(const RuntimeApi& api,
                                           const TessoraDbRuntimeAutoSyncStatusV1& record);

// Whether a session with this status should have a running driver: an
// automatic policy, bound to a remote, not closed and not manual.
bool wants_auto_sync_driver(const SyncStatus& status) noexcept;

// The driver slot of one session. Movable; the driver handle and the
// observer live behind a stable address, which the driver thread holds
// while it runs.
class AutoSyncDriverSlot {
 public:
  explicit AutoSyncDriverSlot(const RuntimeApi& api,
                              std::optional<AutoSyncObserver> observer = std::nullopt);
  AutoSyncDriverSlot(AutoSyncDriverSlot&&) noexcept;
  AutoSyncDriverSlot& operator=(AutoSyncDriverSlot&&) noexcept;
  // Stops a driver still recorded; if that fails the observer is kept alive
  // for the driver thread that may still call it.
  ~AutoSyncDriverSlot();

  // Without a driver: nothing, unless a stopped driver let go or a stop
  // undone left the slot to be refilled. With one: the driver's wake, pause
  // or resume export.
  //
  // Pauses are counted, for explicit syncs of the session running at once,
  // and may be taken before locks a hook waits for: the first asks the
  // runtime, whose pause waits for the cycle under way (observer included),
  // with the slot's lock let go, and the others wait for its answer. Each
  // pause that succeeded is undone by one resume; only the last lets the
  // driver run again, as a resume with no pause under way does. Meanwhile
  // no driver starts: a start, a refill or a policy's start waits for the
  // last resume. A failed pause is not counted. A driver a stop has taken
  // out is not asked: it is being stopped.
  Result<void> wake(std::uint64_t session);
  // `wake` for a caller that ignores its outcome (a write): nothing at all,
  // without the slot's lock, while no driver was ever recorded or a refill
  // asked for.
  void wake_after_write(std::uint64_t session) noexcept;
  Result<void> pause(std::uint64_t session);
  Result<void> resume(std::uint64_t session);

  // Starts a driver for `session` unless one is recorded.
  Result<void> start(std::uint64_t session);
  // Stops and releases the recorded driver; a failure keeps the handle so
  // that the next stop calls both again.
  Result<void> stop();

  // `stop_for_close` and `finish_stop` join the driver with the slot's lock
  // let go (the driver taken out first, put back when it cannot be stopped
  // and released), so a wake or policy install made under locks the
  // observer may wait for never waits for that join; one such stop runs at
  // a time, and `stop` waits for one under way.

  // The first step of closing the session, taken before any lock its
  // observer may wait for: stops the driver as `stop` does and keeps the
  // slot empty (start, wake, resume and a policy's start leave it so) until
  // every such step is undone by `reopen`. Counted, so that closes racing
  // each other keep it empty until the last one that failed gives up.
  Result<void> stop_for_close();
  // Undoes one `stop_for_close` of a close that did not happen; the last one
  // starts a driver again at once when the session's status wants one.
  Result<void> reopen(std::uint64_t session);

  // Stopping the driver in two steps, for a caller holding locks a hook may
  // wait for. `begin_stop`, under those locks, joins nothing but keeps any
  // driver from starting (as `stop_for_close` does) until the matching
  // `finish_stop`, called once those locks are let go, which stops and
  // releases the driver as `stop` does and undoes one `begin_stop`. The last
  // one undone brings the slot in line with the session's status as it is
  // then, so the driver follows the policy installed last; a driver that
  // cannot start then is left for the next wake. Only a failed stop fails
  // `finish_stop`, and its step is undone all the same.
  Result<void> begin_stop();
  Result<void> finish_stop(std::uint64_t session);

  // The recorded driver handle, or none; fails once a failure while the lock
  // was held has poisoned it.
  Result<std::optional<std::uint64_t>> driver() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The client calls of automatic sync over a session handle; `Session`
// forwards to them. None enters a call scope.

// Validates and installs `policy`, reads the status back and brings the
// driver in line with it: stopped when the session should not have one,
// woken when it has one, started otherwise.
Result<SyncStatus> set_sync_policy(const RuntimeApi& api, std::uint64_t session,
                                   AutoSyncDriverSlot& driver, const SyncPolicy& policy);

struct InstalledSyncPolicy {
  SyncStatus status;
  // The driver's stop is begun and waits for the caller's `finish_stop`.
  bool stop_pending = false;
};
// `set_sync_policy` for a caller holding locks a hook may wait for: a stop
// is only begun (`AutoSyncDriverSlot::begin_stop`); when `stop_pending`
// says so, the caller calls `finish_stop` once it has let those locks go.
Result<InstalledSyncPolicy> install_sync_policy(const RuntimeApi& api, std::uint64_t session,
                                               AutoSyncDriverSlot& driver,
                                               const SyncPolicy& policy);
// The scheduler's status; reads only.
Result<SyncStatus> sync_status(const RuntimeApi& api, std::uint64_t session);
// Counts `elapsed_ms` off the scheduler's delay, runs a cycle when one is
// due, and returns the status.
Result<SyncStatus> drive_sync(const RuntimeApi& api, std::uint64_t session,
                              std::uint64_t elapsed_ms);

}  // namespace tessoradb::app::integrator
