// The sync port over a runtime the caller holds, in the slot or by a lease,
// for one call: it borrows the runtime and never keeps it, so the holder
// stays the one who decides when it goes back.
#pragma once

#include "interface/sessions.hpp"
#include "runtime/session/session_connect.hpp"
#include "runtime/session/session_sync_port.hpp"

namespace tessoradb::interface {

inline runtime::SessionSyncPort<runtime::SqliteSessionState> borrowed_sync_port(
    runtime::SqliteSession& held) {
  return runtime::SessionSyncPort<runtime::SqliteSessionState>(borrow_runtime(held));
}

}  // namespace tessoradb::interface
