// The contract every bucket store keeps, as a typed test suite over a maker:
// a default-constructible type with `static constexpr const char* kName` and
// `std::unique_ptr<BucketStorage> make()` (the maker outlives the store).
// A file instantiates it for its makers:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Stores, BucketStorageContract, Makers, MakerNames);
// inside namespace tessoradb::runtime::bucket_storage_contract.
//
// A store that reads both cells together says so in its maker (`kReadsCellPairs`,
// any value); the others answer the pair unsupported.
//
// A store that cannot keep a case by design says so, and why, in its maker;
// the case then checks what the store does instead:
//   kCloseClosesNothing   close leaves the store usable (someone else owns it)
//   kWithoutLivenessLock  the store answers the liveness lock unsupported
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/storage/bucket_storage.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::bucket_storage_contract {

using test::bucket_key;
using test::bucket_prefix;
using test::bytes_of;
using Keys = std::vector<BucketKey>;

// Names each instantiation after its maker.
struct MakerNames {
  // gtest calls this for each type in the list, and the index is ignored, so two makers in one
  // instantiation need different kName values to be told apart.
  template <class Maker>
  static std::string GetName(int) {
    return Maker::kName;
  }
};

// Each test gets its own maker and its own store, so counters start afresh and no object or cell
// is carried over from another test through the fixture.
template <class Maker>
class BucketStorageContract : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = maker_.make();
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests may
    // dereference bucket_ without checking it.
    ASSERT_NE(bucket_, nullptr);
  }

  // Members are destroyed in reverse order, so declaring the maker first is what lets it outlive
  // the store. Swapping the two lines would break that promise to the makers.
  Maker maker_;
  std::unique_ptr<BucketStorage> bucket_;
};

// The tests are templates over the maker, which makes the fixture a dependent base class; its
// members must therefore be reached through this->.
TYPED_TEST_SUITE_P(BucketStorageContract);

TYPED_TEST_P(BucketStorageContract, ObjectsAreImmutable) {
  BucketStorage& bucket = *this->bucket_;
  const BucketKey key = bucket_key("chunks/one");
  TDB_ASSERT_OK(bucket.put(key, bytes_of("first")));
  // Putting identical bytes again succeeds, so a writer may repeat a put whose answer it lost; the
  // repeat is counted as a duplicate below.
  TDB_ASSERT_OK(bucket.put(key, bytes_of("first")));
  TDB_ASSERT_ERROR(bucket.put(key, bytes_of("other")), ErrorKind::Conflict,
                   "immutable bucket object disagrees: chunks/one");
  TDB_ASSERT_ERROR(bucket.put(key, bytes_of("")), ErrorKind::Conflict,
                   "immutable bucket object disagrees: chunks/one");
  EXPECT_EQ(bucket.get(key), Result<Bytes>(bytes_of("first")));
  // All four puts to this key count, the two refused ones included, but only the identical repeat
  // is a duplicate; a conflicting put is not.
  const auto counters = bucket.counters();
  EXPECT_EQ(counters.puts, 4u);
  EXPECT_EQ(counters.put_duplicates, 1u);
  EXPECT_EQ(counters.gets, 1u);

  TDB_ASSERT_OK(bucket.put(bucket_key("empty"), bytes_of("")));
  EXPECT_EQ(bucket.get(bucket_key("empty")), Result<Bytes>(Bytes()));
}

