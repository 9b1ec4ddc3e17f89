// What most of a connection's operations check first.
#include "runtime/session/connection_owner/sqlite_session_state.hpp"

namespace tessoradb::runtime {

Result<void> SqliteSessionState::require_prefetch_healthy() const {
  if (prefetch_ambiguous_) {
    return fail(ErrorKind::StorageUnavailable,
                "ambiguous local prefetch installation requires close and reopen");
  }
  return {};
}

Result<SqliteConnection*> SqliteSessionState::require_connection() {
  if (!connection_) return fail(ErrorKind::ContractViolation, "SQLite is not attached");
  return &*connection_;
}

}  // namespace tessoradb::runtime
