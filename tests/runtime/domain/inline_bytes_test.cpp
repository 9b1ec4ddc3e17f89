#include "runtime/domain/inline_bytes.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tessoradb::runtime {
namespace {

// A size field of one byte, so that lengths it cannot hold are cheap to
// make: they are kept in the heap block instead, and read back whole.
using Narrow = InlineBytes<std::uint8_t, 8, std::uint8_t>;

std::vector<std::uint8_t> counting(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

bool holds(const Narrow& value, const std::vector<std::uint8_t>& bytes) {
  const std::span<const std::uint8_t> held = value.bytes();
  return std::vector<std::uint8_t>(held.begin(), held.end()) == bytes;
}

TEST(InlineBytes, KeepsEveryLengthThroughCopiesAndMoves) {
  for (std::size_t size : {0u, 8u, 9u, 254u, 255u, 256u, 1000u}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> bytes = counting(size);
    const Narrow value{std::span<const std::uint8_t>(bytes)};
    EXPECT_EQ(value.size(), size);
    EXPECT_TRUE(holds(value, bytes));

    Narrow copied(value);
    EXPECT_TRUE(holds(copied, bytes));
    Narrow moved(std::move(copied));
    EXPECT_TRUE(holds(moved, bytes));
    EXPECT_EQ(copied.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty

    for (std::size_t other : {0u, 9u, 255u, 300u}) {
      const std::vector<std::uint8_t> other_bytes = counting(other);
      Narrow target{std::span<const std::uint8_t>(other_bytes)};
      target = value;
      EXPECT_TRUE(holds(target, bytes));
      Narrow assigned{std::span<const std::uint8_t>(other_bytes)};
      assigned = std::move(target);
      EXPECT_TRUE(holds(assigned, bytes));
    }
  }
}

}  // namespace
}  // namespace tessoradb::runtime
