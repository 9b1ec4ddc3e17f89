// Page reads, the remote-read decision, caching fetched base pieces and
// keeping the local budget by evicting the least recently used unprotected
// pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "local_branch_fixture.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using Lines = std::vector<std::string>;
using Indexes = std::vector<std::uint64_t>;

std::string piece_line(std::string_view verb, std::uint32_t seed) {
  return std::string(verb) + " " + branch_state::piece_name(page_digest(seed)).str();
}

// Seeds sorted by the text of their page digest: the order open numbers them.
std::vector<std::uint32_t> by_digest_text(std::vector<std::uint32_t> seeds) {
  std::sort(seeds.begin(), seeds.end(), [](std::uint32_t a, std::uint32_t b) {
    return page_digest(a).text() < page_digest(b).text();
  });
  return seeds;
}

class PiecesTest : public MemoryBranchTest {
 protected:
  // A branch based on pages 1..count, with the pages of `resident` stored.
  std::unique_ptr<LocalBranch> based_branch(std::uint32_t count,
                                            std::vector<std::uint32_t> resident,
                                            std::uint64_t budget_pieces = 64) {
    std::vector<Digest> base;
    for (std::uint32_t seed = 1; seed <= count; ++seed) base.push_back(page_digest(seed));
    seeder().branch(revision('r'), base, 0, 0, {}, resident);
    return open_ok(options(budget_pieces));
  }
};

TEST_F(PiecesTest, ReadsServeTheCurrentImageAndNameThePagesToFetch) {
  auto branch = based_branch(3, {2});
  auto held = branch->read_piece(1);
  TDB_ASSERT_OK(held);
  EXPECT_EQ(*held, page(2));

  journal_->clear();
  auto absent = branch->read_piece(2);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), TessoraDbRuntimeError::remote_read_required(2, page_digest(3).text()));
  EXPECT_EQ(absent.error().message(),
            "remote piece required at index 2: " + std::string(page_digest(3).text()));
  EXPECT_EQ(absent.error().detail(),
            (ErrorDetail{ErrorDetail::RemoteRead{2, std::string(page_digest(3).text())}}));
  EXPECT_EQ(journal_->reads, 0u) << "a base page not held needs no store access";

  TDB_ASSERT_ERROR(branch->read_piece(3), ErrorKind::Missing, "piece index 3");
  // A piece the base does not name at that index is looked up, then fetched.
  auto elsewhere = branch->read_manifest_piece(0, page_digest(9));
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error(),
            TessoraDbRuntimeError::remote_read_required(0, page_digest(9).text()));
}

TEST_F(PiecesTest, ReadsByDigestDistinguishAbsentProtectedAndDamagedPieces) {
  const LocalCommit commit = page_commit(0, "t1", 2, 2, {{0, 10}});
  seeder().branch(revision('r'), page_digests({1, 2}), 1, 0, {commit}, {1, 10});
  auto branch = open_ok();

  TDB_ASSERT_ERROR(Peer::read_digest(*branch, page_digest(2)), ErrorKind::Missing,
                   std::string(page_digest(2).text()));
  EXPECT_EQ(ok(branch->read_resident_digest(page_digest(2))), std::optional<Bytes>());
  TDB_ASSERT_ERROR(Peer::read_immutable_digest(*branch, page_digest(2)), ErrorKind::Integrity,
                   "immutable local piece is missing: " + std::string(page_digest(2).text()));
  EXPECT_EQ(ok(branch->read_resident_digest(page_digest(1))), std::optional<Bytes>(page(1)));

  // A wrong length is caught on every read, and the piece stays resident.
  Bytes cut = page(1);
  cut.resize(100);
  seeder().group({LocalOperation::put(branch_state::piece_name(page_digest(1)), cut)});
  const std::string disagree =
      "local piece bytes disagree with name: " + std::string(page_digest(1).text());
  TDB_ASSERT_ERROR(Peer::read_digest(*branch, page_digest(1)), ErrorKind::Integrity, disagree);
  TDB_ASSERT_ERROR(Peer::read_immutable_digest(*branch, page_digest(1)), ErrorKind::Integrity,
                   disagree);
  EXPECT_TRUE(branch->resident_piece_digests()->contains(page_digest(1)));
  // Once rejected, the piece is hashed again: restored bytes that are wrong
  // are caught although they have the right length.
  seeder().group({LocalOperation::put(branch_state::piece_name(page_digest(1)), page(2))});
  TDB_ASSERT_ERROR(Peer::read_digest(*branch, page_digest(1)), ErrorKind::Integrity, disagree);
  seeder().group({LocalOperation::put(branch_state::piece_name(page_digest(1)), page(1))});
  EXPECT_EQ(Peer::read_digest(*branch, page_digest(1)), page(1));

  // Records deleted behind the branch's back: the first read finds out and
  // the piece is no longer resident.
  seeder().group({LocalOperation::remove(branch_state::piece_name(page_digest(1))),
                  LocalOperation::remove(branch_state::piece_name(page_digest(10)))});
  auto lost = branch->read_manifest_piece(0, page_digest(1));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind(), ErrorKind::RemoteReadRequired);
  EXPECT_FALSE(branch->resident_piece_digests()->contains(page_digest(1)));
  const std::string unpublished =
      "unpublished piece is missing: " + std::string(page_digest(10).text());
  TDB_ASSERT_ERROR(branch->read_piece(0), ErrorKind::Integrity, unpublished);
  TDB_ASSERT_ERROR(branch->read_piece(0), ErrorKind::Integrity, unpublished);
  EXPECT_FALSE(branch->resident_piece_digests()->contains(page_digest(10)));
}

