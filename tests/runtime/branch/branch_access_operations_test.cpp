// The composite branch operations that captures, the connection runtime and
// the sparse reader run through branch access.
#include "runtime/branch/branch_access_operations.hpp"
#include "runtime/branch/branch_catalogue.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/branch/local_branch/local_branch_fixture.hpp"
#include "support/domain_values.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using Lines = std::vector<std::string>;

class BranchAccessOperationsTest : public MemoryBranchTest {};

// Follows one branch through three states: without a base, with a base and one cached piece, and
// closed. The lookups that need a base fail on a fresh branch with different error kinds, whereas
// the sparse state succeeds and describes an empty base.
TEST_F(BranchAccessOperationsTest, TheSparseRowsNeedABaseAndSayWhichSideLacksIt) {
  BranchAccess access = BranchAccess::owned(open_ok());
  TDB_ASSERT_ERROR(branch_catalogue::pinned_base(access), ErrorKind::Integrity,
                   "missing local page has no pinned remote base");
  TDB_ASSERT_ERROR(branch_catalogue::resident_base(access, 0), ErrorKind::InternalFailure,
                   "bound prefetch statement has no local base");
  auto empty = branch_catalogue::sparse_branch_state(access);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_FALSE(empty->base_revision);
  // The manifest can be dereferenced even without a base, so readers need no null check for a
  // fresh branch.
  EXPECT_TRUE(empty->base_manifest->empty());

  // Pages 0 and 2 have equal contents and therefore the same digest. Three pages thus need only
  // two distinct pieces.
  const std::vector<Digest> pieces = page_digests({1, 2, 1});
  ASSERT_EQ(
      access.call([&](LocalBranch& branch) { return branch.install_base(revision('r'), pieces); }),
      true);
  // Page 2 holds the same piece as page 0: caching one makes both resident.
  EXPECT_EQ(branch_catalogue::cache_base_piece(access, 1, page(2)), true);

  auto base = branch_catalogue::pinned_base(access);
  ASSERT_TRUE(base) << base.error().message();
  EXPECT_EQ(base->revision, revision('r'));
  EXPECT_EQ(*base->piece_digests, pieces);
  auto resident = branch_catalogue::resident_base(access, 0);
  // Two layers are tested here: the call succeeded, and it returned a value. Passing 0 means the
  // caller has seen nothing yet, and since a real stamp differs from 0 the full answer comes back.
  ASSERT_TRUE(resident && *resident) << "a stamp is never 0";
  // Only the digest of the cached piece is listed, although the base names two distinct ones.
  EXPECT_EQ((*resident)->base, (ResidentBase{revision('r'), {page_digest(2)}}));
  // Handing back the last stamp asks for changes since then. An empty value means the caller can
  // keep the set it already holds.
  auto unchanged = branch_catalogue::resident_base(access, (*resident)->stamp);
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  EXPECT_FALSE(*unchanged) << "nothing changed since that stamp";
  auto state = branch_catalogue::sparse_branch_state(access);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->base_revision, revision('r'));
  EXPECT_EQ(state->resident_pieces, std::set<Digest>{page_digest(2)});
  EXPECT_GT(state->local_budget, 0u);
  // Every reader of a missing page shares the one list the base change made.
  EXPECT_EQ(state->base_manifest, base->piece_digests);
  EXPECT_EQ(branch_catalogue::pinned_base(access)->piece_digests, base->piece_digests);

  // Once the branch is closed, all four operations report that fact, although the base installed
  // above would otherwise have answered them.
  TDB_ASSERT_OK(access.close());
  TDB_ASSERT_ERROR(branch_catalogue::pinned_base(access), ErrorKind::StorageUnavailable,
                   "local branch is closed");
  TDB_ASSERT_ERROR(branch_catalogue::resident_base(access, 0), ErrorKind::StorageUnavailable,
                   "local branch is closed");
  TDB_ASSERT_ERROR(branch_catalogue::sparse_branch_state(access), ErrorKind::StorageUnavailable,
                   "local branch is closed");
  TDB_ASSERT_ERROR(branch_catalogue::cache_base_piece(access, 1, page(2)),
                   ErrorKind::StorageUnavailable, "local branch is closed");
}

