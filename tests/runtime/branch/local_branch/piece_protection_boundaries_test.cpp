// Round boundaries: the page versions of the image at every interval of
// sequences stay while commits pile up, so that a backlog freezes and
// publishes a bounded round at a time; they are recomputed at open from
// what is stored, and give way to the budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "rebase_fixture.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

// Commits "t" k rewrite page k % 2 with seed k + 10, so every version but
// the last of each page is superseded two commits later.
constexpr std::uint64_t kRound = 4;

BranchOpenOptions round_options(std::uint64_t round = kRound, std::uint64_t budget = 64) {
  BranchOpenOptions opts = options(budget);
  opts.publication_round_commits = round;
  return opts;
}

class RoundBoundaries : public RebaseTest {
 protected:
  std::unique_ptr<LocalBranch> backlog(std::uint32_t commits, std::uint64_t round = kRound,
                                       std::uint64_t budget = 64) {
    seeder().branch(revision('r'), page_digests({1, 2}), 0, 0, {}, {});
    auto branch = open_ok(round_options(round, budget));
    for (std::uint32_t k = 0; k < commits; ++k) append(*branch, k);
    journal_->clear();
    return branch;
  }
  std::set<std::string> piece_names() {
    std::set<std::string> names;
    for (const auto& [record, bytes] : store_contents()) {
      if (record.starts_with(branch_state::kPiecePrefix)) names.insert(record);
    }
    return names;
  }
  // Freezes the next round and acknowledges it as `published`; its commit
  // count and image.
  std::pair<std::size_t, std::vector<Digest>> publish_round(LocalBranch& branch, char published) {
    const SharedFrozenPrefix frozen = ok(branch.freeze_prefix());
    EXPECT_NE(frozen, nullptr);
    if (frozen == nullptr) return {};
    EXPECT_EQ(branch.acknowledge_frozen_prefix(*frozen, revision(published)), true);
    return {frozen->snapshot.commits.size(), frozen->snapshot.piece_digests};
  }
};

TEST_F(RoundBoundaries, ABacklogFreezesRoundByRoundAtTheKeptBoundaries) {
  auto branch = backlog(11);
  // The images after t3 and t7 are whole; versions between them are not.
  for (const std::uint32_t seed : {12u, 13u, 16u, 17u}) {
    EXPECT_TRUE(piece_stored(page_digest(seed))) << seed;
  }
  for (const std::uint32_t seed : {10u, 11u, 14u, 15u}) {
    EXPECT_FALSE(piece_stored(page_digest(seed))) << seed;
  }
  const auto live = *ok(branch->current_piece_digests());

  EXPECT_EQ(publish_round(*branch, 'p'), std::make_pair(std::size_t{4}, page_digests({12, 13})));
  EXPECT_EQ(ok(branch->pending_commit_count()), 7u);
  EXPECT_EQ(publish_round(*branch, 'q'), std::make_pair(std::size_t{4}, page_digests({16, 17})));
  // Three commits are within a round: the rest goes whole.
  EXPECT_EQ(publish_round(*branch, 's'), std::make_pair(std::size_t{3}, page_digests({20, 19})));
  EXPECT_EQ(ok(branch->pending_commit_count()), 0u);
  EXPECT_EQ(*ok(branch->current_piece_digests()), live);
  // Each passed boundary let go of what only it kept.
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)), std::set<Digest>{});
  for (const std::uint32_t seed : {12u, 13u, 16u, 17u}) {
    EXPECT_FALSE(piece_stored(page_digest(seed))) << seed;
  }
}