TEST_F(PiecesTest, AFailedStoreReadIsReturnedAndChangesNothing) {
  auto branch = based_branch(2, {1});
  const TessoraDbRuntimeError failure(ErrorKind::StorageUnavailable, "disk gone");
  journal_->fail_next_read.emplace(failure);
  EXPECT_EQ(branch->read_piece(0).error(), failure);
  journal_->fail_next_read.emplace(failure);
  EXPECT_EQ(Peer::read_immutable_digest(*branch, page_digest(1)).error(), failure);
  journal_->fail_next_read.emplace(failure);
  EXPECT_EQ(branch->cache_base_pieces({{0, page(1)}, {1, page(2)}}, true).error(), failure);
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(ok(branch->read_piece(0)), page(1));
}

TEST_F(PiecesTest, AnImmutableReadOfAVanishedRecordForgetsThePiece) {
  auto branch = based_branch(2, {1});
  seeder().group({LocalOperation::remove(branch_state::piece_name(page_digest(1)))});
  const std::string missing =
      "immutable local piece is missing: " + std::string(page_digest(1).text());
  TDB_ASSERT_ERROR(branch->read_resident_digest(page_digest(1)), ErrorKind::Integrity, missing);
  EXPECT_EQ(ok(branch->read_resident_digest(page_digest(1))), std::optional<Bytes>());
}

