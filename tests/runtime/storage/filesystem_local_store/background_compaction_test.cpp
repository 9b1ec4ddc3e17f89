// Compaction copies the state on a thread of the store's own while commits
// and reads go on; a later commit installs the copy with the records
// appended meanwhile. Nothing is lost or applied twice whichever way that
// ends: installed, failed, cancelled by close, or cut off by a crash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/platform/named_thread.hpp"
#include "runtime/storage/filesystem_local_store/copy_gate.hpp"
#include "runtime/storage/filesystem_local_store/local_store_fixture.hpp"
#include "runtime/storage/filesystem_local_store/receipt_hasher.hpp"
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

using test::CopyGate;
using test::kCompactionFile;
using test::kCompactionThread;

using Ops = std::vector<LocalOperation>;

using BackgroundCompaction = FaultyLocalStoreTest;

TEST_F(BackgroundCompaction, TheCopyTakesFingerprintsTheHasherStillHoldsWithoutReadingThemBack) {
  // The receipt hasher is held with every group queued when the state
  // freezes: the copy takes their payloads from its queue and hashes them
  // there, so that a copy of a state with no value left reads nothing of
  // the container. Every group is still known by its content after the
  // install and after reopening.
  constexpr int kGroups = 8;
  const auto put = [](int k, char fill) {
    return Ops{LocalOperation::put(local_name("v" + std::to_string(k)),
                                   Bytes(65'536 + static_cast<std::size_t>(k), fill))};
  };
  const auto known = [&](LocalStorage& store) {
    for (int k = 0; k < kGroups; ++k) {
      const std::string id = "g" + std::to_string(k);
      EXPECT_EQ(store.commit(group_id(id), put(k, 'a')), Result<bool>(false)) << id;
      TDB_ASSERT_ERROR(store.commit(group_id(id), put(k, 'b')), ErrorKind::IdentityCollision,
                       "identity collision: " + id);
    }
  };
  std::optional<local_store::testing::HoldReceiptHashing> hold(std::in_place);
  const std::uint64_t hashed_before = local_store::testing::receipts_hashed_in_background();
  auto store = open_faulty(1);
  Ops remove_all;
  for (int k = 0; k < kGroups; ++k) {
    ASSERT_EQ(store->commit(group_id("g" + std::to_string(k)), put(k, 'a')), Result<bool>(true));
    remove_all.push_back(LocalOperation::remove(local_name("v" + std::to_string(k))));
  }
  ASSERT_EQ(store->counters().compactions, 0u);
  const auto container_reads = std::make_shared<std::atomic<int>>(0);
  faults_->before_every_call(
      [container_reads](FaultOp op, const platform::Path& path) -> std::optional<int> {
        if (op == FaultOp::Read && path.native().ends_with(local_codec::kContainerFileName)) {
          container_reads->fetch_add(1);
        }
        return std::nullopt;
      });
  ASSERT_EQ(store->commit(group_id("drop"), remove_all), Result<bool>(true));
  ASSERT_EQ(store->finish_compaction(), Result<bool>(true));
  faults_->before_every_call({});
  EXPECT_EQ(store->counters().compactions, 1u);
  EXPECT_EQ(container_reads->load(), 0);
  EXPECT_EQ(local_store::testing::receipts_hashed_in_background(), hashed_before);
  known(*store);
  hold.reset();
  store.reset();
  store = open_faulty(1);
  known(*store);
}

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
  reopen_cleanly(store);
  expect_state(*store, "<1><3><5><6>");
  expect_known(*store);
  EXPECT_EQ(store->commit(group_id("g6"), more), Result<bool>(false));
}

TEST_F(BackgroundCompaction, CommitsRacingTheFollowingCopyAndTheInstallLandOnceInOrder) {
  // The copy is held once its snapshot is flushed, while commits land far
  // more than the owner copies itself; then again inside its round over
  // them, while further commits land past the end that round read. The
  // install copies only those last ones, and the container is the snapshot
  // followed by every record since the freeze, verbatim.
  const Bytes big(40000, 'b');
  const std::vector<std::pair<std::string, Ops>> during_snapshot{
      {"g3",
       {LocalOperation::put(local_name("big1"), big),
        LocalOperation::append(local_name("log"), bytes_of("<3>"))}},
      {"g4",
       {LocalOperation::put(local_name("big2"), big), LocalOperation::remove(local_name("k")),
        LocalOperation::put(local_name("r"), bytes_of("replaced"))}},
      {"g5",
       {LocalOperation::remove(local_name("big1")),
        LocalOperation::append(local_name("log"), bytes_of("<5>"))}},
  };
  const std::vector<std::pair<std::string, Ops>> during_round{
      {"g6",
       {LocalOperation::put(local_name("a"), bytes_of("again")),
        LocalOperation::append(local_name("log"), bytes_of("<6>"))}},
      {"g7",
       {LocalOperation::put(local_name("big1"), bytes_of("back")),
        LocalOperation::append(local_name("big2"), bytes_of("+"))}},
  };
  Bytes big2 = big;
  big2.push_back('+');
  const auto expect_state = [&](FilesystemLocalStorage& store) {
    EXPECT_EQ(store.read(local_name("log")), Result<Bytes>(bytes_of("<1><3><5><6>")));
    EXPECT_EQ(store.read(local_name("big2")), Result<Bytes>(big2));
    EXPECT_EQ(store.read(local_name("a")), Result<Bytes>(bytes_of("again")));
    EXPECT_EQ(store.read(local_name("r")), Result<Bytes>(bytes_of("replaced")));
    EXPECT_EQ(store.read(local_name("big1")), Result<Bytes>(bytes_of("back")));
    EXPECT_FALSE(store.read(local_name("k")).has_value());
  };
  const auto expect_known = [&](FilesystemLocalStorage& store) {
    for (const auto* groups : {&during_snapshot, &during_round}) {
      for (const auto& [id, ops] : *groups) {
        EXPECT_EQ(store.commit(group_id(id), ops), Result<bool>(false)) << id;
      }
    }
    TDB_ASSERT_ERROR(store.commit(group_id("g6"), during_snapshot[0].second),
                     ErrorKind::IdentityCollision, "identity collision: g6");
  };

  auto store = open_faulty(1);
  // The ballast keeps the frozen state larger than what lands beside the
  // copy, so that the copy follows it rather than leave it to a fresh freeze.
  ASSERT_EQ(store->commit(group_id("g1"),
                          Ops{LocalOperation::put(local_name("a"), Bytes(400000, 'x')),
                              LocalOperation::put(local_name("ballast"), Bytes(300000, 'y')),
                              LocalOperation::put(local_name("k"), bytes_of("keep")),
                              LocalOperation::put(local_name("r"), bytes_of("replace me")),
                              LocalOperation::append(local_name("log"), bytes_of("<1>"))}),
            Result<bool>(true));
  // The first flush of the compaction file is the snapshot's, the second
  // the first round's.
  std::optional<CopyGate> gate(std::in_place, *faults_, FaultOp::Sync,
                               std::vector<std::size_t>{1, 2});
  ASSERT_EQ(store->commit(group_id("g2"), Ops{LocalOperation::remove(local_name("a"))}),
            Result<bool>(true));
  gate->wait_until_held(1);
  const std::uint64_t frozen_end = store->container_end();
  for (const auto& [id, ops] : during_snapshot) {
    ASSERT_EQ(store->commit(group_id(id), ops), Result<bool>(true)) << id;
  }
  gate->release(1);
  gate->wait_until_held(2);
  for (const auto& [id, ops] : during_round) {
    ASSERT_EQ(store->commit(group_id(id), ops), Result<bool>(true)) << id;
  }
  EXPECT_EQ(store->counters().compactions, 0u);
  expect_state(*store);
  const Bytes before = file_bytes(container());
  const Bytes tail(before.begin() + static_cast<std::ptrdiff_t>(frozen_end),
                   before.begin() + static_cast<std::ptrdiff_t>(store->container_end()));

  gate->release(2);
  ASSERT_EQ(store->finish_compaction(), Result<bool>(true));
  faults_->clear();
  gate.reset();
  EXPECT_EQ(store->counters().compactions, 1u);
  EXPECT_EQ(faults_->calls(FaultOp::Sync, kCompactionFile), 3u)
      << "the snapshot, the round, and the install each flush once";
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));
  const Bytes after = file_bytes(container());
  ASSERT_EQ(std::string(after.begin() + 22, after.begin() + 26), "SNP1");
  ASSERT_GT(after.size(), tail.size());
  EXPECT_TRUE(Bytes(after.end() - static_cast<std::ptrdiff_t>(tail.size()), after.end()) == tail)
      << "the records appended during the copy follow the snapshot unchanged";
  expect_state(*store);
  expect_known(*store);

  // The installed index takes further appends and reads.
  const Ops more{LocalOperation::append(local_name("big2"), bytes_of("!"))};
  ASSERT_EQ(store->commit(group_id("g8"), more), Result<bool>(true));
  big2.push_back('!');
  expect_state(*store);
  reopen_cleanly(store);
  expect_state(*store);
  expect_known(*store);
  EXPECT_EQ(store->commit(group_id("g8"), more), Result<bool>(false));
}

