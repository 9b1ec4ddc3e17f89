/*
 * Exercises a cache of scan results that is keyed by page content plus a string key, limited by a
 * byte budget and emptied for good by close. The helpers build scans that merely claim a size, and
 * tokens made from page digests, so budget sums can be exact and equal content can sit behind
 * different pointers. Each test inserts first and then looks at lookups, counts and held bytes,
 * and the last one reaches the cache through the reader pool that holds it.
 */
#include "runtime/session/analytical_scan_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/session/analytical_reader_pool.hpp"

namespace tessoradb::runtime::analytical_scan_cache_test {
namespace {

// Reports whatever size it is given and allocates nothing to match, so a test can fill a budget
// with tiny objects.
struct FixedScan final : AnalyticalCachedScan {
  explicit FixedScan(std::uint64_t size) : bytes(size) {}
  std::uint64_t held_bytes() const noexcept override { return bytes; }
  std::uint64_t bytes;
};

std::shared_ptr<const AnalyticalCachedScan> scan(std::uint64_t bytes) {
  return std::make_shared<const FixedScan>(bytes);
}

// Each call allocates a new vector, so two images of the same pages share no pointer and can match
// only by comparing digests. Page order is kept.
AnalyticalContentToken image(std::vector<std::string> pages) {
  std::vector<Digest> digests;
  for (const std::string& page : pages) digests.push_back(Digest::of(page));
  return std::make_shared<const std::vector<Digest>>(std::move(digests));
}

TEST(AnalyticalScanCacheTest, AnEntryIsFoundOnlyUnderAnImageOfTheSamePages) {
  AnalyticalScanCache cache(1 << 20);
  const AnalyticalContentToken stored = image({"a", "b"});
  const auto kept = scan(100);
  ASSERT_TRUE(cache.insert(stored, "k", kept));
  struct Case {
    const char* what;
    AnalyticalContentToken token;
    std::string key;
    bool found;
  };
  for (const Case& c : {Case{"the same snapshot", stored, "k", true},
                        Case{"an equal copy", image({"a", "b"}), "k", true},
                        Case{"another key", stored, "k2", false},
                        Case{"a changed page", image({"a", "c"}), "k", false},
                        Case{"one page more", image({"a", "b", "c"}), "k", false},
                        Case{"no image", nullptr, "k", false}}) {
    SCOPED_TRACE(c.what);
    // Compares pointers: a hit has to return the very object inserted, not an equal one.
    EXPECT_EQ(cache.find(c.token, c.key), c.found ? kept : nullptr);
  }
  // Only the first two cases hit; the four misses leave the counter alone.
  EXPECT_EQ(cache.hits(), 2u);
  EXPECT_FALSE(cache.insert(nullptr, "k", scan(1))) << "nothing is kept without an image";
}

TEST(AnalyticalScanCacheTest, TheBudgetKeepsTheMostRecentlyUsed) {
  const AnalyticalContentToken token = image({"a"});
  // Each entry is charged for the image as well, even though all of them here share one token.
  const std::uint64_t overhead = sizeof(Digest) + 2;  // the image and a two-byte key
  AnalyticalScanCache cache(3 * (100 + overhead));
  // The scan alone fills the whole budget, so its overhead pushes it past.
  EXPECT_FALSE(cache.insert(token, "k0", scan(3 * (100 + overhead))))
      << "an entry larger than the budget alone";
  ASSERT_TRUE(cache.insert(token, "k1", scan(100)));
  ASSERT_TRUE(cache.insert(token, "k2", scan(100)));
  ASSERT_TRUE(cache.insert(token, "k3", scan(100)));
  EXPECT_EQ(cache.held_bytes(), 3 * (100 + overhead));
  // The lookup counts as a use: the order from oldest becomes k2, k3, k1, so k4 pushes out k2
  // rather than k1.
  ASSERT_NE(cache.find(token, "k1"), nullptr);
  ASSERT_TRUE(cache.insert(token, "k4", scan(100)));
  EXPECT_EQ(cache.find(token, "k2"), nullptr) << "the least recently used went";
  EXPECT_NE(cache.find(token, "k1"), nullptr);
  EXPECT_NE(cache.find(token, "k3"), nullptr);
  EXPECT_NE(cache.find(token, "k4"), nullptr);

  // An equal entry stays as it is.
  const auto first = cache.find(token, "k4");
  EXPECT_TRUE(cache.insert(token, "k4", scan(100)));
  EXPECT_EQ(cache.find(token, "k4"), first);

  // Shrinking evicts at once, without waiting for the next insert.
  cache.set_budget_bytes(100 + overhead);
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.held_bytes(), 100 + overhead);
}

TEST(AnalyticalScanCacheTest, ANewImageDropsTheOldOnesAndCloseDropsEverything) {
  AnalyticalScanCache cache(1 << 20);
  const AnalyticalContentToken before = image({"a"});
  const AnalyticalContentToken after = image({"b"});
  ASSERT_TRUE(cache.insert(before, "k1", scan(10)));
  ASSERT_TRUE(cache.insert(before, "k2", scan(10)));
  ASSERT_TRUE(cache.insert(after, "k1", scan(10)));
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.find(before, "k2"), nullptr);

  // The shared pointer returned by find dies with this statement, leaving the cache as the only
  // owner, so expiry shows that close really released the scan.
  const std::weak_ptr<const AnalyticalCachedScan> held = cache.find(after, "k1");
  cache.close();
  EXPECT_TRUE(held.expired()) << "the memory goes with the close";
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(cache.held_bytes(), 0u);
  EXPECT_FALSE(cache.insert(after, "k1", scan(10)));
  EXPECT_EQ(cache.find(after, "k1"), nullptr);
}

TEST(AnalyticalScanCacheTest, ThePoolsCloseEmptiesItsCache) {
  AnalyticalReaderPool pool(nullptr);
  // No reader is needed: the cache works in a pool built on nullptr.
  ASSERT_TRUE(pool.scan_cache()->insert(image({"a"}), "k", scan(10)));
  EXPECT_TRUE(pool.close().empty());
  EXPECT_EQ(pool.scan_cache()->entry_count(), 0u);
  EXPECT_FALSE(pool.scan_cache()->insert(image({"a"}), "k", scan(10)));
}

}  // namespace
}  // namespace tessoradb::runtime::analytical_scan_cache_test