TEST_F(PiecesTest, ABadEntryRefusesTheWholeBatch) {
  auto branch = based_branch(3, {});
  Bytes short_page = page(2);
  short_page.pop_back();
  struct Row {
    const char* what;
    std::map<std::uint64_t, Bytes> batch;
    ErrorKind kind;
    const char* message;
  };
  const Row rows[] = {
      {"index beyond the base",
       {{0, page(1)}, {3, page(4)}},
       ErrorKind::ContractViolation,
       "base piece index is outside the pinned revision"},
      {"wrong size",
       {{0, page(1)}, {1, short_page}},
       ErrorKind::Integrity,
       "faulted piece has the wrong size"},
      {"other bytes",
       {{0, page(1)}, {2, page(2)}},
       ErrorKind::Integrity,
       "faulted piece digest disagrees with the base manifest"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TDB_ASSERT_ERROR(branch->cache_base_pieces(row.batch, false), row.kind, row.message);
    TDB_ASSERT_ERROR(branch->cache_base_pieces(row.batch, true), row.kind, row.message);
  }
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_TRUE(branch->resident_piece_digests()->empty());
}

TEST_F(PiecesTest, ACachedBatchIsOneGroupOfDistinctPiecesInDigestOrder) {
  std::vector<Digest> base = page_digests({1, 2, 3});
  base.push_back(page_digest(2));  // page 3 repeats page 1's bytes
  seeder().branch(revision('r'), base, 0, 2, {}, {3});
  auto branch = open_ok();

  auto accepted =
      branch->cache_base_pieces({{0, page(1)}, {1, page(2)}, {2, page(3)}, {3, page(2)}}, false);
  TDB_ASSERT_OK(accepted);
  EXPECT_EQ(*accepted, (Indexes{0, 1, 2, 3}));

  ASSERT_EQ(journal_->group_ids(), Lines{"branch-op-2"});
  Lines expected;
  for (std::uint32_t seed : by_digest_text({1, 2})) expected.push_back(piece_line("put", seed));
  expected.push_back("put branch/clock");
  EXPECT_EQ(journal_->groups[0].operation_lines(), expected);
  EXPECT_EQ(stored_clock(), (BranchClock{0, 3}));
  EXPECT_EQ(branch->read_piece(3), page(2));

  journal_->clear();
  EXPECT_EQ(branch->cache_base_pieces({{1, page(2)}}, true), Indexes{1});
  EXPECT_TRUE(journal_->groups.empty()) << "held pieces are not written again";
}

TEST_F(PiecesTest, AFullBudgetEvictsTheLeastRecentlyUsedUnprotectedPiece) {
  auto branch = based_branch(6, {1, 2, 3}, 3);
  // Reading a piece makes it the most recently used; immutable reads do not.
  const std::vector<std::uint32_t> order = by_digest_text({1, 2, 3});
  TDB_ASSERT_OK(Peer::read_digest(*branch, page_digest(order[0])));
  TDB_ASSERT_OK(Peer::read_immutable_digest(*branch, page_digest(order[1])));

  EXPECT_EQ(branch->cache_base_piece(3, page(4)), true);
  ASSERT_EQ(journal_->groups.size(), 1u);
  EXPECT_EQ(journal_->groups[0].operation_lines(),
            (Lines{piece_line("delete", order[1]), piece_line("put", 4), "put branch/clock"}));
  EXPECT_EQ(branch->resident_piece_digests(),
            (std::set<Digest>{page_digest(order[0]), page_digest(order[2]), page_digest(4)}));
  EXPECT_EQ(branch->status()->resident_piece_bytes, 3 * kPiece);

  // The piece just cached is the newest; the read one comes after the rest.
  EXPECT_EQ(ok(Peer::plan_evictions(*branch, {page_digest(5), page_digest(6)}, {})),
            (std::optional<std::vector<Digest>>(
                std::vector<Digest>{page_digest(order[2]), page_digest(order[0])})));
}

TEST_F(PiecesTest, PlansAgainstTheBranchBudget) {
  // How a budget counts whole pieces is the `ResidentPieces` table's; here
  // the branch plans against the budget it was opened with.
  // A budget one byte short of two pieces still has room for one piece
  // only: the excess of one byte evicts a whole piece.
  BranchOpenOptions short_budget = options();
  short_budget.local_budget_bytes = 2 * kPiece - 1;
  seeder().branch(revision('r'), page_digests({1, 2, 3}), 0, 0, {}, {1});
  auto branch = open_ok(short_budget);
  auto plan = Peer::plan_evictions(*branch, {page_digest(2)}, {});
  TDB_ASSERT_OK(plan);
  EXPECT_EQ(*plan, std::optional<std::vector<Digest>>(std::vector<Digest>{page_digest(1)}));
  EXPECT_EQ(ok(Peer::plan_evictions(*branch, {page_digest(2)}, {page_digest(1)})),
            std::optional<std::vector<Digest>>());
}

TEST_F(PiecesTest, EvictionOrderIsOrderNumberThenDigestText) {
  // Open numbers the stored pieces in name order; reads renumber them.
  std::vector<std::uint32_t> seeds;
  for (std::uint32_t seed = 1; seed <= 24; ++seed) seeds.push_back(seed);
  auto branch = based_branch(24, seeds, 64);

  std::unordered_map<Digest, std::uint64_t> numbers;
  std::uint64_t next = 0;
  for (std::uint32_t seed : by_digest_text(seeds)) numbers[page_digest(seed)] = next++;
  std::mt19937 random(7);
  for (int i = 0; i < 40; ++i) {
    const std::uint32_t seed = seeds[random() % seeds.size()];
    TDB_ASSERT_OK(Peer::read_digest(*branch, page_digest(seed)));
    numbers[page_digest(seed)] = next++;
  }

  std::set<Digest> protected_set;
  for (std::uint32_t seed : {3u, 8u, 15u}) protected_set.insert(page_digest(seed));
  std::vector<Digest> expected;
  for (std::uint32_t seed : seeds) {
    if (!protected_set.contains(page_digest(seed))) expected.push_back(page_digest(seed));
  }
  // Every number is distinct here: equal ones are the table's case.
  std::ranges::sort(expected, [&](const Digest& a, const Digest& b) {
    return numbers.at(a) < numbers.at(b);
  });
  // 24 resident and 57 incoming pieces in a budget of 64: 17 must go.
  expected.erase(expected.begin() + 17, expected.end());

  std::set<Digest> incoming;
  for (std::uint32_t seed = 100; seed < 100 + 57; ++seed) incoming.insert(page_digest(seed));
  auto plan = Peer::plan_evictions(*branch, incoming, protected_set);
  TDB_ASSERT_OK(plan);
  ASSERT_TRUE(plan->has_value());
  EXPECT_EQ(**plan, expected);
}

TEST_F(PiecesTest, ProtectedPiecesAreNeverEvictedAndADemandedPieceThenStaysRemote) {
  const LocalCommit commit = page_commit(0, "t1", 3, 3, {{0, 10}, {1, 11}});
  seeder().branch(revision('r'), page_digests({1, 2, 3}), 1, 0, {commit}, {10, 11});
  auto branch = open_ok(options(2));

  EXPECT_EQ(branch->cache_base_piece(2, page(3)), false);
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(
      ok(Peer::plan_evictions(*branch, {page_digest(3)}, *Peer::protected_piece_digests(*branch))),
      std::optional<std::vector<Digest>>());
  EXPECT_EQ(branch->read_piece(2).error().kind(), ErrorKind::RemoteReadRequired);
}

TEST_F(PiecesTest, APieceAcceptedAsHeldIsNotEvictedForTheRestOfItsBatch) {
  // Budget 2: page 1 held and unprotected, page 10 held for a commit. Page 1
  // is accepted as held; making room for page 3 would evict it in the same
  // group, so page 3 is skipped instead.
  const LocalCommit commit = page_commit(0, "t1", 3, 3, {{1, 10}});
  seeder().branch(revision('r'), page_digests({1, 2, 3}), 1, 0, {commit}, {1, 10});
  auto branch = open_ok(options(2));
  EXPECT_EQ(ok(branch->cache_base_pieces({{0, page(1)}, {2, page(3)}}, true)), Indexes{0});
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(ok(branch->read_piece(0)), page(1));

  // Alone, the demanded page does displace it.
  EXPECT_EQ(ok(branch->cache_base_piece(2, page(3))), true);
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{piece_line("delete", 1), piece_line("put", 3), "put branch/clock"}));
}

