// The bucket store contract run against the directory bucket and the
// in-memory bucket.
#include <gtest/gtest.h>

#include <memory>

#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "support/bucket_storage_contract.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::runtime::bucket_storage_contract {
namespace {

struct DirectoryBucketMaker {
  static constexpr const char* kName = "Directory";
  // A member and not a local of make(), so the directory lasts as long as the maker and outlives
  // the call that opens the bucket.
  test::ScratchDirectory scratch;
  std::unique_ptr<BucketStorage> make() {
    auto bucket = FilesystemBucketStorage::open(scratch / "bucket");
    EXPECT_TRUE(bucket.has_value()) << bucket.error().debug_string();
    // The EXPECT above records a failed open but lets the function go on, so the caller then gets
    // null.
    return bucket ? std::move(*bucket) : nullptr;
  }
};

struct MemoryBucketMaker {
  static constexpr const char* kName = "Memory";
  std::unique_ptr<BucketStorage> make() { return std::make_unique<MemoryBucketStorage>(); }
};

using Makers = ::testing::Types<DirectoryBucketMaker, MemoryBucketMaker>;
// Runs the whole contract once for each maker type.
INSTANTIATE_TYPED_TEST_SUITE_P(Stores, BucketStorageContract, Makers, MakerNames);

}  // namespace
}  // namespace tessoradb::runtime::bucket_storage_contract