TEST_F(BranchAccessOperationsTest, AttachingCapturesDropTheirLeftoversInOneGroupOrNotAtAll) {
  seeder().branch(std::nullopt, {}, 0, 0, {}, {});
  // Seeded before the branch is opened, so the branch finds these records as leftovers. The record
  // vfs/other belongs to neither cleanup and serves as the control.
  seeder().group({Seeder::put("vfs/wal", test::bytes_of("w")),
                  Seeder::put("vfs/wal-cursor", test::bytes_of("c")),
                  Seeder::put("vfs/rollback-journal", test::bytes_of("j")),
                  Seeder::put("vfs/other", test::bytes_of("o"))});
  auto branch = open_ok();
  ASSERT_TRUE(branch);

  EXPECT_EQ(branch_access::reset_wal_auxiliaries(*branch), true);
  EXPECT_EQ(branch_access::discard_rollback_journal(*branch), true);
  // One group for each cleanup. Both WAL records go in the same group, so they disappear together,
  // and the clock is written along with the deletes.
  ASSERT_EQ(journal_->groups.size(), 2u);
  EXPECT_EQ(journal_->groups[0].operation_lines(),
            (Lines{"delete vfs/wal", "delete vfs/wal-cursor", "put branch/clock"}));
  EXPECT_EQ(journal_->groups[1].operation_lines(),
            (Lines{"delete vfs/rollback-journal", "put branch/clock"}));

  // A second run finds nothing to delete. It returns false and writes no group at all, not even
  // one holding just the clock.
  journal_->clear();
  EXPECT_EQ(branch_access::reset_wal_auxiliaries(*branch), false);
  EXPECT_EQ(branch_access::discard_rollback_journal(*branch), false);
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_TRUE(stored("vfs/other"));
}

// Both commits write page 0, with contents 10 and then 11, and still count as two outbox entries.
// An identifier that was not seeded, t3, gives a plain false and not an error.
TEST_F(BranchAccessOperationsTest, OutboxQuestionsAreAnsweredWithoutCopyingIt) {
  const LocalCommit first = page_commit(3, "t1", 0, 1, {{0, 10}});
  const LocalCommit second = page_commit(4, "t2", 1, 1, {{0, 11}});
  seeder().branch(std::nullopt, {}, 5, 0, {first, second}, {10, 11});
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->pending_commit_count(), 2u);
  EXPECT_EQ(branch->has_pending_transaction(test::tid("t2")), true);
  EXPECT_EQ(branch->has_pending_transaction(test::tid("t3")), false);
}

// An installer of the shape the prefetch subsystem supplies: it caches its
// batch without evicting when its generation is still the branch's base.
struct BaseBatchInstaller {
  using Report = std::vector<std::uint64_t>;

  // The base revision this batch belongs to. It is compared with the branch's current base before
  // anything is stored.
  Digest generation;
  std::map<std::uint64_t, Bytes> pieces;

  // Runs on the branch itself, so the base check and the caching happen within one operation. The
  // returned report lists the page indices that were cached.
  Result<Report> install(LocalBranch& branch) {
    auto base = branch.base_revision();
    if (!base) return std::unexpected(std::move(base.error()));
    // A base that has moved on is an expected outcome, so it yields an empty report and no error.
    if (*base != generation) return Report{};
    // The pieces are moved out, so an installer is good for one successful install.
    return branch.cache_base_pieces(std::move(pieces), false);
  }
  Result<Report> install_prefetch_batch(LocalBranch& branch) { return install(branch); }
  Result<Report> install_prefetch_demand_batch(LocalBranch& branch) { return install(branch); }
};
// Reports a mismatch with the concept here, at the type, and not deep inside the templates that
// take an installer.
static_assert(PrefetchInstaller<BaseBatchInstaller>);

TEST_F(BranchAccessOperationsTest, PrefetchInstallsRunOnTheBranchThroughItsAccess) {
  seeder().branch(revision('r'), page_digests({1, 2, 3}), 0, 0, {}, {});
  // Room for two pieces is what the rest of the test relies on: pages 0 and 1 fill it, and page 2
  // then has no place left.
  BranchAccess access = BranchAccess::owned(open_ok(options(2)));

  EXPECT_EQ(branch_access::install_prefetch_batch(
                access, BaseBatchInstaller{revision('q'), {{0, page(1)}}}),
            std::vector<std::uint64_t>{})
      << "a batch of another generation is dropped";
  // The generation matches the base and the budget is still empty, so both indices are reported as
  // cached.
  EXPECT_EQ(branch_access::install_prefetch_batch(
                access, BaseBatchInstaller{revision('r'), {{0, page(1)}, {1, page(2)}}}),
            (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(branch_access::install_prefetch_demand_batch(
                access, BaseBatchInstaller{revision('r'), {{2, page(3)}}}),
            std::vector<std::uint64_t>{})
      << "a full budget evicts nothing for a prefetched piece";
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
