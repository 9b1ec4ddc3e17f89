#include "runtime/domain/utf8.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesMalformedSequences) {
  struct Row {
    const char* hex;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"41 00 7f", true},
      {"c3 a9", true},         // é
      {"e2 82 ac", true},      // €
      {"f0 9f 98 80", true},   // U+1F600
      {"f4 8f bf bf", true},   // U+10FFFF
      {"80", false},           // lone continuation
      {"c0 80", false},        // overlong NUL
      {"c1 bf", false},        // overlong
      {"e0 80 80", false},     // overlong
      {"ed a0 80", false},     // surrogate D800
      {"f4 90 80 80", false},  // above U+10FFFF
      {"f5 80 80 80", false},
      {"c3", false},  // truncated
      {"e2 82", false},
      {"e2 28 a1", false},  // bad continuation
      {"41 c3 a9 ff", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hex);
    EXPECT_EQ(is_valid_utf8(std::span<const std::uint8_t>(test::hex_bytes(row.hex))), row.valid);
  }
}

}  // namespace
}  // namespace tessoradb::runtime
