// Compaction copies the state on a thread of the store's own while commits
// and reads go on; a later commit installs the copy with the records
// appended meanwhile. Nothing is lost or applied twice whichever way that
// ends: installed, failed, cancelled by close, or cut off by a crash.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/platform/named_thread.hpp"
#include "runtime/storage/filesystem_local_store/local_store_fixture.hpp"
#include "runtime/storage/local_codec.hpp"
#include "support/fault_injecting_file_system.hpp"
#include "support/power_cut_file_system.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::Fault;
using test::FaultInjectingFileSystem;
using test::FaultOp;
using test::file_bytes;
using test::group_id;
using test::local_name;

constexpr std::string_view kCompactionThread = "tessoradb_runtime-local-compaction";
const std::string kCompactionFile(local_codec::kCompactionFileName);

using Ops = std::vector<LocalOperation>;

// Holds the compaction copy at its first write until released.
class CopyGate {
 public:
  explicit CopyGate(FaultInjectingFileSystem& faults) {
    faults.before_every_call([this](FaultOp op, const platform::Path& path) -> std::optional<int> {
      if (op != FaultOp::Write || !path.native().ends_with(kCompactionFile)) return std::nullopt;
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      return std::nullopt;
    });
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; }));
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

class BackgroundCompaction : public LocalStoreTest {
 protected:
  std::unique_ptr<FilesystemLocalStorage> open_faulty(std::uint64_t threshold) {
    auto store = FilesystemLocalStorage::open_with_threshold(faults_, root(), threshold);
    EXPECT_TRUE(store.has_value()) << store.error().debug_string();
    return store ? std::move(*store) : nullptr;
  }

  std::shared_ptr<FaultInjectingFileSystem> faults_ = std::make_shared<FaultInjectingFileSystem>();
};

