// The protected pieces' set against a plain ordered set, through the mixes
// of adds, refused repeats and removals that appends, refused attempts and
// rebuilds make.
#include "runtime/branch/local_branch/digest_set.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace tessoradb::runtime::local_branch {
namespace {

// Digests of real content, and digests that agree in all but their last
// byte: the set may not lean on any part of a digest being uniform.
std::vector<Digest> digest_universe(bool shared_prefix, std::size_t count) {
  std::vector<Digest> universe;
  for (std::size_t n = 0; n < count; ++n) {
    if (shared_prefix) {
      std::array<std::uint8_t, 32> bytes{};
      bytes.fill(0x5a);
      bytes[31] = static_cast<std::uint8_t>(n);
      bytes[30] = static_cast<std::uint8_t>(n >> 8);
      universe.push_back(Digest::from_bytes(bytes));
    } else {
      universe.push_back(Digest::of("piece " + std::to_string(n)));
    }
  }
  return universe;
}

void expect_same(const DigestSet& set, const std::set<Digest>& model,
                 const std::vector<Digest>& universe) {
  ASSERT_EQ(set.size(), model.size());
  ASSERT_EQ(set.empty(), model.empty());
  for (const Digest& digest : universe) {
    ASSERT_EQ(set.contains(digest), model.contains(digest)) << digest.text();
  }
  ASSERT_EQ(set.ordered(), model);
#ifndef NDEBUG
  set.assert_invariants();
#endif
}

TEST(DigestSet, AgreesWithAnOrderedSetThroughGrowthRemovalsAndClears) {
  for (const bool shared_prefix : {false, true}) {
    SCOPED_TRACE(shared_prefix ? "digests sharing a prefix" : "digests of content");
    const std::vector<Digest> universe = digest_universe(shared_prefix, 700);
    DigestSet set;
    std::set<Digest> model;
    std::mt19937_64 random(20261214);
    for (int round = 0; round < 25; ++round) {
      // Adds, refused repeats, removals of present and absent digests:
      // enough of each that long probe runs form, wrap and are cut.
      for (int step = 0; step < 500; ++step) {
        const Digest& digest = universe[random() % universe.size()];
        if (random() % 3 == 0) {
          EXPECT_EQ(set.erase(digest), model.erase(digest) == 1);
        } else {
          EXPECT_EQ(set.insert(digest), model.insert(digest).second);
        }
      }
      expect_same(set, model, universe);
      // A copy is its own set: changing one leaves the other.
      DigestSet copy = set;
      if (!model.empty()) copy.erase(*model.begin());
      expect_same(set, model, universe);
      if (round % 8 == 7) {
        set.clear();
        model.clear();
        expect_same(set, model, universe);
      }
    }
  }
}

TEST(DigestSet, EqualityAndConstructionIgnoreOrder) {
  const std::vector<Digest> universe = digest_universe(false, 40);
  const std::set<Digest> ordered(universe.begin(), universe.end());
  DigestSet backwards;
  backwards.insert(universe.rbegin(), universe.rend());
  const DigestSet from_ordered = ordered;
  EXPECT_EQ(backwards, from_ordered);
  EXPECT_EQ(backwards.ordered(), ordered);

  // Emptied by removals, the set is equal to a fresh one and takes digests
  // again.
  for (const Digest& digest : universe) EXPECT_TRUE(backwards.erase(digest));
  EXPECT_EQ(backwards, DigestSet{});
  EXPECT_FALSE(backwards.erase(universe.front()));
  EXPECT_TRUE(backwards.insert(universe.front()));
  EXPECT_EQ(backwards, (DigestSet{universe.front()}));
  EXPECT_FALSE(backwards == from_ordered);
}

}  // namespace
}  // namespace tessoradb::runtime::local_branch
