#include "runtime/platform/growable_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "support/scratch_directory.hpp"

namespace tessoradb::runtime::platform {
namespace {

bool all_zero(const GrowableBuffer& buffer, std::size_t from, std::size_t to) {
  return std::all_of(buffer.data() + from, buffer.data() + to,
                     [](std::uint8_t byte) { return byte == 0; });
}

void fill(GrowableBuffer& buffer, std::size_t from, std::size_t to, std::uint8_t value) {
  std::memset(buffer.data() + from, value, to - from);
}

TEST(GrowableBuffer, GrowingKeepsTheBytesAndAddsZeros) {
  GrowableBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(buffer.bytes().empty());
  buffer.resize(100);
  ASSERT_EQ(buffer.size(), 100u);
  EXPECT_TRUE(all_zero(buffer, 0, 100));
  fill(buffer, 0, 100, 0xAB);
  // Far past the first mapping: the kernel moves it, the bytes stay.
  const std::size_t large = (std::size_t{9} << 20) + 7;
  buffer.resize(large);
  ASSERT_EQ(buffer.size(), large);
  EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + 100,
                          [](std::uint8_t byte) { return byte == 0xAB; }));
  EXPECT_TRUE(all_zero(buffer, 100, large));
  EXPECT_EQ(buffer.bytes().size(), large);
}

// Bytes cut off by a shrink must not come back when the buffer grows again,
// whether the regrowth stays inside the old extent or goes past it.
TEST(GrowableBuffer, BytesCutOffReadAsZeroWhenTheBufferGrowsAgain) {
  const std::size_t cases[][3] = {
      // written, cut to, regrown to
      {4096, 10, 4096},
      {4096, 0, 2048},
      {4096, 1000, 3 << 20},
      {3 << 20, 5, 5 << 20},
  };
  for (const auto& row : cases) {
    const std::size_t written = row[0], cut = row[1], regrown = row[2];
    SCOPED_TRACE(testing::Message() << written << " → " << cut << " → " << regrown);
    GrowableBuffer buffer;
    buffer.resize(written);
    fill(buffer, 0, written, 0x5C);
    buffer.resize(cut);
    buffer.resize(regrown);
    EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + cut,
                            [](std::uint8_t byte) { return byte == 0x5C; }));
    EXPECT_TRUE(all_zero(buffer, cut, regrown));
  }
}

// A write lands its bytes and leaves everything else as a resize would: the
// old bytes before it kept, a gap before it zero (also where bytes were cut
// off), the bytes after it inside the buffer untouched.
TEST(GrowableBuffer, WritesGrowLikeAFileAndLeaveTheRestAsAResizeWould) {
  struct Row {
    const char* name;
    std::size_t written, cut, offset, length, size_after;
  };
  const Row rows[] = {
      {"append at the end", 4096, 4096, 4096, 100, 4196},
      {"append after a cut, over bytes cut off", 4096, 1000, 1000, 24, 1024},
      {"past the end after a cut: the gap reads zero", 4096, 1000, 3000, 2000, 5000},
      {"inside: the size stays", 4096, 4096, 10, 20, 4096},
      {"past the mapping", 4096, 100, 5 << 20, 65560, (5 << 20) + 65560},
      {"nothing, past the end: grows like a resize", 4096, 10, 50, 0, 50},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GrowableBuffer buffer;
    buffer.resize(row.written);
    fill(buffer, 0, row.written, 0x5C);
    buffer.resize(row.cut);
    const std::vector<std::uint8_t> bytes(row.length, 0xE1);
    buffer.write(row.offset, bytes);
    ASSERT_EQ(buffer.size(), row.size_after);
    const std::size_t kept = std::min(row.cut, row.offset);
    EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + kept,
                            [](std::uint8_t byte) { return byte == 0x5C; }));
    EXPECT_TRUE(all_zero(buffer, std::min(row.cut, row.offset), row.offset));
    EXPECT_TRUE(std::all_of(buffer.data() + row.offset, buffer.data() + row.offset + row.length,
                            [](std::uint8_t byte) { return byte == 0xE1; }));
    const std::size_t after = row.offset + row.length;
    if (after < row.size_after) {
      EXPECT_TRUE(std::all_of(buffer.data() + after, buffer.data() + row.size_after,
                              [](std::uint8_t byte) { return byte == 0x5C; }));
    }
  }
}

TEST(GrowableBuffer, ReleaseAndMovesLeaveNoOwnerBehind) {
  GrowableBuffer buffer;
  buffer.resize(5000);
  fill(buffer, 0, 5000, 1);
  GrowableBuffer moved(std::move(buffer));
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.data(), nullptr);
  ASSERT_EQ(moved.size(), 5000u);
  EXPECT_EQ(moved.data()[4999], 1);

  GrowableBuffer assigned;
  assigned.resize(10);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.size(), 5000u);
  assigned.release();
  EXPECT_TRUE(assigned.empty());
  EXPECT_EQ(assigned.data(), nullptr);
  assigned.resize(3);
  EXPECT_TRUE(all_zero(assigned, 0, 3));
}