TYPED_TEST_P(BucketStorageContract, AbsentObjectsAndDeletes) {
  BucketStorage& bucket = *this->bucket_;
  const BucketKey key = bucket_key("k");
  auto absent = bucket.get(key);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), ErrorKind::Missing);
  EXPECT_EQ(bucket.exists(key), Result<bool>(false));
  // Removing an absent key succeeds and still counts, which makes it one of the two deletes
  // expected below.
  TDB_ASSERT_OK(bucket.remove(key));
  TDB_ASSERT_OK(bucket.put(key, bytes_of("v")));
  EXPECT_EQ(bucket.exists(key), Result<bool>(true));
  TDB_ASSERT_OK(bucket.remove(key));
  EXPECT_EQ(bucket.exists(key), Result<bool>(false));
  // After a delete the key may hold other bytes.
  TDB_ASSERT_OK(bucket.put(key, bytes_of("w")));
  EXPECT_EQ(bucket.get(key), Result<Bytes>(bytes_of("w")));
  const auto counters = bucket.counters();
  // get was called twice but gets is 1: the read that found nothing is not counted. Existence
  // checks count whatever they answer, hence 3.
  EXPECT_EQ(counters.deletes, 2u);
  EXPECT_EQ(counters.exists_checks, 3u);
  EXPECT_EQ(counters.gets, 1u);
}

TYPED_TEST_P(BucketStorageContract, ListsByBytePrefixInByteOrder) {
  BucketStorage& bucket = *this->bucket_;
  // The keys are stored out of order, and "a" is both a key and the leading path of "a/b"; a store
  // that maps keys to file paths must be able to hold both.
  for (const char* key : {"ab", "a/b", "a", "chunks/abc", "chunks/ab", "chunks/b", "b"}) {
    TDB_ASSERT_OK(bucket.put(bucket_key(key), bytes_of(key)));
  }
  // A prefix is compared as bytes, not as a path component, so "a" also matches "ab". The slash
  // (0x2F) sorts before b (0x62), which puts "a/b" ahead of "ab".
  EXPECT_EQ(bucket.list(bucket_prefix("a")),
            Result<Keys>(Keys{bucket_key("a"), bucket_key("a/b"), bucket_key("ab")}));
  EXPECT_EQ(bucket.list(bucket_prefix("chunks/ab")),
            Result<Keys>(Keys{bucket_key("chunks/ab"), bucket_key("chunks/abc")}));
  EXPECT_EQ(bucket.list(bucket_prefix("chunks/")),
            Result<Keys>(
                Keys{bucket_key("chunks/ab"), bucket_key("chunks/abc"), bucket_key("chunks/b")}));
  // A prefix that matches nothing gives an empty list and not a Missing error.
  EXPECT_EQ(bucket.list(bucket_prefix("z")), Result<Keys>(Keys{}));
  EXPECT_EQ(bucket.list(bucket_prefix(""))->size(), 7u);
  EXPECT_EQ(bucket.counters().lists, 5u);
}

// Copies of retired revisions have keys of 137 bytes, two digests deep; a
// store lists one client's copies, in byte order, and nothing of another's.
TYPED_TEST_P(BucketStorageContract, ListsTheRetiredCopiesOfOneClient) {
  BucketStorage& bucket = *this->bucket_;
  const Digest first = wire_records::retired_client_name("client-a");
  const Digest second = wire_records::retired_client_name("client-b");
  const auto copy = [](const Digest& client, char revision) {
    // The revision letter is hashed, so the two copies of one client differ in the digest part of
    // the key and not in a readable suffix.
    return wire_records::retired_revision_key(client, Digest::of(std::string(1, revision))).value();
  };
  const Keys mine = {copy(first, 'x'), copy(first, 'y')};
  // The other client's copy is stored between the two, and those two in reverse, so neither
  // insertion order nor grouping can yield the expected list by chance.
  for (const BucketKey& key : {mine[1], copy(second, 'x'), mine[0]}) {
    EXPECT_EQ(key.text().size(), 137u);
    // Each object holds its own key as content, so the read below also proves that the right
    // object came back.
    TDB_ASSERT_OK(bucket.put(key, bytes_of(key.text())));
  }
  // x comes before y as a letter, but the keys contain digests of the letters, whose order need
  // not be the same; the expected list is therefore sorted by key.
  Keys expected = mine;
  std::ranges::sort(expected);
  EXPECT_EQ(bucket.list(wire_records::retired_client_prefix(first).value()), Result<Keys>(expected));
  EXPECT_EQ(bucket.get(mine[1]), Result<Bytes>(bytes_of(mine[1].text())));
  TDB_ASSERT_OK(bucket.remove(mine[0]));
  EXPECT_EQ(bucket.list(wire_records::retired_client_prefix(first).value()),
            Result<Keys>(Keys{mine[1]}));
}

