// The demand buffer: capacity, verification, one copy per page, changes of
// generation (which stand even when the page then fails), and taking the
// buffered pages as one ascending batch.
#include "runtime/prefetch/prefetch_demand.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace prefetch_demand_test {

// Builds pages of 65,536 equal bytes, each named by the digest of its own content, so one small
// number gives a page, its right digest or, with two numbers, a mismatch. The tests fill a buffer
// through accept and look at it again through get, size and take_batch. Accept and get both carry
// a generation, and a call with a different one can empty the buffer before the page itself is
// considered. The two public flags are set by hand to see which operations clear them and which
// leave them alone.
Bytes page(std::uint8_t fill) { return Bytes(65'536, fill); }
Digest digest(std::uint8_t fill) { return Digest::of(page(fill)); }

// Calls without arguments give equal values, so pages accepted in separate calls land in one
// generation. The second field stays 1 here; the row for another runtime spells out its own value
// with 2.
PrefetchInstallGeneration generation(std::uint64_t cache = 1, std::uint64_t sequence = 0) {
  return {Digest::of(std::string_view("revision")), 1, cache, sequence};
}

PrefetchDemandBuffer buffer(std::uint64_t capacity) {
  return PrefetchDemandBuffer::create(capacity).value();
}

TEST(PrefetchDemandBuffer, RefusesNoCapacityAndKeepsWhatFits) {
  TDB_ASSERT_ERROR(PrefetchDemandBuffer::create(0), ErrorKind::ContractViolation,
                   "prefetch demand buffer must hold at least one page");
  auto one = buffer(1);
  EXPECT_EQ(one.accept(generation(), 3, digest(3), page(3)).value(), true);
  // A full buffer answers with the value false, not with an error, and keeps the page it already
  // has.
  EXPECT_EQ(one.accept(generation(), 4, digest(4), page(4)).value(), false);
  EXPECT_EQ(one.get(generation(), 3, digest(3)), page(3));
  EXPECT_EQ(one.get(generation(), 4, digest(4)), std::nullopt);
  // The same page again is kept once, even when full.
  EXPECT_EQ(one.accept(generation(), 3, digest(3), page(3)).value(), true);
  EXPECT_EQ(one.size(), 1u);
}

TEST(PrefetchDemandBuffer, AcceptRefusesPagesThatAreNotWhatTheyClaim) {
  Bytes short_page = page(1);
  short_page.pop_back();
  struct Case {
    const char* name;
    std::uint64_t index;
    Digest claimed;
    Bytes bytes;
    const char* message;
  };
  // The short page is claimed under the digest of its own 65,535 bytes, so the hash agrees and
  // only the length can refuse it. In the last row page 4 does match digest 4; what refuses it is
  // digest 3, already held under index 3.
  const Case cases[] = {
      {"one byte short", 5, Digest::of(short_page), short_page,
       "prefetch demand page failed its immutable identity"},
      {"bytes of another digest", 5, digest(1), page(2),
       "prefetch demand page failed its immutable identity"},
      {"another page under a buffered index", 3, digest(4), page(4),
       "prefetch demand page identity changed in one generation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = buffer(4);
    ASSERT_TRUE(b.accept(generation(), 3, digest(3), page(3)).value());
    TDB_ASSERT_ERROR(b.accept(generation(), c.index, c.claimed, c.bytes), ErrorKind::Integrity,
                     c.message);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(b.get(generation(), 3, digest(3)), page(3));
  }
}

TEST(PrefetchDemandBuffer, AChangeOfGenerationComesFirstAndStands) {
  struct Case {
    const char* name;
    PrefetchInstallGeneration next;
    bool through_get;
    bool page_fails;
    bool dropped;
  };
  const Case cases[] = {
      {"another cache generation, page fails", generation(2), false, true, true},
      {"another cache generation, through get", generation(2), true, false, true},
      {"only the install sequence differs", generation(1, 9), false, false, false},
      {"another runtime", {generation().revision, 2, 1, 0}, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = buffer(4);
    ASSERT_TRUE(b.accept(generation(), 3, digest(3), page(3)).value());
    b.install_requested = true;
    b.foreground_exit_deferred = true;
    if (c.through_get) {
      // Index and digest are those of the buffered page, so a miss here can come only from the
      // change of generation.
      EXPECT_EQ(b.get(c.next, 3, digest(3)), c.dropped ? std::nullopt : std::optional(page(3)));
    } else {
      // In the failing row the bytes of page 7 are offered under digest 6.
      auto accepted = b.accept(c.next, 6, digest(6), c.page_fails ? page(7) : page(6));
      EXPECT_EQ(accepted.has_value(), !c.page_fails);
    }
    EXPECT_EQ(b.get(c.next, 3, digest(3)).has_value(), !c.dropped);
    EXPECT_EQ(b.foreground_exit_deferred, !c.dropped);
    // A change of generation clears the deferral but not the install request.
    EXPECT_TRUE(b.install_requested);
  }
}

TEST(PrefetchDemandBuffer, GetOfAnotherDigestLeavesThePage) {
  auto b = buffer(2);
  ASSERT_TRUE(b.accept(generation(), 3, digest(3), page(3)).value());
  // A wrong digest under a buffered index is a plain miss, where accept would report an integrity
  // error.
  EXPECT_EQ(b.get(generation(), 3, digest(4)), std::nullopt);
  EXPECT_EQ(b.get(generation(), 3, digest(3)), page(3));
}

TEST(PrefetchDemandBuffer, TakeBatchSealsThePagesAscendingAndEmpties) {
  auto b = buffer(4);
  for (int i : {9, 2, 5}) {
    const auto index = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(b.accept(generation(1, 4), index, digest(index), page(index)).value());
  }
  b.install_requested = true;
  b.foreground_exit_deferred = true;
  auto batch = b.take_batch();
  ASSERT_TRUE(batch.has_value());
  // The outer result tells success from error, and the inner optional tells whether there was
  // anything to take.
  ASSERT_TRUE(batch->has_value());
  EXPECT_EQ((**batch)->indexes(), (std::vector<std::uint64_t>{2, 5, 9}));
  EXPECT_EQ((**batch)->generation(), generation(1, 4));
  EXPECT_EQ((**batch)->page(5, digest(5)), page(5));
  EXPECT_FALSE(b.generation().has_value());
  EXPECT_EQ(b.size(), 0u);
  EXPECT_FALSE(b.install_requested);
  // Taking the batch uses up the install request, while the deferral outlasts it.
  EXPECT_TRUE(b.foreground_exit_deferred);

  b.install_requested = true;
  auto again = b.take_batch();
  ASSERT_TRUE(again.has_value());
  // An empty buffer gives success without a batch, and the request is cleared all the same.
  EXPECT_FALSE(again->has_value());
  EXPECT_FALSE(b.install_requested);
}

TEST(PrefetchDemandBuffer, InvalidateDropsEverythingAndTheDeferral) {
  auto b = buffer(2);
  ASSERT_TRUE(b.accept(generation(), 1, digest(1), page(1)).value());
  b.foreground_exit_deferred = true;
  b.install_requested = true;
  b.invalidate();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_FALSE(b.generation().has_value());
  EXPECT_FALSE(b.foreground_exit_deferred);
  // The reverse of take_batch: the deferral goes and the request stays.
  EXPECT_TRUE(b.install_requested);
}

}  // namespace prefetch_demand_test
}  // namespace tessoradb::runtime
