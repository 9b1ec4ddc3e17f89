/*
 * Checks that a pinned read accepts a list of hot-piece indexes only if it is strictly ascending
 * and within the pieces given, and that copying a pinned read shares its lists.
 */
#include "runtime/domain/pinned_revision_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessoradb::runtime {
namespace {

// Gives each piece a digest of its own index as text, so no two pieces look alike.
std::vector<Digest> pieces(std::size_t count) {
  std::vector<Digest> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(Digest::of(std::to_string(i)));
  return out;
}

TEST(PinnedRevisionRead, HotPiecesMustAscendInsideTheDatabase) {
  struct Row {
    std::size_t piece_count;
    std::vector<std::uint64_t> hot;
    bool accepted;
  };
  // With 3 pieces the highest valid index is 2, so {2} is accepted and {3} refused. With no
  // pieces, the empty list is the one that passes. In {0, 1, 5} the last entry alone is wrong, so
  // checking the first is not enough.
  const Row rows[] = {
      {0, {}, true},         {3, {}, true},         {3, {0, 2}, true},  {3, {2}, true},
      {3, {3}, false},       {0, {0}, false},       {3, {1, 1}, false}, {3, {2, 1}, false},
      {3, {0, 1, 5}, false}, {3, {1, 0, 2}, false},
  };
  const Digest revision = Digest::of(std::string_view("revision"));
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.hot) + " of " + std::to_string(row.piece_count));
    auto pinned = PinnedRevisionRead::create(revision, pieces(row.piece_count), row.hot);
    if (row.accepted) {
      ASSERT_TRUE(pinned.has_value());
      EXPECT_EQ(pinned->revision(), revision);
      EXPECT_EQ(pinned->piece_digests().size(), row.piece_count);
      EXPECT_EQ(std::vector(pinned->hot_pieces().begin(), pinned->hot_pieces().end()), row.hot);
    } else {
      ASSERT_FALSE(pinned.has_value());
      EXPECT_EQ(pinned.error().field, "hot_pieces");
      EXPECT_EQ(pinned.error().message(), "hot-piece indexes must be sorted, unique, and in range");
    }
  }
}

TEST(PinnedRevisionRead, CopiesShareTheLists) {
  const auto pinned =
      *PinnedRevisionRead::create(Digest::of(std::string_view("r")), pieces(4), {1});
  const PinnedRevisionRead copy = pinned;
  EXPECT_EQ(copy, pinned);
  // Equal addresses prove sharing; equal contents would also hold for a deep copy.
  EXPECT_EQ(copy.piece_digests().data(), pinned.piece_digests().data());
  EXPECT_EQ(copy.hot_pieces().data(), pinned.hot_pieces().data());
}

}  // namespace
}  // namespace tessoradb::runtime