TYPED_TEST_P(BucketStorageContract, CellsChangeOnlyByCompareAndSwap) {
  BucketStorage& bucket = *this->bucket_;
  // An absent cell is a Missing error that names the cell, and such a read is not counted, as the
  // zero below shows.
  TDB_ASSERT_ERROR(bucket.head_get(), ErrorKind::Missing, "head");
  TDB_ASSERT_ERROR(bucket.floor_get(), ErrorKind::Missing, "floor");
  EXPECT_EQ(bucket.counters().cell_reads, 0u);

  const Bytes empty;
  // Empty bytes are not absence.
  EXPECT_EQ(bucket.head_swap(std::span<const std::uint8_t>(empty), bytes_of("h1")),
            Result<bool>(false));
  EXPECT_EQ(bucket.head_swap(std::nullopt, bytes_of("h1")), Result<bool>(true));
  // nullopt stands for "the cell must be absent", so it can create a cell once and fails from then
  // on.
  EXPECT_EQ(bucket.head_swap(std::nullopt, bytes_of("h1")), Result<bool>(false));
  EXPECT_EQ(bucket.head_get(), Result<Bytes>(bytes_of("h1")));
  const Bytes h1 = bytes_of("h1");
  const Bytes h = bytes_of("h");
  // The expected bytes "h" are a proper prefix of the stored "h1"; the whole value must match, not
  // just its beginning.
  EXPECT_EQ(bucket.head_swap(std::span<const std::uint8_t>(h), bytes_of("x")), Result<bool>(false));
  EXPECT_EQ(bucket.head_swap(std::span<const std::uint8_t>(h1), bytes_of("")), Result<bool>(true));
  EXPECT_EQ(bucket.head_get(), Result<Bytes>(Bytes()));
  EXPECT_EQ(bucket.head_swap(std::nullopt, bytes_of("again")), Result<bool>(false));
  EXPECT_EQ(bucket.head_swap(std::span<const std::uint8_t>(empty), bytes_of("h2")),
            Result<bool>(true));

  // The cells are independent.
  TDB_ASSERT_ERROR(bucket.floor_get(), ErrorKind::Missing, "floor");
  EXPECT_EQ(bucket.floor_swap(std::nullopt, bytes_of("f1")), Result<bool>(true));
  EXPECT_EQ(bucket.floor_get(), Result<Bytes>(bytes_of("f1")));
  EXPECT_EQ(bucket.head_get(), Result<Bytes>(bytes_of("h2")));

  // The 8 attempts are seven swaps on the head and one on the floor, 4 of which succeeded. Of the
  // reads, only the 4 that returned a value are counted.
  const auto counters = bucket.counters();
  EXPECT_EQ(counters.cell_swap_attempts, 8u);
  EXPECT_EQ(counters.cell_swaps, 4u);
  EXPECT_EQ(counters.cell_reads, 4u);
  // Decided at compile time by whether the maker has the member at all; its value is never looked
  // at, so even false would select the pair reading.
  if constexpr (requires { TypeParam::kReadsCellPairs; }) {
    EXPECT_EQ(bucket.cell_pair_get(),
              Result<CellPairReading>(CellPair{bytes_of("h2"), bytes_of("f1")}));
  } else {
    EXPECT_EQ(bucket.cell_pair_get(), Result<CellPairReading>(CellPairUnsupported{}));
  }
}

