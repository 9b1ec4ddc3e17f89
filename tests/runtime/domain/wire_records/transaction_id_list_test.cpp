/*
 * Checks lists of transaction ids in their two forms, compact and text, and the sorted and seen
 * sets built from them. Seeded hex ids and hand-picked edge strings go into TransactionIdList::of,
 * and accepted lists are compared with plain string vectors sorted by the standard library. The
 * last test feeds one list of each form to SortedTransactionIds and SeenTransactionIds, whose
 * answers about shared ids must agree.
 */
#include "runtime/domain/wire_records/transaction_id_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessoradb::runtime {
namespace {

// 32 lowercase hex digits from a seed: the form captured ids have.
std::string drawn(unsigned seed) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id(32, '0');
  std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (char& digit : id) {
    // Unsigned arithmetic wraps modulo 2^64, so a seed gives the same id on every run. The digit
    // comes from the top four bits because the low bits of such a generator repeat after short
    // cycles.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    digit = kDigits[(state >> 60) & 0xf];
  }
  return id;
}

// Takes its argument by value, so the caller's list keeps its order. std::string compares bytes as
// unsigned, which puts "\xff" after "tx-9", and "tx-10" before it.
std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::ranges::sort(ids);
  return ids;
}

// order() yields positions in the list, not ids, so each one is looked up to get the texts in
// sorted order.
std::vector<std::string> in_order(const TransactionIdList& list) {
  std::vector<std::string> out;
  for (const std::uint32_t at : list.order()) out.push_back(list[at].str());
  return out;
}

TEST(TransactionIdList, KeepsEveryIdsTextAndByteOrderInEitherForm) {
  // Ids that tie on their first eight bytes, the digits' edges, and more
  // than the radix sort's threshold.
  std::vector<std::string> drawn_ids = {
      "0123456789abcdef0000000000000000", "0123456789abcdeffffffffffffffff0",
      "0123456789abcdef9999999999999999", "ffffffffffffffffffffffffffffffff",
      "00000000000000000000000000000000", "a0000000000000000000000000000000",
      "90000000000000000000000000000000"};
  for (unsigned seed = 0; seed < 600; ++seed) drawn_ids.push_back(drawn(seed));
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    bool compact;
  };
  // Copied so that drawn_ids itself stays all compact; a single id of another shape is enough to
  // turn the whole list to text.
  std::vector<std::string> mixed = drawn_ids;
  // Not the compact form: upper case, one digit short or long, a token.
  mixed.insert(mixed.begin() + 3, "0123456789ABCDEF0000000000000000");
  mixed.push_back("0123456789abcdef000000000000000");
  mixed.push_back("0123456789abcdef00000000000000000");
  mixed.push_back("tx-1");
  const std::vector<Case> cases = {{"drawn", drawn_ids, true},
                                   {"mixed", mixed, false},
                                   {"tokens", {"m", "c", "\xff", "tx-10", "tx-9"}, false},
                                   {"none", {}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = TransactionIdList::of(c.ids);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->is_compact(), c.compact);
    EXPECT_EQ(list->strings(), c.ids);
    ASSERT_EQ(list->size(), c.ids.size());
    for (std::size_t at = 0; at < c.ids.size(); ++at) EXPECT_EQ((*list)[at], c.ids[at]);
    EXPECT_EQ(in_order(*list), sorted(c.ids));
  }
}

TEST(TransactionIdList, RefusesAnEmptyOrRepeatedIdInEitherForm) {
  const std::string a = drawn(1);
  const std::string b = drawn(2);
  const std::vector<std::vector<std::string>> refused = {
      {a, b, a}, {a, "tx", b, "tx"}, {a, "tx", a}, {a, ""}, {""}};
  for (const auto& ids : refused) EXPECT_FALSE(TransactionIdList::of(ids));
  std::vector<std::string> many;
  for (unsigned seed = 0; seed < 600; ++seed) many.push_back(drawn(seed));
  // Lands at index 600, far from its twin at 17, so comparing neighbours in input order would not
  // find the repeat.
  many.push_back(many[17]);
  EXPECT_FALSE(TransactionIdList::of(many));
}

TEST(SortedTransactionIds, FindsIdsAndRepeatsAcrossListsOfBothForms) {
  const std::string a = drawn(1);
  const std::string b = drawn(2);
  const std::string c = drawn(3);
  const auto compact = TransactionIdList::of(std::vector<std::string>{a, b});
  // A drawn id in a list kept as text is still the same id.
  const auto texts = TransactionIdList::of(std::vector<std::string>{"tx-2", c, "tx-1"});
  ASSERT_TRUE(compact && texts && !texts->is_compact());

  SortedTransactionIds ids = SortedTransactionIds::of(*compact);
  ids.add(*texts);
  EXPECT_EQ(ids.texts(), sorted({a, b, c, "tx-1", "tx-2"}));
  EXPECT_FALSE(ids.has_repeat());
  for (const std::string& id : {a, b, c, std::string("tx-1")}) EXPECT_TRUE(ids.contains(id)) << id;
  // Relies on drawn(1) holding at least one letter; otherwise upper would equal a, which the set
  // does contain.
  std::string upper = a;
  std::ranges::transform(upper, upper.begin(), [](char ch) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  });
  for (const std::string& id : {drawn(4), upper, std::string("tx-3")}) {
    EXPECT_FALSE(ids.contains(id)) << id;
  }

  struct Case {
    std::vector<std::string> published;
    std::optional<std::string> smallest;
  };
  const std::string low = "00000000000000000000000000000000";
  // low sorts before the others but is not in ids, so the smallest shared id in its case is min(a,
  // b), which beats "tx-2" because hex digits sort before 't'.
  const std::vector<Case> cases = {
      {{drawn(5), drawn(6)}, std::nullopt},     {{drawn(5), c}, c},
      {{"tx-2", drawn(5), "tx-1"}, "tx-1"},     {{"tx-2", low, std::min(a, b)}, std::min(a, b)},
      {{"tx-9", b, "tx-1", a}, std::min(a, b)},
  };
  for (const Case& k : cases) {
    const auto published = TransactionIdList::of(k.published);
    ASSERT_TRUE(published);
    EXPECT_EQ(ids.smallest_shared(*published), k.smallest);
    EXPECT_EQ(SortedTransactionIds::merged(ids, SortedTransactionIds::of(*published)).has_repeat(),
              k.smallest.has_value());
    // Fresh for each case, since adding compact to a set that has already seen it would return
    // false.
    SeenTransactionIds seen;
    EXPECT_TRUE(seen.add(*compact));
    EXPECT_TRUE(seen.add(*texts));
    EXPECT_EQ(seen.add(*published), !k.smallest.has_value());
  }
}

}  // namespace
}  // namespace tessoradb::runtime