// Shrinking the capacity keeps the contents and the memory below `keep` (in
// whole huge pages), gives back the rest, and never lets bytes written before
// show through when the buffer grows again, below the kept memory or past it.
TEST(GrowableBuffer, ShrinkingTheCapacityKeepsTheContentsAndBytesCutOffStayZero) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Row {
    const char* name;
    std::size_t written, size, keep, capacity_after, regrown;
  };
  const Row rows[] = {
      {"emptied, kept to a part", 9 * kMiB, 0, 3 * kMiB, 4 * kMiB, 9 * kMiB},
      {"emptied, kept within the first huge page", 9 * kMiB, 0, 1, 2 * kMiB, 3 * kMiB},
      {"the contents are never given back", 9 * kMiB, 5 * kMiB + 1, 0, 6 * kMiB, 7 * kMiB},
      {"keeping more than it has changes nothing", 3 * kMiB, 0, 64 * kMiB, 4 * kMiB, 4 * kMiB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Capacities are those of memory fresh from the kernel.
    GrowableBuffer::give_back_released();
    GrowableBuffer buffer;
    buffer.resize(row.written);
    fill(buffer, 0, row.written, 0x3D);
    buffer.resize(row.size);
    buffer.shrink_capacity(row.keep);
    EXPECT_EQ(buffer.size(), row.size);
    EXPECT_EQ(buffer.capacity(), row.capacity_after);
    EXPECT_LE(buffer.touched(), buffer.capacity());
    EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + row.size,
                            [](std::uint8_t byte) { return byte == 0x3D; }));
    buffer.resize(row.regrown);
    EXPECT_TRUE(all_zero(buffer, row.size, row.regrown));
  }

  GrowableBuffer::give_back_released();
  GrowableBuffer grown;
  grown.resize(3 * kMiB);
  grown.resize(5 * kMiB);
  ASSERT_EQ(grown.capacity(), 8 * kMiB);
  grown.resize(0);
  grown.shrink_capacity(6 * kMiB);
  EXPECT_EQ(grown.capacity(), 8 * kMiB) << "room never written is kept: it holds no memory";

  GrowableBuffer emptied;
  emptied.resize(5000);
  emptied.resize(0);
  emptied.shrink_capacity(0);
  EXPECT_EQ(emptied.data(), nullptr) << "an empty buffer kept to nothing gives everything back";
  EXPECT_EQ(emptied.capacity(), 0u);
}