TEST_F(BackgroundCompaction, CommitsAndReadsDuringTheCopyLandAfterTheSnapshotVerbatim) {
  // While the copy is held, commits append to a frozen value, replace and
  // delete frozen names, bring back a name the frozen state deleted, and
  // repeat groups from both sides of the freeze. Installing keeps their
  // records byte for byte after the snapshot of the frozen state, and every
  // value and receipt reads the same before, after, and after reopening.
  const std::vector<std::pair<std::string, Ops>> groups{
      {"g1",
       {LocalOperation::put(local_name("a"), Bytes(3000, 'x')),
        LocalOperation::put(local_name("k"), bytes_of("keep")),
        LocalOperation::put(local_name("r"), bytes_of("replace me")),
        LocalOperation::append(local_name("log"), bytes_of("<1>"))}},
      // Leaves most of the container dead: this commit starts the copy.
      {"g2", {LocalOperation::remove(local_name("a"))}},
      {"g3",
       {LocalOperation::append(local_name("log"), bytes_of("<3>")),
        LocalOperation::put(local_name("n"), bytes_of("fresh"))}},
      {"g4",
       {LocalOperation::remove(local_name("k")),
        LocalOperation::put(local_name("r"), bytes_of("replaced"))}},
      {"g5",
       {LocalOperation::put(local_name("a"), bytes_of("again")),
        LocalOperation::append(local_name("log"), bytes_of("<5>"))}},
  };
  const auto expect_state = [](FilesystemLocalStorage& store, std::string_view log) {
    EXPECT_EQ(store.read(local_name("log")), Result<Bytes>(bytes_of(log)));
    EXPECT_EQ(store.read(local_name("a")), Result<Bytes>(bytes_of("again")));
    EXPECT_EQ(store.read(local_name("r")), Result<Bytes>(bytes_of("replaced")));
    EXPECT_EQ(store.read(local_name("n")), Result<Bytes>(bytes_of("fresh")));
    EXPECT_FALSE(store.read(local_name("k")).has_value());
  };
  const auto expect_known = [&](FilesystemLocalStorage& store) {
    for (const auto& [id, ops] : groups) {
      EXPECT_EQ(store.commit(group_id(id), ops), Result<bool>(false)) << id;
    }
    TDB_ASSERT_ERROR(store.commit(group_id("g1"), groups[2].second), ErrorKind::IdentityCollision,
                     "identity collision: g1");
  };

  auto store = open_faulty(1);
  ASSERT_EQ(store->commit(group_id("g1"), groups[0].second), Result<bool>(true));
  std::optional<CopyGate> gate(std::in_place, *faults_);
  ASSERT_EQ(store->commit(group_id("g2"), groups[1].second), Result<bool>(true));
  gate->wait_until_held();
  const std::uint64_t frozen_end = store->container_end();
  EXPECT_EQ(store->read(local_name("k")), Result<Bytes>(bytes_of("keep")));
  for (std::size_t g = 2; g < groups.size(); ++g) {
    ASSERT_EQ(store->commit(group_id(groups[g].first), groups[g].second), Result<bool>(true));
  }
  expect_state(*store, "<1><3><5>");
  expect_known(*store);
  EXPECT_EQ(store->counters().compactions, 0u);
  const Bytes before = file_bytes(container());
  ASSERT_GT(store->container_end(), frozen_end);
  const Bytes tail(before.begin() + static_cast<std::ptrdiff_t>(frozen_end),
                   before.begin() + static_cast<std::ptrdiff_t>(store->container_end()));

  gate->release();
  ASSERT_EQ(store->finish_compaction(), Result<bool>(true));
  faults_->clear();
  gate.reset();
  EXPECT_EQ(store->counters().compactions, 1u);
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));
  const Bytes after = file_bytes(container());
  ASSERT_EQ(std::string(after.begin() + 22, after.begin() + 26), "SNP1");
  ASSERT_GT(after.size(), tail.size());
  EXPECT_LT(after.size(), frozen_end);
  EXPECT_TRUE(Bytes(after.end() - static_cast<std::ptrdiff_t>(tail.size()), after.end()) == tail)
      << "the records appended during the copy follow the snapshot unchanged";
  expect_state(*store, "<1><3><5>");
  expect_known(*store);

  // The remapped index takes further appends and reads.
  const Ops more{LocalOperation::append(local_name("log"), bytes_of("<6>"))};
  ASSERT_EQ(store->commit(group_id("g6"), more), Result<bool>(true));
  expect_state(*store, "<1><3><5><6>");
  store.reset();

  store = open_store();
  EXPECT_EQ(store->counters().tail_recoveries, 0u);
  expect_state(*store, "<1><3><5><6>");
  expect_known(*store);
  EXPECT_EQ(store->commit(group_id("g6"), more), Result<bool>(false));
}

TEST_F(BackgroundCompaction, CloseCancelsACopyInFlightAndLeavesNoThreadOrFile) {
  auto store = open_faulty(1);
  const Ops large{LocalOperation::put(local_name("a"), Bytes(3000, 'x')),
                  LocalOperation::put(local_name("k"), bytes_of("keep"))};
  const Ops shrink{LocalOperation::remove(local_name("a"))};
  ASSERT_EQ(store->commit(group_id("g1"), large), Result<bool>(true));
  {
    CopyGate gate(*faults_);
    ASSERT_EQ(store->commit(group_id("g2"), shrink), Result<bool>(true));
    gate.wait_until_held();
    EXPECT_EQ(platform::count_live_named_threads(kCompactionThread), 1u);
    // Close waits for the held write, then the copy stops at its next step.
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      gate.release();
    });
    TDB_ASSERT_OK(store->close());
    releaser.join();
    faults_->clear();
  }
  EXPECT_EQ(platform::count_live_named_threads(kCompactionThread), 0u);
  EXPECT_EQ(store->counters().compactions, 0u);
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));
  store.reset();

  store = open_store(1);
  EXPECT_EQ(store->read(local_name("k")), Result<Bytes>(bytes_of("keep")));
  EXPECT_FALSE(store->read(local_name("a")).has_value());
  EXPECT_EQ(store->commit(group_id("g2"), shrink), Result<bool>(false));
  EXPECT_EQ(store->commit(group_id("g1"), large), Result<bool>(false));
}