TEST_F(BackgroundCompaction, CommitsThatKeepCompactingMatchAModelBeforeAndAfterReopening) {
  // Commits of every kind and of sizes on both sides of what the copy
  // leaves to the install go on while copies follow them unhindered; each
  // install must hand over exactly the live state (debug builds also check
  // the installed index against the live one, entry by entry).
  auto store = open_faulty(std::uint64_t{256} << 10);
  std::map<std::string, Bytes> model;
  std::uint64_t seed = 12345;
  const auto next = [&seed](std::uint64_t bound) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return (seed >> 33) % bound;
  };
  const auto expect_model = [&](FilesystemLocalStorage& opened) {
    ASSERT_EQ(opened.list(test::local_prefix("n")).value().size(), model.size());
    for (const auto& [name, value] : model) {
      EXPECT_EQ(opened.read(local_name(name)), Result<Bytes>(value)) << name;
    }
  };
  constexpr int kGroups = 600;
  std::map<std::string, Ops> sampled;
  for (int g = 0; g < kGroups; ++g) {
    Ops ops;
    std::map<std::string, Bytes> touched = model;
    for (std::uint64_t n = 1 + next(3), i = 0; i < n; ++i) {
      const std::string name = "n" + std::to_string(next(12));
      if (std::any_of(ops.begin(), ops.end(),
                      [&](const LocalOperation& op) { return op.name().text() == name; })) {
        continue;
      }
      const std::size_t size = next(4) == 0 ? 20000 + next(60000) : 1 + next(400);
      const Bytes value(size, static_cast<std::uint8_t>('a' + g % 26));
      switch (next(4)) {
        case 0:
          ops.push_back(LocalOperation::remove(local_name(name)));
          touched.erase(name);
          break;
        case 1: {
          ops.push_back(LocalOperation::append(local_name(name), value));
          Bytes& stored = touched[name];
          stored.insert(stored.end(), value.begin(), value.end());
          break;
        }
        default: ops.push_back(LocalOperation::put(local_name(name), value)); touched[name] = value;
      }
    }
    std::sort(ops.begin(), ops.end(), [](const LocalOperation& x, const LocalOperation& y) {
      return x.name().text() < y.name().text();
    });
    const std::string id = "g" + std::to_string(g);
    ASSERT_EQ(store->commit(group_id(id), ops), Result<bool>(true)) << g;
    if (g % 37 == 0) sampled.emplace(id, std::move(ops));
    model = std::move(touched);
    if (g % 50 == 0) expect_model(*store);
  }
  (void)store->finish_compaction();
  EXPECT_GE(store->counters().compactions, 3u);
  expect_model(*store);
  const auto expect_known = [&](FilesystemLocalStorage& opened) {
    for (const auto& [id, ops] : sampled) {
      EXPECT_EQ(opened.commit(group_id(id), ops), Result<bool>(false)) << id;
    }
  };
  expect_known(*store);
  store.reset();

  store = open_store();
  expect_model(*store);
  expect_known(*store);
}