TEST_F(RoundBoundaries, ACountAskedForAndABacklogWithinARoundAreFrozenAsBefore) {
  struct Row {
    std::uint32_t commits;
    std::optional<std::uint64_t> count;
    std::size_t frozen;
  };
  for (const Row& row : {Row{4, std::nullopt, 4}, Row{5, std::nullopt, 4},
                         Row{9, std::nullopt, 4}, Row{9, 8, 8}, Row{9, 9, 9}, Row{3, 3, 3}}) {
    SCOPED_TRACE(std::to_string(row.commits) + " commits");
    store_ = std::make_shared<MemoryLocalStorage>();
    auto branch = backlog(row.commits);
    const SharedFrozenPrefix frozen = ok(branch->freeze_prefix(row.count));
    ASSERT_NE(frozen, nullptr);
    EXPECT_EQ(frozen->snapshot.commits.size(), row.frozen);
  }
  // Without boundaries, a shorter prefix still ends at released versions.
  store_ = std::make_shared<MemoryLocalStorage>();
  auto branch = backlog(9, 0);
  TDB_ASSERT_ERROR(branch->freeze_prefix(4), ErrorKind::ContractViolation,
                   "a prefix of 4 commits ends at page versions later commits released");
  EXPECT_EQ(ok(branch->freeze_prefix())->snapshot.commits.size(), 9u);
}

TEST_F(RoundBoundaries, AnOpenFindsTheBoundariesAgainFromWhatIsStored) {
  auto branch = backlog(11);
  const std::set<std::string> pieces = piece_names();
  ASSERT_TRUE(branch->close());
  branch = open_ok(round_options());
  EXPECT_EQ(piece_names(), pieces) << "the open keeps the boundaries' versions";
  EXPECT_EQ(publish_round(*branch, 'p').first, 4u);
  ASSERT_TRUE(branch->close());
  branch = open_ok(round_options());
  EXPECT_EQ(publish_round(*branch, 'q'), std::make_pair(std::size_t{4}, page_digests({16, 17})));
}

// A build that keeps no boundaries releases their versions at its open; a
// build that keeps them then finds every boundary of that backlog broken.
// The backlog goes whole up to the first boundary made since.
TEST_F(RoundBoundaries, ABacklogWrittenWithoutBoundariesGoesWholeUpToTheFirstNewOne) {
  auto branch = backlog(11);
  ASSERT_TRUE(branch->close());
  branch = open_ok(round_options(0));
  EXPECT_FALSE(piece_stored(page_digest(12)));
  ASSERT_TRUE(branch->close());

  branch = open_ok(round_options());
  // The next commit finishes the boundary at 12.
  for (std::uint32_t k = 11; k < 14; ++k) append(*branch, k);
  EXPECT_EQ(publish_round(*branch, 'p'), std::make_pair(std::size_t{12}, page_digests({20, 21})));
  EXPECT_EQ(publish_round(*branch, 'q').first, 2u);
  EXPECT_EQ(ok(branch->pending_commit_count()), 0u);
}

// Boundaries are a convenience: they never keep a commit out of the budget,
// in memory or at open.
TEST_F(RoundBoundaries, BoundariesGiveWayToTheBudget) {
  // Two live pieces, two more per boundary: the second boundary passes 5.
  auto branch = backlog(11, kRound, 5);
  EXPECT_EQ(ok(branch->pending_commit_count()), 11u);
  EXPECT_LE(ok(Peer::protected_piece_digests(*branch)).size(), 5u);
  ASSERT_TRUE(branch->close());

  store_ = std::make_shared<MemoryLocalStorage>();
  branch = backlog(11);
  ASSERT_TRUE(branch->close());
  branch = open_ok(round_options(kRound, 4));
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)).size(), 2u);
  EXPECT_EQ(ok(branch->freeze_prefix())->snapshot.commits.size(), 11u);
}

TEST_F(RoundBoundaries, ARebaseReleasesTheBoundaries) {
  auto branch = backlog(11);
  const RebaseState state = stage_resync(*branch, {30, 31});
  TDB_ASSERT_OK(branch->begin_rebase(state));
  for (const std::uint32_t seed : {12u, 13u, 16u, 17u}) {
    EXPECT_FALSE(piece_stored(page_digest(seed))) << seed;
  }
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)),
            (std::set<Digest>{page_digest(30), page_digest(31)}));
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
