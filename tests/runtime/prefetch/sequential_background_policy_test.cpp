// The sequential policy: hints first, then a wrapping cursor that every
// examined position moves; resident, pending and repeated pages skipped.
#include "runtime/prefetch/sequential_background_policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tessoradb::runtime {
namespace sequential_background_policy_test {

using Pages = std::vector<std::uint64_t>;

// Holds the data a CacheView is built from. Tests fill in the sets and hints first and then ask
// for a view.
struct Generation {
  explicit Generation(std::uint64_t pages) : revision(Digest::of(std::string_view("revision"))) {
    for (std::uint64_t i = 0; i < pages; ++i) {
      // Each index gets its own digest, so pages count as resident one by one unless a test makes
      // two of them share a digest.
      pieces.push_back(Digest::of("page-" + std::to_string(i)));
    }
  }
  CacheView view() const { return CacheView(revision, pieces, resident, pending, hints); }

  Digest revision;
  std::vector<Digest> pieces;
  std::set<Digest> resident;
  std::set<std::uint64_t> pending;
  std::vector<std::uint64_t> hints;
};

TEST(SequentialBackgroundPolicy, WalksProposalsFromTheCursor) {
  // The proposals of a case run in order on one policy, so each starts from the cursor the
  // previous one left.
  struct Proposal {
    std::uint64_t limit;
    Pages expected;
    std::uint64_t cursor_after;
  };
  struct Case {
    const char* name;
    std::uint64_t pages;
    Pages hints;
    Pages resident;
    Pages pending;
    std::vector<Proposal> proposals;
  };
  // In the second case page 2 is a resident hint and is skipped, 5 is taken, and the cursor adds 0
  // and 1, stopping at 2. The next proposal takes 5 again, passes over 2, adds 3 and 4, and stops
  // at 5. In the fifth case the cursor rests at 6, one past the last page, and wraps only when the
  // next walk begins.
  const Case cases[] = {
      {"plain walk wraps", 10, {}, {}, {},
       {{4, {0, 1, 2, 3}, 4}, {10, {4, 5, 6, 7, 8, 9, 0, 1, 2, 3}, 4}}},
      {"hints first, then cursor pages other than the hints", 10, {2, 5}, {2}, {},
       {{3, {5, 0, 1}, 2}, {3, {5, 3, 4}, 5}}},
      {"hints that fill the proposal leave the cursor", 10, {3, 4}, {}, {},
       {{2, {3, 4}, 0}, {1, {3}, 0}}},
      {"limit 0 or no pages change nothing", 10, {}, {}, {}, {{0, {}, 0}}},
      {"resident and pending skipped, still moving the cursor", 6, {}, {1}, {2},
       {{2, {0, 3}, 4}, {2, {4, 5}, 6}, {2, {0, 3}, 4}}},
      {"all resident or pending: one circle, nothing", 4, {0}, {0, 1}, {2, 3},
       {{4, {}, 4}, {4, {}, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Generation generation(c.pages);
    generation.hints = c.hints;
    for (std::uint64_t index : c.resident) generation.resident.insert(generation.pieces[index]);
    generation.pending.insert(c.pending.begin(), c.pending.end());
    // A new policy starts at cursor 0. Proposed pages are not added to pending here, which is why
    // later proposals may name them again.
    SequentialBackgroundFetchPolicy policy;
    std::size_t n = 0;
    for (const Proposal& proposal : c.proposals) {
      SCOPED_TRACE(n++);
      EXPECT_EQ(policy.propose(generation.view(), proposal.limit).value(), proposal.expected);
      EXPECT_EQ(policy.cursor(), proposal.cursor_after);
    }
  }
}

TEST(SequentialBackgroundPolicy, PagesSharingAResidentDigestAreBothResident) {
  Generation generation(4);
  // Residency goes by digest, not by index, so the one entry inserted below covers pages 1 and 3
  // and leaves only 0 and 2 to propose.
  generation.pieces[3] = generation.pieces[1];
  generation.resident.insert(generation.pieces[1]);
  SequentialBackgroundFetchPolicy policy;
  EXPECT_EQ(policy.propose(generation.view(), 4).value(), (Pages{0, 2}));
}

TEST(SequentialBackgroundPolicy, OutOfRangeHintsAreSkippedAndResetRewinds) {
  Generation generation(3);
  generation.hints = {1, 7};  // a view built by hand may carry anything
  SequentialBackgroundFetchPolicy policy;
  // Hint 1 is taken, 7 is dropped as there are only 3 pages, and the cursor supplies page 0. The
  // cursor ends at 1 because hints do not move it.
  EXPECT_EQ(policy.propose(generation.view(), 2).value(), (Pages{1, 0}));
  EXPECT_EQ(policy.cursor(), 1u);
  ASSERT_TRUE(policy.reset());
  EXPECT_EQ(policy.cursor(), 0u);
  // With no pages there is nothing to walk round, so even a limit of 5 must end with an empty
  // proposal.
  Generation empty(0);
  EXPECT_EQ(policy.propose(empty.view(), 5).value(), Pages{});
}

}  // namespace sequential_background_policy_test
}  // namespace tessoradb::runtime