TEST_F(BackgroundCompaction, OneThreadCopiesEveryCompactionSoNoCommitStartsOrJoinsOne) {
  // A commit that installs a copy and then starts the next (as a container
  // that is still mostly dead right after an install does) would otherwise
  // join the thread of the copy it just took, and wait for it to be given a
  // core to leave its park.
  auto store = open_faulty(1);
  // Kernel thread ids: a library may hand a new thread the id of one
  // joined before it.
  const pid_t owner = ::gettid();
  auto copiers = std::make_shared<std::pair<std::mutex, std::set<pid_t>>>();
  faults_->before_every_call(
      [copiers, owner](FaultOp, const platform::Path& path) -> std::optional<int> {
        if (::gettid() != owner && path.native().ends_with(kCompactionFile)) {
          const std::lock_guard lock(copiers->first);
          copiers->second.insert(::gettid());
        }
        return std::nullopt;
      });
  const Ops large{LocalOperation::put(local_name("a"), Bytes(3000, 'x'))};
  const Ops shrink{LocalOperation::remove(local_name("a"))};
  for (int g = 0; g < 8; ++g) {
    ASSERT_EQ(store->commit(group_id("g" + std::to_string(g)), g % 2 == 0 ? large : shrink),
              Result<bool>(true));
    (void)store->finish_compaction();
  }
  faults_->before_every_call({});
  EXPECT_GE(store->counters().compactions, 3u);
  {
    const std::lock_guard lock(copiers->first);
    EXPECT_EQ(copiers->second.size(), 1u);
  }
  EXPECT_EQ(platform::count_live_named_threads(kCompactionThread), 1u);
  TDB_ASSERT_OK(store->close());
  EXPECT_EQ(platform::count_live_named_threads(kCompactionThread), 0u);
}

