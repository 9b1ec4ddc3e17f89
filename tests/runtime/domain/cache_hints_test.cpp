#include "runtime/domain/cache_hints.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace tessoradb::runtime {
namespace {

// A walk warms each element exactly once, `distance` steps before it visits
// it, and never past the end; the first `distance` elements are not warmed.
TEST(CacheHints, WarmAheadWarmsEachLaterElementOnceBeforeItsVisit) {
  struct Case {
    std::size_t length;
    std::size_t distance;
  };
  for (const Case& c : {Case{0, 8}, Case{1, 8}, Case{8, 8}, Case{9, 8}, Case{40, 8},
                        Case{40, 16}, Case{5, 0}}) {
    SCOPED_TRACE(testing::Message() << c.length << " elements, distance " << c.distance);
    std::vector<std::size_t> elements(c.length);
    for (std::size_t i = 0; i < c.length; ++i) elements[i] = i;
    std::vector<std::size_t> warmed;
    for (std::size_t at = 0; at < elements.size(); ++at) {
      const std::size_t before = warmed.size();
      warm_ahead(elements, at, [&](std::size_t ahead) { warmed.push_back(ahead); }, c.distance);
      if (warmed.size() != before) {
        EXPECT_EQ(warmed.back(), at + c.distance);
      }
    }
    const std::size_t expected = c.length > c.distance ? c.length - c.distance : 0;
    ASSERT_EQ(warmed.size(), expected);
    for (std::size_t k = 0; k < expected; ++k) EXPECT_EQ(warmed[k], c.distance + k);
  }
}

}  // namespace
}  // namespace tessoradb::runtime
