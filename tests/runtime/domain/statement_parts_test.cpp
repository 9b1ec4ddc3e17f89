#include "runtime/domain/statement_parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessoradb::runtime {
namespace {

std::vector<std::uint8_t> counting(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return bytes;
}

// Sizes on both sides of what is held in place; every way of copying,
// moving and assigning keeps the bytes and leaves the source usable.
TEST(StatementParams, KeepsItsBytesThroughCopiesMovesAndAssignmentsAtEverySize) {
  for (std::size_t size : {0u, 1u, 9u, 18u, 19u, 20u, 21u, 24u, 25u, 40u, 300u}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> bytes = counting(size);
    const StatementParams params(bytes);
    EXPECT_EQ(params.size(), size);
    EXPECT_EQ(params.to_vector(), bytes);
    EXPECT_EQ(params, bytes);

    StatementParams copied(params);
    EXPECT_EQ(copied, params);
    StatementParams moved(std::move(copied));
    EXPECT_EQ(moved, params);
    EXPECT_TRUE(copied.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty

    // Assigning over each kind of value, from each kind of value.
    for (std::size_t other : {0u, 20u, 21u, 90u}) {
      StatementParams target(counting(other));
      target = params;
      EXPECT_EQ(target, params);
      StatementParams source(params);
      StatementParams assigned(counting(other));
      assigned = std::move(source);
      EXPECT_EQ(assigned, params);
      EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
      source = assigned;
      EXPECT_EQ(source, params);
    }
    StatementParams self(params);
    const StatementParams& alias = self;
    self = alias;
    EXPECT_EQ(self, params);
  }
  // Equal sizes, one byte apart.
  std::vector<std::uint8_t> other = counting(30);
  other.back() ^= 1;
  EXPECT_FALSE(StatementParams(counting(30)) == StatementParams(other));
  EXPECT_FALSE(StatementParams(counting(3)) == StatementParams(counting(4)));
  EXPECT_EQ(StatementParams({1, 2, 3}), counting(3));
}

// Written in place on both sides of what is held in place: the filler gets
// exactly the room asked for, and the bytes are kept as if copied in.
TEST(StatementParams, WrittenInPlaceHoldsWhatTheFillerWrote) {
  for (std::size_t size : {0u, 1u, 20u, 21u, 300u, 70'000u}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> bytes = counting(size);
    std::size_t offered = 0;
    const StatementParams params =
        StatementParams::written(size, [&](std::span<std::uint8_t> room) {
          offered = room.size();
          std::copy(bytes.begin(), bytes.end(), room.begin());
        });
    EXPECT_EQ(offered, size);
    EXPECT_EQ(params, bytes);
    EXPECT_EQ(StatementParams(params), StatementParams(bytes));
  }
}

// Lent bytes are viewed, not copied, through copies, moves and assignments;
// once the lender ends, a view still held reads a copy of the bytes as they
// were, whatever the lender then does with its buffer, and a loan nobody
// views any more is copied for no one.
TEST(StatementParams, LentBytesAreViewedUntilTheLenderEndsAndCopiedOnlyForWhoStillHoldsThem) {
  std::vector<std::uint8_t> host = counting(70'000);
  const std::vector<std::uint8_t> original = host;
  std::optional<StatementParams> kept;
  {
    LentParams lender(host);
    ParamsLoan& loan = lender.loan();
    EXPECT_FALSE(loan.viewed());
    StatementParams params = StatementParams::lent(loan);
    EXPECT_TRUE(params.is_lent());
    EXPECT_EQ(params.data(), host.data());
    EXPECT_EQ(params, original);
    EXPECT_TRUE(loan.viewed());

    StatementParams copied(params);
    EXPECT_EQ(copied.data(), host.data());
    StatementParams moved(std::move(copied));
    EXPECT_FALSE(copied.is_lent());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(copied.empty());     // NOLINT(bugprone-use-after-move)
    StatementParams assigned(counting(90));
    assigned = moved;
    EXPECT_EQ(assigned.data(), host.data());
    assigned = StatementParams(counting(21));
    EXPECT_FALSE(assigned.is_lent());
    EXPECT_EQ(assigned, counting(21));
    {
      // Views that went before the lender leave nothing to copy.
      LentParams unviewed(host);
      const StatementParams gone = StatementParams::lent(unviewed.loan());
      (void)gone;
    }
    kept.emplace(std::move(moved));
  }
  std::fill(host.begin(), host.end(), 0xEE);
  host.clear();
  host.shrink_to_fit();
  ASSERT_TRUE(kept->is_lent());
  EXPECT_EQ(*kept, original);
  const StatementParams again(*kept);
  EXPECT_EQ(again.data(), kept->data());
  kept.reset();
  EXPECT_EQ(again, original);
}

TEST(StatementText, ComparesByContentAndCopiesShareOneText) {
  const StatementText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, "");
  EXPECT_EQ(empty, StatementText(std::string()));

  const std::string long_text(100, 'x');
  const StatementText text(long_text);
  const StatementText copy = text;
  EXPECT_EQ(copy.data(), text.data()) << "a copy shares the text";
  EXPECT_EQ(copy, text);
  EXPECT_EQ(text, StatementText(long_text)) << "separate texts of equal content";
  EXPECT_EQ(text, long_text);
  EXPECT_EQ(text, std::string_view(long_text));
  EXPECT_FALSE(text == StatementText(long_text + "y"));
  EXPECT_FALSE(text == "x");
  const std::string& as_string = text;
  EXPECT_EQ(as_string, long_text);
}

// The last holder frees the text, whichever it is; a moved-from text is
// empty and still assignable. The sanitizer trees see a leak or a double
// free here.
TEST(StatementText, KeepsItsTextThroughCopiesMovesAndAssignments) {
  const std::string words = "INSERT INTO t VALUES (?)";
  StatementText outlived;
  {
    StatementText first(words);
    outlived = first;
    StatementText moved = std::move(first);
    EXPECT_TRUE(first.empty()) << "a moved-from text is empty";
    first = moved;
    EXPECT_EQ(first, words);
    // Through a reference, as a container's element shuffle assigns.
    StatementText& same = moved;
    moved = std::move(same);
    moved = same;
    EXPECT_EQ(moved, words) << "self-assignment keeps the text";
    moved = StatementText("other");
    EXPECT_EQ(moved, "other");
    EXPECT_EQ(first, words);
  }
  EXPECT_EQ(outlived, words) << "a copy outlives every other holder";
  outlived = StatementText();
  EXPECT_TRUE(outlived.empty());
}

// Copies of one text made and dropped on several threads at once, as
// recipes shared between the connection and the database owner do.
TEST(StatementText, CopiesOnSeveralThreadsShareOneText) {
  const StatementText shared(std::string(64, 's'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      std::vector<StatementText> held;
      for (int i = 0; i < 1000; ++i) {
        held.push_back(shared);
        if (held.size() > 8) held.erase(held.begin());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared, std::string(64, 's'));
}

}  // namespace
}  // namespace tessoradb::runtime
