#include "runtime/platform/memory_advice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessoradb::runtime::platform {
namespace {

// Advice over a block that starts and ends inside pages (as heap blocks do)
// touches neither the block's bytes nor its neighbours', and the block is
// written on as before; blocks of no whole page, an empty one and none at
// all are left alone.
TEST(MemoryAdvice, AdvisedBlocksKeepTheirBytesAndTheirNeighbours) {
  constexpr std::size_t kPage = 4096;
  struct Case {
    std::size_t offset;
    std::size_t length;
  };
  const Case cases[] = {
      {0, 0},
      {1, 10},
      {17, kPage - 40},
      {kPage - 1, 2},
      {5, 3 * kPage},
      {kPage, 2 * kPage},
      {123, kLargeBlockBytes + 7},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> memory(c.offset + c.length + 2 * kPage, 0x5A);
    std::uint8_t* block = memory.data() + c.offset;
    for (std::size_t at = 0; at < c.length; at += 97) block[at] = static_cast<std::uint8_t>(at);
    advise_huge_pages(block, c.length);
    advise_huge_pages_if_large(block, c.length);
    for (std::size_t at = 0; at < memory.size(); ++at) {
      const bool inside = at >= c.offset && at < c.offset + c.length;
      const std::size_t in_block = at - c.offset;
      const std::uint8_t expected =
          inside && in_block % 97 == 0 ? static_cast<std::uint8_t>(in_block) : 0x5A;
      ASSERT_EQ(memory[at], expected) << "offset " << c.offset << " length " << c.length;
    }
    std::fill(block, block + c.length, 0x11);
    EXPECT_TRUE(std::all_of(block, block + c.length, [](std::uint8_t b) { return b == 0x11; }));
  }
  advise_huge_pages(nullptr, 0);
  advise_huge_pages_if_large(nullptr, kLargeBlockBytes);
}

}  // namespace
}  // namespace tessoradb::runtime::platform
