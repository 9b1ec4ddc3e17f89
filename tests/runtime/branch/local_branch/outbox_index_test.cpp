// The outbox's id index against a plain map, through the mixes of adds,
// removals and lookups that capture, partial publications and rebases make.
#include "runtime/branch/local_branch/outbox_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tessoradb::runtime::local_branch {
namespace {

// Every id the index ever held, at a stable address (the index only views
// the texts).
class OutboxIdTexts {
 public:
  std::string_view text(std::size_t n) {
    while (texts_.size() <= n) texts_.push_back("txn-" + std::to_string(texts_.size() * 7919));
    return texts_[n];
  }

 private:
  std::deque<std::string> texts_;
};

void expect_same(const OutboxIndex& index, const std::map<std::string_view, std::uint64_t>& model,
                 OutboxIdTexts& texts, std::size_t universe) {
  ASSERT_EQ(index.size(), model.size());
  for (std::size_t n = 0; n < universe; ++n) {
    const std::string_view id = texts.text(n);
    const auto held = model.find(id);
    const std::optional<std::uint64_t> found = index.find(id);
    ASSERT_EQ(found.has_value(), held != model.end()) << id;
    if (found) {
      EXPECT_EQ(*found, held->second) << id;
    }
  }
}

TEST(OutboxIndex, AgreesWithAMapThroughGrowthRemovalsAndClears) {
  OutboxIdTexts texts;
  OutboxIndex index;
  std::map<std::string_view, std::uint64_t> model;
  std::mt19937_64 random(20261214);
  constexpr std::size_t kUniverse = 600;
  for (int round = 0; round < 30; ++round) {
    // Adds, repeated adds refused without a change, removals of present and
    // absent ids: enough of each that long probe runs form and are cut.
    for (int step = 0; step < 400; ++step) {
      const std::string_view id = texts.text(random() % kUniverse);
      const std::uint64_t sequence = random();
      if (random() % 3 == 0) {
        index.erase(id);
        model.erase(id);
      } else {
        EXPECT_EQ(index.emplace(id, sequence), model.emplace(id, sequence).second) << id;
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
  for (std::size_t n = 0; n < 2000; ++n) ASSERT_TRUE(index.emplace(texts.text(n), 100 + n));
  for (std::size_t n = 0; n < 1500; ++n) index.erase(texts.text(n));
  index.erase(texts.text(5));  // already gone
  ASSERT_EQ(index.size(), 500u);
  for (std::size_t n = 0; n < 2000; ++n) {
    EXPECT_EQ(index.find(texts.text(n)),
              n < 1500 ? std::nullopt : std::optional<std::uint64_t>(100 + n));
  }
  // An id that was removed can come back (a rebase replays it).
  EXPECT_TRUE(index.emplace(texts.text(3), 7));
  EXPECT_EQ(index.find(texts.text(3)), 7u);
}

}  // namespace
}  // namespace tessoradb::runtime::local_branch
