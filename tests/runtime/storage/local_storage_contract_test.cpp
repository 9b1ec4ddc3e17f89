// The local store contract run against the file store (with and without
// compaction on every eligible commit) and the in-memory store.
#include <gtest/gtest.h>

#include <memory>

#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/memory_stores/memory_local_storage.hpp"
#include "support/local_storage_contract.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::runtime::local_storage_contract {
namespace {

// Holds the scratch directory for as long as the maker lives, so a second make() on the same maker
// opens the same "local" path again instead of starting in a fresh directory.
struct FileStoreMaker {
  static constexpr const char* kName = "File";
  // 2^40 sets the threshold far out of reach of small commits, in contrast to the 1 used by the
  // compacting maker.
  static constexpr std::uint64_t kThreshold = std::uint64_t{1} << 40;
  test::ScratchDirectory scratch;
  std::unique_ptr<LocalStorage> make() {
    auto store = FilesystemLocalStorage::open_with_threshold(scratch / "local", kThreshold);
    EXPECT_TRUE(store.has_value());
    // EXPECT_TRUE records a failed open but does not stop the function, so the result is tested
    // again before it is dereferenced, and the caller gets null.
    return store ? std::move(*store) : nullptr;
  }
};

struct CompactingFileStoreMaker {
  static constexpr const char* kName = "CompactingFile";
  test::ScratchDirectory scratch;
  std::unique_ptr<LocalStorage> make() {
    auto store = FilesystemLocalStorage::open_with_threshold(scratch / "local", 1);
    EXPECT_TRUE(store.has_value());
    return store ? std::move(*store) : nullptr;
  }
};

struct MemoryStoreMaker {
  static constexpr const char* kName = "Memory";
  std::unique_ptr<LocalStorage> make() { return std::make_unique<MemoryLocalStorage>(); }
};

using Makers = ::testing::Types<FileStoreMaker, CompactingFileStoreMaker, MemoryStoreMaker>;
// The suite is type-parameterized: its tests run once for each type in Makers, so another store
// joins by adding its maker to that list.
INSTANTIATE_TYPED_TEST_SUITE_P(Stores, LocalStorageContract, Makers, MakerNames);

}  // namespace
}  // namespace tessoradb::runtime::local_storage_contract
