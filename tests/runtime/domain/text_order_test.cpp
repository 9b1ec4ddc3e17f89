#include "runtime/domain/text_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessoradb::runtime {
namespace {

// Texts that tie on their first eight bytes or are shorter than eight,
// hold zero bytes or bytes with the high bit set, in a scrambled order: the
// result must be exactly std::sort's byte order.
TEST(TextOrder, SortsLikeTheTextsByteOrder) {
  using namespace std::string_literals;
  std::vector<std::string> texts = {
      "",           "a",          "a\0"s,         "a\0\0\0\0\0\0\0\0"s, "ab",
      "abcdefgh",   "abcdefghi",  "abcdefgh\0"s, "abcdefgg\xff",        "abcdefgi",
      "\xff",       "\x80zzzz",   "\x7f",        "0123456789abcdef0",   "0123456789abcdef1",
      "0123456789abcdee", "ffffffffffffffffffff", "fffffffffffffffffff", "zz", "z",
      "abcdefgh",   "a"};
  std::vector<std::string_view> expected(texts.begin(), texts.end());
  std::sort(expected.begin(), expected.end());
  std::vector<std::string_view> ordered;
  for (std::size_t position : text_order(std::span<const std::string>(texts))) {
    ordered.emplace_back(texts[position]);
  }
  EXPECT_EQ(ordered, expected);
}

}  // namespace
}  // namespace tessoradb::runtime
