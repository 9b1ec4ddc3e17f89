// How many receipts a store keeps: a window of the newest groups, so that an
// open reads a snapshot whose size does not follow the store's history,
// while a group repeated after an unknown outcome is still recognised.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/storage/filesystem_local_store/local_store_fixture.hpp"
#include "runtime/storage/group_receipts.hpp"
#include "runtime/storage/local_codec.hpp"
#include "support/fault_injecting_file_system.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using test::bytes_of;
using test::Fault;
using test::FaultOp;
using test::file_bytes;
using test::group_id;
using test::local_name;

constexpr std::size_t kWindow = FilesystemLocalStorage::kRecentReceipts;
// Small enough that a few thousand groups compact more than once.
constexpr std::uint64_t kThreshold = 256 << 10;

std::string numbered_group(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "g-%06zu", n);
  return text;
}

std::vector<LocalOperation> overwrite(std::size_t n, std::size_t value_bytes = 100) {
  return {LocalOperation::put(local_name("v/" + std::to_string(n % 4)),
                              Bytes(value_bytes, static_cast<std::uint8_t>(n)))};
}

// The receipt count of the snapshot the container starts with: what an open
// reads before the records after it.
std::uint32_t snapshot_receipts(const std::filesystem::path& container) {
  const std::vector<std::uint8_t> bytes = file_bytes(container);
  constexpr std::size_t kPayload = local_codec::kSnapshotContainerOverhead;
  EXPECT_GE(bytes.size(), kPayload + local_codec::kSnapshotFixedBytes);
  if (bytes.size() < kPayload + local_codec::kSnapshotFixedBytes) return 0;
  EXPECT_TRUE(std::equal(local_codec::kSnapshotTag.begin(), local_codec::kSnapshotTag.end(),
                         bytes.begin() + local_codec::kHeaderSize));
  return local_codec::get_u32(bytes.data() + kPayload + 4);
}

// Commits groups numbered from `first` without waiting for their flushes
// until, past `at_least`, a compaction is installed; returns the next number.
// Each group overwrites a value of `value_bytes`, which is what the dead
// bytes that start a compaction grow by.
std::size_t commit_until_compacted(FilesystemLocalStorage& store, std::size_t first,
                                   std::size_t at_least, std::size_t value_bytes = 100) {
  std::size_t n = first;
  for (; n < first + at_least + 4 * kWindow; ++n) {
    EXPECT_EQ(store.commit_unflushed(group_id(numbered_group(n)), overwrite(n, value_bytes)),
              Result<bool>(true));
    if (n + 1 < first + at_least) continue;
    auto finished = store.finish_compaction();
    EXPECT_TRUE(finished.has_value());
    if (finished && *finished) return n + 1;
  }
  ADD_FAILURE() << "no compaction was installed";
  return n;
}

class LocalStoreReceiptWindow : public FaultyLocalStoreTest {};

TEST_F(LocalStoreReceiptWindow, ALongHistoryLeavesASnapshotOfTheNewestReceiptsOnly) {
  std::size_t next = 0;
  {
    auto store = open_store(kThreshold);
    next = commit_until_compacted(*store, 0, 3 * kWindow);
    ASSERT_GT(store->counters().compactions, 1u);
    TDB_ASSERT_OK(store->close());
  }
  // The snapshot holds the newest window's receipts, not one per group
  // ever written.
  EXPECT_EQ(snapshot_receipts(container()), kWindow);

  auto store = open_store(kThreshold);
  const std::size_t last = next - 1;
  for (const std::size_t n : {last, last - kWindow / 2, last - (kWindow - 1)}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(store->commit(group_id(numbered_group(n)), overwrite(n)), Result<bool>(false));
  }
  // A group far older than the window is no longer known.
  EXPECT_EQ(store->commit(group_id(numbered_group(0)), overwrite(0)), Result<bool>(true));
}

