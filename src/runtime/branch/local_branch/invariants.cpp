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
  outbox_.assert_invariants(clock_.next_commit);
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
  inbox_.assert_invariants();

  writer_.assert_invariants();
  pieces_.assert_invariants();
  protection_.assert_invariants();
  quarantines_.assert_invariants();
  assert(quarantines_.records().size() <= quarantines_.diagnostic_limit());
}
#endif

}  // namespace tessoradb::runtime
