#include "runtime/domain/text_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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

// Enough texts for the radix path: random hexadecimal ids as transactions
// carry, with texts that share their first eight bytes (or all but one),
// are shorter than eight or hold high and zero bytes mixed in.
TEST(TextOrder, ManyTextsSortLikeTheirByteOrder) {
  using namespace std::string_literals;
  std::mt19937_64 random(7);
  std::vector<std::string> texts;
  for (int n = 0; n < 3000; ++n) {
    std::string id;
    for (int digit = 0; digit < 32; ++digit) id += "0123456789abcdef"[random() % 16];
    texts.push_back(std::move(id));
  }
  for (int n = 0; n < 200; ++n) {
    texts.push_back("prefix-" + std::to_string(n));
    texts.push_back("prefix-0" + std::to_string(n) + "\xff"s);
    texts.push_back(std::string(1, static_cast<char>(n)) + "\0"s);
    texts.push_back("\x80" + std::to_string(n));
  }
  std::shuffle(texts.begin(), texts.end(), random);
  for (const std::size_t size : {std::size_t{255}, std::size_t{256}, texts.size()}) {
    SCOPED_TRACE(size);
    const std::span<const std::string> some(texts.data(), size);
    std::vector<std::string_view> expected(some.begin(), some.end());
    std::sort(expected.begin(), expected.end());
    std::vector<std::string_view> ordered;
    for (std::size_t position : text_order(some)) ordered.emplace_back(texts[position]);
    EXPECT_EQ(ordered, expected);
    const auto distinct = distinct_text_order(some);
    ASSERT_TRUE(distinct);
    EXPECT_EQ(*distinct, text_order(some));
  }
  // One text again, far from where it first stood.
  texts.push_back(texts[texts.size() / 3]);
  EXPECT_EQ(distinct_text_order(std::span<const std::string>(texts)), std::nullopt);
}

}  // namespace
}  // namespace tessoradb::runtime
