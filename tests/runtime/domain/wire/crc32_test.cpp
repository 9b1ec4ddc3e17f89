#include "runtime/domain/wire/crc32.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "support/test_support.hpp"

namespace tessoradb::runtime::wire {
namespace {

// One bit at a time, straight from the polynomial: nothing shared with the
// code under test.
std::uint32_t crc32_bitwise(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  std::uint32_t reg = ~crc;
  for (const std::uint8_t byte : bytes) {
    reg ^= byte;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) != 0 ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return ~reg;
}

TEST(Crc32Update, KnownVectors) {
  EXPECT_EQ(crc32_update(0, {}), 0u);
  EXPECT_EQ(crc32_update(0, test::bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0x1234u, {}), 0x1234u);
}

TEST(Crc32Update, AgreesWithTheBitwiseDefinitionAtEveryLengthAndAlignment) {
  // Lengths around the folded path's threshold and its 256-byte blocks, from
  // starts that are not aligned, after a running value of zero or not.
  std::vector<std::uint8_t> pool((std::size_t{1} << 20) + 4096);
  for (std::size_t i = 0; i < pool.size(); ++i) {
    pool[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 11);
  }
  for (const std::size_t length :
       {std::size_t{1}, std::size_t{255}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
        std::size_t{1279}, std::size_t{1280}, std::size_t{1536} + 17, std::size_t{65536},
        (std::size_t{1} << 20) + 77}) {
    for (const std::size_t start : {std::size_t{0}, std::size_t{1}, std::size_t{63}}) {
      for (const std::uint32_t before : {0u, 0xDEADBEEFu}) {
        SCOPED_TRACE(::testing::Message() << length << " bytes from " << start << " after "
                                          << before);
        const auto bytes = std::span<const std::uint8_t>(pool).subspan(start, length);
        EXPECT_EQ(crc32_update(before, bytes), crc32_bitwise(before, bytes));
      }
    }
  }
  // Zeros fold to zero lanes; the running value must still carry through.
  const std::vector<std::uint8_t> zeros(5000, 0);
  EXPECT_EQ(crc32_update(0, zeros), crc32_bitwise(0, zeros));
}

}  // namespace
}  // namespace tessoradb::runtime::wire
