// The piece cache's bookkeeping on its own: which pieces a budget evicts, in
// which order, and what touching, forgetting and verifying change.
#include "runtime/branch/local_branch/resident_pieces.hpp"

#include "runtime/domain/page_size.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/domain_values.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::local_branch {
namespace {

using test::digest_of_char;
using Plan = std::optional<std::vector<Digest>>;

// One piece is one page, so 2 * kPiece is room for exactly two pieces and 2 * kPiece - 1 for only
// one.
constexpr std::uint64_t kPiece = kPageBytes;

// Order and repeats are kept: "aba" gives three digests, the first and third equal.
std::vector<Digest> digests(std::string_view chars) {
  std::vector<Digest> out;
  for (char c : chars) out.push_back(digest_of_char(c));
  return out;
}

// The list is held in a local because both iterators must come from the same vector; two calls to
// digests() would give iterators into different temporaries.
std::set<Digest> digest_set(std::string_view chars) {
  const std::vector<Digest> list = digests(chars);
  return {list.begin(), list.end()};
}

// Pieces added in the order of `added`, then `touched` read through the
// cache in that order.
ResidentPieces resident(std::string_view added, std::string_view touched = "",
                        std::uint64_t first_number = 0) {
  // The starting order number is a parameter so that a test can begin close to the top of the
  // range.
  ResidentPieces pieces(first_number);
  for (const Digest& d : digests(added)) pieces.add(d);
  for (const Digest& d : digests(touched)) pieces.touch(d);
  return pieces;
}

// Each row counts the union of resident and incoming pieces, and what exceeds the budget must
// leave, least recently used first.
TEST(ResidentPieces, PlansTheOldestUnprotectedPiecesThatMakeRoom) {
  struct Row {
    std::string_view name;
    std::string_view added;
    std::string_view touched;
    std::uint64_t budget;
    std::string_view protected_set;
    std::string_view incoming;
    // Plan() is an empty optional, meaning that even evicting every unprotected piece would not
    // make room. A plan with an empty list means that nothing has to leave.
    Plan expected;
  };
  // In the row with "abc" and "de", five pieces meet room for three, so two must leave; with a
  // protected those are b and c. For 2 * kPiece - 1, three pieces exceed the budget by one piece
  // and one byte, so two leave. Touching b, a, b leaves the order c, a, b, so c goes first.
  const Row rows[] = {
      {"nothing resident, nothing incoming", "", "", 0, "", "", Plan(digests(""))},
      {"resident pieces exactly fill the budget", "ab", "", 2 * kPiece, "", "", digests("")},
      {"one more piece evicts the oldest", "ab", "", 2 * kPiece, "", "c", digests("a")},
      {"an incoming piece already resident counts once", "ab", "", 2 * kPiece, "", "a",
       digests("")},
      {"one byte of excess evicts a whole piece", "abc", "", 2 * kPiece - 1, "", "", digests("ab")},
      {"protected pieces are skipped", "abc", "", 3 * kPiece, "a", "de", digests("bc")},
      {"a protected oldest piece is passed over", "ab", "", 2 * kPiece, "a", "c", digests("b")},
      {"not enough when protected", "ab", "", 2 * kPiece, "ab", "c", Plan()},
      {"more needed than resident: none", "a", "", 0, "", "bc", Plan()},
      {"a touched piece becomes the newest", "abc", "a", 3 * kPiece, "", "de", digests("bc")},
      {"order of use, not of digest", "cba", "", 3 * kPiece, "", "de", digests("cb")},
      {"touching twice keeps the last use", "abc", "bab", 3 * kPiece, "", "d", digests("c")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ResidentPieces pieces = resident(row.added, row.touched);
    auto plan =
        pieces.plan_evictions(digest_set(row.incoming), digest_set(row.protected_set), row.budget);
    // A failed call is not the same as a plan that cannot be met: the latter is a successful
    // result holding an empty optional.
    TDB_ASSERT_OK(plan);
    EXPECT_EQ(*plan, row.expected);
  }
}

TEST(ResidentPieces, EqualOrderNumbersEvictInDigestTextOrder) {
  // The first piece takes 2^64 - 2; every later one shares 2^64 - 1, the
  // number saturating, so they leave in digest text order.
  const ResidentPieces pieces = resident("fedc", "", std::numeric_limits<std::uint64_t>::max() - 1);
  // Four resident and two incoming pieces meet room for four, so two leave. f has the lower number
  // and goes first; c then comes before d and e although it was added last.
  auto plan = pieces.plan_evictions(digest_set("ab"), {}, 4 * kPiece);
  TDB_ASSERT_OK(plan);
  EXPECT_EQ(*plan, Plan(digests("fc")));
}

TEST(ResidentPieces, ForgettingAndVerifyingFollowTheStore) {
  ResidentPieces pieces = resident("abc");
  EXPECT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces.prospective_bytes(digest_set("cd")), 4 * kPiece) << "resident ones count once";
  EXPECT_TRUE(pieces.verified(digest_of_char('a'))) << "stored pieces are verified";

  // Residency and verification are tracked apart: an unverified piece stays resident, and marking
  // it again needs no new add.
  pieces.unverify(digest_of_char('a'));
  EXPECT_TRUE(pieces.contains(digest_of_char('a')));
  EXPECT_FALSE(pieces.verified(digest_of_char('a')));
  pieces.mark_verified(digest_of_char('a'));
  EXPECT_TRUE(pieces.verified(digest_of_char('a')));

  const std::vector<Digest> evicted = digests("ab");
  pieces.forget(evicted);
  pieces.forget(digest_of_char('f'));  // not resident: nothing changes
  EXPECT_EQ(pieces.digests(), digest_set("c"));
  // Forgetting also drops the verified mark, which had been set again just above.
  EXPECT_FALSE(pieces.verified(digest_of_char('a')));

  // Stored again, a forgotten piece is the newest.
  pieces.add(digest_of_char('a'));
  // The order is now c, a. With room for one piece c leaves, although a was the first one added
  // originally.
  EXPECT_EQ(*pieces.plan_evictions({}, {}, kPiece), Plan(digests("c")));
#ifndef NDEBUG
  pieces.assert_invariants();
#endif
}


TEST(ResidentPieces, BaseResidencyFollowsThePiecesAndItsStampMovesOnlyWithIt) {
  ResidentPieces pieces = resident("afc");
  // Pages 0 and 2 share piece a.
  const auto base = std::make_shared<const std::vector<Digest>>(digests("aba"));
  EXPECT_EQ(pieces.base_resident(base), digest_set("a"));
  const std::uint64_t first = pieces.base_resident_stamp(base);
  EXPECT_NE(first, 0u);

  struct Step {
    std::string_view name;
    char piece;
    bool add;
    std::string_view resident_after;
    bool stamp_moves;
  };
  // The steps act on the same pieces one after another, so each expected set includes the effect
  // of the rows before it.
  const Step steps[] = {
      {"a piece of no base page (a commit's own)", 'd', true, "a", false},
      {"a base piece already resident", 'a', true, "a", false},
      {"a base piece arriving", 'b', true, "ab", true},
      {"a piece outside the base leaving", 'f', false, "ab", false},
      {"a piece never resident leaving", 'e', false, "ab", false},
      {"a base piece leaving", 'a', false, "b", true},
  };
  std::uint64_t stamp = first;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.add) {
      pieces.add(digest_of_char(step.piece));
    } else {
      pieces.forget(digest_of_char(step.piece));
    }
    EXPECT_EQ(pieces.base_resident(base), digest_set(step.resident_after));
    const std::uint64_t now = pieces.base_resident_stamp(base);
    // The comparison works both ways: a stamp that stays when the set changed fails, and so does
    // one that moves when it did not.
    EXPECT_EQ(now != stamp, step.stamp_moves);
    stamp = now;
#ifndef NDEBUG
    pieces.assert_invariants();
#endif
  }

  // Another base list, even with the same digests, is another question:
  // a fresh stamp, and one no other set of pieces has had.
  const auto rebased = std::make_shared<const std::vector<Digest>>(digests("cf"));
  // f left during the steps above, so c is the only digest of the new list still resident.
  EXPECT_EQ(pieces.base_resident(rebased), digest_set("c"));
  EXPECT_NE(pieces.base_resident_stamp(rebased), stamp);
  const auto same_digests = std::make_shared<const std::vector<Digest>>(digests("cf"));
  // Read before the other list is asked about, so the two stamps belong to lists that differ only
  // in their pointer.
  const std::uint64_t before = pieces.base_resident_stamp(rebased);
  EXPECT_NE(pieces.base_resident_stamp(same_digests), before);
  // Here the list and its resident digests are the same on both sides; only the ResidentPieces
  // object differs.
  EXPECT_NE(resident("c").base_resident_stamp(same_digests),
            pieces.base_resident_stamp(same_digests))
      << "stamps are unique across sets of pieces";
}

}  // namespace
}  // namespace tessoradb::runtime::local_branch
