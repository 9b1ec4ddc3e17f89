#include "runtime/platform/memory_advice.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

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

// Pages of `bytes` bytes at `memory` (page-aligned) that are resident.
std::vector<bool> resident_pages(const void* memory, std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> flags((bytes + page - 1) / page);
  if (::mincore(const_cast<void*>(memory), bytes, flags.data()) != 0) return {};
  std::vector<bool> resident;
  for (unsigned char flag : flags) resident.push_back((flag & 1) != 0);
  return resident;
}

// A list filling a large block gets its pages resident no further than a
// window past its end (a block with more room than it fills must not hold
// all of it), keeps every byte it and its neighbours hold, and starts again
// on a new block; a small block is left alone.
TEST(MemoryAdvice, WriteAheadMakesResidentOnlyAWindowPastTheWrittenEnd) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t capacity = kLargeBlockBytes + 3 * WriteAhead::kWindowBytes;
  const std::size_t mapped = capacity + 2 * page;
  void* mapping =
      ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  // Kept in 4 KiB pages, so that residency is counted page by page.
  (void)::madvise(mapping, mapped, MADV_NOHUGEPAGE);
  auto* bytes = static_cast<std::uint8_t*>(mapping);
  bytes[0] = 0x5A;
  // A block starting inside a page, as heap blocks do.
  std::uint8_t* block = bytes + 16;
  const std::size_t written = 100;
  std::fill(block, block + written, 0x11);
  WriteAhead ahead;
  ahead.before_writing(block, capacity, written);

  const std::vector<bool> resident = resident_pages(mapping, mapped);
  ASSERT_FALSE(resident.empty());
  const std::size_t window_end_page = (16 + written + WriteAhead::kWindowBytes) / page;
  if (resident[1]) {  // Kernels without the call leave the pages to fault.
    for (std::size_t at = 0; at < window_end_page; ++at) EXPECT_TRUE(resident[at]) << at;
  }
  for (std::size_t at = window_end_page + 1; at < resident.size(); ++at) {
    ASSERT_FALSE(resident[at]) << "page " << at << " made resident beyond the window";
  }
  EXPECT_EQ(bytes[0], 0x5A);
  EXPECT_TRUE(std::all_of(block, block + written, [](std::uint8_t b) { return b == 0x11; }));
  EXPECT_TRUE(std::all_of(block + written, block + WriteAhead::kWindowBytes,
                          [](std::uint8_t b) { return b == 0; }));

  // Writing on through the block and to its very end, a window at a time.
  for (std::size_t end = written; end <= capacity; end += WriteAhead::kWindowBytes / 3) {
    ahead.before_writing(block, capacity, end);
    block[end - 1] = static_cast<std::uint8_t>(end);
  }
  ahead.before_writing(block, capacity, capacity);
  block[capacity - 1] = 0x22;
  EXPECT_EQ(bytes[0], 0x5A);
  EXPECT_EQ(block[capacity - 1], 0x22);
  ASSERT_EQ(::munmap(mapping, mapped), 0);

  // A small block: nothing is asked of the kernel, nothing changes.
  std::vector<std::uint8_t> small(4 * page, 0x33);
  WriteAhead fresh;
  fresh.before_writing(small.data(), small.size(), 10);
  fresh.forget();
  fresh.before_writing(nullptr, 0, 0);
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](std::uint8_t b) { return b == 0x33; }));
}

}  // namespace
}  // namespace tessoradb::runtime::platform
