// Beginning a staged rebase: the remote revision becomes the base, the
// outbox, the frozen job and the capture auxiliaries go, and what the remote
// history lacks is queued for replay, all in one group.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/local_branch_internals.hpp"
#include "runtime/domain/wire_records/recipes.hpp"
#include "runtime/sync/rebase/replay_queue.hpp"

namespace tessoradb::runtime {
namespace {

// "rebase-begin:" + the rebase identifier + ":" + the operation number. The
// clock does not advance, so a retry of the same begin presents the same
// group; the number keeps a later rebase onto the same state apart.
std::string begin_group_id(const RebaseState& state, std::uint64_t next_operation) {
  std::string group = "rebase-begin:";
  group.append(state.identifier.text());
  group.push_back(':');
  group.append(std::to_string(next_operation));
  return group;
}

}  // namespace

Result<LocalBranch::BegunRebase> LocalBranch::begin_rebase(const RebaseState& state) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  // The staged state was checked when it was staged or loaded; hashing its
  // identity again, thousands of recipes of it, would only lengthen the
  // time the session is held for the switch.
  const bool staged = rebase_state_ && *rebase_state_ == state;
  if (!staged) {
    if (auto valid = rebase::validate_rebase_state(state); !valid) {
      return std::unexpected(local_branch::contract_wire(valid.error()));
    }
  }
  if (prepared_commit_) {
    return fail(ErrorKind::ContractViolation, "a prepared transaction blocks rebase");
  }
  if (!rebase_state_ || *rebase_state_ != state || rebase_state_->phase != RebasePhase::Staged) {
    return fail(ErrorKind::ContractViolation, "rebase transition requires its staged inbox");
  }
  if (state.kind == RebaseKind::Conflict &&
      (!frozen_prefix_ || !state.sync_identifier ||
       *state.sync_identifier != frozen_prefix_->identifier)) {
    return fail(ErrorKind::ContractViolation, "rebase transition lost its frozen sync job");
  }

  // The queue keeps the recipes the outbox records hold.
  auto pending = outbox_.with_recipes(*storage_, outbox_.size());
  if (!pending) return std::unexpected(std::move(pending.error()));
  auto classified = rebase::classify_replay_queue(*pending, state.remote_recipes);
  if (!classified) return std::unexpected(std::move(classified.error()));
  // The queue's ids name its records and are what the caller gets back, so
  // they are taken now: a bad one refuses the rebase rather than failing a
  // rebase that has already begun.
  auto replay_ids = local_branch::replay_transaction_ids(classified->replay);
  if (!replay_ids) return std::unexpected(std::move(replay_ids.error()));

  std::vector<LocalOperation> operations;
  operations.push_back(LocalOperation::put(
      branch_state::name(branch_state::kBaseName),
      branch_state::base_bytes(state.remote_revision, state.remote_piece_digests)));
  for (const LocalCommit& commit : *pending) {
    operations.push_back(LocalOperation::remove(branch_state::outbox_name(commit)));
  }
  operations.push_back(LocalOperation::remove(branch_state::name(branch_state::kFrozenPrefixName)));
  for (const LocalName& auxiliary : writer_.auxiliary_names()) {
    operations.push_back(LocalOperation::remove(auxiliary));
  }
  // The local versions the dropped outbox and frozen job named go in the
  // same group unless the remote image names them too: replay re-executes
  // recipes over the remote image and reads none of them. Those the WAL
  // still serves stay until the log lets them go.
  const std::vector<Digest> released =
      protection_.released_by_rebase(protection_sources(), state, pieces_);
  for (const Digest& digest : released) {
    operations.push_back(LocalOperation::remove(branch_state::piece_name(digest)));
  }

  std::optional<RebaseState> replaying;
  if (classified->replay.empty()) {
    operations.push_back(
        LocalOperation::remove(branch_state::name(branch_state::kRebaseStateName)));
  } else {
    // The phase is no part of the identity, which encoding checks again.
    RebaseState next = state;
    next.phase = RebasePhase::Replaying;
    for (std::size_t i = 0; i < classified->replay.size(); ++i) {
      const ReplayItem& item = classified->replay[i];
      const Recipe recipes[] = {item.recipe};
      auto record = wire_records::encode_recipes(recipes);
      if (!record) return std::unexpected(local_branch::internal_wire(record.error()));
      operations.push_back(LocalOperation::put(
          branch_state::replay_name(item.sequence, (*replay_ids)[i]), std::move(*record)));
    }
    auto record = rebase::encode_rebase_state(next);
    if (!record) return std::unexpected(local_branch::internal_wire(record.error()));
    operations.push_back(LocalOperation::put(branch_state::name(branch_state::kRebaseStateName),
                                             std::move(*record)));
    replaying = std::move(next);
  }

  auto applied = commit_group(begin_group_id(state, clock_.next_operation), operations);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) {
    return fail(ErrorKind::Integrity, "rebase transition receipt has no visible state");
  }

  pieces_.forget(released);
  base_revision_ = state.remote_revision;
  base_piece_digests_ = std::make_shared<const std::vector<Digest>>(state.remote_piece_digests);
  outbox_.clear();
  manifest_ = ManifestState(*base_piece_digests_);
  protection_.rebuild_live(base_piece_digests_, manifest_);
  prepared_commit_.reset();
  frozen_prefix_.reset();
  rebase_state_ = std::move(replaying);
  replay_queue_ = std::move(classified->replay);
  inbox_.clear();
  refresh_protected();
  return BegunRebase{std::move(*replay_ids), std::move(classified->already_published)};
}

Result<std::optional<RebaseState>> LocalBranch::rebase_state() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return rebase_state_;
}

Result<std::vector<ReplayItem>> LocalBranch::replay_queue() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return replay_queue_;
}

Result<std::optional<ReplayItem>> LocalBranch::replay_head() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (replay_queue_.empty()) return std::nullopt;
  return replay_queue_.front();
}

}  // namespace tessoradb::runtime