// Whatever step a crash cuts a compaction at (during the copy, while commits
// land beside it, between copy and install, inside the install, or at the
// first commit after it), the next open finds every group it acknowledged
// exactly once, and the unacknowledged ones at most once.
TEST(BackgroundCompactionPowerCut, EveryStepOfACompactionWithCommitsBesideItLosesNothing) {
  const platform::Path root = "/local";
  struct Step {
    std::string id;
    Ops ops;
  };
  const std::vector<Step> steps{
      {"g1",
       {LocalOperation::put(local_name("a"), Bytes(3000, 'x')),
        LocalOperation::put(local_name("k"), bytes_of("keep"))}},
      {"g2", {LocalOperation::remove(local_name("a"))}},
      {"g3", {LocalOperation::append(local_name("k"), bytes_of("+tail"))}},
      {"g4", {LocalOperation::put(local_name("u"), bytes_of("after"))}},
  };
  bool reached_the_end = false;
  for (std::size_t kill_at = 1; !reached_the_end && kill_at < 200; ++kill_at) {
    SCOPED_TRACE(kill_at);
    const auto power = std::make_shared<test::PowerCutFileSystem>();
    const auto faults = std::make_shared<FaultInjectingFileSystem>(power);
    std::vector<bool> acknowledged(steps.size(), false);
    {
      auto opened = FilesystemLocalStorage::open_with_threshold(faults, root, 1);
      ASSERT_TRUE(opened.has_value());
      auto& store = **opened;
      ASSERT_EQ(store.commit(group_id(steps[0].id), steps[0].ops), Result<bool>(true));
      acknowledged[0] = true;
      auto calls = std::make_shared<std::atomic<std::size_t>>(0);
      faults->before_every_call([calls, kill_at](FaultOp, const platform::Path&) {
        return ++*calls >= kill_at ? std::optional<int>(EIO) : std::nullopt;
      });
      // g2 starts the copy, g3 lands beside it, the install comes before g4.
      acknowledged[1] = store.commit(group_id(steps[1].id), steps[1].ops).has_value();
      acknowledged[2] = store.commit(group_id(steps[2].id), steps[2].ops).has_value();
      (void)store.finish_compaction();
      acknowledged[3] = store.commit(group_id(steps[3].id), steps[3].ops).has_value();
      reached_the_end = calls->load() < kill_at;
    }
    power->cut_power();

    auto reopened = FilesystemLocalStorage::open_with_threshold(power, root, 1u << 30);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().debug_string();
    auto& store = **reopened;
    const Result<Bytes> k = store.read(local_name("k"));
    ASSERT_TRUE(k.has_value());
    if (acknowledged[2]) {
      EXPECT_EQ(*k, bytes_of("keep+tail"));
    } else {
      EXPECT_TRUE(*k == bytes_of("keep") || *k == bytes_of("keep+tail"));
    }
    if (acknowledged[1]) {
      EXPECT_FALSE(store.read(local_name("a")).has_value());
    }
    if (acknowledged[3]) {
      EXPECT_EQ(store.read(local_name("u")), Result<Bytes>(bytes_of("after")));
    }
    for (std::size_t s = 0; s < steps.size(); ++s) {
      if (!acknowledged[s]) continue;
      EXPECT_EQ(store.commit(group_id(steps[s].id), steps[s].ops), Result<bool>(false))
          << steps[s].id << " was acknowledged and must be known, once";
    }
    // Applying the rest now gives the end state whichever survived.
    for (const Step& step : steps) ASSERT_TRUE(store.commit(group_id(step.id), step.ops));
    EXPECT_EQ(store.read(local_name("k")), Result<Bytes>(bytes_of("keep+tail")));
    EXPECT_FALSE(store.read(local_name("a")).has_value());
    EXPECT_EQ(store.read(local_name("u")), Result<Bytes>(bytes_of("after")));
  }
  EXPECT_TRUE(reached_the_end) << "the scenario must run to the end once no call fails";
}

}  // namespace
}  // namespace tessoradb::runtime