TEST_F(LocalStoreReceiptWindow, AGroupRepeatedAfterAnUnknownOutcomeIsKnownThroughACompaction) {
  const std::vector<LocalOperation> once{
      LocalOperation::append(local_name("log"), bytes_of("once;"))};
  std::size_t next = 0;
  {
    auto store = open_faulty(kThreshold);
    next = commit_until_compacted(*store, 0, 2 * kWindow);
    // A few more after the compaction, then one whose flush fails: the
    // caller cannot tell whether it applied.
    for (const std::size_t end = next + 10; next < end; ++next) {
      ASSERT_EQ(store->commit_unflushed(group_id(numbered_group(next)), overwrite(next)),
                Result<bool>(true));
    }
    faults_->inject(Fault::on(FaultOp::Sync, std::string(local_codec::kContainerFileName)));
    ASSERT_FALSE(store->commit(group_id("unknown"), once));
  }
  // The reopened store compacts before the caller gets to repeat the group.
  auto store = open_store(kThreshold);
  commit_until_compacted(*store, next, 1);
  EXPECT_EQ(store->commit(group_id("unknown"), once), Result<bool>(false));
  EXPECT_EQ(store->read(local_name("log")), Result<Bytes>(bytes_of("once;")));
  TDB_ASSERT_OK(store->close());
  store = open_store(kThreshold);
  EXPECT_EQ(store->read(local_name("log")), Result<Bytes>(bytes_of("once;")));
}

TEST_F(LocalStoreReceiptWindow, ASnapshotOfEveryReceiptEverOpensAndShrinksAtItsNextCompaction) {
  // A container as stores kept them before the window: its snapshot holds
  // the receipt of every group ever written.
  const std::size_t history = 3 * kWindow;
  const std::vector<LocalOperation> old_group{LocalOperation::put(local_name("v/0"), Bytes(8, 1))};
  const std::string last_old = numbered_group(history - 1);
  {
    std::vector<std::uint8_t> payload(local_codec::kSnapshotFixedBytes);
    local_codec::put_u32(payload.data(), 0);
    local_codec::put_u32(payload.data() + 4, static_cast<std::uint32_t>(history));
    for (std::size_t n = 0; n < history; ++n) {
      const std::string id = numbered_group(n);
      auto encoded = local_codec::encode_group_parts(id, old_group);
      ASSERT_TRUE(encoded.has_value());
      const auto digest = group_receipts::fingerprint(*encoded).bytes();
      std::uint8_t length[2];
      local_codec::put_u16(length, static_cast<std::uint16_t>(id.size()));
      payload.insert(payload.end(), length, length + 2);
      payload.insert(payload.end(), id.begin(), id.end());
      payload.insert(payload.end(), digest.begin(), digest.end());
    }
    std::vector<std::uint8_t> file(local_codec::kHeader.begin(), local_codec::kHeader.end());
    const auto header = local_codec::record_header(local_codec::kSnapshotTag, payload.size(),
                                                   local_codec::crc32(payload));
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), payload.begin(), payload.end());
    std::filesystem::create_directories(root());
    test::write_file_bytes(container(), file);
  }
  {
    auto store = open_store(kThreshold);
    // Until a compaction leaves them out, every old receipt still answers.
    EXPECT_EQ(store->commit(group_id(last_old), old_group), Result<bool>(false));
    // The snapshot is over half a megabyte, and a compaction starts once the
    // dead bytes outgrow it: groups of 8 KiB get there in some eighty
    // commits, where groups of 100 bytes took over ten thousand, each
    // followed in debug builds by a walk of every receipt.
    commit_until_compacted(*store, history, 1, 8 << 10);
    TDB_ASSERT_OK(store->close());
  }
  EXPECT_LE(snapshot_receipts(container()), 2 * kWindow);
  auto store = open_store(kThreshold);
  EXPECT_EQ(store->read(local_name("v/0")).has_value(), true);
}

}  // namespace
}  // namespace tessoradb::runtime
