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
  return state_.branch().read([](const LocalBranch& branch) { return branch.replay_head(); });
}

Result<bool> SessionReplayPort::has_pending_transaction(const TransactionId& transaction_id) {
  return state_.branch().read([&transaction_id](const LocalBranch& branch) {
    return branch.has_pending_transaction(transaction_id);
  });
}

Result<TransactionId> SessionReplayPort::complete_replay_commit() {
  auto completed = state_.branch().call([this](LocalBranch& branch) -> Result<TransactionId> {
    auto done = branch.complete_replay_commit(LocalBranch::GroupFlush::Deferred);
    if (done) unflushed_ = FlushTicket::later(std::move(unflushed_), branch.flush_ticket());
    return done;
  });
  if (!completed) return completed;
  if (auto flushed = completed_unflushed(); !flushed) return std::unexpected(flushed.error());
  return completed;
}

Result<TransactionId> SessionReplayPort::satisfy_replay_without_commit() {
  auto completed = state_.branch().call([this](LocalBranch& branch) -> Result<TransactionId> {
    auto done = branch.satisfy_replay_without_commit(LocalBranch::GroupFlush::Deferred);
    if (done) unflushed_ = FlushTicket::later(std::move(unflushed_), branch.flush_ticket());
    return done;
  });
  if (!completed) return completed;
  if (auto flushed = completed_unflushed(); !flushed) return std::unexpected(flushed.error());
  return completed;
}

Result<void> SessionReplayPort::completed_unflushed() {
  if (++completions_since_flush_ < kReplaysPerFlush) return {};
  return flush();
}

Result<void> SessionReplayPort::flush() {
  completions_since_flush_ = 0;
  return std::exchange(unflushed_, FlushTicket()).wait();
}

Result<QuarantineRecord> SessionReplayPort::quarantine_replay(
    std::optional<std::int32_t> error_code, std::string error_name, std::string error_message) {
  return state_.branch().call([&](LocalBranch& branch) {
    return branch.quarantine_replay(std::move(error_name), std::move(error_message), error_code);
  });
}

}  // namespace tessoradb::runtime
