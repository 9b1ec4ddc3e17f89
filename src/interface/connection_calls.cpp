#include "interface/connection_calls.hpp"

#include "interface/auto_sync/drive.hpp"

namespace tessoradb::interface {

runtime::Result<ConnectionTarget> resolve_connection(std::uint64_t handle) {
  auto connection = connections().lookup(handle);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto session = lookup_session((*connection)->session);
  if (!session) return std::unexpected(std::move(session.error()));
  return ConnectionTarget{std::move(*connection), std::move(*session)};
}

void report_local_commit(AbiSession& session) noexcept {
  if (testing_hooks::before_commit_report != nullptr) testing_hooks::before_commit_report();
  // The commit is durable whatever happens here: failing the call would
  // make a host run it again.
  (void)notify_auto_sync_commit(session);
  pace_local_commit(session);
}

}  // namespace tessoradb::interface
