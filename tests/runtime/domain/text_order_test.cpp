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

  // The table repeats "a" and "abcdefgh": not distinct; without the repeats
  // it is, in the same order.
  EXPECT_EQ(distinct_text_order(std::span<const std::string>(texts)), std::nullopt);
  texts.resize(texts.size() - 2);
  const auto distinct = distinct_text_order(std::span<const std::string>(texts));
  ASSERT_TRUE(distinct);
  EXPECT_EQ(*distinct, text_order(std::span<const std::string>(texts)));
  // Texts that tie on their key but differ, and the same text twice far apart.
  const std::vector<std::string> tied = {"abcdefgh1", "abcdefgh2", "abcdefgh"};
  EXPECT_TRUE(distinct_text_order(std::span<const std::string>(tied)));
  const std::vector<std::string> apart = {"abcdefgh1", "x", "y", "abcdefgh1"};
  EXPECT_EQ(distinct_text_order(std::span<const std::string>(apart)), std::nullopt);
}

}  // namespace
}  // namespace tessoradb::runtime
