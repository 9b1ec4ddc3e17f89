// The saved index: an open that trusts it ends where a full scan ends, one
// that should not trust it scans, writing it can be killed at any step, and
// the records it stood for are still checked after the open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "runtime/storage/filesystem_local_store/local_store_fixture.hpp"
#include "runtime/storage/filesystem_local_store/saved_index.hpp"
#include "runtime/storage/local_codec.hpp"
#include "support/fault_injecting_file_system.hpp"
#include "support/power_cut_file_system.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::file_bytes;
using test::group_id;
using test::local_name;
using test::local_prefix;
using test::write_file_bytes;

// Everything an open rebuilds that a caller can observe: every value, its
// compacted size and its end. Values go by digest, which tells apart bytes
// that a sum would not (two of them swapped, for one).
std::string observed(FilesystemLocalStorage& store) {
  std::string out = "end " + std::to_string(store.container_end()) + " compacted " +
                    std::to_string(store.compacted_size()) + "\n";
  auto names = store.list(local_prefix(""));
  if (!names) return "list failed: " + names.error().debug_string();
  for (const LocalName& name : *names) {
    auto value = store.read(name);
    out += std::string(name.text()) + " = ";
    out += value
               ? std::to_string(value->size()) + " bytes, " + std::string(Digest::of(*value).text())
               : value.error().debug_string();
    out += "\n";
  }
  return out;
}

// The digests the open learnt, by name.
std::map<std::string, std::string> digests(FilesystemLocalStorage& store) {
  std::map<std::string, std::string> out;
  auto names = store.list(local_prefix(""));
  if (!names) return out;
  for (const LocalName& name : *names) {
    if (auto digest = store.opened_digest(name)) {
      out[std::string(name.text())] = std::to_string(digest->length) + " " + digest->sha256.text();
    }
  }
  return out;
}

std::vector<LocalOperation> put(std::string_view name, std::size_t length, char fill) {
  return {LocalOperation::put(local_name(name), Bytes(length, static_cast<std::uint8_t>(fill)))};
}

class SavedIndex : public LocalStoreTest {
 protected:
  fs::path saved() const { return root() / local_store::kSavedIndexFileName; }

  // A group of every kind: small and page-sized puts, an append (a value of
  // several extents), a delete every third and an overwrite every fifth.
  static std::vector<LocalOperation> history_group(int i) {
    const std::string n = std::to_string(i);
    std::vector<LocalOperation> ops = put("small/" + n, 10 + i % 7, static_cast<char>('a' + i % 26));
    ops.push_back(LocalOperation::put(local_name("page/" + n), Bytes(4096 + i, 'p')));
    ops.push_back(LocalOperation::append(local_name("log"), bytes_of("entry " + n)));
    if (i % 3 == 0) {
      ops.push_back(LocalOperation::remove(local_name("small/" + std::to_string(i - 1))));
    }
    if (i % 5 == 0) {
      ops.push_back(LocalOperation::put(local_name("page/" + std::to_string(i - 2)), Bytes(9000, 'q')));
    }
    return ops;
  }
  static void commit_history(FilesystemLocalStorage& store, int first, int count) {
    for (int i = first; i < first + count; ++i) {
      ASSERT_EQ(store.commit(group_id("g" + std::to_string(i)), history_group(i)),
                Result<bool>(true))
          << i;
    }
  }