TYPED_TEST_P(BucketStorageContract, ClosingRefusesEverythingButCountersAndClose) {
  BucketStorage& bucket = *this->bucket_;
  if constexpr (requires { TypeParam::kCloseClosesNothing; }) {
    // What such a store does instead: it goes on answering, with what it
    // held before the close.
    SCOPED_TRACE(TypeParam::kCloseClosesNothing);
    TDB_ASSERT_OK(bucket.put(bucket_key("k"), bytes_of("v")));
    TDB_ASSERT_OK(bucket.close());
    TDB_ASSERT_OK(bucket.close());
    EXPECT_EQ(bucket.get(bucket_key("k")), Result<Bytes>(bytes_of("v")));
    TDB_ASSERT_OK(bucket.put(bucket_key("k2"), bytes_of("w")));
    EXPECT_EQ(bucket.get(bucket_key("k2")), Result<Bytes>(bytes_of("w")));
    // There is no else branch, so the code below is still compiled for such a maker; this return
    // is what keeps it from running.
    return;
  }
  TDB_ASSERT_OK(bucket.put(bucket_key("k"), bytes_of("v")));
  // Taken before the close: the refused calls below must leave the counters as they are, and the
  // counters must stay readable on a closed store.
  const BucketCounterSnapshot before = bucket.counters();
  TDB_ASSERT_OK(bucket.close());
  // A second close is also a success, so an owner need not track whether the store was closed
  // already.
  TDB_ASSERT_OK(bucket.close());
  constexpr std::string_view kClosed = "bucket is closed";
  TDB_ASSERT_ERROR(bucket.get(bucket_key("k")), ErrorKind::Unavailable, kClosed);
  TDB_ASSERT_ERROR(bucket.put(bucket_key("k"), bytes_of("v")), ErrorKind::Unavailable, kClosed);
  TDB_ASSERT_ERROR(bucket.exists(bucket_key("k")), ErrorKind::Unavailable, kClosed);
  TDB_ASSERT_ERROR(bucket.list(bucket_prefix("")), ErrorKind::Unavailable, kClosed);
  TDB_ASSERT_ERROR(bucket.remove(bucket_key("k")), ErrorKind::Unavailable, kClosed);
  TDB_ASSERT_ERROR(bucket.head_get(), ErrorKind::Unavailable, kClosed);
  TDB_ASSERT_ERROR(bucket.floor_get(), ErrorKind::Unavailable, kClosed);
  TDB_ASSERT_ERROR(bucket.head_swap(std::nullopt, bytes_of("x")), ErrorKind::Unavailable, kClosed);
  TDB_ASSERT_ERROR(bucket.floor_swap(std::nullopt, bytes_of("x")), ErrorKind::Unavailable, kClosed);
  EXPECT_EQ(bucket.counters(), before);
  // Pins the position of puts in the array form of the snapshot. This test made exactly one put
  // before the snapshot, so the value is 1.
  EXPECT_EQ(before.values()[1], 1u) << "puts is position 1";
}

TYPED_TEST_P(BucketStorageContract, TheCollectorLivenessLockHasOneHolder) {
  BucketStorage& bucket = *this->bucket_;
  if constexpr (requires { TypeParam::kWithoutLivenessLock; }) {
    // What such a store answers instead, every time.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto unsupported = bucket.try_lock_collector_liveness();
      ASSERT_TRUE(unsupported.has_value());
      EXPECT_TRUE(std::holds_alternative<LivenessLockUnsupported>(*unsupported))
          << TypeParam::kWithoutLivenessLock;
    }
    return;
  }
  auto first = bucket.try_lock_collector_liveness();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<CollectorLivenessLock>>(*first));
  auto second = bucket.try_lock_collector_liveness();
  // A lock held elsewhere is a successful answer with the Busy alternative and not an error, so a
  // caller must look inside the result before assuming it has the lock.
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<LivenessLockBusy>(*second));

  first->emplace<LivenessLockUnsupported>();  // drops the held lock
  auto again = bucket.try_lock_collector_liveness();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<CollectorLivenessLock>>(*again));

  // A held lock may outlive the store; a closed store gives no new one.
  TDB_ASSERT_OK(bucket.close());
  TDB_ASSERT_ERROR(bucket.try_lock_collector_liveness(), ErrorKind::Unavailable,
                   "bucket is closed");
  // Destroys the store while again still holds the lock, which is released only when the test body
  // ends. From here on the bucket reference dangles and must not be used.
  this->bucket_.reset();
}

