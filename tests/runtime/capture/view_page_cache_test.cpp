// The cache of main-file pages readers share: bounded, least recently used
// out first, and never replacing what a digest names.
#include "runtime/capture/view_page_cache.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tessoradb::runtime {
namespace {

Digest digest(std::uint8_t fill) {
  return Digest::of(Bytes(8, fill));
}

std::shared_ptr<const Bytes> page(std::uint8_t fill) {
  return std::make_shared<const Bytes>(8, fill);
}

TEST(ViewPageCache, KeepsItsBoundDroppingTheLeastRecentlyUsed) {
  ViewPageCache cache(2);
  cache.keep(digest(1), page(1));
  cache.keep(digest(2), page(2));
  ASSERT_NE(cache.find(digest(1)), nullptr);  // 2 is now the older
  cache.keep(digest(3), page(3));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find(digest(2)), nullptr);
  EXPECT_EQ(*cache.find(digest(1)), *page(1));
  EXPECT_EQ(*cache.find(digest(3)), *page(3));

  // A page found stays valid after the cache drops it.
  auto held = cache.find(digest(1));
  cache.keep(digest(4), page(4));
  cache.keep(digest(5), page(5));
  EXPECT_EQ(cache.find(digest(1)), nullptr);
  EXPECT_EQ(*held, *page(1));
}

TEST(ViewPageCache, AKeptDigestKeepsItsFirstBytesAndAZeroBoundKeepsNothing) {
  ViewPageCache cache(4);
  cache.keep(digest(1), page(1));
  cache.keep(digest(1), page(9));
  EXPECT_EQ(*cache.find(digest(1)), *page(1));
  EXPECT_EQ(cache.size(), 1u);

  ViewPageCache none(0);
  none.keep(digest(1), page(1));
  EXPECT_EQ(none.find(digest(1)), nullptr);
}

}  // namespace
}  // namespace tessoradb::runtime
