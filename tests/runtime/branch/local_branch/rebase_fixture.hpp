// Fixture of the rebase tests: a branch on base 'r' (pages 1 and 2) with
// local commits, remote revisions 'w' whose pages are named by seeds, and a
// rebase staged durably the way the preparer stages one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commit_request_fixture.hpp"
#include "local_branch_fixture.hpp"
#include "runtime/domain/wire_records/recipes.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"
#include "runtime/sync/rebase/recipe_digest.hpp"

namespace tessoradb::runtime::test_local_branch {

// The remote history holds `transaction_id` with the recipe the tests give
// it locally (`recipe`), or under another one.
inline RemoteRecipeDigest remote_recipe(std::string_view transaction_id, bool same = true) {
  const Recipe held = same ? recipe(transaction_id)
                           : *Recipe::create(std::string(transaction_id), {{"DELETE FROM t", {}}});
  return RemoteRecipeDigest{txn(transaction_id), rebase::recipe_digest(held).value()};
}

// A staged rebase from base 'r' onto 'w' whose pages are `seeds`.
inline RebaseState rebase_onto(RebaseKind kind, std::optional<Digest> sync_identifier,
                               std::vector<std::uint32_t> seeds,
                               std::vector<RemoteRecipeDigest> recipes = {},
                               std::string_view nonce = "nonce-1",
                               std::optional<Digest> previous = revision('r')) {
  std::vector<Digest> pieces;
  for (std::uint32_t seed : seeds) pieces.push_back(page_digest(seed));
  auto state = rebase::make_rebase_state(kind, std::move(sync_identifier), std::move(previous),
                                         revision('w'), 7, std::move(pieces), std::move(recipes),
                                         txn(nonce));
  EXPECT_TRUE(state.has_value());
  return std::move(state).value();
}

inline std::string queue_line(std::string_view verb, std::uint64_t sequence,
                              std::string_view transaction_id) {
  return line(verb, branch_state::replay_name(sequence, txn(transaction_id)));
}

inline std::string outbox_delete(std::uint64_t sequence, std::string_view transaction_id) {
  return line("delete", branch_state::transaction_record_name(branch_state::kOutboxPrefix, sequence,
                                                              txn(transaction_id)));
}

// "replay-done:" and the digest of the rebase, the head's sequence and id.
inline std::string done_group(const RebaseState& state, std::uint64_t sequence,
                              std::string_view transaction_id) {
  std::string preimage(state.identifier.text());
  preimage.push_back('\0');
  preimage += std::to_string(sequence);
  preimage.push_back('\0');
  preimage += transaction_id;
  return "replay-done:" + std::string(Digest::of(preimage).text());
}

inline std::vector<std::string> texts(const std::vector<TransactionId>& ids) {
  std::vector<std::string> out;
  for (const TransactionId& id : ids) out.emplace_back(id.text());
  return out;
}

// Public, so that the rows of table tests can arrange branches.
class RebaseTest : public OutboxBranchTest {
 public:
  // Claims, fetches and finishes the inbox of `state`, whose pages are
  // `seeds`, as preparation does; the journal is cleared afterwards.
  void stage(LocalBranch& branch, const RebaseState& state, std::vector<std::uint32_t> seeds) {
    std::vector<Digest> wanted;
    for (std::uint32_t seed : seeds) wanted.push_back(page_digest(seed));
    auto missing = branch.claim_rebase_piece_batch(state.identifier, wanted);
    ASSERT_TRUE(missing.has_value()) << missing.error().debug_string();
    if (!missing->empty()) {
      RebasePieceBatch batch;
      for (std::uint32_t seed : seeds) {
        if (std::find(missing->begin(), missing->end(), page_digest(seed)) != missing->end()) {
          batch.emplace(page_digest(seed), page(seed));
        }
      }
      TDB_ASSERT_OK(branch.stage_rebase_piece_batch(state.identifier, 0, std::move(batch)));
    }
    EXPECT_EQ(branch.finish_rebase_stage(state), true);
    journal_->clear();
  }

  // A conflict over the whole outbox, frozen first, staged onto pages
  // `seeds`.
  RebaseState stage_conflict(LocalBranch& branch, std::vector<std::uint32_t> seeds,
                             std::vector<RemoteRecipeDigest> recipes = {}) {
    auto frozen = branch.freeze_prefix();
    EXPECT_TRUE(frozen.has_value() && *frozen);
    const RebaseState state =
        rebase_onto(RebaseKind::Conflict, (*frozen)->identifier, seeds, std::move(recipes));
    stage(branch, state, seeds);
    return state;
  }
  RebaseState stage_resync(LocalBranch& branch, std::vector<std::uint32_t> seeds,
                           std::vector<RemoteRecipeDigest> recipes = {}) {
    const RebaseState state =
        rebase_onto(RebaseKind::Resync, std::nullopt, seeds, std::move(recipes));
    stage(branch, state, seeds);
    return state;
  }

  // Replays the queue head `k` (a commit writing page k + 20) and completes
  // it.
  static void replay_and_complete(LocalBranch& branch, std::string_view transaction_id,
                                  std::uint32_t seed) {
    EXPECT_EQ(branch.append_commit(request(transaction_id, 2, {{0, seed}})), true);
    auto done = branch.complete_replay_commit();
    ASSERT_TRUE(done.has_value()) << done.error().debug_string();
    EXPECT_EQ(done->text(), transaction_id);
  }
};

}  // namespace tessoradb::runtime::test_local_branch
