// Install batches: sealing and its refusals, page lookups, weak references,
// and installing into a branch only while the batch's generation and the
// branch's base are still the batch's.
#include "runtime/prefetch/prefetch_install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "runtime/branch/branch_access_operations.hpp"
#include "runtime/branch/local_branch/local_branch_fixture.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace prefetch_install_test {

// Seals pages into batches and installs them into branches kept in memory, checking what is
// refused, what is cached and what the report says. An installer holds the generation expected now
// beside a batch stamped with its own; if they no longer agree, or the branch has another base,
// the outcome is Stale and nothing is written. The helpers build pages that match the base
// InstallStore seeds, so a batch is current unless a test changes the generation or the base. The
// store's journal shows whether an install wrote.
static_assert(PrefetchInstaller<PrefetchBatchInstaller>);

using Pieces = std::vector<std::pair<PrefetchPiece, Bytes>>;
using Indexes = std::vector<std::uint64_t>;

// The defaults match the stamp that sealed puts on a batch, so generation(1) is the current
// generation for those batches and any other sequence differs from them in that field alone.
PrefetchInstallGeneration generation(std::uint64_t sequence = 1, char base = 'r') {
  return PrefetchInstallGeneration{revision(base), 7, 3, sequence};
}

// Page i of the base is page(i + 1).
std::pair<PrefetchPiece, Bytes> base_piece(std::uint64_t index, char base = 'r') {
  const auto seed = static_cast<std::uint32_t>(index + 1);
  return {PrefetchPiece{revision(base), index, page_digest(seed)}, page(seed)};
}

// Pieces are passed on in the order given, so ascending indexes in a batch are the work of seal.
// They belong to revision 'r', and a stamp with another revision would be refused.
SharedPrefetchInstallBatch sealed(const Indexes& indexes,
                                  PrefetchInstallGeneration stamp = generation()) {
  Pieces pieces;
  for (std::uint64_t index : indexes) pieces.push_back(base_piece(index, 'r'));
  return ok(PrefetchInstallBatch::seal(std::move(stamp), std::move(pieces)));
}

