// Capture auxiliaries under "vfs/" and the WAL view's protection of the
// pieces the write-ahead log still serves.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local_branch_fixture.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using Lines = std::vector<std::string>;
using Names = std::vector<LocalName>;

// Checks what auxiliary and WAL view calls write to the store and what they keep in memory. The
// branch tests seed a store, open a branch on it, make a call and then inspect the journal, which
// records write groups and counts reads; a call that changes nothing must leave no group.
// Auxiliary writes share one group with the branch clock, while the WAL view is never written and
// only alters which pieces eviction must spare. The remaining tests call the namespace check and
// the view diff functions directly, without a branch.
const char* kRestricted = "auxiliary access is restricted to the vfs namespace";

TEST(AuxiliaryNamespace, OnlyNamesUnderVfsSlashQualify) {
  struct Row {
    const char* name;
    bool allowed;
  };
  // The prefix includes the slash and is case-sensitive. Comparing only the first three letters
  // would let "vfs", "vfsx/wal" and "vfs-wal" through, and "vf" covers a name shorter than the
  // prefix.
  const Row rows[] = {
      {"vfs/wal", true},
      {"vfs/wal-cursor", true},
      {"vfs/a/b", true},
      {"vfs", false},
      {"vf", false},
      {"vfsx/wal", false},
      {"vfs-wal", false},
      {"VFS/wal", false},
      {"branch/vfs/wal", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(branch_state::is_auxiliary_name(row.name), row.allowed);
    if (row.allowed) {
      TDB_ASSERT_OK(branch_state::require_auxiliary_name(name(row.name).text()));
    } else {
      TDB_ASSERT_ERROR(branch_state::require_auxiliary_name(name(row.name).text()),
                       ErrorKind::ContractViolation, kRestricted);
    }
  }
}

class AuxiliariesTest : public MemoryBranchTest {
 protected:
  // Each auxiliary is seeded with its own name as its value, so a test can store an equal value
  // just by repeating the name. The 3 is the operation number the next write uses.
  std::unique_ptr<LocalBranch> branch_with(std::vector<std::string> auxiliaries) {
    seeder().branch(std::nullopt, {}, 0, 3, {}, {});
    std::vector<LocalOperation> values;
    for (const std::string& aux : auxiliaries)
      values.push_back(Seeder::put(aux, test::bytes_of(aux)));
    // With no auxiliaries there is nothing to write, so no empty group is seeded.
    if (!values.empty()) seeder().group(values);
    return open_ok();
  }
};

TEST_F(AuxiliariesTest, StoringWritesOnlyChangedValuesInNameOrder) {
  auto branch = branch_with({"vfs/b"});
  // The stored bytes are equal, so the call returns false and writes no group. It also uses up no
  // operation number, as the group id below shows.
  EXPECT_EQ(Peer::store_auxiliary(*branch, name("vfs/b"), test::bytes_of("vfs/b")), false);
  EXPECT_TRUE(journal_->groups.empty());

  // Listed out of order on purpose. Only vfs/a and vfs/c are new; vfs/b keeps its seeded value and
  // must not appear in the group.
  std::map<LocalName, Bytes> values{{name("vfs/c"), test::bytes_of("new")},
                                    {name("vfs/a"), test::bytes_of("new")},
                                    {name("vfs/b"), test::bytes_of("vfs/b")}};
  EXPECT_EQ(Peer::store_auxiliaries(*branch, values), true);
  // The seeded number 3 names this group, and the clock stored in the same group already holds 4,
  // the number for the next write. Storing both together keeps a reopened branch from using 3
  // again.
  ASSERT_EQ(journal_->group_ids(), Lines{"branch-op-3"});
  EXPECT_EQ(journal_->groups[0].operation_lines(),
            (Lines{"put vfs/a", "put vfs/c", "put branch/clock"}));
  EXPECT_EQ(stored_clock(), (BranchClock{0, 4}));

  // Resets the read count too, so the check below covers just the two existence queries.
  journal_->clear();
  EXPECT_EQ(branch->auxiliary_exists(name("vfs/c")), true);
  EXPECT_EQ(branch->auxiliary_exists(name("vfs/d")), false);
  EXPECT_EQ(journal_->reads, 0u) << "existence is answered from memory";
  EXPECT_EQ(Peer::read_auxiliary(*branch, name("vfs/c")), test::bytes_of("new"));
  EXPECT_EQ(Peer::read_auxiliary(*branch, name("vfs/d")).error().kind(), ErrorKind::Missing);

  EXPECT_EQ(Peer::store_auxiliary(*branch, name("vfs/c"), test::bytes_of("newer")), true);
  EXPECT_EQ(last_group().group_id, "branch-op-4");
}

TEST_F(AuxiliariesTest, DeletingWritesOnlyNamesThatExist) {
  auto branch = branch_with({"vfs/wal", "vfs/rollback-journal"});
  const Names absent{name("vfs/x"), name("vfs/wal-cursor")};
  EXPECT_EQ(branch->delete_auxiliary(absent), false);
  EXPECT_TRUE(journal_->groups.empty());

  // Of the three names only vfs/wal exists, so the group holds one delete and the clock. One
  // existing name is enough to return true.
  const Names mixed{name("vfs/wal-cursor"), name("vfs/wal"), name("vfs/x")};
  EXPECT_EQ(branch->delete_auxiliary(mixed), true);
  ASSERT_EQ(journal_->groups.size(), 1u);
  EXPECT_EQ(journal_->groups[0].operation_lines(), (Lines{"delete vfs/wal", "put branch/clock"}));
  EXPECT_EQ(branch->auxiliary_exists(name("vfs/wal")), false);
  EXPECT_EQ(branch->auxiliary_exists(name("vfs/rollback-journal")), true);
}

TEST_F(AuxiliariesTest, ANameOutsideTheNamespaceRefusesTheWholeCall) {
  auto branch = branch_with({"vfs/wal"});
  // The valid name comes first, so a call that checked names one by one while deleting would have
  // removed it before meeting the bad one. The last check of this test confirms that it is still
  // there.
  const Names names{name("vfs/wal"), name("branch/clock")};
  TDB_ASSERT_ERROR(branch->delete_auxiliary(names), ErrorKind::ContractViolation, kRestricted);
  TDB_ASSERT_ERROR(Peer::store_auxiliaries(*branch, {{name("vfs/new"), test::bytes_of("v")},
                                                     {name("vfsx"), test::bytes_of("v")}}),
                   ErrorKind::ContractViolation, kRestricted);
  TDB_ASSERT_ERROR(Peer::read_auxiliary(*branch, name("branch/identity")),
                   ErrorKind::ContractViolation, kRestricted);
  TDB_ASSERT_ERROR(branch->auxiliary_exists(name("vfs")), ErrorKind::ContractViolation,
                   kRestricted);
  // An empty map is a caller error and not a call without changes, which would return false.
  TDB_ASSERT_ERROR(Peer::store_auxiliaries(*branch, {}), ErrorKind::ContractViolation,
                   "auxiliary values must be non-empty");
  EXPECT_TRUE(journal_->groups.empty());
  // The names are refused before the store is touched, so not even a read happens.
  EXPECT_EQ(journal_->reads, 0u);
  EXPECT_EQ(branch->auxiliary_exists(name("vfs/wal")), true);
}

TEST_F(AuxiliariesTest, AStoreReadFailureOtherThanMissingEndsTheCall) {
  auto branch = branch_with({"vfs/a"});
  const TessoraDbRuntimeError failure(ErrorKind::StorageUnavailable, "disk gone");
  // Storing over an existing name reads the old value to compare it. Only Missing may count as
  // having no old value; taking any other failure that way would overwrite data that could not be
  // read.
  journal_->fail_next_read.emplace(failure);
  EXPECT_EQ(Peer::store_auxiliaries(*branch, {{name("vfs/a"), test::bytes_of("changed")},
                                              {name("vfs/b"), test::bytes_of("new")}})
                .error(),
            failure);
  EXPECT_TRUE(journal_->groups.empty());
  // The new name must not be remembered, because no group was written for it. Otherwise memory
  // would claim an auxiliary that the store does not have.
  EXPECT_EQ(ok(branch->auxiliary_exists(name("vfs/b"))), false);
}

TEST_F(AuxiliariesTest, AuxiliaryNamesSurviveAReopen) {
  {
    // The inner scope destroys this branch before the next one opens, so the name can only come
    // from the store.
    auto branch = branch_with({});
    ASSERT_EQ(Peer::store_auxiliary(*branch, name("vfs/kept"), test::bytes_of("k")), true);
  }
  auto branch = open_ok();
  EXPECT_EQ(branch->auxiliary_exists(name("vfs/kept")), true);
}

class WalViewTest : public MemoryBranchTest {};

TEST_F(WalViewTest, TheViewProtectsOnlyPiecesTheImageNoLongerNamesThere) {
  // Image: pages 1, 2. Held: 1, 2, 3, 4.
  seeder().branch(revision('r'), page_digests({1, 2}), 0, 0, {}, {1, 2, 3, 4});
  auto branch = open_ok(options(4));

  branch->set_wal_view(WalView{page_digest(1), page_digest(2)});
  EXPECT_EQ(Peer::protected_piece_digests(*branch), std::set<Digest>{}) << "agreeing view";

  // A view is indexed by page, and an empty entry means that the log does not serve that page.
  // Here page 0 is served as 3 while the image names 1, and page 2 lies past the end of the
  // two-page image.
  branch->set_wal_view(WalView{page_digest(3), std::nullopt, page_digest(4)});
  EXPECT_EQ(Peer::protected_piece_digests(*branch),
            (std::set<Digest>{page_digest(3), page_digest(4)}))
      << "a different page, and one beyond the image";
  EXPECT_EQ(branch->status()->protected_piece_bytes, 2 * kPiece);

  // Protected pieces survive a full budget; the others go.
  std::set<Digest> incoming{page_digest(5), page_digest(6)};
  // The four held pieces fill the budget of four, so two incoming ones need two evictions. Pieces
  // 3 and 4 are protected, which leaves 1 and 2, although the image still names them.
  auto plan = Peer::plan_evictions(*branch, incoming, *Peer::protected_piece_digests(*branch));
  TDB_ASSERT_OK(plan);
  ASSERT_TRUE(plan->has_value());
  EXPECT_EQ(std::set<Digest>((*plan)->begin(), (*plan)->end()),
            (std::set<Digest>{page_digest(1), page_digest(2)}));

  branch->set_wal_view(std::nullopt);
  EXPECT_EQ(Peer::protected_piece_digests(*branch), std::set<Digest>{});
  EXPECT_TRUE(journal_->groups.empty()) << "the view lives in memory only";
}

// The unpublished commit turned page 0 from 1 into 10. Piece 10 is protected because it is not
// published yet, and piece 1 only because the log still serves it, so dropping the view releases 1
// alone.
TEST_F(WalViewTest, TheViewAddsToTheProtectionOfUnpublishedCommits) {
  const LocalCommit commit = page_commit(0, "t1", 1, 1, {{0, 10}});
  seeder().branch(revision('r'), page_digests({1}), 1, 0, {commit}, {10, 1});
  auto branch = open_ok();
  branch->set_wal_view(WalView{page_digest(1)});
  EXPECT_EQ(Peer::protected_piece_digests(*branch),
            (std::set<Digest>{page_digest(10), page_digest(1)}));
  branch->set_wal_view(std::nullopt);
  EXPECT_EQ(Peer::protected_piece_digests(*branch), std::set<Digest>{page_digest(10)});
}

TEST(WalViewDiff, ComparesEachServedPageWithTheImage) {
  const std::vector<Digest> image = page_digests({1, 2});
  EXPECT_TRUE(local_branch::wal_view_diff_against(std::nullopt, image).empty());
  EXPECT_TRUE(local_branch::wal_view_diff_against(WalView{}, image).empty());
  EXPECT_TRUE(
      local_branch::wal_view_diff_against(WalView{std::nullopt, page_digest(2)}, image).empty());
  // The comparison goes by position, not by membership. Page 0 is served as 2 but the image has 1,
  // so 2 is reported even though the image names it at page 1. Page 1 agrees, page 2 is not
  // served, and page 3 is beyond the image, which adds 1.
  EXPECT_EQ(local_branch::wal_view_diff_against(
                WalView{page_digest(2), page_digest(2), std::nullopt, page_digest(1)}, image),
            (std::set<Digest>{page_digest(2), page_digest(1)}));
}

// The diff against the image a commit makes, found without building that
// image, must be the diff against the built image.
TEST(WalViewDiff, AfterACommitEqualsTheDiffAgainstTheImageItMakes) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> image;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> after_images;
    // The number of pages after the commit. A value below the old image's size truncates it, and a
    // larger one extends it.
    std::uint64_t piece_count;
    std::optional<WalView> view;
  };
  const auto d = [](std::uint32_t n) { return std::optional<Digest>(page_digest(n)); };
  // Traced by hand, the growing case turns {1} into {1, 2, 4}. The view agrees at page 1, serves 3
  // against 4 at page 2 and has 5 past the end, so the diff is {3, 5}. The cutting case leaves
  // {1}, so 2 and 3 are reported.
  const std::vector<Case> cases = {
      {"no view", {1, 2}, {{0, 3}}, 2, std::nullopt},
      {"the commit names the served page again", {1, 2}, {{0, 1}}, 2, WalView{d(1), d(2)}},
      {"the commit replaces a served page", {1, 2}, {{1, 3}}, 2, WalView{d(1), d(2)}},
      {"the commit cuts served pages off", {1, 2, 3}, {}, 1, WalView{d(1), d(2), d(3)}},
      {"the commit grows onto served pages", {1}, {{1, 2}, {2, 4}}, 3,
       WalView{std::nullopt, d(2), d(3), d(5)}},
      {"the view serves pages neither image has", {}, {{0, 1}}, 1,
       WalView{d(1), std::nullopt, d(6)}},
      {"an older version stays served", {1, 2}, {{0, 7}}, 2, WalView{d(8), d(2)}},
  };
  for (const Case& c : cases) {
    std::vector<Digest> image;
    for (std::uint32_t n : c.image) image.push_back(page_digest(n));
    std::vector<AfterImage> after_images;
    std::vector<Digest> image_after = image;
    // Must come before the after images are applied, since a grown page's index is out of range
    // until then. The filler digest never reaches the comparison: in these cases every added page
    // is overwritten by an after image.
    image_after.resize(c.piece_count, page_digest(0));
    for (const auto& [index, n] : c.after_images) {
      after_images.push_back({index, page_digest(n)});
      image_after[index] = page_digest(n);
    }
    // The function under test gets the image from before the commit and has to account for
    // replaced, added and cut pages itself; only the expected side sees the built image.
    EXPECT_EQ(local_branch::wal_view_diff_after_commit(c.view, image, after_images, c.piece_count),
              local_branch::wal_view_diff_against(c.view, image_after))
        << c.what;
  }
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