TEST_F(PiecesTest, APrefetchedBatchOnlyFillsFreeBudgetInPageOrder) {
  auto branch = based_branch(6, {1, 2}, 4);
  auto accepted =
      branch->cache_base_pieces({{2, page(3)}, {3, page(4)}, {4, page(5)}, {5, page(6)}}, false);
  TDB_ASSERT_OK(accepted);
  EXPECT_EQ(*accepted, (Indexes{2, 3}));
  ASSERT_EQ(journal_->groups.size(), 1u);
  Lines expected;
  for (std::uint32_t seed : by_digest_text({3, 4})) expected.push_back(piece_line("put", seed));
  expected.push_back("put branch/clock");
  EXPECT_EQ(journal_->groups[0].operation_lines(), expected) << "nothing is evicted";

  journal_->clear();
  EXPECT_EQ(branch->cache_base_pieces({{4, page(5)}}, false), Indexes{});
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(branch->resident_piece_digests()->size(), 4u);
}

TEST_F(PiecesTest, ACachedPieceWhoseRecordVanishedIsStoredAgain) {
  auto branch = based_branch(2, {1});
  seeder().group({LocalOperation::remove(branch_state::piece_name(page_digest(1)))});
  EXPECT_EQ(branch->cache_base_piece(0, page(1)), true);
  EXPECT_EQ(last_group().operation_lines(), (Lines{piece_line("put", 1), "put branch/clock"}));
  EXPECT_EQ(branch->read_piece(0), page(1));
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
