// What the file stores promise across a power cut: anything a caller was
// told, or can see after reopening, survives it. A writer killed at a chosen
// step is a fault injected over a file system that can cut the power.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/domain/wire/base64.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/filesystem_local_store/receipt_hasher.hpp"
#include "runtime/storage/local_codec.hpp"
#include "support/fault_injecting_file_system.hpp"
#include "support/power_cut_file_system.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using platform::OpenOptions;
using platform::Path;
using test::bucket_key;
using test::bytes_of;
using test::Fault;
using test::FaultInjectingFileSystem;
using test::FaultOp;
using test::group_id;
using test::local_name;
using test::PowerCutFileSystem;

class PowerCut : public ::testing::Test {
 protected:
  std::shared_ptr<PowerCutFileSystem> power_ = std::make_shared<PowerCutFileSystem>();
  std::shared_ptr<FaultInjectingFileSystem> faults_ =
      std::make_shared<FaultInjectingFileSystem>(power_);

  // A store at `root` over `fs` that never compacts in these cases.
  static std::unique_ptr<FilesystemLocalStorage> open_store(
      std::shared_ptr<platform::FileSystem> fs, const Path& root) {
    auto store = FilesystemLocalStorage::open_with_threshold(std::move(fs), root, 1u << 30);
    EXPECT_TRUE(store.has_value()) << store.error().debug_string();
    return store ? std::move(*store) : nullptr;
  }
};

TEST_F(PowerCut, OnlyFlushedDataAndFlushedDirectoryEntriesSurvive) {
  platform::FileSystem& fs = *power_;
  ASSERT_TRUE(fs.create_directories("/d").has_value());
  ASSERT_TRUE(fs.sync_directory("/").has_value());
  auto write = [&](const Path& path, std::string_view text, bool flush) {
    auto file = fs.open(path, OpenOptions::read_write_create());
    ASSERT_TRUE(file.has_value());
    const auto bytes = bytes_of(text);
    ASSERT_TRUE((*file)->write_at(0, bytes).has_value());
    if (flush) {
      ASSERT_TRUE((*file)->sync().has_value());
    }
  };
  auto content = [&](const Path& path) -> std::string {
    auto file = fs.open(path, OpenOptions::read_only());
    if (!file) return "<missing>";
    auto size = (*file)->size();
    std::string text(static_cast<std::size_t>(*size), '\0');
    std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    EXPECT_TRUE((*file)->read_exact(0, buffer).has_value());
    return text;
  };

  write("/d/entry-flushed", "lost data", /*flush=*/false);
  write("/d/renamed", "old", /*flush=*/true);
  ASSERT_TRUE(fs.sync_directory("/d").has_value());
  write("/d/data-flushed", "kept data", /*flush=*/true);
  write("/d/new", "new", /*flush=*/true);
  ASSERT_TRUE(fs.replace_file("/d/new", "/d/renamed").has_value());
  auto stale = fs.open("/d/renamed", OpenOptions::read_only());
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(content("/d/renamed"), "new");

  power_->cut_power();
  EXPECT_EQ(content("/d/entry-flushed"), "") << "the entry survives, its unflushed data not";
  EXPECT_EQ(content("/d/data-flushed"), "<missing>") << "its entry was never flushed";
  EXPECT_EQ(content("/d/renamed"), "old") << "the rename was never flushed";
  EXPECT_EQ(content("/d/new"), "<missing>");
  std::array<std::uint8_t, 1> byte{};
  EXPECT_FALSE((*stale)->read_at(0, byte).has_value()) << "files of dead processes are gone";
}

