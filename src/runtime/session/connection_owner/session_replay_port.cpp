// The replay port's branch side: answers read from, and changes made
// through, the session's database owner.
#include "runtime/session/connection_owner/session_replay_port.hpp"

#include <optional>
#include <utility>

#include "runtime/session/connection_owner/sqlite_session_state.hpp"

namespace tessoradb::runtime {

// Puts the replay runner's questions and changes to the branch as jobs on the session's database
// owner. A completion leaves the answers about the next head in `ahead_`; the later questions use
// these up first and run a job of their own only when nothing is there. Completions also keep
// their newest flush ticket in `unflushed_`, which `flush()` waits for, so a run has to end with
// `flush()` to cover a group that is not full.
Result<std::optional<RebaseState>> SessionReplayPort::rebase_state() {
  ahead_ = {};
  return state_.branch().read([](const LocalBranch& branch) { return branch.rebase_state(); });
}

namespace {

std::optional<ReplayTarget> target_of(const std::optional<RebaseState>& state) {
  if (!state) return std::nullopt;
  return ReplayTarget{state->phase, state->remote_revision};
}

}  // namespace

Result<std::optional<ReplayTarget>> SessionReplayPort::replay_target() {
  // The outer optional tells whether anything was read ahead, the inner one whether a rebase
  // exists: a stored empty target is a real answer and saves the job.
  if (ahead_.target) return *std::exchange(ahead_.target, std::nullopt);
  return state_.branch().read([](const LocalBranch& branch) -> Result<std::optional<ReplayTarget>> {
    auto state = branch.rebase_state();
    if (!state) return std::unexpected(std::move(state.error()));
    return target_of(*state);
  });
}

Result<std::optional<ReplayItem>> SessionReplayPort::next_replay() {
  if (ahead_.head) return std::move(*std::exchange(ahead_.head, std::nullopt));
  return state_.branch().read([](const LocalBranch& branch) { return branch.replay_head(); });
}

Result<bool> SessionReplayPort::has_pending_transaction(const TransactionId& transaction_id) {
  // Answered ahead only for the head it was read for, and only once: the
  // runner asks again after the head's execution, which must see the
  // outbox as that left it.
  std::optional<bool> ahead = std::exchange(ahead_.head_pending, std::nullopt);
  // A question about another transaction uses the answer up too, so a later one about the head
  // goes to the branch.
  const bool head_asked = ahead_.head_id && *ahead_.head_id == transaction_id;
  ahead_.head_id.reset();
  if (ahead && head_asked) return *ahead;
  return state_.branch().read([&transaction_id](const LocalBranch& branch) {
    return branch.has_pending_transaction(transaction_id);
  });
}

template <class Remove>
Result<TransactionId> SessionReplayPort::complete_head(Remove remove) {
  ahead_ = {};
  Lookahead ahead;
  auto completed = state_.branch().call([&](LocalBranch& branch) -> Result<TransactionId> {
    auto done = remove(branch);
    if (!done) return done;
    // Taken before the reads below, so that a completion whose lookahead fails is still covered by
    // the next flush.
    unflushed_ = FlushTicket::later(std::move(unflushed_), branch.flush_ticket());
    // Read in the same job; a failure here only means the runner asks.
    auto state = branch.rebase_state();
    auto head = branch.replay_head();
    if (!state || !head) return done;
    ahead.target = target_of(*state);
    if (*head) {
      // Without a valid id or a pending answer, target and head are still handed on, and
      // `has_pending_transaction` runs its own job.
      auto id = TransactionId::parse((**head).recipe.transaction_id());
      if (id) {
        auto pending = branch.has_pending_transaction(*id);
        if (pending) {
          ahead.head_pending = *pending;
          ahead.head_id = std::move(*id);
        }
      }
    }
    // Moved last, since the id above is parsed from this item's recipe.
    ahead.head = std::move(*head);
    return done;
  });
  if (!completed) return completed;
  ahead_ = std::move(ahead);
  if (auto flushed = completed_unflushed(); !flushed) return std::unexpected(flushed.error());
  return completed;
}

Result<TransactionId> SessionReplayPort::complete_replay_commit() {
  return complete_head([](LocalBranch& branch) {
    return branch.complete_replay_commit(LocalBranch::GroupFlush::Deferred);
  });
}

Result<TransactionId> SessionReplayPort::satisfy_replay_without_commit() {
  return complete_head([](LocalBranch& branch) {
    return branch.satisfy_replay_without_commit(LocalBranch::GroupFlush::Deferred);
  });
}

Result<void> SessionReplayPort::completed_unflushed() {
  // With 256 per flush, completions 1 to 255 return at once and the 256th waits.
  if (++completions_since_flush_ < kReplaysPerFlush) return {};
  return flush();
}

Result<void> SessionReplayPort::flush() {
  // Count and ticket are reset before the wait's result is known, so a failed flush also starts a
  // new group.
  completions_since_flush_ = 0;
  return std::exchange(unflushed_, FlushTicket()).wait();
}

Result<QuarantineRecord> SessionReplayPort::quarantine_replay(
    std::optional<std::int32_t> error_code, std::string error_name, std::string error_message) {
  // Dropped even when the quarantine fails, so the next questions read the branch afresh.
  ahead_ = {};
  return state_.branch().call([&](LocalBranch& branch) {
    return branch.quarantine_replay(std::move(error_name), std::move(error_message), error_code);
  });
}

}  // namespace tessoradb::runtime
