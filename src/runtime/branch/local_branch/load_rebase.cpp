// Open-time loading of the rebase state and its replay queue. Only the
// combinations a rebase passes through are accepted: a staged state over
// the base it started from, or a replaying one over the remote base it
// installed with a non-empty queue; never a queue without its state.
#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/open.hpp"
#include "runtime/domain/wire_records/recipes.hpp"

namespace tessoradb::runtime {
namespace {

using local_branch::integrity;
using local_branch::integrity_record;
using local_branch::integrity_wire;

const LocalPrefix& queue_prefix() {
  static const LocalPrefix prefix = LocalPrefix::parse(branch_state::kReplayPrefix).value();
  return prefix;
}

// The queue records, checked one by one, in sequence then id order.
// Queued transactions came from outbox commits the clock had already
// counted past, so every sequence lies below `next_commit`.
Result<std::vector<ReplayItem>> load_queue(LocalStorage& storage, std::span<const LocalName> names,
                                           std::uint64_t next_commit) {
  std::vector<ReplayItem> items;
  std::set<std::string, std::less<>> transaction_ids;
  std::set<std::uint64_t> sequences;
  for (const LocalName& name : names) {
    auto parts = branch_state::parse_replay_name(name.text());
    if (!parts) return std::unexpected(integrity_wire(parts.error()));
    auto bytes = storage.read(name);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto recipes = wire_records::decode_recipes(*bytes);
    if (!recipes) return std::unexpected(integrity_record(name.text(), recipes.error()));
    if (recipes->size() != 1 || recipes->front().transaction_id() != parts->transaction_id.text()) {
      return std::unexpected(integrity("replay queue name disagrees with its recipe"));
    }
    if (!transaction_ids.insert(std::string(parts->transaction_id.text())).second) {
      return std::unexpected(integrity("replay queue repeats a transaction ID"));
    }
    if (!sequences.insert(parts->sequence).second) {
      return std::unexpected(integrity("replay queue repeats a sequence"));
    }
    if (branch_state::replay_name(parts->sequence, parts->transaction_id) != name) {
      return std::unexpected(integrity("replay queue name is not canonical"));
    }
    if (parts->sequence >= next_commit) {
      return fail(ErrorKind::Integrity, "{}: replay sequence {} is not below {} next_commit {}",
                  name.text(), parts->sequence, branch_state::kClockName, next_commit);
    }
    items.push_back(ReplayItem{std::move(recipes->front()), parts->sequence});
  }
  std::sort(items.begin(), items.end(), [](const ReplayItem& a, const ReplayItem& b) {
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    return a.recipe.transaction_id() < b.recipe.transaction_id();
  });
  return items;
}

// A quarantine writes the tombstone and takes the item off the queue in one
// group, so a queued transaction never has one. A store that holds both
// (damaged by hand or by an older fault) could neither append the replay
// nor quarantine it again: no open can make progress from it.
Result<void> check_queue_against_tombstones(std::span<const ReplayItem> queue,
                                            const local_branch::QuarantineLedger& quarantines) {
  for (const ReplayItem& item : queue) {
    const auto tombstone = quarantines.tombstones().find(item.recipe.transaction_id());
    if (tombstone == quarantines.tombstones().end()) continue;
    return fail(ErrorKind::Integrity, "{}: queued transaction has quarantine tombstone {}",
                branch_state::replay_name(item.sequence, tombstone->second.transaction_id).text(),
                branch_state::quarantine_tombstone_name(tombstone->second).text());
  }
  return {};
}

}  // namespace

// The rebase state and its replay queue, checked against each other and
// against the base, clock, outbox, frozen prefix and resident pieces
// loaded before.
Result<void> LocalBranch::Opening::load_rebase() {
  branch_.rebase_state_.reset();
  branch_.replay_queue_.clear();

  auto state_bytes = branch_.storage_->read(branch_state::name(branch_state::kRebaseStateName));
  if (!state_bytes) {
    if (state_bytes.error().kind() != ErrorKind::Missing) {
      return std::unexpected(std::move(state_bytes.error()));
    }
    auto names = branch_.storage_->list(queue_prefix());
    if (!names) return std::unexpected(std::move(names.error()));
    if (!names->empty())
      return std::unexpected(integrity("replay queue exists without rebase state"));
    return {};
  }
  auto state = rebase::decode_rebase_state(*state_bytes);
  if (!state) {
    return std::unexpected(integrity_record(branch_state::kRebaseStateName, state.error()));
  }

  auto names = branch_.storage_->list(queue_prefix());
  if (!names) return std::unexpected(std::move(names.error()));
  auto items = load_queue(*branch_.storage_, *names, branch_.clock_.next_commit);
  if (!items) return std::unexpected(std::move(items.error()));

  for (const Digest& digest : state->remote_piece_digests) {
    if (!branch_.pieces_.contains(digest)) {
      return std::unexpected(integrity("rebase inbox is missing a remote piece"));
    }
  }
  if (state->phase == RebasePhase::Replaying) {
    const bool installed =
        !branch_.frozen_prefix_ && branch_.base_revision_ == state->remote_revision &&
        *branch_.base_piece_digests_ == state->remote_piece_digests && !items->empty();
    if (!installed)
      return std::unexpected(integrity("active rebase disagrees with the installed base"));
  } else {
    const bool answers_job =
        state->kind == RebaseKind::Resync ||
        (branch_.frozen_prefix_ && branch_.frozen_prefix_->identifier == state->sync_identifier);
    if (!answers_job || state->previous_base != branch_.base_revision_ || !items->empty()) {
      return std::unexpected(integrity("staged rebase disagrees with the local branch"));
    }
  }

  if (auto fits = check_queue_against_outbox(*items); !fits) return fits;
  if (auto fits = check_queue_against_tombstones(*items, branch_.quarantines_); !fits) return fits;

  branch_.rebase_state_ = std::move(*state);
  branch_.replay_queue_ = std::move(*items);
  return {};
}

// An outbox commit of a queued transaction must be the head's, with the
// head's recipe: anything else could never complete.
Result<void> LocalBranch::Opening::check_queue_against_outbox(
    std::span<const ReplayItem> queue) const {
  // Only the head may have committed its replay, and only as queued: any
  // other commit of a queued transaction could never be completed.
  if (queue.empty() || branch_.outbox_.empty()) return {};
  std::map<std::string_view, std::size_t> positions;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    positions.emplace(queue[i].recipe.transaction_id(), i);
  }
  for (std::size_t position = 0; position < branch_.outbox_.size(); ++position) {
    const local_branch::PendingCommit commit = branch_.outbox_[position];
    const auto queued = positions.find(commit.transaction_id().text());
    if (queued == positions.end()) continue;
    if (queued->second != 0) {
      return fail(ErrorKind::Integrity,
                  "{}: outbox commit of a queued transaction that is not the replay head",
                  commit.record_name().text());
    }
    auto stored = branch_.outbox_.with_recipe(*branch_.storage_, position);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stored->recipe() != queue.front().recipe) {
      return fail(ErrorKind::Integrity, "{}: outbox commit differs from its queued recipe",
                  commit.record_name().text());
    }
  }
  return {};
}

}  // namespace tessoradb::runtime
