// Automatic-sync drivers: one background thread per session that calls the
// session's drive export whenever the delay the scheduler reported has
// passed or the host wakes it, and that the host can pause, resume, wake,
// observe, stop and release. Drivers have their own registry and handle
// counter (handles start at 1 and are never reused).
//
// Locks, in order: the driver registry, a driver's stop lock, its control
// lock, its worker slot. Start holds the registry across the spawn; stop
// never holds it while it joins; release checks under the stop and control
// locks alone (only trying the stop lock, which a stop holds across its
// join) and removes under the registry lock afterwards. A wake reads the
// session's scheduler (the session registry, then its automatic-sync lock)
// with none of the driver's locks held.
//
// The worker calls the drive export and the observer on its own thread.
// Pause and stop from that thread would wait for the worker itself, so they
// refuse there.
#pragma once

#include <cstdint>

#include "runtime/domain/error.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

// Checks the session's automatic-sync status (automatic, bound, open) and
// that no other registered driver drives it, then starts the worker.
runtime::Result<std::uint64_t> start_auto_sync_driver(std::uint64_t session,
                                                      TessoraDbAutoSyncObserverV1 observer,
                                                      void* observer_context);

// Returns once no drive call is running; none starts until resume or stop.
runtime::Result<void> pause_auto_sync_driver(std::uint64_t driver);
runtime::Result<void> resume_auto_sync_driver(std::uint64_t driver);
// A step at once, unless one is wanted or running already (folded into it),
// or the session's scheduler armed a cycle not yet due (the worker then
// waits for that cycle's time, with no step).
runtime::Result<void> wake_auto_sync_driver(std::uint64_t driver);
// Stops the worker and joins it; a stopped or failed driver succeeds.
runtime::Result<void> stop_auto_sync_driver(std::uint64_t driver);
// Forgets a driver whose worker a stop joined.
runtime::Result<void> release_auto_sync_driver(std::uint64_t driver);
// The record; a failure's message in a new runtime buffer.
runtime::Result<TessoraDbAutoSyncDriverStatusV1> auto_sync_driver_status(std::uint64_t driver);

}  // namespace tessoradb::interface