// A buffer let go leaves its written memory to the next buffer that grows,
// and none of the bytes written into it before may show through there,
// whether the new buffer grows by a resize or by a write past its end.
TEST(GrowableBuffer, MemoryLetGoIsTakenByTheNextBufferAndReadsAsZeroThere) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Row {
    const char* name;
    void (*let_go)(GrowableBuffer&);
  };
  const Row rows[] = {
      {"destroyed", [](GrowableBuffer& buffer) { GrowableBuffer gone(std::move(buffer)); }},
      {"released", [](GrowableBuffer& buffer) { buffer.release(); }},
      {"emptied and kept to nothing",
       [](GrowableBuffer& buffer) {
         buffer.resize(0);
         buffer.shrink_capacity(0);
       }},
      {"assigned over", [](GrowableBuffer& buffer) { buffer = GrowableBuffer(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GrowableBuffer::give_back_released();
    GrowableBuffer first;
    first.resize(3 * kMiB);
    fill(first, 0, 3 * kMiB, 0x77);
    const std::uint8_t* memory = first.data();
    row.let_go(first);
    EXPECT_EQ(first.data(), nullptr);

    GrowableBuffer next;
    const std::vector<std::uint8_t> bytes(100, 0xE1);
    next.write(kMiB, bytes);
    EXPECT_EQ(next.data(), memory) << "the memory written before is taken again";
    EXPECT_EQ(next.touched(), 3 * kMiB);
    EXPECT_TRUE(all_zero(next, 0, kMiB));
    next.resize(4 * kMiB);
    EXPECT_TRUE(all_zero(next, kMiB + 100, 4 * kMiB));
  }

  // Taken once only, and given back on request.
  GrowableBuffer::give_back_released();
  GrowableBuffer let_go;
  let_go.resize(5000);
  const std::uint8_t* memory = let_go.data();
  let_go.release();
  GrowableBuffer taker, other;
  taker.resize(10);
  other.resize(10);
  EXPECT_EQ(taker.data(), memory);
  EXPECT_NE(other.data(), memory);
  other.release();
  GrowableBuffer::give_back_released();
  GrowableBuffer fresh;
  fresh.resize(10);
  EXPECT_EQ(fresh.touched(), 10u) << "nothing kept once given back";
}

// The same calls on a buffer moved into a file and on a plain vector leave
// the same bytes: writes inside, past the end over a gap, past the mapping;
// cuts and regrowth (cut bytes read as zero again); memory given back.
TEST(GrowableBufferInAFile, ReadsAsTheSameCallsInMemoryWould) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  using Call = std::function<void(GrowableBuffer&, std::vector<std::uint8_t>&)>;
  const auto write = [](std::size_t offset, std::size_t length, std::uint8_t value) {
    return Call([=](GrowableBuffer& buffer, std::vector<std::uint8_t>& model) {
      const std::vector<std::uint8_t> bytes(length, value);
      buffer.write(offset, bytes);
      if (model.size() < offset + length) model.resize(offset + length);
      std::fill_n(model.begin() + static_cast<std::ptrdiff_t>(offset), length, value);
    });
  };
  const auto resize = [](std::size_t size) {
    return Call([=](GrowableBuffer& buffer, std::vector<std::uint8_t>& model) {
      buffer.resize(size);
      model.resize(size);
    });
  };
  const Call shrink = [](GrowableBuffer& buffer, std::vector<std::uint8_t>&) {
    buffer.shrink_capacity(0);
  };
  const Call moved = [](GrowableBuffer& buffer, std::vector<std::uint8_t>&) {
    GrowableBuffer other(std::move(buffer));
    buffer = std::move(other);
  };
  const Call calls[] = {
      write(10, 100, 1),          write(50, 20, 2),      write(3000, 5000, 3),
      resize(1000),               resize(9000),          write(5 * kMiB, 65560, 4),
      shrink,                     write(100, 24, 5),     moved,
      resize(5 * kMiB + 7),       write(0, 3 * kMiB, 6), write(7 * kMiB, 0, 7),
      write(2 * kMiB - 1, 2, 8),  shrink,
  };
  test::ScratchDirectory directory;
  GrowableBuffer buffer;
  buffer.resize(4096);
  fill(buffer, 0, 4096, 0x5C);
  std::vector<std::uint8_t> model(4096, 0x5C);
  ASSERT_TRUE(buffer.move_to_file(directory.path()));
  ASSERT_TRUE(buffer.in_file());
  EXPECT_TRUE(buffer.move_to_file(directory.path())) << "once in a file it stays there";
  EXPECT_TRUE(std::filesystem::is_empty(directory.path())) << "the file has no name";
  for (std::size_t at = 0; at < std::size(calls); ++at) {
    SCOPED_TRACE(testing::Message() << "after call " << at);
    calls[at](buffer, model);
    ASSERT_TRUE(buffer.in_file());
    ASSERT_EQ(buffer.size(), model.size());
    ASSERT_TRUE(std::equal(model.begin(), model.end(), buffer.data()));
  }

  // Emptied, it is in memory again, and bytes of the file never show.
  buffer.resize(0);
  EXPECT_FALSE(buffer.in_file());
  buffer.resize(8192);
  EXPECT_TRUE(all_zero(buffer, 0, 8192));
  GrowableBuffer released;
  released.resize(10);
  ASSERT_TRUE(released.move_to_file(directory.path()));
  released.release();
  EXPECT_FALSE(released.in_file());
  EXPECT_EQ(released.data(), nullptr);
}

// A file that cannot be made leaves the buffer in memory as it was; one
// that refuses a write (a full disk, here the process's file size limit)
// has the buffer bring its bytes back into memory and take the write there.
TEST(GrowableBufferInAFile, AFileThatCannotTakeTheBytesLeavesThemInMemory) {
  test::ScratchDirectory directory;
  GrowableBuffer buffer;
  buffer.resize(5000);
  fill(buffer, 0, 5000, 0x42);
  EXPECT_FALSE(buffer.move_to_file(directory.path() / "missing"));
  EXPECT_FALSE(buffer.in_file());
  ASSERT_EQ(buffer.size(), 5000u);
  EXPECT_EQ(buffer.data()[4999], 0x42);

  ASSERT_TRUE(buffer.move_to_file(directory.path()));
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit saved = limit;
  limit.rlim_cur = 64 * 1024;
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::vector<std::uint8_t> bytes(100, 0xE1);
  buffer.write(200 * 1024, bytes);
  const bool in_file_after_write = buffer.in_file();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(in_file_after_write);
  ASSERT_EQ(buffer.size(), 200u * 1024 + 100);
  EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + 5000,
                          [](std::uint8_t byte) { return byte == 0x42; }));
  EXPECT_TRUE(all_zero(buffer, 5000, 200 * 1024));
  EXPECT_EQ(buffer.data()[200 * 1024 + 99], 0xE1);
}

}  // namespace
}  // namespace tessoradb::runtime::platform
