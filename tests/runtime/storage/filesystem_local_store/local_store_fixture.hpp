// The fixture the file-backed local store tests share: a store directory in a
// scratch directory, its container, and an opener that fails the test when
// the store does not open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/local_codec.hpp"
#include "support/fault_injecting_file_system.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::runtime {

class LocalStoreTest : public ::testing::Test {
 protected:
  // A threshold no test container reaches.
  static constexpr std::uint64_t kNoCompaction = std::uint64_t{1} << 62;

  std::filesystem::path root() const { return scratch_ / "local"; }
  std::filesystem::path container() const { return root() / local_codec::kContainerFileName; }

  std::unique_ptr<FilesystemLocalStorage> open_store(std::uint64_t threshold = kNoCompaction) {
    auto store = FilesystemLocalStorage::open_with_threshold(root(), threshold);
    EXPECT_TRUE(store.has_value()) << store.error().debug_string();
    return store ? std::move(*store) : nullptr;
  }

  // Closes `store` and opens it again: the close left no tail to cut.
  void reopen_cleanly(std::unique_ptr<FilesystemLocalStorage>& store) {
    store.reset();
    store = open_store();
    EXPECT_EQ(store->counters().tail_recoveries, 0u);
  }

  test::ScratchDirectory scratch_;
};

// The same over a file system whose calls a test can watch, hold or fail.
class FaultyLocalStoreTest : public LocalStoreTest {
 protected:
  std::unique_ptr<FilesystemLocalStorage> open_faulty(std::uint64_t threshold) {
    auto store = FilesystemLocalStorage::open_with_threshold(faults_, root(), threshold);
    EXPECT_TRUE(store.has_value()) << store.error().debug_string();
    return store ? std::move(*store) : nullptr;
  }

  std::shared_ptr<test::FaultInjectingFileSystem> faults_ =
      std::make_shared<test::FaultInjectingFileSystem>();
};

}  // namespace tessoradb::runtime
