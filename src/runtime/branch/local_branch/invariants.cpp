// The branch's invariants, checked together in debug builds. Each one is
// stated on the field it constrains in local_branch.hpp.
#include <algorithm>
#include <cassert>
#include <set>

#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"

namespace tessoradb::runtime {

#ifndef NDEBUG
void LocalBranch::assert_invariants() const {
  // The outbox: contiguous ascending sequences ending just below the clock,
  // each transaction once.
  std::set<TransactionId> transactions;
  for (std::size_t i = 0; i < outbox_.size(); ++i) {
    assert(i == 0 || outbox_[i].sequence() == outbox_[i - 1].sequence() + 1);
    assert(transactions.insert(outbox_[i].transaction_id()).second);
  }
  assert(outbox_.empty() || outbox_.back().sequence() + 1 == clock_.next_commit);
  // The index names exactly the outbox's commits, with their sequences.
  assert(outbox_sequences_.size() == outbox_.size());
  for (const LocalCommit& commit : outbox_) {
    const auto indexed = outbox_sequences_.find(commit.transaction_id().text());
    assert(indexed == commit.sequence());
    (void)indexed;
  }
  // Both ends of the record names: a name out of step shows there.
  // The outbox records hold the recipes.
  assert(std::ranges::none_of(outbox_, &LocalCommit::holds_recipe));
  assert(!prepared_commit_ || prepared_commit_->sequence() == clock_.next_commit);

  // A frozen prefix is the first commits of the outbox, on the branch's base.
  if (frozen_prefix_) {
    const PrefixSnapshot& snapshot = frozen_prefix_->snapshot;
    assert(snapshot.base_revision == base_revision_);
    assert(snapshot.commits.size() <= outbox_.size());
    for (std::size_t i = 0; i < snapshot.commits.size() && i < outbox_.size(); ++i) {
      assert(snapshot.commits[i].transaction_id() == outbox_[i].transaction_id());
    }
  }

  // The replay queue is in sequence order. (That it belongs to a replaying
  // rebase is checked by open and by every guard; tests set up the other
  // states through the test peer to exercise those guards.)
  for (std::size_t i = 1; i < replay_queue_.size(); ++i) {
    assert(replay_queue_[i - 1].sequence < replay_queue_[i].sequence);
  }
  // Staged pieces belong to a memory inbox.
  assert(staged_inbox_ || staged_pieces_.empty());

  for (const LocalName& name : auxiliary_names_) {
    assert(branch_state::is_auxiliary_name(name.text()));
    (void)name;
  }
  pieces_.assert_invariants();
  protected_piece_digests_.assert_invariants();
  quarantines_.assert_invariants();
  assert(quarantines_.records().size() <= quarantines_.diagnostic_limit());
}
#endif

}  // namespace tessoradb::runtime