  // Overwrites one value `count` times, so that most of the container is
  // dead and a compaction starts.
  static void churn(FilesystemLocalStorage& store, std::string_view tag, int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(store.commit(group_id(std::string(tag) + std::to_string(i)),
                             put("churn", 20'000, static_cast<char>('a' + i % 26))),
                Result<bool>(true));
    }
  }

  // What an open that scans the whole container sees, the saved index
  // being put back afterwards.
  std::string seen_by_full_scan(std::map<std::string, std::string>* learnt = nullptr) {
    const fs::path aside = root() / "saved-aside";
    const bool had = fs::exists(saved());
    if (had) fs::rename(saved(), aside);
    std::string seen;
    {
      local_store::testing::SavedIndexFloor never(UINT64_MAX);
      auto store = open_store();
      EXPECT_EQ(store->trusted_at_open(), 0u);
      seen = observed(*store);
      if (learnt) *learnt = digests(*store);
    }
    if (had) fs::rename(aside, saved());
    return seen;
  }

  local_store::testing::SavedIndexFloor floor_{0};
};

TEST_F(SavedIndex, AnOpenThatTrustsItSeesWhatAFullScanSeesAndScansOnlyTheTail) {
  {
    auto store = open_store(/*threshold=*/64 << 10);
    commit_history(*store, 1, 40);
    churn(*store, "c", 30);
    // A compaction makes the first record a snapshot; groups follow it.
    ASSERT_TRUE(store->finish_compaction().has_value());
    ASSERT_GE(store->counters().compactions, 1u);
    commit_history(*store, 41, 10);
  }
  ASSERT_TRUE(fs::exists(saved())) << "a close writes the index";
  const std::uint64_t covered = fs::file_size(container());
  {
    auto store = open_store();
    EXPECT_EQ(store->trusted_at_open(), covered);
    // Receipts came back too: a repeated group is known, a changed one
    // collides, whether it lies in the snapshot or after it.
    for (const int i : {3, 45}) {
      const std::string id = "g" + std::to_string(i);
      TDB_ASSERT_ERROR(store->commit(group_id(id), put("x", 1, 'x')),
                       ErrorKind::IdentityCollision, "identity collision: " + id);
    }
    EXPECT_EQ(store->commit(group_id("g45"), history_group(45)), Result<bool>(false));
    commit_history(*store, 51, 5);
  }
  // The last close covered only a short tail more, so the index stayed;
  // the next open scans that tail alone.
  std::map<std::string, std::string> scanned_digests;
  const std::string full = seen_by_full_scan(&scanned_digests);
  auto store = open_store();
  EXPECT_EQ(store->trusted_at_open(), covered);
  EXPECT_EQ(observed(*store), full);
  // Digests it kept from an earlier read are the ones a scan computes.
  for (const auto& [name, digest] : digests(*store)) {
    EXPECT_EQ(digest, scanned_digests[name]) << name;
  }
  EXPECT_EQ(store->check_stored_records(UINT64_MAX), Result<bool>(true));
  EXPECT_EQ(store->stored_damage(), std::nullopt);
}

TEST_F(SavedIndex, AStaleShortOrDamagedIndexIsIgnoredAndTheOpenScans) {
  {
    auto store = open_store();
    commit_history(*store, 1, 12);
  }
  const std::vector<std::uint8_t> good = file_bytes(saved());
  const std::vector<std::uint8_t> container_bytes = file_bytes(container());
  const std::string full = seen_by_full_scan();

  struct Case {
    std::string name;
    std::vector<std::uint8_t> index;
  };
  std::vector<Case> cases;
  for (const std::size_t keep : {std::size_t{0}, std::size_t{10}, std::size_t{40}, good.size() / 2,
                                 good.size() - 1}) {
    cases.push_back({"cut to " + std::to_string(keep),
                     std::vector<std::uint8_t>(good.begin(), good.begin() + keep)});
  }
  for (std::size_t at = 0; at < good.size(); at += std::max<std::size_t>(1, good.size() / 37)) {
    std::vector<std::uint8_t> flipped = good;
    flipped[at] ^= 0x10;
    cases.push_back({"byte " + std::to_string(at) + " flipped", std::move(flipped)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_bytes(saved(), c.index);
    write_file_bytes(container(), container_bytes);
    auto store = open_store();
    EXPECT_EQ(store->trusted_at_open(), 0u);
    EXPECT_EQ(observed(*store), full);
  }

  SCOPED_TRACE("written for another container");
  // A compaction replaced the container; the index from before comes back
  // beside it (a build that knows nothing of it compacted, say).
  write_file_bytes(saved(), good);
  {
    auto store = open_store(/*threshold=*/1);
    churn(*store, "c", 30);
    ASSERT_TRUE(store->finish_compaction().has_value());
    ASSERT_GE(store->counters().compactions, 1u);
  }
  write_file_bytes(saved(), good);
  const std::string compacted = seen_by_full_scan();
  auto store = open_store();
  EXPECT_EQ(store->trusted_at_open(), 0u);
  EXPECT_EQ(observed(*store), compacted);

  SCOPED_TRACE("a container cut below what it covers");
  store.reset();
  write_file_bytes(container(), container_bytes);
  write_file_bytes(saved(), good);
  const std::vector<std::uint8_t> torn(container_bytes.begin(), container_bytes.end() - 3);
  write_file_bytes(container(), torn);
  const std::string cut = seen_by_full_scan();
  write_file_bytes(container(), torn);
  auto reopened = open_store();
  EXPECT_EQ(reopened->trusted_at_open(), 0u);
  EXPECT_EQ(observed(*reopened), cut);
}

// Names that do not ascend are refused even under a checksum that holds:
// the names are coded against the one before, and an open compares only
// what follows the bytes they share.
TEST_F(SavedIndex, AnIndexWhoseNamesDoNotAscendIsIgnoredUnderAGoodChecksum) {
  {
    auto store = open_store();
    commit_history(*store, 1, 12);
  }
  const std::vector<std::uint8_t> good = file_bytes(saved());
  const std::vector<std::uint8_t> container_bytes = file_bytes(container());
  const std::string full = seen_by_full_scan();
  // "log" comes first, then "page/1" spelled out whole and its one extent
  // (offset and length), then "page/10" as the 6 bytes it shares with it
  // and the 1 byte "0".
  const std::string second = "page/1";
  const auto at =
      std::search(good.begin(), good.end(), second.begin(), second.end()) - good.begin();
  ASSERT_EQ(good[at - 2], 0);
  std::size_t third = static_cast<std::size_t>(at) + second.size();
  ASSERT_EQ(good[third++], 1);
  for (int number = 0; number < 2; ++number) {
    while (third < good.size() && (good[third] & 0x80) != 0) ++third;
    ++third;
  }
  ASSERT_LT(third + 3, good.size());
  ASSERT_EQ(good[third], 6);
  ASSERT_EQ(good[third + 1], 1);
  ASSERT_EQ(good[third + 2], '0');
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, std::uint8_t>> changes;
  };
  const Case cases[] = {
      {"below the one before, sharing nothing", {{static_cast<std::size_t>(at), 'a'}}},
      {"below the one before past what they share", {{third, 5}}},
      {"equal to the one before", {{third, 5}, {third + 2, '1'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> changed = good;
    for (const auto& [offset, byte] : c.changes) changed[offset] = byte;
    local_codec::Crc32 crc;
    crc.update(std::span(changed).first(changed.size() - 4));
    local_codec::put_u32(changed.data() + changed.size() - 4, crc.value());
    write_file_bytes(saved(), changed);
    write_file_bytes(container(), container_bytes);
    auto store = open_store();
    EXPECT_EQ(store->trusted_at_open(), 0u);
    EXPECT_EQ(observed(*store), full);
  }
  // The same file with its own bytes is trusted.
  write_file_bytes(saved(), good);
  write_file_bytes(container(), container_bytes);
  auto store = open_store();
  EXPECT_GT(store->trusted_at_open(), 0u);
  EXPECT_EQ(observed(*store), full);
}

TEST_F(SavedIndex, AStoreWithoutOneOpensByScanningAndGainsOne) {
  {
    local_store::testing::SavedIndexFloor never(UINT64_MAX);
    auto store = open_store();
    commit_history(*store, 1, 8);
  }
  ASSERT_FALSE(fs::exists(saved()));
  const std::vector<std::uint8_t> before = file_bytes(container());
  {
    auto store = open_store();
    EXPECT_EQ(store->trusted_at_open(), 0u);
  }
  EXPECT_EQ(file_bytes(container()), before) << "the container's bytes do not change";
  ASSERT_TRUE(fs::exists(saved()));
  auto store = open_store();
  EXPECT_EQ(store->trusted_at_open(), before.size());
}

TEST_F(SavedIndex, ACheckAfterTheOpenFindsDamageAndItsValuesAreNeverRead) {
  {
    auto store = open_store();
    commit_history(*store, 1, 6);
  }
  // A byte of the value "page/4" flipped at rest: the container still holds
  // the records the index remembers, so the open trusts it.
  std::vector<std::uint8_t> bytes = file_bytes(container());
  const std::string page(4096 + 4, 'p');
  const auto found = std::search(bytes.begin(), bytes.end(), page.begin(), page.end());
  ASSERT_NE(found, bytes.end());
  *(found + 100) ^= 0x01;
  write_file_bytes(container(), bytes);

  auto store = open_store(/*threshold=*/1);
  ASSERT_GT(store->trusted_at_open(), 0u);
  int calls = 0;
  for (Result<bool> done(false); done && !*done; ++calls) {
    done = store->check_stored_records(1000);
    ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  }
  EXPECT_GT(calls, 5) << "the check goes a share at a time";
  ASSERT_TRUE(store->stored_damage().has_value());
  EXPECT_NE(store->stored_damage()->find("is damaged"), std::string::npos);
  TDB_ASSERT_ERROR(store->read(local_name("page/4")), ErrorKind::Integrity,
                   *store->stored_damage());
  EXPECT_FALSE(store->opened_digest(local_name("page/4")).has_value());
  EXPECT_TRUE(store->read(local_name("page/6")).has_value()) << "other records stay readable";
  // A compaction would seal the damaged bytes under a fresh checksum.
  churn(*store, "c", 30);
  EXPECT_EQ(store->finish_compaction(), Result<bool>(false));
  EXPECT_EQ(store->counters().compactions, 0u);
  store.reset();

  SCOPED_TRACE("a damaged record header");
  bytes = file_bytes(container());
  bytes[local_codec::kHeaderSize] ^= 0x01;
  write_file_bytes(container(), bytes);
  // The first record's header is part of what the index remembers.
  auto scanned = FilesystemLocalStorage::open_with_threshold(root(), kNoCompaction);
  EXPECT_FALSE(scanned.has_value()) << "a full scan refuses it, as before";
}

TEST_F(SavedIndex, ACompactionChecksTheTrustedRecordsFirst) {
  {
    auto store = open_store();
    commit_history(*store, 1, 6);
  }
  auto store = open_store(/*threshold=*/1);
  ASSERT_GT(store->trusted_at_open(), 0u);
  churn(*store, "c", 30);
  ASSERT_TRUE(store->finish_compaction().has_value());
  EXPECT_GE(store->counters().compactions, 1u);
  EXPECT_EQ(store->check_stored_records(0), Result<bool>(true)) << "nothing is left to check";
  EXPECT_EQ(store->stored_damage(), std::nullopt);
}

TEST(SavedIndexPowerCut, AKillAtEveryStepOfWritingItLosesNothingAcknowledged) {
  // A store with an index written by an earlier close takes more groups and
  // closes, writing the index anew; the process dies at the n-th file
  // system call and the power goes, for every n until a run completes.
  const platform::Path root = "/local";
  const local_store::testing::SavedIndexFloor floor(0);
  // The groups, made once: filling and copying the second ones' megabytes
  // at every step was near a third of this case under ThreadSanitizer.
  std::vector<std::vector<LocalOperation>> first;
  std::vector<std::vector<LocalOperation>> second;
  for (int i = 0; i < 4; ++i) {
    first.push_back(put("first/" + std::to_string(i), 5000 + i, 'f'));
    // Long enough that the close writes the index anew.
    second.push_back(put("second/" + std::to_string(i), (std::size_t{1} << 20) + 200'000 + i, 's'));
  }
  bool completed = false;
  for (long step = 1; !completed && step < 500; ++step) {
    SCOPED_TRACE(step);
    const auto power = std::make_shared<test::PowerCutFileSystem>();
    const auto faults = std::make_shared<test::FaultInjectingFileSystem>(power);
    std::map<std::string, std::size_t> acknowledged;
    {
      auto store = FilesystemLocalStorage::open_with_threshold(power, root, 1u << 30);
      ASSERT_TRUE(store.has_value());
      for (int i = 0; i < 4; ++i) {
        const auto& ops = first[static_cast<std::size_t>(i)];
        ASSERT_EQ((*store)->commit(group_id("a" + std::to_string(i)), ops), Result<bool>(true));
        acknowledged[std::string(ops.front().name().text())] = ops.front().value().size();
      }
    }
    ASSERT_TRUE(power->sync_directory(root).has_value());
    std::atomic<long> remaining = step;
    std::atomic<bool> dead = false;
    faults->before_every_call([&](test::FaultOp, const platform::Path&) -> std::optional<int> {
      if (dead.load()) return EIO;
      if (remaining.fetch_sub(1) == 1) {
        dead.store(true);
        return EIO;
      }
      return std::nullopt;
    });
    {
      auto store = FilesystemLocalStorage::open_with_threshold(faults, root, 1u << 30);
      if (store) {
        for (int i = 0; i < 4; ++i) {
          const auto& ops = second[static_cast<std::size_t>(i)];
          if ((*store)->commit(group_id("b" + std::to_string(i)), ops)) {
            acknowledged[std::string(ops.front().name().text())] = ops.front().value().size();
          }
        }
      }
    }
    faults->before_every_call({});
    completed = !dead.load();
    power->cut_power();

    auto reopened = FilesystemLocalStorage::open_with_threshold(power, root, 1u << 30);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().debug_string();
    for (const auto& [name, length] : acknowledged) {
      auto value = (*reopened)->read(local_name(name));
      ASSERT_TRUE(value.has_value()) << name << " was acknowledged and lost";
      EXPECT_EQ(value->size(), length) << name;
    }
    EXPECT_EQ((*reopened)->check_stored_records(UINT64_MAX), Result<bool>(true));
    EXPECT_EQ((*reopened)->stored_damage(), std::nullopt);
    const std::string trusted = observed(**reopened);
    reopened->reset();
    (void)power->remove_file(root / local_store::kSavedIndexFileName);
    auto scanned = FilesystemLocalStorage::open_with_threshold(power, root, 1u << 30);
    ASSERT_TRUE(scanned.has_value());
    EXPECT_EQ(observed(**scanned), trusted) << "the index that survived describes the container";
  }
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace tessoradb::runtime
