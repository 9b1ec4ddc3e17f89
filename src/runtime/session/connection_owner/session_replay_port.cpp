// The replay port's branch side: answers read from, and changes made
// through, the session's database owner.
#include "runtime/session/connection_owner/session_replay_port.hpp"

#include <utility>

#include "runtime/session/connection_owner/sqlite_session_state.hpp"

namespace tessoradb::runtime {

Result<std::optional<RebaseState>> SessionReplayPort::rebase_state() {
  return state_.branch().read([](const LocalBranch& branch) { return branch.rebase_state(); });
}

Result<std::optional<ReplayItem>> SessionReplayPort::next_replay() {
  return state_.branch().read([](const LocalBranch& branch) -> Result<std::optional<ReplayItem>> {
    auto queue = branch.replay_queue();
    if (!queue) return std::unexpected(std::move(queue.error()));
    if (queue->empty()) return std::nullopt;
    return queue->front();
  });
}

Result<bool> SessionReplayPort::has_pending_transaction(const TransactionId& transaction_id) {
  return state_.branch().read([&transaction_id](const LocalBranch& branch) {
    return branch.has_pending_transaction(transaction_id);
  });
}

Result<TransactionId> SessionReplayPort::complete_replay_commit() {
  return state_.branch().call([](LocalBranch& branch) {
    return branch.complete_replay_commit();
  });
}

Result<TransactionId> SessionReplayPort::satisfy_replay_without_commit() {
  return state_.branch().call([](LocalBranch& branch) {
    return branch.satisfy_replay_without_commit();
  });
}

Result<QuarantineRecord> SessionReplayPort::quarantine_replay(
    std::optional<std::int32_t> error_code, std::string error_name, std::string error_message) {
  return state_.branch().call([&](LocalBranch& branch) {
    return branch.quarantine_replay(std::move(error_name), std::move(error_message), error_code);
  });
}

}  // namespace tessoradb::runtime
