// Installing the first remote base of a pristine branch and selecting a
// retained revision as a read-only base.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_branch_fixture.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using Lines = std::vector<std::string>;

// Drives the two calls that give a branch a base: install_base, for a branch with no state of its
// own, and select_read_only_base, which can also replace an older base. The tests seed a store,
// open a branch over it and make the call, then look at the groups the journal recorded and at
// what the branch itself reports. Both calls return true after writing a group and false when the
// branch already matches the request. Refusals are errors, and the journal must then stay empty.
class BaseInstallationTest : public MemoryBranchTest {};

TEST_F(BaseInstallationTest, APristineBranchTakesItsFirstBaseInOneGroup) {
  // Page 7 is resident although no base or commit names it: a leftover piece does not stop a
  // branch from being pristine.
  seeder().branch(std::nullopt, {}, 0, 0, {}, {7});
  auto branch = open_ok();
  const std::vector<Digest> pieces = page_digests({1, 2, 1});

  EXPECT_EQ(branch->install_base(revision('r'), pieces), true);
  ASSERT_EQ(journal_->group_ids(), Lines{"branch-op-0"});
  // The clock moves in the same group as the base. If it stayed behind, the next maintenance
  // change would present the name branch-op-0 a second time.
  EXPECT_EQ(journal_->groups[0].operation_lines(), (Lines{"put branch/base", "put branch/clock"}));
  EXPECT_EQ(branch_state::decode_base(*stored("branch/base")), (BranchBase{revision('r'), pieces}));
  EXPECT_EQ(stored_clock(), (BranchClock{0, 1}));

  EXPECT_EQ(ok(branch->base_revision()), std::optional<Digest>(revision('r')));
  EXPECT_EQ(*ok(branch->shared_base_piece_digests()), pieces);
  EXPECT_EQ(*branch->current_piece_digests().value(), pieces);
  EXPECT_EQ(branch->pristine(), false);
  EXPECT_EQ(branch->resident_piece_digests(), std::set<Digest>{page_digest(7)})
      << "installing fetches and deletes nothing";

  journal_->clear();
  // The revision is compared before the pristine rule applies. With r installed, equal pieces mean
  // there is nothing to do, a shorter list for r is an integrity error, and only another revision,
  // s, meets the pristine error.
  EXPECT_EQ(branch->install_base(revision('r'), pieces), false);
  TDB_ASSERT_ERROR(branch->install_base(revision('r'), page_digests({1, 2})), ErrorKind::Integrity,
                   "installed base manifest disagrees with revision");
  TDB_ASSERT_ERROR(branch->install_base(revision('s'), pieces), ErrorKind::ContractViolation,
                   "remote base installation requires a pristine branch");
  EXPECT_TRUE(journal_->groups.empty());
}

TEST_F(BaseInstallationTest, InstallationRequiresAPristineBranch) {
  const LocalCommit commit = page_commit(0, "t1", 0, 1, {{0, 10}});
  // There is no base here, but one pending commit is enough to end the pristine state.
  seeder().branch(std::nullopt, {}, 1, 0, {commit}, {10});
  auto branch = open_ok();
  TDB_ASSERT_ERROR(branch->install_base(revision('r'), {}), ErrorKind::ContractViolation,
                   "remote base installation requires a pristine branch");
  EXPECT_TRUE(journal_->groups.empty());
}

TEST_F(BaseInstallationTest, AReadOnlyBaseReplacesTheOldOneAndDropsEveryAuxiliary) {
  seeder().branch(revision('r'), page_digests({1, 2}), 0, 6, {}, {1, 2});
  seeder().group({Seeder::put("vfs/wal", {}), Seeder::put("vfs/a", {})});
  // The budget is two pieces, and pages 1 and 2 already fill it.
  auto branch = open_ok(options(2));
  branch->set_wal_view(WalView{page_digest(2)});
  ASSERT_EQ(Peer::protected_piece_digests(*branch), std::set<Digest>{page_digest(2)});

  const std::vector<Digest> pieces = page_digests({2, 1, 3});
  EXPECT_EQ(branch->select_read_only_base(revision('s'), pieces), true);
  ASSERT_EQ(journal_->group_ids(), Lines{"branch-op-6"});
  // Both auxiliaries go in the group that changes the base, so neither can outlive the image it
  // belonged to. The deletes come in name order, although vfs/wal was seeded first.
  EXPECT_EQ(journal_->groups[0].operation_lines(),
            (Lines{"put branch/base", "put branch/clock", "delete vfs/a", "delete vfs/wal"}));
  EXPECT_EQ(branch->auxiliary_exists(name("vfs/wal")), false);
  EXPECT_EQ(ok(branch->base_revision()), std::optional<Digest>(revision('s')));
  EXPECT_EQ(*branch->current_piece_digests().value(), pieces);
  // The view's piece is now part of the image: no longer protected.
  EXPECT_EQ(Peer::protected_piece_digests(*branch), std::set<Digest>{});

  // Pieces of the previous base stay, unprotected and evictable.
  EXPECT_EQ(branch->resident_piece_digests(), (std::set<Digest>{page_digest(1), page_digest(2)}));
  // Page 3 sits at index 2 of the new base. Two resident pieces and one incoming make three
  // against a budget of two, so one old piece has to leave and the count stays at 2.
  EXPECT_EQ(branch->cache_base_piece(2, page(3)), true);
  EXPECT_EQ(branch->resident_piece_digests()->size(), 2u);

  journal_->clear();
  EXPECT_EQ(branch->select_read_only_base(revision('s'), pieces), false);
  TDB_ASSERT_ERROR(branch->select_read_only_base(revision('s'), page_digests({2, 1})),
                   ErrorKind::Integrity, "read-only base disagrees with local branch state");
  EXPECT_TRUE(journal_->groups.empty());
}

TEST_F(BaseInstallationTest, AReadOnlyBaseRequiresNoUnpublishedState) {
  const LocalCommit commit = page_commit(0, "t1", 1, 1, {{0, 10}});
  seeder().branch(revision('r'), page_digests({1}), 1, 0, {commit}, {10});
  auto branch = open_ok();
  // Revision and pieces equal the stored base, yet the pending commit keeps this from counting as
  // a repeat. Naming the current revision leads to the integrity error, naming another to the
  // contract error.
  TDB_ASSERT_ERROR(branch->select_read_only_base(revision('r'), page_digests({1})),
                   ErrorKind::Integrity, "read-only base disagrees with local branch state");
  TDB_ASSERT_ERROR(branch->select_read_only_base(revision('s'), page_digests({1})),
                   ErrorKind::ContractViolation,
                   "read-only revision selection requires no unpublished local state");
  EXPECT_TRUE(journal_->groups.empty());
}

TEST_F(BaseInstallationTest, APristineBranchMaySelectAReadOnlyBase) {
  seeder().branch(std::nullopt, {}, 0, 0, {}, {});
  auto branch = open_ok();
  EXPECT_EQ(branch->select_read_only_base(revision('s'), page_digests({1})), true);
  // With no auxiliaries stored, the group ends after the two puts.
  EXPECT_EQ(journal_->groups[0].operation_lines(), (Lines{"put branch/base", "put branch/clock"}));
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
