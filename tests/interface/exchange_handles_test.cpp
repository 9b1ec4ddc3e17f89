#include "interface/exchange_handles.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/scratch_directory.hpp"
#include "support/test_support.hpp"

namespace tessoradb::interface {
namespace exchange_handles_test {

using runtime::ErrorKind;

TessoraDbRuntimeExchangeOptionsV1 default_options() {
  TessoraDbRuntimeExchangeOptionsV1 options;
  tessoradb_runtime_exchange_options_init_v1(&options);
  return options;
}

TEST(ExchangeOptions, ChecksInOrderAndBuildsTheRetentionPolicy) {
  struct Row {
    const char* name;
    std::uint32_t size, version, read, write;
    std::uint64_t target, watermark;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Row> rows = {
      {"defaults", 32, 1, 16, 16, 0, 0, nullptr},
      {"bounds", 32, 1, 256, 128, 3, 10, nullptr},
      {"size before version", 31, 2, 16, 16, 0, 0,
       "exchange options have the wrong structure size"},
      {"version", 32, 2, 16, 16, 0, 0, "exchange options have an unsupported ABI version"},
      {"read 0", 32, 1, 0, 16, 0, 0, "immutable read concurrency must be between 1 and 256"},
      {"read 257", 32, 1, 257, 16, 0, 0, "immutable read concurrency must be between 1 and 256"},
      {"write 129", 32, 1, 16, 129, 0, 0, "immutable write concurrency must be between 1 and 128"},
      {"one retention bound", 32, 1, 16, 16, 0, 10,
       "retention target and high watermark must both be zero or both be positive"},
      {"watermark at target", 32, 1, 16, 16, 5, 5,
       "retention high watermark must exceed its target"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto record = default_options();
    record.size = row.size;
    record.version = row.version;
    record.read_concurrency = row.read;
    record.write_concurrency = row.write;
    record.retention_target = row.target;
    record.retention_high_watermark = row.watermark;
    auto parsed = parse_exchange_options(record);
    if (row.error == nullptr) {
      TDB_ASSERT_OK(parsed);
      EXPECT_EQ(parsed->read_concurrency, row.read);
      EXPECT_EQ(parsed->write_concurrency, row.write);
      EXPECT_EQ(parsed->retention != nullptr, row.target != 0);
    } else {
      TDB_ASSERT_ERROR(parsed, ErrorKind::ContractViolation, row.error);
    }
  }
}

std::uint64_t open_directory(const std::string& root) {
  const auto options = default_options();
  TessoraDbRuntimeBytesV1 view{reinterpret_cast<const std::uint8_t*>(root.data()), root.size()};
  std::uint64_t handle = 0;
  TessoraDbRuntimeErrorV1 error;
  EXPECT_EQ(tessoradb_runtime_exchange_open_filesystem_v1(&options, &view, &handle, &error), 0);
  return handle;
}

void close_and_release(std::uint64_t handle) {
  EXPECT_EQ(tessoradb_runtime_exchange_close_v1(handle, nullptr), 0);
  EXPECT_EQ(tessoradb_runtime_exchange_release_v1(handle, nullptr), 0);
}

TEST(ExchangeHandles, OneDirectoryByAnyPathFormHasOneIdentity) {
  test::ScratchDirectory scratch;
  const auto absolute = (scratch / "bucket").string();
  const auto first = open_directory(absolute);
  ASSERT_NE(first, 0u);
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(scratch.path());
  const auto second = open_directory("bucket");
  std::filesystem::current_path(saved);
  const auto third = open_directory(absolute + "/");
  ASSERT_NE(second, 0u);
  ASSERT_NE(third, 0u);
  EXPECT_NE(first, second);
  auto a = lookup_exchange(first);
  auto b = lookup_exchange(second);
  auto c = lookup_exchange(third);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE((*a)->identity() == (*b)->identity());
  EXPECT_TRUE((*a)->identity() == (*c)->identity());
  for (auto handle : {first, second, third}) close_and_release(handle);
}

TEST(ExchangeHandles, AReleaseWaitingOnABusyExchangeStallsNoLookup) {
  test::ScratchDirectory scratch;
  const auto busy = open_directory((scratch / "busy").string());
  const auto other = open_directory((scratch / "other").string());
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool finish = false;
  // A long operation holds the busy exchange's lifecycle lock.
  std::thread operation([&] {
    auto done = with_open_exchange(
        busy, [&](runtime::ExchangeContext&, AbiExchange&) -> runtime::Result<void> {
          std::unique_lock lock(mutex);
          holding = true;
          changed.notify_all();
          changed.wait(lock, [&] { return finish; });
          return {};
        });
    EXPECT_TRUE(done.has_value());
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }
  std::thread release([&] {
    auto refused = release_exchange(busy);
    TDB_ASSERT_ERROR(refused, ErrorKind::ContractViolation,
                     "exchange handle must be closed before release");
  });
  // The registry stays usable while that release waits on the entry.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(lookup_exchange(other).has_value());
  {
    std::lock_guard lock(mutex);
    finish = true;
  }
  changed.notify_all();
  operation.join();
  release.join();
  close_and_release(busy);
  close_and_release(other);
  TDB_ASSERT_ERROR(release_exchange(busy), ErrorKind::ContractViolation,
                   "exchange handle is invalid or released");
}

}  // namespace exchange_handles_test
}  // namespace tessoradb::interface
