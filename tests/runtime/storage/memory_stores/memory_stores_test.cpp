// What the in-memory stores do beyond the shared contracts (which the
// contract suites check for every store).
#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_local_storage.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using test::bucket_key;
using test::bytes_of;
using test::group_id;
using test::local_name;

TEST(MemoryBucketStorage, NamesTheMissingKey) {
  MemoryBucketStorage bucket;
  TDB_ASSERT_ERROR(bucket.get(bucket_key("chunks/x")), ErrorKind::Missing,
                   "bucket object is missing: chunks/x");
  // The failed get must leave the counters equal to a default snapshot, so a miss is not counted.
  EXPECT_EQ(bucket.counters(), BucketCounterSnapshot{});
}

// Commits the same 1000-byte put under fifty group ids, g0 to g49, then reads the counters once.
TEST(MemoryLocalStorage, NeverCountsFileEvents) {
  MemoryLocalStorage store;
  const std::vector<LocalOperation> ops{LocalOperation::put(local_name("a"), Bytes(1000, 'x'))};
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(store.commit(group_id("g" + std::to_string(i)), ops), Result<bool>(true));
  }
  const auto counters = store.counters();
  // Adding the four counters checks them together; a nonzero sum does not tell which one moved.
  EXPECT_EQ(
      counters.syncs + counters.tail_recoveries + counters.compactions + counters.reclaimed_bytes,
      0u);
  // 50 commits of 1000 bytes each: the counter adds up what was committed, though every put writes
  // the same name.
  EXPECT_EQ(counters.committed_value_bytes, 50'000u);
}

}  // namespace
}  // namespace tessoradb::runtime
