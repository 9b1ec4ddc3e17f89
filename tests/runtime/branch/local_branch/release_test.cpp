// Superseded and published pieces: what the branch still protects once later
// commits rewrite a page, and the group that deletes what nothing needs.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "commit_request_fixture.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using Lines = std::vector<std::string>;

class ReleaseTest : public MemoryBranchTest {};

// Without a base every page is local, and a database without a remote never
// publishes: it must take far more commits than its budget holds pieces.
TEST_F(ReleaseTest, ABranchTakesMoreCommitsThanItsBudgetHoldsVersions) {
  seeder().branch(std::nullopt, {}, 0, 0, {}, {});
  auto branch = open_ok(options(3));
  ASSERT_EQ(branch->append_commit(request("init", 2, {{0, 8}, {1, 9}})), true);
  for (std::uint32_t k = 0; k < 40; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(branch->append_commit(request("t" + std::to_string(k), 2, {{k % 2, k + 10}})), true);
    // The version this commit superseded goes in its own group.
    EXPECT_EQ(last_group().operation_lines().front(), piece_line("delete", k + 8));
    EXPECT_LE(ok(branch->resident_piece_digests()).size(), 2u);
  }
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)),
            (std::set<Digest>{page_digest(48), page_digest(49)}));
  EXPECT_EQ(ok(branch->pending_commit_count()), 41u);

  TDB_ASSERT_OK(branch->close());
  branch = open_ok(options(3));
  EXPECT_EQ(*ok(branch->current_piece_digests()), page_digests({48, 49}));
  EXPECT_EQ(ok(branch->read_piece(0)), page(48));
}

// A store written while every after image stayed protected: the open takes
// the superseded pieces out in one group, and a budget the old protection
// exceeded is no longer refused.
TEST_F(ReleaseTest, AStoreThatKeptEverySupersededPieceOpensAndShrinks) {
  const LocalCommit first = page_commit(0, "t1", 0, 1, {{0, 1}});
  const LocalCommit second = page_commit(1, "t2", 1, 1, {{0, 2}});
  const LocalCommit third = page_commit(2, "t3", 1, 2, {{0, 3}, {1, 1}});
  seeder().branch(std::nullopt, {}, 3, 0, {first, second, third}, {1, 2, 3});

  auto opened = open(options(2));
  ASSERT_TRUE(opened.has_value()) << opened.error().debug_string();
  auto& branch = *opened;
  ASSERT_EQ(journal_->groups.size(), 1u);
  EXPECT_EQ(journal_->groups[0].operation_lines(),
            (Lines{piece_line("delete", 2), "put branch/clock"}));
  EXPECT_EQ(ok(branch->resident_piece_digests()), (std::set<Digest>{page_digest(1), page_digest(3)}));
  EXPECT_EQ(ok(branch->pending_commit_count()), 3u);
  EXPECT_EQ(ok(branch->read_piece(0)), page(3));
  EXPECT_EQ(ok(branch->read_piece(1)), page(1));
}

// A prefix frozen while later commits rewrite its pages keeps its image held
// until it is published; the publication's group then deletes what neither
// the new base nor the pending commits name.
TEST_F(ReleaseTest, AFrozenPrefixKeepsItsVersionsAndThePublicationDeletesWhatItLeft) {
  seeder().branch(revision('r'), page_digests({1, 2}), 0, 0, {}, {1, 2});
  auto branch = open_ok(options(8));
  EXPECT_EQ(branch->append_commit(request("t0", 2, {{0, 10}})), true);
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
  ASSERT_NE(frozen, nullptr);
  EXPECT_EQ(branch->append_commit(request("t1", 2, {{0, 11}})), true);
  EXPECT_EQ(branch->append_commit(request("t2", 2, {{0, 12}})), true);
  // 10 is the frozen image's; 11 nothing needs.
  EXPECT_TRUE(piece_stored(page_digest(10)));
  EXPECT_FALSE(piece_stored(page_digest(11)));
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)),
            (std::set<Digest>{page_digest(10), page_digest(12)}));
  EXPECT_EQ(ok(branch->read_resident_digest(page_digest(10))), page(10));

  // Reopened, the prefix still finds its pieces.
  TDB_ASSERT_OK(branch->close());
  branch = open_ok(options(8));
  EXPECT_TRUE(piece_stored(page_digest(10)));

  journal_->clear();
  EXPECT_EQ(branch->acknowledge_frozen_prefix(*frozen, revision('p')), true);
  ASSERT_EQ(journal_->groups.size(), 1u);
  const Lines lines = last_group().operation_lines();
  EXPECT_EQ(lines.back(), piece_line("delete", 1)) << "the base page the prefix replaced";
  EXPECT_FALSE(piece_stored(page_digest(1)));
  EXPECT_TRUE(piece_stored(page_digest(2))) << "a page of the new base stays cached";
  EXPECT_TRUE(piece_stored(page_digest(10))) << "a page of the new base stays cached";
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)), (std::set<Digest>{page_digest(12)}));
}

// The pages the WAL's main file serves are kept while it serves them; a
// version a checkpoint writes back after it was released is stored again.
TEST_F(ReleaseTest, TheWalViewKeepsWhatTheMainFileServes) {
  seeder().branch(std::nullopt, {}, 0, 0, {}, {});
  auto branch = open_ok(options(8));
  EXPECT_EQ(branch->append_commit(request("t0", 1, {{0, 10}})), true);
  branch->set_wal_view(WalView{page_digest(10)});
  EXPECT_EQ(branch->append_commit(request("t1", 1, {{0, 11}})), true);
  EXPECT_EQ(branch->append_commit(request("t2", 1, {{0, 12}})), true);
  EXPECT_TRUE(piece_stored(page_digest(10))) << "the main file serves it";
  EXPECT_FALSE(piece_stored(page_digest(11)));

  // A checkpoint that stops at t1 writes 11 into the main file.
  EXPECT_EQ(branch->keep_checkpointed_piece(0, page_digest(11), page(11)), true);
  EXPECT_EQ(branch->keep_checkpointed_piece(0, page_digest(11), page(11)), false);
  branch->set_wal_view(WalView{page_digest(11)});
  EXPECT_EQ(ok(branch->read_manifest_piece(0, page_digest(11))), page(11));

  // Once the main file moves on, the next commit deletes what it let go of.
  branch->set_wal_view(WalView{page_digest(12)});
  EXPECT_EQ(branch->append_commit(request("t3", 1, {{0, 13}})), true);
  EXPECT_FALSE(piece_stored(page_digest(10)));
  EXPECT_FALSE(piece_stored(page_digest(11)));
  EXPECT_TRUE(piece_stored(page_digest(12))) << "still served";
  EXPECT_EQ(ok(branch->resident_piece_digests()),
            (std::set<Digest>{page_digest(12), page_digest(13)}));
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