TEST_F(BackgroundCompaction, GroupsBesideTheCopyGoToTheHasherUnlessItIsTwoBatchesBehind) {
  // A group committed while a copy runs is needed only by the next copy:
  // the receipt hasher takes it, and the commit fingerprints its group
  // itself only once the hasher holds two batches' worth not yet hashed.
  // Either way the next compaction, and the open after it, know every group.
  // The frozen state carries a ballast, so that the appends beside the copy
  // stay short of where a commit would wait for it or do its work.
  constexpr std::size_t kBallast = std::size_t{8} << 20;
  constexpr std::size_t kBeside = 300'000;
  constexpr int kGroupsBeside = 8;
  const auto beside = [](int k) {
    return Ops{LocalOperation::put(local_name("b" + std::to_string(k)),
                                   Bytes(kBeside, static_cast<std::uint8_t>('a' + k)))};
  };
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "hashing held" : "hashing free");
    fs::remove_all(root());
    std::optional<local_store::testing::HoldReceiptHashing> hold;
    if (held) hold.emplace();
    auto store = open_faulty(1);
    ASSERT_EQ(store->commit(group_id("g1"),
                            Ops{LocalOperation::put(local_name("ballast"), Bytes(kBallast, 'x')),
                                LocalOperation::put(local_name("dead"), Bytes(2 * kBallast, 'y'))}),
              Result<bool>(true));
    std::optional<CopyGate> gate(std::in_place, *faults_);
    ASSERT_EQ(store->commit(group_id("g2"), Ops{LocalOperation::remove(local_name("dead"))}),
              Result<bool>(true));
    gate->wait_until_held();
    const std::uint64_t hashed_before = local_store::testing::receipts_hashed_in_background();
    std::vector<bool> hashed_by_commit;
    for (int k = 0; k < kGroupsBeside; ++k) {
      ASSERT_EQ(store->commit(group_id("b" + std::to_string(k)), beside(k)), Result<bool>(true));
      ASSERT_TRUE(store->compaction_in_flight());
      hashed_by_commit.push_back(store->last_compaction_steps().fingerprint !=
                                 local_store::CompactionStepTimes::Span{});
    }
    if (held) {
      // Six payloads fit in two batches' bytes; the seventh does not.
      EXPECT_EQ(std::count(hashed_by_commit.begin(), hashed_by_commit.end(), true), 2);
      EXPECT_FALSE(hashed_by_commit[5]);
      EXPECT_TRUE(hashed_by_commit[6]);
    } else {
      EXPECT_EQ(std::count(hashed_by_commit.begin(), hashed_by_commit.end(), true), 0);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (local_store::testing::receipts_hashed_in_background() - hashed_before <
                 static_cast<std::uint64_t>(kGroupsBeside) &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_GE(local_store::testing::receipts_hashed_in_background() - hashed_before,
                static_cast<std::uint64_t>(kGroupsBeside));
    }
    gate->release();
    ASSERT_EQ(store->finish_compaction(), Result<bool>(true));
    faults_->clear();
    gate.reset();
    // The next copy writes the receipts of the groups beside the first one.
    std::vector<LocalOperation> remove;
    for (int k = 0; k < kGroupsBeside; ++k) {
      remove.push_back(LocalOperation::remove(local_name("b" + std::to_string(k))));
    }
    remove.push_back(LocalOperation::remove(local_name("ballast")));
    ASSERT_EQ(store->commit(group_id("drop"), remove), Result<bool>(true));
    ASSERT_EQ(store->finish_compaction(), Result<bool>(true));
    ASSERT_EQ(store->counters().compactions, 2u);
    store.reset();
    store = open_store();
    for (int k = 0; k < kGroupsBeside; ++k) {
      const std::string id = "b" + std::to_string(k);
      EXPECT_EQ(store->commit(group_id(id), beside(k)), Result<bool>(false)) << id;
      TDB_ASSERT_ERROR(store->commit(group_id(id), beside(k + 1)), ErrorKind::IdentityCollision,
                       "identity collision: " + id);
    }
  }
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

