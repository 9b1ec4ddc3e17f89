// What most of a connection's operations check first.
#include "runtime/session/connection_owner/sqlite_session_state.hpp"
#include "runtime/session/session_errors.hpp"

namespace tessoradb::runtime {

Result<void> SqliteSessionState::require_prefetch_healthy() const {
  if (prefetch_ambiguous_) return std::unexpected(session::prefetch_ambiguous());
  return {};
}

Result<SqliteConnection*> SqliteSessionState::require_connection() {
  if (!connection_) return std::unexpected(session::not_attached());
  return &*connection_;
}

}  // namespace tessoradb::runtime
