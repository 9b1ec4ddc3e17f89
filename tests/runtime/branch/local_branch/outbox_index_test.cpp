// The outbox's id index against a plain map, through the mixes of adds,
// removals and lookups that capture, partial publications and rebases make.
#include "runtime/branch/local_branch/outbox_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tessoradb::runtime::local_branch {
namespace {

// Every id the index ever held, and the commits it points at: the index
// holds no id, and asks whose commit ends in its low bits.
class OutboxIdTexts {
 public:
  std::string_view text(std::size_t n) {
    while (texts_.size() <= n) texts_.push_back("txn-" + std::to_string(texts_.size() * 7919));
    return texts_[n];
  }
  // The commit ending in `low` now has `id`.
  void point(std::uint32_t low, std::string_view id) { commits_[low] = id; }
  auto holds() const {
    return [this](std::uint32_t low, std::string_view id) {
      const auto commit = commits_.find(low);
      EXPECT_NE(commit, commits_.end()) << "the index points at no commit";
      return commit != commits_.end() && commit->second == id;
    };
  }

 private:
  std::deque<std::string> texts_;
  std::map<std::uint32_t, std::string_view> commits_;
};

void expect_same(const OutboxIndex& index, const std::map<std::string_view, std::uint32_t>& model,
                 OutboxIdTexts& texts, std::size_t universe) {
  ASSERT_EQ(index.size(), model.size());
  for (std::size_t n = 0; n < universe; ++n) {
    const std::string_view id = texts.text(n);
    const auto held = model.find(id);
    const std::optional<std::uint32_t> found = index.find(id, texts.holds());
    ASSERT_EQ(found.has_value(), held != model.end()) << id;
    if (found) {
      EXPECT_EQ(*found, held->second) << id;
    }
  }
}

TEST(OutboxIndex, AgreesWithAMapThroughGrowthRemovalsAndClears) {
  OutboxIdTexts texts;
  OutboxIndex index;
  std::map<std::string_view, std::uint32_t> model;
  std::mt19937_64 random(20261214);
  std::uint32_t next_low = 0;
  constexpr std::size_t kUniverse = 600;
  for (int round = 0; round < 30; ++round) {
    // Adds, repeated adds refused without a change, removals of present and
    // absent ids: enough of each that long probe runs form and are cut.
    for (int step = 0; step < 400; ++step) {
      const std::string_view id = texts.text(random() % kUniverse);
      if (random() % 3 == 0) {
        index.erase(id, texts.holds());
        model.erase(id);
      } else if (model.contains(id)) {
        EXPECT_FALSE(index.emplace(id, next_low, texts.holds())) << id;
      } else {
        texts.point(next_low, id);
        EXPECT_TRUE(index.emplace(id, next_low, texts.holds())) << id;
        model.emplace(id, next_low++);
      }
    }
    expect_same(index, model, texts, kUniverse);
    if (round % 7 == 6) {
      index.clear();
      model.clear();
      expect_same(index, model, texts, kUniverse);
    }
  }
}

TEST(OutboxIndex, APublishedPrefixLeavesInOrderAndTheRestIsStillFound) {
  OutboxIdTexts texts;
  OutboxIndex index;
  index.reserve(3);
  // Sequences past 2^32: the low bits wrap, and still name one commit each.
  const std::uint32_t first = 0xffff'fe00;
  for (std::uint32_t n = 0; n < 2000; ++n) {
    texts.point(first + n, texts.text(n));
    ASSERT_TRUE(index.emplace(texts.text(n), first + n, texts.holds()));
  }
  for (std::size_t n = 0; n < 1500; ++n) index.erase(texts.text(n), texts.holds());
  index.erase(texts.text(5), texts.holds());  // already gone
  ASSERT_EQ(index.size(), 500u);
  for (std::uint32_t n = 0; n < 2000; ++n) {
    EXPECT_EQ(index.find(texts.text(n), texts.holds()),
              n < 1500 ? std::nullopt : std::optional<std::uint32_t>(first + n));
  }
  // An id that was removed can come back (a rebase replays it).
  texts.point(7, texts.text(3));
  EXPECT_TRUE(index.emplace(texts.text(3), 7, texts.holds()));
  EXPECT_EQ(index.find(texts.text(3), texts.holds()), 7u);
}

// Ids whose runs all begin at the array's last slot run on into its start:
// removing the first of them must move the others back across the end, or
// they are no longer found.
TEST(OutboxIndex, RunsAcrossTheArraysEndSurviveRemovals) {
  OutboxIdTexts texts;
  OutboxIndex index;
  index.reserve(4);
  const std::size_t slots = index.slot_count();
  ASSERT_GE(slots, 6u);
  // The first six ids (of those the texts spell) whose run begins at the last slot.
  std::vector<std::string_view> last;
  for (std::size_t n = 0; last.size() < 6; ++n) {
    const std::string_view id = texts.text(n);
    auto fragment = static_cast<std::uint32_t>(std::hash<std::string_view>{}(id));
    if (fragment == 0) fragment = 1;
    if ((std::uint64_t{fragment} * slots) >> 32 == slots - 1) last.push_back(id);
  }
  for (std::uint32_t n = 0; n < 5; ++n) {
    texts.point(n, last[n]);
    ASSERT_TRUE(index.emplace(last[n], n, texts.holds()));
  }
  ASSERT_EQ(index.slot_count(), slots) << "the index grew: the runs no longer share a slot";
  EXPECT_EQ(index.find(last[5], texts.holds()), std::nullopt);
  for (const std::uint32_t removed : {0u, 3u, 1u}) {
    index.erase(last[removed], texts.holds());
    EXPECT_EQ(index.find(last[removed], texts.holds()), std::nullopt);
  }
  EXPECT_EQ(index.find(last[2], texts.holds()), 2u);
  EXPECT_EQ(index.find(last[4], texts.holds()), 4u);
  EXPECT_EQ(index.size(), 2u);
}

// What the index costs per entry, whatever the outbox's count: an open
// reserves for what it loaded, and appends grow the array by half.
TEST(OutboxIndex, KeepsAtMostTwelveBytesAnEntry) {
  OutboxIdTexts texts;
  for (const std::size_t count : {std::size_t{1000}, std::size_t{50'000}, std::size_t{200'000}}) {
    SCOPED_TRACE(count);
    OutboxIndex opened;
    opened.reserve(count);
    OutboxIndex appended;
    for (std::uint32_t n = 0; n < count; ++n) {
      texts.point(n, texts.text(n));
      ASSERT_TRUE(opened.emplace(texts.text(n), n, texts.holds()));
      ASSERT_TRUE(appended.emplace(texts.text(n), n, texts.holds()));
    }
    // Appends land anywhere between two growths: 10 to 12 bytes.
    for (const OutboxIndex* index : {&opened, &appended}) {
      EXPECT_LE(index->slot_count() * 8, count * 12 + 16);
    }
    for (std::uint32_t n = 0; n < count; n += 97) {
      EXPECT_EQ(appended.find(texts.text(n), texts.holds()), n);
    }
  }
}

}  // namespace
}  // namespace tessoradb::runtime::local_branch
