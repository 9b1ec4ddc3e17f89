// The session runtime's ports over a runtime the caller holds, in the slot
// or by a lease, for one call: they borrow it and never keep it, so the
// holder stays the one who decides when it goes back.
#pragma once

#include <memory>

#include "runtime/session/session_connect.hpp"
#include "runtime/session/session_sync_port.hpp"

namespace tessoradb::interface {

// A non-owning pointer to `held`.
inline std::shared_ptr<runtime::SqliteSession> borrowed_runtime(runtime::SqliteSession& held) {
  return std::shared_ptr<runtime::SqliteSession>(std::shared_ptr<void>(), &held);
}

inline runtime::SessionSyncPort<runtime::SqliteSessionState> borrowed_sync_port(
    runtime::SqliteSession& held) {
  return runtime::SessionSyncPort<runtime::SqliteSessionState>(borrowed_runtime(held));
}

}  // namespace tessoradb::interface