// A group a power-cut scenario commits.
struct Step {
  std::string id;
  Ops ops;
};

// After the cut, every group the store acknowledged is known to it, once:
// committing it again applies nothing.
void expect_each_acknowledged_known_once(FilesystemLocalStorage& store,
                                         const std::vector<Step>& steps,
                                         const std::vector<bool>& acknowledged) {
  for (std::size_t s = 0; s < steps.size(); ++s) {
    if (!acknowledged[s]) continue;
    EXPECT_EQ(store.commit(group_id(steps[s].id), steps[s].ops), Result<bool>(false))
        << steps[s].id << " was acknowledged and must be known, once";
  }
}

// Whatever step a crash cuts a compaction at (during the copy, while commits
// land beside it, between copy and install, inside the install, or at the
// first commit after it), the next open finds every group it acknowledged
// exactly once, and the unacknowledged ones at most once.
TEST(BackgroundCompactionPowerCut, EveryStepOfACompactionWithCommitsBesideItLosesNothing) {
  const platform::Path root = "/local";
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
    expect_each_acknowledged_known_once(store, steps, acknowledged);
    // Applying the rest now gives the end state whichever survived.
    for (const Step& step : steps) ASSERT_TRUE(store.commit(group_id(step.id), step.ops));
    EXPECT_EQ(store.read(local_name("k")), Result<Bytes>(bytes_of("keep+tail")));
    EXPECT_FALSE(store.read(local_name("a")).has_value());
    EXPECT_EQ(store.read(local_name("u")), Result<Bytes>(bytes_of("after")));
  }
  EXPECT_TRUE(reached_the_end) << "the scenario must run to the end once no call fails";
}