// A flush keeps the file exactly as it stood, whatever mix of overwrites,
// appends, gaps and size changes came since the last one, and the cut loses
// all of them after it.
TEST_F(PowerCut, AFileComesBackAsItsLastFlushLeftIt) {
  struct Step {
    enum Kind { Write, Truncate, Sync } kind;
    std::size_t offset = 0;  // or the new size
    std::string text = {};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string durable;
  };
  const std::string z3(3, '\0');
  const std::vector<Case> cases = {
      {"an append after the flush is lost",
       {{Step::Write, 0, "abc"}, {Step::Sync}, {Step::Write, 3, "def"}},
       "abc"},
      {"an overwrite after the flush is lost",
       {{Step::Write, 0, "abcdef"}, {Step::Sync}, {Step::Write, 2, "XY"}},
       "abcdef"},
      {"a write past the end flushes the zeros of its gap",
       {{Step::Write, 0, "ab"}, {Step::Sync}, {Step::Write, 5, "cd"}, {Step::Sync}},
       "ab" + z3 + "cd"},
      {"a write straddling the end",
       {{Step::Write, 0, "abcd"}, {Step::Sync}, {Step::Write, 2, "XYZW"}, {Step::Sync}},
       "abXYZW"},
      {"a shrink and a regrowth never bring the old bytes back",
       {{Step::Write, 0, "abcdefgh"},
        {Step::Sync},
        {Step::Truncate, 2},
        {Step::Write, 5, "XY"},
        {Step::Sync}},
       "ab" + z3 + "XY"},
      {"a flushed shrink, then an unflushed growth",
       {{Step::Write, 0, "abcdef"}, {Step::Truncate, 3}, {Step::Sync}, {Step::Write, 3, "XYZ"}},
       "abc"},
      {"a growth by size alone flushes zeros",
       {{Step::Write, 0, "ab"}, {Step::Truncate, 5}, {Step::Sync}, {Step::Truncate, 1}},
       "ab" + z3},
      {"writes between flushes in many places",
       {{Step::Write, 0, "0123456789"},
        {Step::Sync},
        {Step::Write, 8, "89AB"},
        {Step::Write, 1, "x"},
        {Step::Write, 4, "y"},
        {Step::Sync},
        {Step::Write, 0, "lost"}},
       "0x23y56789AB"},
      // Long enough for the file system's chunks (16 KiB), so that writes,
      // a shrink and a growth meet their edges and a gap spans whole ones.
      {"long writes across chunks, a shrink into one and a growth past many",
       {{Step::Write, 0, std::string(40'000, 'a')},
        {Step::Sync},
        {Step::Write, 16'380, "XYZWXYZW"},
        {Step::Truncate, 20'000},
        {Step::Write, 70'000, "end"},
        {Step::Sync},
        {Step::Write, 16'000, std::string(20'000, 'L')},
        {Step::Truncate, 100'000}},
       std::string(16'380, 'a') + "XYZWXYZW" + std::string(20'000 - 16'388, 'a') +
           std::string(50'000, '\0') + "end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto power = std::make_shared<PowerCutFileSystem>();
    ASSERT_TRUE(power->sync_directory("/").has_value());
    {
      auto file = power->open("/f", OpenOptions::read_write_create());
      ASSERT_TRUE(file.has_value());
      ASSERT_TRUE(power->sync_directory("/").has_value());
      for (const Step& step : c.steps) {
        switch (step.kind) {
          case Step::Write:
            ASSERT_TRUE((*file)->write_at(step.offset, bytes_of(step.text)).has_value());
            break;
          case Step::Truncate:
            ASSERT_TRUE((*file)->truncate(step.offset).has_value());
            break;
          case Step::Sync:
            ASSERT_TRUE((*file)->sync().has_value());
            break;
        }
      }
    }
    power->cut_power();
    auto file = power->open("/f", OpenOptions::read_only());
    ASSERT_TRUE(file.has_value());
    Bytes content(static_cast<std::size_t>(*(*file)->size()));
    ASSERT_TRUE((*file)->read_exact(0, content).has_value());
    EXPECT_EQ(content, bytes_of(c.durable));
  }
}

TEST_F(PowerCut, AGroupFoundAfterAKilledFlushIsDurableBeforeItCountsAsApplied) {
  const Path root = "/local";
  const std::vector<LocalOperation> first{LocalOperation::put(local_name("a"), bytes_of("one"))};
  const std::vector<LocalOperation> second{LocalOperation::put(local_name("b"), bytes_of("two"))};
  {
    auto store = open_store(faults_, root);
    ASSERT_EQ(store->commit(group_id("g1"), first), Result<bool>(true));
    // The process dies inside the flush of the second group: its record is
    // written but only in the page cache.
    faults_->inject(Fault::on(FaultOp::Sync, std::string(local_codec::kContainerFileName)));
    ASSERT_FALSE(store->commit(group_id("g2"), second).has_value());
  }
  {
    auto store = open_store(power_, root);
    EXPECT_EQ(store->read(local_name("b")), Result<Bytes>(bytes_of("two")));
    EXPECT_EQ(store->commit(group_id("g2"), second), Result<bool>(false))
        << "the retry is told the group is already applied";
  }
  power_->cut_power();
  auto store = open_store(power_, root);
  EXPECT_EQ(store->read(local_name("a")), Result<Bytes>(bytes_of("one")));
  EXPECT_EQ(store->read(local_name("b")), Result<Bytes>(bytes_of("two")))
      << "a group answered as applied was lost by a power cut";
}

TEST_F(PowerCut, ARecordWrittenASliceOfTextAtATimeIsWholeOrCutWhereverItsWriterDied) {
  // A value made of parts whose base64 text is written a slice at a time
  // takes several writes. A writer killed at any of them leaves a tail the
  // next open cuts, the groups before it intact; the group tried again
  // applies, and once answered it survives a power cut.
  Bytes source(2 * EncodedSlices::kSourceBytes + 5);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const Bytes own = bytes_of("<head|tail>");
  const std::string text = wire::standard_base64(source);
  Bytes joined(own.begin(), own.begin() + 6);
  joined.insert(joined.end(), text.begin(), text.end());
  joined.insert(joined.end(), own.begin() + 6, own.end());
  const auto parted = [&] {
    Bytes buffer = own;
    const std::span<const std::uint8_t> view(buffer);
    std::vector<ValuePart> parts{{view.first(6)}, {source, true}, {view.subspan(6)}};
    std::vector<LocalOperation> ops;
    ops.push_back(LocalOperation::put_parts(local_name("r"), std::move(buffer), std::move(parts)));
    return ops;
  };
  const std::vector<LocalOperation> first{LocalOperation::put(local_name("a"), bytes_of("one"))};
  for (std::size_t dying_write = 0; dying_write < 3; ++dying_write) {
    SCOPED_TRACE(dying_write);
    const Path root = "/local-" + std::to_string(dying_write);
    {
      auto store = open_store(faults_, root);
      ASSERT_EQ(store->commit(group_id("g1"), first), Result<bool>(true));
      faults_->inject(Fault::on(FaultOp::Write, std::string(local_codec::kContainerFileName))
                          .skipping(dying_write));
      ASSERT_FALSE(store->commit(group_id("g2"), parted()).has_value());
      faults_->clear();
    }
    {
      auto store = open_store(power_, root);
      EXPECT_EQ(store->read(local_name("a")), Result<Bytes>(bytes_of("one")));
      TDB_ASSERT_ERROR(store->read(local_name("r")), ErrorKind::Missing,
                       "local value is missing: r");
      EXPECT_EQ(store->commit(group_id("g2"), parted()), Result<bool>(true));
    }
    power_->cut_power();
    auto store = open_store(power_, root);
    EXPECT_EQ(store->read(local_name("a")), Result<Bytes>(bytes_of("one")));
    EXPECT_EQ(store->read(local_name("r")), Result<Bytes>(joined));
    EXPECT_EQ(store->commit(group_id("g2"), parted()), Result<bool>(false));
  }
}

TEST_F(PowerCut, GroupsWhoseFingerprintsWereStillQueuedAreKnownAfterTheCut) {
  // Fingerprints are taken off the committing thread from copies of the
  // payloads. A cut while they are still queued loses nothing the store
  // relies on: the next open finds the groups in the container, and its
  // compaction fingerprints them there, each by its own content.
  const Path root = "/local";
  auto open = [&] {
    auto store = FilesystemLocalStorage::open_with_threshold(power_, root, 1);
    EXPECT_TRUE(store.has_value()) << store.error().debug_string();
    return store ? std::move(*store) : nullptr;
  };
  const auto ops = [](int k, char fill) {
    return std::vector<LocalOperation>{
        LocalOperation::put(local_name("v" + std::to_string(k)), Bytes(4'000 + k, fill))};
  };
  constexpr int kGroups = 6;
  const local_store::testing::HoldReceiptHashing hold;
  auto cut = open();
  for (int k = 0; k < kGroups; ++k) {
    ASSERT_EQ(cut->commit(group_id("g" + std::to_string(k)), ops(k, 'a')), Result<bool>(true));
  }
  power_->cut_power();

  auto store = open();
  std::vector<LocalOperation> remove_all;
  for (int k = 0; k < kGroups; ++k) {
    remove_all.push_back(LocalOperation::remove(local_name("v" + std::to_string(k))));
  }
  ASSERT_EQ(store->commit(group_id("drop"), remove_all), Result<bool>(true));
  ASSERT_EQ(store->finish_compaction(), Result<bool>(true));
  ASSERT_EQ(store->counters().compactions, 1u);
  for (int k = 0; k < kGroups; ++k) {
    const std::string id = "g" + std::to_string(k);
    EXPECT_EQ(store->commit(group_id(id), ops(k, 'a')), Result<bool>(false)) << id;
    TDB_ASSERT_ERROR(store->commit(group_id(id), ops(k, 'z')), ErrorKind::IdentityCollision,
                     "identity collision: " + id);
  }
}

TEST_F(PowerCut, WhatTheDirectoryBucketShowsAfterAKilledWriterSurvives) {
  const Path root = "/bucket";
  auto open = [&](std::shared_ptr<platform::FileSystem> fs) {
    auto bucket = FilesystemBucketStorage::open(std::move(fs), root);
    EXPECT_TRUE(bucket.has_value()) << bucket.error().debug_string();
    return bucket ? std::move(*bucket) : nullptr;
  };
  const BucketKey kept = bucket_key("kept");
  const BucketKey added = bucket_key("added");
  const BucketKey sharded = bucket_key(std::string(130, 's'));
  const BucketKey removed = bucket_key("removed");
  {
    auto bucket = open(faults_);
    TDB_ASSERT_OK(bucket->put(kept, bytes_of("k")));
    TDB_ASSERT_OK(bucket->put(removed, bytes_of("r")));
    // Each writer dies between its rename and its directory flush. The
    // sharded put comes first: it flushes the objects directory for its new
    // shard, which would make the other two durable after all.
    const std::string shard = FilesystemBucketStorage::encoded_name(sharded).shard;
    faults_->inject(Fault::on(FaultOp::SyncDirectory, "/" + shard));
    EXPECT_FALSE(bucket->put(sharded, bytes_of("s")).has_value());
    faults_->inject(Fault::on(FaultOp::SyncDirectory, "/objects"));
    EXPECT_FALSE(bucket->put(added, bytes_of("a")).has_value());
    faults_->inject(Fault::on(FaultOp::SyncDirectory, "/objects"));
    EXPECT_FALSE(bucket->remove(removed).has_value());
    faults_->inject(Fault::on(FaultOp::SyncDirectory, "/cells"));
    EXPECT_FALSE(bucket->head_swap(std::nullopt, bytes_of("head")).has_value());
  }
  auto observe = [&](FilesystemBucketStorage& bucket) {
    EXPECT_EQ(bucket.get(kept), Result<Bytes>(bytes_of("k")));
    EXPECT_EQ(bucket.get(added), Result<Bytes>(bytes_of("a")));
    EXPECT_EQ(bucket.get(sharded), Result<Bytes>(bytes_of("s")));
    EXPECT_EQ(bucket.exists(removed), Result<bool>(false));
    EXPECT_EQ(bucket.head_get(), Result<Bytes>(bytes_of("head")));
  };
  {
    SCOPED_TRACE("reopened after the writer died");
    auto bucket = open(power_);
    observe(*bucket);
  }
  power_->cut_power();
  SCOPED_TRACE("after the power cut");
  auto bucket = open(power_);
  observe(*bucket);
}

TEST(PowerCutBatches, ConcurrentPutsSharingDirectoryFlushesSurviveACutAtEveryStep) {
  // Four writers put three objects each at once (one of them long enough to
  // live in a shard), so renames into one directory share its flushes. The
  // writers die at the n-th file system call of the run and the power goes,
  // for every n until a run completes: what a put acknowledged must survive,
  // and an object that is visible after the cut must hold its whole bytes.
  const Path root = "/bucket";
  constexpr int kWriters = 4;
  constexpr int kPutsEach = 3;
  std::map<std::string, Bytes> contents;
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int n = 0; n < kPutsEach; ++n) {
      std::string name = "object-" + std::to_string(writer) + "-" + std::to_string(n);
      if (n == 2) name += std::string(130, 'x');
      contents.emplace(name, bytes_of("bytes of " + name));
    }
  }
  bool completed = false;
  for (long step = 1; !completed && step < 5000; ++step) {
    SCOPED_TRACE(step);
    const auto power = std::make_shared<PowerCutFileSystem>();
    const auto faults = std::make_shared<FaultInjectingFileSystem>(power);
    auto opened = FilesystemBucketStorage::open(faults, root);
    TDB_ASSERT_OK(opened);
    std::atomic<long> remaining = step;
    std::atomic<bool> dead = false;
    // From the n-th call on, every call fails: the writers are dead. Calls
    // already under way finish first, as they would have before the cut,
    // which comes once every writer has stopped.
    faults->before_every_call([&](FaultOp, const Path&) -> std::optional<int> {
      if (dead.load()) return EIO;
      if (remaining.fetch_sub(1) == 1) {
        dead.store(true);
        return EIO;
      }
      return std::nullopt;
    });
    std::mutex acknowledged_mutex;
    std::vector<std::string> acknowledged;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
      writers.emplace_back([&, writer] {
        for (int n = 0; n < kPutsEach; ++n) {
          std::string name = "object-" + std::to_string(writer) + "-" + std::to_string(n);
          if (n == 2) name += std::string(130, 'x');
          if ((*opened)->put(bucket_key(name), contents.at(name))) {
            std::lock_guard lock(acknowledged_mutex);
            acknowledged.push_back(name);
          }
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    faults->before_every_call({});
    completed = !dead.load();
    power->cut_power();
    if (completed) {
      EXPECT_EQ(acknowledged.size(), contents.size());
    }

    auto reopened = FilesystemBucketStorage::open(power, root);
    TDB_ASSERT_OK(reopened);
    for (const std::string& name : acknowledged) {
      EXPECT_EQ((*reopened)->get(bucket_key(name)), Result<Bytes>(contents.at(name)))
          << name << " was acknowledged and lost";
    }
    auto listed = (*reopened)->list(BucketPrefix::empty());
    TDB_ASSERT_OK(listed);
    for (const BucketKey& key : *listed) {
      ASSERT_TRUE(contents.contains(key.str())) << key.str();
      EXPECT_EQ((*reopened)->get(key), Result<Bytes>(contents.at(key.str())))
          << key.str() << " is visible without its bytes";
    }
  }
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace tessoradb::runtime
