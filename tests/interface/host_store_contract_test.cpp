// The bucket and local store contracts run again over the host adapters, each
// around a host that forwards its callbacks to a memory store (and, for the
// bucket, to a directory bucket too).
#include <gtest/gtest.h>

#include <memory>

#include "forwarding_hosts.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_local_storage.hpp"
#include "support/bucket_storage_contract.hpp"
#include "support/local_storage_contract.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::runtime {
namespace host_store_contract {

using interface::test_hosts::BucketHost;
using interface::test_hosts::LocalHost;

// The host table has no close and no liveness lock: both cases are the
// adapter's by design, and the adapter's own tests hold them.
struct HostBucketTraits {
  static constexpr std::string_view kCloseClosesNothing =
      "the host table has no close: the host keeps its bucket usable for as long as the runtime "
      "holds it, so closing the adapter closes nothing";
  static constexpr std::string_view kWithoutLivenessLock =
      "the host table has no liveness-lock callback, so the adapter answers unsupported";
};

struct HostOverMemoryBucketMaker : HostBucketTraits {
  static constexpr const char* kName = "HostOverMemory";
  BucketHost host{std::make_shared<MemoryBucketStorage>()};
  std::unique_ptr<BucketStorage> make() { return host.adapter(); }
};

// With the optional cell-pair callback, over a directory bucket.
struct HostOverDirectoryBucketMaker : HostBucketTraits {
  static constexpr const char* kName = "HostOverDirectory";
  static constexpr bool kReadsCellPairs = true;
  test::ScratchDirectory scratch;
  BucketHost host{FilesystemBucketStorage::open(scratch / "bucket").value(),
                  /*with_cell_pair=*/true};
  std::unique_ptr<BucketStorage> make() { return host.adapter(); }
};

struct HostOverMemoryLocalMaker {
  static constexpr const char* kName = "HostOverMemory";
  static constexpr std::string_view kErrorsWithoutDetail =
      "a host error record carries a code, a message and SQLite codes, not the identifier of a "
      "collision";
  // The host's table hands over whole values only.
  static constexpr bool kReadsValuesWhole = true;
  LocalHost host{std::make_shared<MemoryLocalStorage>()};
  std::unique_ptr<LocalStorage> make() { return host.adapter(); }
};

}  // namespace host_store_contract

namespace bucket_storage_contract {
using HostMakers = ::testing::Types<host_store_contract::HostOverMemoryBucketMaker,
                                    host_store_contract::HostOverDirectoryBucketMaker>;
INSTANTIATE_TYPED_TEST_SUITE_P(HostAdapter, BucketStorageContract, HostMakers, MakerNames);
}  // namespace bucket_storage_contract

namespace local_storage_contract {
using HostMakers = ::testing::Types<host_store_contract::HostOverMemoryLocalMaker>;
INSTANTIATE_TYPED_TEST_SUITE_P(HostAdapter, LocalStorageContract, HostMakers, MakerNames);
}  // namespace local_storage_contract

}  // namespace tessoradb::runtime