// The same with the copy following the appends: a crash at every step,
// while the copy is held after its snapshot with a large group landing,
// inside its round over that group with another landing past it, in the
// round that copies that last one (the committing thread leaves it to the
// copy's thread), in the install, or after, finds each acknowledged group
// exactly once.
TEST(BackgroundCompactionPowerCut, EveryStepOfAFollowingCopyAndItsInstallLosesNothing) {
  const platform::Path root = "/local";
  const Bytes big(100000, 'b');
  // The ballast keeps the frozen state larger than what lands beside the
  // copy, so that the copy follows it rather than leave it to a fresh freeze.
  const std::vector<Step> steps{
      {"g1",
       {LocalOperation::put(local_name("a"), Bytes(300000, 'x')),
        LocalOperation::put(local_name("ballast"), Bytes(250000, 'y')),
        LocalOperation::put(local_name("k"), bytes_of("keep"))}},
      {"g2", {LocalOperation::remove(local_name("a"))}},
      {"g3",
       {LocalOperation::put(local_name("b"), big),
        LocalOperation::append(local_name("k"), bytes_of("+tail"))}},
      {"g4", {LocalOperation::append(local_name("k"), bytes_of("+last"))}},
      {"g5", {LocalOperation::put(local_name("u"), bytes_of("after"))}},
  };
  bool reached_the_end = false;
  for (std::size_t kill_at = 1; !reached_the_end && kill_at < 300; ++kill_at) {
    SCOPED_TRACE(kill_at);
    const auto power = std::make_shared<test::PowerCutFileSystem>();
    const auto faults = std::make_shared<FaultInjectingFileSystem>(power);
    std::vector<bool> acknowledged(steps.size(), false);
    const auto commit = [&](FilesystemLocalStorage& store, std::size_t s) {
      acknowledged[s] = store.commit(group_id(steps[s].id), steps[s].ops).has_value();
    };
    {
      auto opened = FilesystemLocalStorage::open_with_threshold(faults, root, 1);
      ASSERT_TRUE(opened.has_value());
      auto& store = **opened;
      commit(store, 0);
      ASSERT_TRUE(acknowledged[0]);
      std::atomic<std::size_t> calls = 0;
      CopyGate gate(*faults, FaultOp::Sync, {1, 2}, [&calls, kill_at]() -> std::optional<int> {
        return ++calls >= kill_at ? std::optional<int>(EIO) : std::nullopt;
      });
      commit(store, 1);  // starts the copy
      gate.wait_until_held(1);
      commit(store, 2);  // large: the copy's round takes it
      gate.release(1);
      gate.wait_until_held(2);
      commit(store, 3);  // past the round's end: the next round takes it
      gate.release_all();
      (void)store.finish_compaction();
      commit(store, 4);
      reached_the_end = calls.load() < kill_at;
      store.close();
      faults->clear();
    }
    power->cut_power();

    auto reopened = FilesystemLocalStorage::open_with_threshold(power, root, 1u << 30);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().debug_string();
    auto& store = **reopened;
    const Result<Bytes> k = store.read(local_name("k"));
    ASSERT_TRUE(k.has_value());
    if (acknowledged[3]) {
      EXPECT_EQ(*k, bytes_of("keep+tail+last"));
    } else if (acknowledged[2]) {
      EXPECT_TRUE(*k == bytes_of("keep+tail") || *k == bytes_of("keep+tail+last"));
    } else {
      EXPECT_TRUE(*k == bytes_of("keep") || *k == bytes_of("keep+tail") ||
                  *k == bytes_of("keep+tail+last"));
    }
    if (acknowledged[1]) {
      EXPECT_FALSE(store.read(local_name("a")).has_value());
    }
    if (acknowledged[2]) {
      EXPECT_EQ(store.read(local_name("b")), Result<Bytes>(big));
    }
    if (acknowledged[4]) {
      EXPECT_EQ(store.read(local_name("u")), Result<Bytes>(bytes_of("after")));
    }
    expect_each_acknowledged_known_once(store, steps, acknowledged);
    for (const Step& step : steps) ASSERT_TRUE(store.commit(group_id(step.id), step.ops));
    EXPECT_EQ(store.read(local_name("k")), Result<Bytes>(bytes_of("keep+tail+last")));
    EXPECT_EQ(store.read(local_name("b")), Result<Bytes>(big));
    EXPECT_EQ(store.read(local_name("u")), Result<Bytes>(bytes_of("after")));
  }
  EXPECT_TRUE(reached_the_end) << "the scenario must run to the end once no call fails";
}

}  // namespace
}  // namespace tessoradb::runtime