TEST(PrefetchInstallBatch, SealingRefusesInItsOrder) {
  Bytes short_page = page(1);
  short_page.pop_back();
  struct Case {
    const char* name;
    Pieces pieces;
    ErrorKind kind;
    const char* message;
  };
  // Each row breaks one rule. The piece from 's' has bytes that fit its digest, so only its
  // revision is wrong. In the last row the two pieces for index 2 are valid and stand apart, with
  // index 0 between them, so the repeat must be found without their being neighbours.
  const Case cases[] = {
      {"empty", {}, ErrorKind::ContractViolation, "prefetch install batch cannot be empty"},
      {"another revision", {base_piece(0), base_piece(1, 's')}, ErrorKind::ContractViolation,
       "prefetch install piece belongs to another base revision"},
      {"one byte short", {{base_piece(0).first, short_page}}, ErrorKind::Integrity,
       "prefetch install piece failed its immutable identity"},
      {"another page's bytes", {{base_piece(0).first, page(9)}}, ErrorKind::Integrity,
       "prefetch install piece failed its immutable identity"},
      {"a repeated index, even with equal bytes", {base_piece(2), base_piece(0), base_piece(2)},
       ErrorKind::ContractViolation, "prefetch install batch repeats a page index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDB_ASSERT_ERROR(PrefetchInstallBatch::seal(generation(), c.pieces), c.kind, c.message);
  }
}

TEST(PrefetchInstallBatch, ServesOnlyTheSealedPageWithItsDigest) {
  const SharedPrefetchInstallBatch batch = sealed({5, 2, 9});
  EXPECT_EQ(batch->indexes(), (Indexes{2, 5, 9}));
  EXPECT_EQ(batch->page_count(), 3u);
  EXPECT_EQ(batch->generation(), generation());
  EXPECT_EQ(batch->page(5, page_digest(6)), page(6));
  // Index 5 holds seed 6. Digest 3 is that of index 2, which is also in the batch, but a page is
  // served only under its own index.
  EXPECT_EQ(batch->page(5, page_digest(3)), std::nullopt);
  // Digest 5 is the right one for index 4, yet that index was never sealed, so this is a miss and
  // not an error.
  EXPECT_EQ(batch->page(4, page_digest(5)), std::nullopt);
}

TEST(PrefetchInstallBatch, AWeakReferenceEndsWithTheLastHolder) {
  SharedPrefetchInstallBatch batch = sealed({1});
  WeakPrefetchInstallBatch weak = batch;
  SharedPrefetchInstallBatch carrier = batch;
  batch.reset();
  EXPECT_NE(weak.lock(), nullptr);
  // Taken by a holder that is not the last: copied, still served.
  auto pages = PrefetchInstallBatch::take_pages(weak.lock());
  EXPECT_EQ(pages.at(1), page(2));
  EXPECT_EQ(carrier->page(1, page_digest(2)), page(2));
  // The pointer locked for take_pages ended with its statement, so carrier is now the last holder
  // and its reset ends the batch.
  carrier.reset();
  EXPECT_EQ(weak.lock(), nullptr);
}

TEST(PrefetchInstallGeneration, SameCacheGenerationIgnoresOnlyTheSequence) {
  const PrefetchInstallGeneration base = generation(4);
  struct Case {
    PrefetchInstallGeneration other;
    bool same;
    bool equal;
  };
  // The base is revision 'r', 7, 3 and sequence 4. The second row changes only the sequence, which
  // breaks equality but not same_cache_generation; the later rows change one other field each, and
  // that breaks both.
  const Case cases[] = {
      {generation(4), true, true},
      {generation(5), true, false},
      {{revision('s'), 7, 3, 4}, false, false},
      {{revision('r'), 8, 3, 4}, false, false},
      {{revision('r'), 7, 2, 4}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base.same_cache_generation(c.other), c.same);
    EXPECT_EQ(base == c.other, c.equal);
  }
}

// A fresh in-memory store per use, so that table rows do not share pieces.
class InstallStore : public MemoryBranchTest {
 public:
  // TestBody is pure virtual in testing::Test, so it needs a body before a store can be made as an
  // ordinary object. GoogleTest calls SetUp and TearDown only on tests it runs itself, so such a
  // store has just what its construction gives it.
  void TestBody() override {}
  // A branch based on revision `base` with pages 0..5 (seeds 1..6), none held.
  std::unique_ptr<LocalBranch> based(std::uint64_t budget_pieces = 64, char base = 'r') {
    // The six digests are for seeds 1 to 6, in line with base_piece: index 4 expects page(5).
    seeder().branch(revision(base), page_digests({1, 2, 3, 4, 5, 6}), 0, 0, {}, {});
    return open_ok(options(budget_pieces));
  }
  // Opens with the defaults of open_ok, not with a budget given to based.
  std::unique_ptr<LocalBranch> reopen() { return open_ok(); }
  // Counts the journal's groups since the store was made or forget_groups was last called.
  std::size_t groups() const { return journal_->groups.size(); }
  void forget_groups() { journal_->clear(); }
};

class PrefetchInstallTest : public ::testing::Test {
 protected:
  InstallStore store_;
};

TEST_F(PrefetchInstallTest, InstallsOnlyTheCurrentGenerationOverItsBase) {
  struct Case {
    const char* name;
    bool demand;
    PrefetchInstallGeneration expected;
    char base;
    bool installs;
  };
  // The generation in a row is what the installer expects; the batch is stamped generation(1)
  // throughout. A background install needs all four fields equal, while a demand install lets the
  // sequence differ. In the last row the generations agree and only the branch, based on 's',
  // makes the batch stale.
  const Case cases[] = {
      {"background, all four equal", false, generation(1), 'r', true},
      {"background, older install sequence", false, generation(2), 'r', false},
      {"demand, older install sequence", true, generation(2), 'r', true},
      {"demand, another runtime", true, {revision('r'), 8, 3, 1}, 'r', false},
      {"background, another cache generation", false, {revision('r'), 7, 4, 1}, 'r', false},
      {"demand, base moved to another revision", true, generation(1), 's', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallStore store;
    auto branch = store.based(64, c.base);
    PrefetchBatchInstaller installer{c.expected, sealed({4, 1})};
    auto report = c.demand ? installer.install_prefetch_demand_batch(*branch)
                           : installer.install_prefetch_batch(*branch);
    ASSERT_TRUE(report.has_value()) << report.error().debug_string();
    // The report names the batch's own generation, also when the installer expected another, such
    // as generation(2).
    EXPECT_EQ(report->generation, generation(1));
    if (!c.installs) {
      EXPECT_EQ(report->outcome, PrefetchInstallOutcome::Stale);
      // A stale install leaves residency unset, which is different from an empty set of held
      // pages.
      EXPECT_FALSE(report->residency.has_value());
      EXPECT_TRUE(report->cached_pages.empty());
      EXPECT_TRUE(report->left_out_pages.empty());
      EXPECT_EQ(store.groups(), 0u);
      continue;
    }
    EXPECT_EQ(report->outcome, PrefetchInstallOutcome::Installed);
    EXPECT_EQ(report->cached_pages, (Indexes{1, 4}));
    EXPECT_TRUE(report->left_out_pages.empty());
    ASSERT_TRUE(report->residency.has_value());
    // Residency lists digests, not indexes: indexes 1 and 4 hold seeds 2 and 5.
    EXPECT_EQ(*report->residency, (std::set<Digest>{page_digest(2), page_digest(5)}));
    // Both pages go into the journal as one group.
    EXPECT_EQ(store.groups(), 1u);
    // Durable: a reopened branch holds them.
    ASSERT_TRUE(branch->close());
    auto reopened = store.reopen();
    EXPECT_EQ(ok(reopened->read_piece(4)), page(5));
  }
}

TEST_F(PrefetchInstallTest, WhatDoesNotFitTheBudgetIsLeftOutAscendingWithoutEviction) {
  auto branch = store_.based(3);
  ASSERT_EQ(ok(branch->cache_base_pieces({{0, page(1)}}, false)), Indexes{0});
  // Caching page 0 may have written to the journal too; clearing it lets the last check count the
  // install alone.
  store_.forget_groups();
  PrefetchBatchInstaller installer{generation(1), sealed({5, 1, 3, 2})};
  auto report = installer.install_prefetch_batch(*branch);
  ASSERT_TRUE(report.has_value()) << report.error().debug_string();
  EXPECT_EQ(report->outcome, PrefetchInstallOutcome::LeftOut);
  // Page 0 already takes part of the budget of three, so four more pages cannot all fit. How many
  // get in is left open; the two lists must only add up to four.
  EXPECT_EQ(report->cached_pages.size() + report->left_out_pages.size(), 4u);
  EXPECT_FALSE(report->left_out_pages.empty());
  EXPECT_TRUE(std::is_sorted(report->left_out_pages.begin(), report->left_out_pages.end()));
  Indexes all = report->cached_pages;
  all.insert(all.end(), report->left_out_pages.begin(), report->left_out_pages.end());
  std::sort(all.begin(), all.end());
  // The joined and sorted lists equal the sealed indexes, so no page is lost or reported as both
  // cached and left out.
  EXPECT_EQ(all, (Indexes{1, 2, 3, 5}));
  // The piece held before stays: nothing was evicted.
  EXPECT_TRUE(report->residency->contains(page_digest(1)));
  EXPECT_EQ(store_.groups(), 1u);
}

TEST_F(PrefetchInstallTest, AClosedBranchRefusesACurrentBatchButNotAStaleOne) {
  auto branch = store_.based();
  ASSERT_TRUE(branch->close());
  TDB_ASSERT_ERROR(prefetch_install::install_prefetch_batch(*branch, generation(1), sealed({0})),
                   ErrorKind::StorageUnavailable, "local branch is closed");
  // The batch carries sequence 1 and 9 is expected, so it is found stale and answered as a
  // success, before the closed branch can turn it into an error.
  auto stale = prefetch_install::install_prefetch_batch(*branch, generation(9), sealed({0}));
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->outcome, PrefetchInstallOutcome::Stale);
}

TEST_F(PrefetchInstallTest, TheBranchSeamRunsTheInstallsOnTheBranchItLends) {
  // The access takes over the branch, so the test reaches it only through the access from here on,
  // closing included.
  BranchAccess access = BranchAccess::owned(store_.based());
  auto background =
      branch_access::install_prefetch_batch(access, PrefetchBatchInstaller{generation(1), sealed({2, 0})});
  ASSERT_TRUE(background.has_value()) << background.error().debug_string();
  EXPECT_EQ(background->cached_pages, (Indexes{0, 2}));
  // A demand batch of the same cache generation installs whatever its sequence.
  auto demand = branch_access::install_prefetch_demand_batch(
      access, PrefetchBatchInstaller{generation(5), sealed({3})});
  ASSERT_TRUE(demand.has_value());
  EXPECT_EQ(demand->outcome, PrefetchInstallOutcome::Installed);
  // Index 3 holds seed 4, hence digest 4.
  EXPECT_TRUE(demand->residency->contains(page_digest(4)));
  ASSERT_TRUE(access.close());
  TDB_ASSERT_ERROR(branch_access::install_prefetch_batch(
                       access, PrefetchBatchInstaller{generation(1), sealed({1})}),
                   ErrorKind::StorageUnavailable, "local branch is closed");
}

}  // namespace prefetch_install_test
}  // namespace tessoradb::runtime::test_local_branch