TYPED_TEST_P(BucketStorageContract, ConcurrentSwapsFromOneValueHaveOneWinner) {
  BucketStorage& bucket = *this->bucket_;
  constexpr int kThreads = 6;
  constexpr int kRounds = 25;
  // Each round starts with the head at "round-N". In round 0 the threads offer "round-1-0" to
  // "round-1-5"; the winner's value is then swapped for "round-1", which the next round expects.
  for (int round = 0; round < kRounds; ++round) {
    const Bytes expected = bytes_of("round-" + std::to_string(round));
    if (round == 0) {
      ASSERT_EQ(bucket.head_swap(std::nullopt, expected), Result<bool>(true));
    }
    // Plain ints let each thread write its own element without a race; vector<bool> packs its
    // elements into shared words and would not.
    std::vector<int> wins(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it; the captured references stay
      // valid since the threads are joined within the same round.
      threads.emplace_back([&, t] {
        const Bytes next = bytes_of("round-" + std::to_string(round + 1) + "-" + std::to_string(t));
        auto swapped = bucket.head_swap(std::span<const std::uint8_t>(expected), next);
        // An error counts as no win, just like a lost comparison, so this test does not tell the
        // two apart.
        wins[t] = swapped.has_value() && *swapped ? 1 : 0;
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(std::count(wins.begin(), wins.end(), 1), 1) << "round " << round;
    const int winner = static_cast<int>(std::find(wins.begin(), wins.end(), 1) - wins.begin());
    const Bytes next = bytes_of("round-" + std::to_string(round + 1));
    const Bytes won = bytes_of("round-" + std::to_string(round + 1) + "-" + std::to_string(winner));
    // The head must hold the bytes of the thread that was told it had won, so a store that reports
    // success to one thread and keeps another's value fails here.
    ASSERT_EQ(bucket.head_get(), Result<Bytes>(won));
    ASSERT_EQ(bucket.head_swap(std::span<const std::uint8_t>(won), next), Result<bool>(true));
  }
}

TYPED_TEST_P(BucketStorageContract, ConcurrentPutsOfOneKeyStoreOneObject) {
  BucketStorage& bucket = *this->bucket_;
  constexpr int kThreads = 8;
  std::vector<int> stored(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads write the same bytes, half their own.
      const std::string text = t % 2 == 0 ? "shared" : "own-" + std::to_string(t);
      stored[t] = bucket.put(bucket_key("contended"), bytes_of(text)).has_value() ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  auto content = bucket.get(bucket_key("contended"));
  ASSERT_TRUE(content.has_value());
  for (int t = 0; t < kThreads; ++t) {
    const std::string text = t % 2 == 0 ? "shared" : "own-" + std::to_string(t);
    // Success must go with matching content. If "shared" was stored, the four even threads succeed
    // and the odd ones fail; if "own-3" was stored, thread 3 alone succeeds.
    EXPECT_EQ(stored[t] == 1, *content == bytes_of(text)) << t;
  }
}

// gtest compares this list with the tests defined above, so a new TYPED_TEST_P has to be added
// here as well.
REGISTER_TYPED_TEST_SUITE_P(BucketStorageContract, ObjectsAreImmutable, AbsentObjectsAndDeletes,
                            ListsByBytePrefixInByteOrder, ListsTheRetiredCopiesOfOneClient,
                            CellsChangeOnlyByCompareAndSwap,
                            ClosingRefusesEverythingButCountersAndClose,
                            TheCollectorLivenessLockHasOneHolder,
                            ConcurrentSwapsFromOneValueHaveOneWinner,
                            ConcurrentPutsOfOneKeyStoreOneObject);

}  // namespace tessoradb::runtime::bucket_storage_contract
